// TPM event log: the firmware's measurement log copied into a configuration
// table of our own.
//
// Only the last event of the main log is sized (the log runs from its start
// to the end of that event); the final-events table is walked from its first
// event. Event fields past the first digest may lie at any alignment, so
// every field is read byte by byte.
#include "efi_stub/tpm_event_log.h"

#include "efi_stub/configuration_table.h"
#include "efi_stub/log.h"
#include "efi_stub/system_table.h"
#include "string_routines/string_routines.h"

namespace {

// A SHA-1 event (every event of the SHA-1 log, the first of the crypto-agile
// log): PCR index, event type, 20-byte digest, data size, data.
constexpr UINT32 SHA1_EVENT_DATA_SIZE_OFFSET = 28;
constexpr UINT32 SHA1_EVENT_HEADER_SIZE = 32;

// A crypto-agile event: PCR index, event type, digest count, the digests
// (algorithm identifier and digest each), data size, data.
constexpr UINT32 EVENT_TYPE_OFFSET = 4;
constexpr UINT32 EVENT_DIGEST_COUNT_OFFSET = 8;
constexpr UINT32 EVENT_DIGESTS_OFFSET = 12;

// The header event that opens a crypto-agile TPM log ("Spec ID Event03").
constexpr UINT32 EV_NO_ACTION = 3;
constexpr UINT32 SPEC_ID_DIGEST_OFFSET = 8;
constexpr UINT32 SHA1_DIGEST_SIZE = 20;
constexpr UINT32 SPEC_ID_SIGNATURE_OFFSET = 32;
constexpr UINT32 SPEC_ID_ALGORITHM_COUNT_OFFSET = 56;
constexpr UINT32 SPEC_ID_ALGORITHMS_OFFSET = 60;
constexpr UINT32 SPEC_ID_ALGORITHM_ENTRY_SIZE = 4;  // identifier u16, digest size u16
const char spec_id_signature[16] = "Spec ID Event03";

constexpr UINT32 FINAL_EVENTS_OFFSET = sizeof(EFI_TCG2_FINAL_EVENTS_TABLE);

// The largest pool request a 32-bit UINTN can carry.
constexpr UINT64 LARGEST_POOL_REQUEST = 0xFFFFFFFF;
// The size given to an event that runs past 4 GiB.
constexpr UINT32 EVENT_PAST_4_GIB = 0xFFFFFFFF;

UINT32 read_u16(const UINT8 *at)
{
	return static_cast<UINT32>(at[0]) | (static_cast<UINT32>(at[1]) << 8);
}

UINT32 read_u32(const UINT8 *at)
{
	return read_u16(at) | (read_u16(at + 2) << 16);
}

const UINT8 *from_physical(EFI_PHYSICAL_ADDRESS address)
{
	return reinterpret_cast<const UINT8 *>(static_cast<UINTN>(address));
}

bool is_spec_id_header(const UINT8 *log)
{
	if (read_u32(log) != 0 || read_u32(log + EVENT_TYPE_OFFSET) != EV_NO_ACTION)
		return false;
	for (UINT32 i = 0; i < SHA1_DIGEST_SIZE; i++)
		if (log[SPEC_ID_DIGEST_OFFSET + i] != 0)
			return false;
	return memcmp(log + SPEC_ID_SIGNATURE_OFFSET, spec_id_signature,
		      sizeof(spec_id_signature)) == 0 &&
	       read_u32(log + SPEC_ID_ALGORITHM_COUNT_OFFSET) != 0;
}

// The digest size that the header lists for an algorithm, first match in
// table order; false when it is not listed.
bool listed_digest_size(const UINT8 *log, UINT32 algorithm, UINT32 *digest_size)
{
	UINT32 count = read_u32(log + SPEC_ID_ALGORITHM_COUNT_OFFSET);
	const UINT8 *entry = log + SPEC_ID_ALGORITHMS_OFFSET;
	for (UINT32 i = 0; i < count; i++, entry += SPEC_ID_ALGORITHM_ENTRY_SIZE) {
		if (read_u16(entry) == algorithm) {
			*digest_size = read_u16(entry + 2);
			return true;
		}
	}
	return false;
}

// Bytes of one crypto-agile event, with the digest sizes from the header at
// the log's start; 0 when the header or the event does not fit it, and for
// an event whose type and data size are both 0. An event whose size does
// not fit in 32 bits counts as EVENT_PAST_4_GIB, more than any log or table
// can hold, so that it is refused rather than wrapped into a size that ends
// inside its own header.
UINT32 crypto_agile_event_size(const UINT8 *event, const UINT8 *log)
{
	if (!is_spec_id_header(log))
		return 0;
	UINT32 digests = read_u32(event + EVENT_DIGEST_COUNT_OFFSET);
	if (digests != read_u32(log + SPEC_ID_ALGORITHM_COUNT_OFFSET))
		return 0;
	const UINT8 *at = event + EVENT_DIGESTS_OFFSET;
	for (UINT32 i = 0; i < digests; i++) {
		UINT32 digest_size = 0;
		if (!listed_digest_size(log, read_u16(at), &digest_size))
			return 0;
		at += 2 + digest_size;
	}
	UINT32 data_size = read_u32(at);
	if (read_u32(event + EVENT_TYPE_OFFSET) == 0 && data_size == 0)
		return 0;
	UINT32 size;
	if (__builtin_add_overflow(static_cast<UINT32>(at + 4 - event), data_size, &size))
		return EVENT_PAST_4_GIB;
	return size;
}

// Bytes of events already in the final-events table: the sum up to the
// first event that cannot be sized, or that would end past the 32-bit
// address space, since none after it can be reached. An event that ends
// exactly at 4 GiB counts and is the last: the next would start at 0.
UINT32 final_events_size(const UINT8 *log)
{
	const EFI_TCG2_FINAL_EVENTS_TABLE *table = static_cast<const EFI_TCG2_FINAL_EVENTS_TABLE *>(
		find_configuration_table(&EFI_TCG2_FINAL_EVENTS_TABLE_GUID));
	if (!table || table->NumberOfEvents == 0)
		return 0;
	INT32 events = static_cast<INT32>(static_cast<UINT32>(table->NumberOfEvents));
	const UINT8 *first = reinterpret_cast<const UINT8 *>(table) + FINAL_EVENTS_OFFSET;
	UINTN end = reinterpret_cast<UINTN>(first);
	for (INT32 i = 0; i < events && end != 0; i++) {
		UINT32 size = crypto_agile_event_size(reinterpret_cast<const UINT8 *>(end), log);
		// 0 - end: the bytes left below 4 GiB.
		if (size == 0 || size > 0u - end)
			break;
		end += size;
	}
	// Modulo 2^32, as end is: right for an end wrapped to 0 as well.
	return end - reinterpret_cast<UINTN>(first);
}

} // namespace

