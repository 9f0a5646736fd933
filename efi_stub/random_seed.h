// Randomness from the firmware's RNG protocol: the seed table left for the
// kernel, and random bytes for the stub's own use.
#pragma once

#include "efi_stub/uefi.h"

// The seed left for the kernel under RNG_SEED_TABLE_GUID, in
// EfiACPIReclaimMemory pool memory: `size` seed bytes follow the size word.
// A boot loader's table under the same GUID has the same layout.
struct rng_seed_table {
	UINT32 size;
	UINT8 bits[];
};
static_assert(sizeof(rng_seed_table) == 4, "the seed bytes start at offset 4");

// Fresh bytes from the firmware in every new table.
constexpr UINT32 RNG_SEED_FRESH_BYTES = 32;
// The most seed bytes taken over from a boot loader's table; a larger one
// contributes nothing.
constexpr UINT32 RNG_SEED_INHERITED_MAX = 512;

// Installs a new seed table: 32 fresh bytes (the raw algorithm, else the
// default one), then a boot loader's seed of up to 512 bytes, whose old
// table is then cleared and freed. EFI_SUCCESS when installed, else the
// failing call's status; failures print warnings (level 4), except a
// missing RNG protocol, which is silent. On failure the configuration table
// is left as it was and the new table is cleared before it is freed.
extern "C" EFI_STATUS install_rng_seed_table(void);

// Fills `buffer` with `count` bytes from the RNG protocol's default
// algorithm: LocateProtocol's status when there is no such protocol, else
// GetRNG's.
extern "C" EFI_STATUS read_random_bytes(UINTN count, UINT8 *buffer);
