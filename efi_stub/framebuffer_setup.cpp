// Graphics mode set-up. This build sets no mode: setup_framebuffer reports
// that it cannot, and the start-up flow removes the record again.
#include "efi_stub/framebuffer.h"

EFI_STATUS setup_framebuffer(framebuffer_info *, const EFI_GUID *, UINTN)
{
	return EFI_UNSUPPORTED;
}
