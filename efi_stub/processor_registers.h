// The processor registers that the EFI stub reads, one named accessor each.
//
// On ARM they read the register directly. A host build has no such
// registers: there the accessors are plain functions that the test double
// provides, so tests can start the stub in any mode and on any processor.
#pragma once

#include <stdint.h>

// CPSR mode field and the one mode value the stub tells apart.
constexpr uint32_t CPSR_MODE_MASK = 0x1F;
constexpr uint32_t CPSR_MODE_HYP = 0x1A;

// Bit 0 of SCTLR and HSCTLR: MMU on.
constexpr uint32_t CONTROL_MMU_ENABLE = 1u << 0;

// ID_MMFR0 bits 3:0, VMSA support; 5, 6 and 7 include long descriptors.
constexpr uint32_t ID_MMFR0_VMSA_MASK = 0xF;

#if defined(__arm__)

// Current program status register.
static inline uint32_t read_cpsr(void)
{
	uint32_t value;
	asm volatile("mrs %0, cpsr" : "=r"(value));
	return value;
}

// System control register.
static inline uint32_t read_sctlr(void)
{
	uint32_t value;
	asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
	return value;
}

// HYP system control register; readable only in HYP mode.
static inline uint32_t read_hsctlr(void)
{
	uint32_t value;
	asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value));
	return value;
}

// Memory model feature register 0.
static inline uint32_t read_id_mmfr0(void)
{
	uint32_t value;
	asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
	return value;
}

#else

extern "C" uint32_t read_cpsr(void);
extern "C" uint32_t read_sctlr(void);
extern "C" uint32_t read_hsctlr(void);
extern "C" uint32_t read_id_mmfr0(void);

#endif
