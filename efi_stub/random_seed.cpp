// Random bytes and the seed table. This build installs no seed table.
#include "efi_stub/random_seed.h"

#include "efi_stub/entry.h"

EFI_STATUS install_rng_seed_table(void)
{
	return EFI_UNSUPPORTED;
}

EFI_STATUS read_random_bytes(UINTN count, UINT8 *buffer)
{
	EFI_RNG_PROTOCOL *rng = nullptr;
	EFI_STATUS status = system_table->BootServices->LocateProtocol(
		&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&rng));
	if (EFI_ERROR(status))
		return status;
	return rng->GetRNG(rng, nullptr, count, buffer);
}
