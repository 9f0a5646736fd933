// Stopping PCI bus mastering before the exit from boot services, when the
// "efi=" item "disable_early_pci_dma" asks for it.
//
// Disconnects the firmware's drivers from every PCI device off bus 0 except
// VGA-compatible display controllers, then clears Bus Master Enable on every
// PCI-to-PCI bridge. Never fails the boot: problems are reported and the
// routine goes on, or returns.
#pragma once

extern "C" void stop_pci_bus_mastering(void);
