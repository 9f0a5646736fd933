// The TPM event log, left for the kernel as a configuration table.
#pragma once

extern "C" void publish_tpm_event_log(void);
