// The TPM event log, left for the kernel as a configuration table.
//
// The firmware keeps its measurement log only while boot services run;
// publish_tpm_event_log copies it into tpm_event_log_table, installed under
// TPM_EVENT_LOG_TABLE_GUID, so that the kernel can still read it afterwards.
// The crypto-agile log is preferred, the SHA-1 log is the fallback; with the
// crypto-agile log the table also says how many bytes of events already
// stand in the firmware's final-events table.
#pragma once

#include "efi_stub/uefi.h"

// Packed, little-endian; 12 + log_size bytes of EfiLoaderData pool, the last
// 3 of them zero.
struct __attribute__((packed)) tpm_event_log_table {
	UINT32 log_size;           // bytes of log copied
	UINT32 final_events_size;  // bytes of events in the final-events table (crypto-agile only)
	UINT8 log_format;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 or _TCG_1_2
	UINT8 log[];               // the firmware's log, from its start
};
static_assert(sizeof(tpm_event_log_table) == 9, "read by the kernel");
static_assert(__builtin_offsetof(tpm_event_log_table, log_format) == 8, "read by the kernel");

// Room after the log, which the kernel expects zero.
constexpr UINT32 TPM_EVENT_LOG_TABLE_TAIL = 3;

// Copies the log into the table and installs it; no TPM, no log or a failure
// leaves nothing behind. Only a failed allocation prints a message.
extern "C" void publish_tpm_event_log(void);
