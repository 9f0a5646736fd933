// The processor check at the EFI entry and the processor-state record that
// the stub leaves for the kernel as a configuration table.
#pragma once

#include "efi_stub/uefi.h"

// Four words: entry CPSR and control register (HSCTLR in HYP mode, else
// SCTLR), then the same two at the hand-over to the boot core.
struct processor_state_record {
	UINT32 entry_cpsr;
	UINT32 entry_control;
	UINT32 handover_cpsr;
	UINT32 handover_control;
};
static_assert(sizeof(processor_state_record) == 16, "read by the kernel");

// The installed record, or null before the check and after it failed.
extern processor_state_record *processor_state;

// Reports the entry mode and MMU state, installs the record with the entry
// state, and refuses processors without long-descriptor translation tables
// (EFI_UNSUPPORTED, record and table entry removed again).
extern "C" EFI_STATUS check_processor_at_entry(void);

// Adds the hand-over state to the record. Runs after the exit from boot
// services: calls no UEFI service.
extern "C" void record_processor_handover_state(void);
