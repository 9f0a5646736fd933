// TPM event log. This build looks for no TCG2 protocol: every start is one
// on firmware without a TPM, where nothing is published.
#include "efi_stub/tpm_event_log.h"

void publish_tpm_event_log(void)
{
}
