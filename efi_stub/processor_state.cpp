// Processor check and processor-state record.
#include "efi_stub/processor_state.h"

#include "efi_stub/entry.h"
#include "efi_stub/log.h"
#include "efi_stub/processor_registers.h"

processor_state_record *processor_state = nullptr;

namespace {

bool in_hyp_mode(UINT32 cpsr)
{
	// The mask drops the flag and interrupt bits: 0x600001DA & 0x1F gives 0x1A, which is HYP.
	return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP;
}

// HSCTLR in HYP mode, SCTLR in every other.
UINT32 read_control_register(UINT32 cpsr)
{
	return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr();
}

bool has_long_descriptors(UINT32 id_mmfr0)
{
	// Only the low four bits count: a register value ending in hex digit 5 passes, one ending in 3
	// does not.
	UINT32 vmsa = id_mmfr0 & ID_MMFR0_VMSA_MASK;
	return vmsa >= 5 && vmsa <= 7;
}

} // namespace

EFI_STATUS check_processor_at_entry(void)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	UINT32 cpsr = read_cpsr();
	UINT32 control = read_control_register(cpsr);

	log_message(LOG_INFO "Entering in %s mode with MMU %sabled\n",
		    in_hyp_mode(cpsr) ? "HYP" : "SVC",
		    (control & CONTROL_MMU_ENABLE) ? "en" : "dis");

	processor_state_record *record = nullptr;
	EFI_STATUS status = boot->AllocatePool(EfiLoaderData, sizeof(*record),
					       reinterpret_cast<VOID **>(&record));
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: allocate_pool() failed\n");
		return status;
	}
	processor_state = record;
	record->entry_cpsr = cpsr;
	record->entry_control = control;

	status = boot->InstallConfigurationTable(&PROCESSOR_STATE_TABLE_GUID,
						 record);
	if (EFI_ERROR(status)) {
		log_message(LOG_ERR "ERROR: install_configuration_table() failed\n");
	} else if (has_long_descriptors(read_id_mmfr0())) {
		return EFI_SUCCESS;
	} else {
		log_message(LOG_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
		// The start-up ends with EFI_UNSUPPORTED whatever the removal
		// answers, so its status is not looked at.
		boot->InstallConfigurationTable(&PROCESSOR_STATE_TABLE_GUID, nullptr);
		status = EFI_UNSUPPORTED;
	}
	firmware_free_pool(record);
	processor_state = nullptr;
	return status;
}

void record_processor_handover_state(void)
{
	// CPSR is read afresh, because the control register must be picked by the mode at this moment,
	// not by the one recorded at entry. The record is written without a null test, so
	// check_processor_at_entry must have succeeded before.
	UINT32 cpsr = read_cpsr();
	processor_state->handover_cpsr = cpsr;
	processor_state->handover_control = read_control_register(cpsr);
}
