// The random seed table left for the kernel. Seed bytes never go back to
// the firmware's pool uncleared.
#include "efi_stub/random_seed.h"

#include "efi_stub/configuration_table.h"
#include "efi_stub/log.h"
#include "efi_stub/system_table.h"
#include "string_routines/string_routines.h"

namespace {

// The boot loader's table, when there is one, stays the kernel's only seed
// after a failure.
void warn_when_retaining(const rng_seed_table *inherited)
{
	if (inherited)
		log_message(LOG_WARNING "WARNING: Retaining bootloader-supplied seed only");
}

EFI_STATUS get_fresh_bytes(EFI_RNG_PROTOCOL *rng, UINT8 *out)
{
	EFI_STATUS status = rng->GetRNG(rng, &EFI_RNG_ALGORITHM_RAW, RNG_SEED_FRESH_BYTES, out);
	if (status == EFI_UNSUPPORTED)
		status = rng->GetRNG(rng, nullptr, RNG_SEED_FRESH_BYTES, out);
	return status;
}

} // namespace

EFI_STATUS install_rng_seed_table(void)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();

	EFI_RNG_PROTOCOL *rng = nullptr;
	EFI_STATUS status = boot->LocateProtocol(&EFI_RNG_PROTOCOL_GUID, nullptr,
						 reinterpret_cast<VOID **>(&rng));
	if (EFI_ERROR(status))
		return status;

	rng_seed_table *inherited =
		static_cast<rng_seed_table *>(find_configuration_table(&RNG_SEED_TABLE_GUID));
	UINT32 inherited_bytes = 0;
	if (inherited && inherited->size <= RNG_SEED_INHERITED_MAX)
		inherited_bytes = inherited->size;
	UINT32 seed_size = RNG_SEED_FRESH_BYTES + inherited_bytes;
	UINTN record_size = sizeof(rng_seed_table) + seed_size;

	rng_seed_table *seed = nullptr;
	status = boot->AllocatePool(EfiACPIReclaimMemory, record_size,
				    reinterpret_cast<VOID **>(&seed));
	if (EFI_ERROR(status)) {
		log_message(LOG_WARNING "WARNING: Failed to allocate memory for RNG seed.\n");
		warn_when_retaining(inherited);
		return status;
	}

	status = get_fresh_bytes(rng, seed->bits);
	if (!EFI_ERROR(status)) {
		seed->size = seed_size;
		if (inherited_bytes)
			memcpy(seed->bits + RNG_SEED_FRESH_BYTES, inherited->bits, inherited_bytes);
		// Replaces the entry that pointed to the boot loader's table.
		status = boot->InstallConfigurationTable(&RNG_SEED_TABLE_GUID, seed);
	}
	if (EFI_ERROR(status)) {
		memset(seed, 0, record_size);
		boot->FreePool(seed);
		log_message(LOG_WARNING "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL\n");
		warn_when_retaining(inherited);
		return status;
	}

	// The old seed now lives on in the new table only. A table whose bytes
	// were not taken over is no longer listed but left alone.
	if (inherited_bytes) {
		memset(inherited->bits, 0, inherited_bytes);
		boot->FreePool(inherited);
	}
	return EFI_SUCCESS;
}
