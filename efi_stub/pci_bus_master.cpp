// PCI bus-master stop through the firmware's PCI I/O protocol.
#include "efi_stub/pci_bus_master.h"

#include "efi_stub/log.h"
#include "efi_stub/system_table.h"

namespace {

// Configuration-space items, read and written as one 16-bit item each.
constexpr UINT32 PCI_COMMAND_OFFSET = 0x04;
constexpr UINT32 PCI_CLASS_OFFSET = 0x0a;  // sub-class low byte, base class high byte
constexpr UINT16 PCI_COMMAND_BUS_MASTER = 1u << 2;
constexpr UINT16 PCI_CLASS_DISPLAY_VGA = 0x0300;
constexpr UINT16 PCI_CLASS_BRIDGE_PCI = 0x0604;

bool read_config_word(EFI_PCI_IO_PROTOCOL *pci, UINT32 offset, UINT16 *value)
{
	// Width Uint16 with a count of 1 transfers exactly one 16-bit item, so value needs room for
	// just that.
	return !EFI_ERROR(pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value));
}

EFI_PCI_IO_PROTOCOL *pci_io_of(EFI_HANDLE handle, const EFI_GUID *guid)
{
	EFI_PCI_IO_PROTOCOL *pci = nullptr;
	if (EFI_ERROR(firmware_boot_services()->HandleProtocol(handle, guid,
								  reinterpret_cast<VOID **>(&pci))))
		return nullptr;
	return pci;
}

// Devices on bus 0 and VGA display controllers keep their drivers; an
// unreadable device is left alone.
bool keeps_its_drivers(EFI_PCI_IO_PROTOCOL *pci)
{
	UINTN segment = 0, bus = 0, device = 0, function = 0;
	// The failure test runs first, so bus is compared only after GetLocation has filled it in.
	if (EFI_ERROR(pci->GetLocation(pci, &segment, &bus, &device, &function)) || bus == 0)
		return true;
	UINT16 class_word = 0;
	// The class word leaves out the programming interface byte, so a display controller matches
	// 0x0300 whatever its interface is.
	return !read_config_word(pci, PCI_CLASS_OFFSET, &class_word) ||
	       class_word == PCI_CLASS_DISPLAY_VGA;
}

void disconnect_devices(const EFI_HANDLE *handles, UINTN count, const EFI_GUID *guid)
{
	for (UINTN i = 0; i < count; i++) {
		EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i], guid);
		if (!pci || keeps_its_drivers(pci))
			continue;
		// The driver's own refusal changes nothing here.
		firmware_boot_services()->DisconnectController(handles[i], nullptr, nullptr);
	}
}

// Unlike the disconnect pass, this one does not look at the bus number, so bridges on bus 0 are
// stopped too. With Bus Master Enable clear, a bridge no longer forwards memory requests upstream
// from the devices behind it.
void stop_bridges(const EFI_HANDLE *handles, UINTN count, const EFI_GUID *guid)
{
	for (UINTN i = 0; i < count; i++) {
		EFI_PCI_IO_PROTOCOL *pci = pci_io_of(handles[i], guid);
		if (!pci)
			continue;
		UINT16 class_word = 0, command = 0;
		if (!read_config_word(pci, PCI_CLASS_OFFSET, &class_word) ||
		    class_word != PCI_CLASS_BRIDGE_PCI ||
		    !read_config_word(pci, PCI_COMMAND_OFFSET, &command) ||
		    !(command & PCI_COMMAND_BUS_MASTER))
			continue;
		// Only bit 2 changes and the other command bits are written back as read: 0x0007 becomes
		// 0x0003.
		command = static_cast<UINT16>(command & ~PCI_COMMAND_BUS_MASTER);
		if (EFI_ERROR(pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command)))
			log_message(LOG_ERR "ERROR: Failed to disable PCI busmastering\n");
	}
}

} // namespace

void stop_pci_bus_mastering(void)
{
	EFI_BOOT_SERVICES *boot = firmware_boot_services();
	EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;

	UINTN size = 0;
	EFI_STATUS status = boot->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
	if (status == EFI_SUCCESS || status == EFI_NOT_FOUND)
		return;
	if (status != EFI_BUFFER_TOO_SMALL) {
		log_message(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
		return;
	}

	EFI_HANDLE *pci_handle = nullptr;
	if (EFI_ERROR(boot->AllocatePool(EfiLoaderData, size, reinterpret_cast<VOID **>(&pci_handle)))) {
		log_message(LOG_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
		return;
	}
	if (EFI_ERROR(boot->LocateHandle(ByProtocol, &guid, nullptr, &size, pci_handle))) {
		log_message(LOG_ERR "ERROR: Failed to locate PCI I/O handles'\n");
		firmware_free_pool(pci_handle);
		return;
	}

	UINTN count = size / sizeof(EFI_HANDLE);
	disconnect_devices(pci_handle, count, &guid);
	stop_bridges(pci_handle, count, &guid);
	firmware_free_pool(pci_handle);
}
