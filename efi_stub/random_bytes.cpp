// Random bytes for the stub's own use, from the RNG protocol's default
// algorithm. A file of its own, apart from the seed table, so that each can
// be replaced alone in tests.
#include "efi_stub/random_seed.h"

#include "efi_stub/system_table.h"

EFI_STATUS read_random_bytes(UINTN count, UINT8 *buffer)
{
	EFI_RNG_PROTOCOL *rng = nullptr;
	EFI_STATUS status = firmware_boot_services()->LocateProtocol(
		&EFI_RNG_PROTOCOL_GUID, nullptr, reinterpret_cast<VOID **>(&rng));
	if (EFI_ERROR(status))
		return status;
	return rng->GetRNG(rng, nullptr, count, buffer);
}
