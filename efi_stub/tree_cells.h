// Numbers as device trees store them: big-endian cells, written and read
// byte by byte (a property's value need not be aligned).
#pragma once

#include "efi_stub/uefi.h"

static inline void store_be32(UINT8 *out, UINT32 value)
{
	out[0] = static_cast<UINT8>(value >> 24);
	out[1] = static_cast<UINT8>(value >> 16);
	out[2] = static_cast<UINT8>(value >> 8);
	out[3] = static_cast<UINT8>(value);
}

static inline void store_be64(UINT8 *out, UINT64 value)
{
	store_be32(out, static_cast<UINT32>(value >> 32));
	store_be32(out + 4, static_cast<UINT32>(value));
}

static inline UINT32 load_be32(const UINT8 *in)
{
	return (static_cast<UINT32>(in[0]) << 24) | (static_cast<UINT32>(in[1]) << 16) |
	       (static_cast<UINT32>(in[2]) << 8) | in[3];
}
