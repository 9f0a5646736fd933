// The processor registers and the boot core's entry, as the EFI stub's host
// tests see them.
#include <setjmp.h>

#include "efi_stub/entry.h"
#include "efi_stub/processor_registers.h"
#include "efi_stub/tests/firmware_double_services.h"

// Supervisor mode, A, I and F masked; MMU, caches on; long descriptors.
processor_double_state processor_double = {0x600001D3, 0x00C5187D, 0, 0x10201105};
handover_record boot_core_handover = {};

namespace {
jmp_buf handover_return;
}

extern "C" uint32_t read_cpsr(void) { return processor_double.cpsr; }
extern "C" uint32_t read_sctlr(void) { return processor_double.sctlr; }
extern "C" uint32_t read_hsctlr(void) { return processor_double.hsctlr; }
extern "C" uint32_t read_id_mmfr0(void) { return processor_double.id_mmfr0; }

extern "C" void entry_from_efi_stub(UINT32 image_address, void *tree, UINT32 tree_size)
{
	boot_core_handover = handover_record{true, image_address, tree, tree_size};
	longjmp(handover_return, 1);
}

EFI_STATUS run_uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table)
{
	boot_core_handover = handover_record{};
	if (setjmp(handover_return) != 0)
		return EFI_SUCCESS;
	return uefi_image_entry(image_handle, table);
}
