// Randomness from the firmware's RNG protocol: the seed table left for the
// kernel, and random bytes for the stub's own use.
#pragma once

#include "efi_stub/uefi.h"

// Leaves a fresh random seed for the kernel as a configuration table.
extern "C" EFI_STATUS install_rng_seed_table(void);

// Fills `buffer` with `count` bytes from the RNG protocol's default
// algorithm: LocateProtocol's status when there is no such protocol, else
// GetRNG's.
extern "C" EFI_STATUS read_random_bytes(UINTN count, UINT8 *buffer);
