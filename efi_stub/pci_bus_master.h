// Stopping PCI bus mastering before the exit from boot services.
#pragma once

extern "C" void stop_pci_bus_mastering(void);
