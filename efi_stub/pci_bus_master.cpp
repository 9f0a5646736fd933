// PCI bus-master stop. This build touches no PCI device: every start is one
// on firmware that offers no PCI I/O handles.
#include "efi_stub/pci_bus_master.h"

void stop_pci_bus_mastering(void)
{
}