void publish_tpm_event_log(void)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	EFI_TCG2_PROTOCOL *tcg2 = nullptr;
	if (EFI_ERROR(boot->LocateProtocol(&EFI_TCG2_PROTOCOL_GUID, nullptr,
					   reinterpret_cast<VOID **>(&tcg2))))
		return;

	// The truncated flag is not looked at: a truncated log is published
	// all the same.
	EFI_PHYSICAL_ADDRESS log_address = 0, last_entry = 0;
	BOOLEAN truncated = 0;
	EFI_TCG2_EVENT_LOG_FORMAT format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
	EFI_STATUS status = tcg2->GetEventLog(tcg2, format, &log_address, &last_entry, &truncated);
	if (EFI_ERROR(status) || log_address == 0) {
		format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
		log_address = 0;
		last_entry = 0;
		status = tcg2->GetEventLog(tcg2, format, &log_address, &last_entry, &truncated);
		if (EFI_ERROR(status) || log_address == 0)
			return;
	}

	const UINT8 *log = from_physical(log_address);
	const UINT8 *last = from_physical(last_entry);
	// Summed in 64 bits: a last event whose sizes run past 4 GiB must not
	// wrap into a small allocation that the copy below would overrun.
	UINT64 log_size = 0;
	if (last_entry != 0) {
		UINT64 last_size = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
					   ? crypto_agile_event_size(last, log)
					   : UINT64(SHA1_EVENT_HEADER_SIZE) +
						     read_u32(last + SHA1_EVENT_DATA_SIZE_OFFSET);
		log_size = static_cast<UINT32>(last - log) + last_size;
	}

	// A log that runs past 4 GiB cannot be copied, however small it is;
	// 0 - log: the bytes left below 4 GiB.
	UINT64 table_size = sizeof(tpm_event_log_table) + log_size + TPM_EVENT_LOG_TABLE_TAIL;
	tpm_event_log_table *table = nullptr;
	if (table_size > LARGEST_POOL_REQUEST || log_size > 0u - reinterpret_cast<UINTN>(log) ||
	    EFI_ERROR(boot->AllocatePool(EfiLoaderData, static_cast<UINTN>(table_size),
					 reinterpret_cast<VOID **>(&table)))) {
		log_message(LOG_ERR "ERROR: Unable to allocate memory for event log\n");
		return;
	}

	UINT32 final_size = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 ? final_events_size(log) : 0;

	memset(table, 0, static_cast<UINTN>(table_size));
	table->log_size = static_cast<UINT32>(log_size);
	table->final_events_size = final_size;
	table->log_format = static_cast<UINT8>(format);
	memcpy(table->log, log, static_cast<UINTN>(log_size));

	if (EFI_ERROR(boot->InstallConfigurationTable(&TPM_EVENT_LOG_TABLE_GUID, table)))
		boot->FreePool(table);
}
