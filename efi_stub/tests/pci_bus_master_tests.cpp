// The PCI bus-master stop: which devices lose their drivers, which bridges
// lose Bus Master Enable, and what each failure of the handle lookup does.
#include <algorithm>

#include "efi_stub/pci_bus_master.h"
#include "efi_stub/tests/firmware_double_devices.h"
#include "efi_stub/tests/main_road_fixture.h"

namespace {

// Drives stop_pci_bus_mastering() against fake PCI devices and checks which are disconnected,
// which command words are written back and what reaches the console. Each test sets up its devices
// and firmware faults first, since the stop runs to its end in a single call, and then reads the
// records kept by the devices, the pci double and the firmware double. Handles are made-up numbers
// 0x10 apart that serve only as identities, for example handle(2) is 0x9020.
EFI_HANDLE handle(UINTN n) { return reinterpret_cast<EFI_HANDLE>(0x9000 + n * 0x10); }

// Base class in the high byte, subclass in the low byte. VGA and OTHER_DISPLAY share base class
// 0x03, so using both shows that the exception depends on the subclass too.
constexpr UINT16 NETWORK = 0x0200;
constexpr UINT16 VGA = 0x0300;
constexpr UINT16 OTHER_DISPLAY = 0x0380;
constexpr UINT16 BRIDGE = 0x0604;

class pci_test : public main_road_test {
 protected:
  pci_double pci{services};
};

TEST_F(pci_test, disconnects_off_bus_0_except_vga_then_stops_bridges) {
  // The arguments are handle, bus, class and starting command word. Bus Master Enable is bit 2
  // (0x0004) of that word.
  auto &net0 = pci.add_device(handle(0), 0, NETWORK, 0x0007);
  auto &vga1 = pci.add_device(handle(1), 1, VGA, 0x0007);
  auto &display1 = pci.add_device(handle(2), 1, OTHER_DISPLAY, 0x0007);
  auto &bridge0 = pci.add_device(handle(3), 0, BRIDGE, 0x0547);
  auto &bridge2 = pci.add_device(handle(4), 2, BRIDGE, 0x0006);
  // 0x0003 has bit 2 clear already, so no write is expected.
  auto &idle_bridge = pci.add_device(handle(5), 0, BRIDGE, 0x0003);
  // On bus 3 this device would be disconnected if its location could be read; a failed read means
  // it is passed over.
  auto &no_location = pci.add_device(handle(6), 3, NETWORK, 0x0007);
  no_location.location_fails = true;
  auto &no_class = pci.add_device(handle(7), 3, BRIDGE, 0x0007);
  no_class.class_read_fails = true;
  auto &no_command = pci.add_device(handle(8), 0, BRIDGE, 0x0007);
  no_command.command_read_fails = true;
  // A handle that offers the protocol without an interface.
  services.install_protocol(handle(9), EFI_PCI_IO_PROTOCOL_GUID, nullptr);

  stop_pci_bus_mastering();

  // Vector equality checks the order as well as the members. vga1 is spared by its class, net0 and
  // bridge0 by being on bus 0.
  EXPECT_EQ(pci.disconnected(), (std::vector<EFI_HANDLE>{display1.handle, bridge2.handle}));
  // Only Bus Master Enable changes; a bridge disconnected first is still
  // stopped; a bridge already stopped is not written.
  EXPECT_EQ(bridge0.command_writes, std::vector<UINT16>{0x0543});
  EXPECT_EQ(bridge2.command_writes, std::vector<UINT16>{0x0002});
  for (const pci_double::device *d : {&net0, &vga1, &display1, &idle_bridge, &no_location, &no_class, &no_command})
    EXPECT_TRUE(d->command_writes.empty()) << d->handle;
  EXPECT_EQ(pci.bad_accesses(), 0u);

  // Both passes: every disconnection comes before the first write.
  const auto &log = fw.call_log();
  // The reverse search finds the last disconnection, and the subtraction turns it into a forward
  // index: in a log of 10 calls with the last one at index 6, rend() - last_disconnect is 7, less
  // 1 is 6.
  auto last_disconnect = std::find(log.rbegin(), log.rend(), efi_service::DisconnectController);
  auto first_write = std::find(log.begin(), log.end(), efi_service::PciWrite);
  EXPECT_LT(log.rend() - last_disconnect - 1, first_write - log.begin());

  // The devices with failing reads and the handle without an interface are skipped without a
  // message.
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
  EXPECT_EQ(fw.call_count(efi_service::AllocatePool), 1u);
}

TEST_F(pci_test, failed_bridge_write_is_reported_and_the_next_bridge_still_stopped) {
  auto &first = pci.add_device(handle(0), 0, BRIDGE, 0x0004);
  first.write_fails = true;
  auto &second = pci.add_device(handle(1), 1, BRIDGE, 0x0104);
  // The second bridge is off bus 0, so a disconnection is tried and refused. It must still be
  // stopped, and the exact console text below shows that the refusal is not reported.
  fw.fail_every_call(efi_service::DisconnectController, EFI_DEVICE_ERROR);

  stop_pci_bus_mastering();

  // The double records the attempted value even though the write fails.
  EXPECT_EQ(first.command_writes, std::vector<UINT16>{0x0000});
  EXPECT_EQ(second.command_writes, std::vector<UINT16>{0x0100});
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
}

struct lookup_case {
  const char *what;
  // Names the call to break: the nth use of this service answers with status. LocateHandle is used
  // twice, first for the size and then to fill the buffer.
  efi_service service;
  unsigned nth;
  EFI_STATUS status;
  const char *message;
};
void PrintTo(const lookup_case &c, std::ostream *out) { *out << c.what; }

class pci_lookup_test : public pci_test, public ::testing::WithParamInterface<lookup_case> {};

TEST_P(pci_lookup_test, touches_no_device) {
  const lookup_case &c = GetParam();
  // This bridge would be both disconnected and written if the lookup worked, so the empty records
  // below prove an early return.
  pci.add_device(handle(0), 1, BRIDGE, 0x0004);
  fw.fail_nth_call(c.service, c.nth, c.status);

  stop_pci_bus_mastering();

  EXPECT_TRUE(pci.disconnected().empty());
  EXPECT_EQ(fw.call_count(efi_service::PciRead), 0u);
  EXPECT_EQ(console(), c.message);
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
  EXPECT_EQ(fw.bad_free_count(), 0u);
}

// A size query that finds nothing, or succeeds with no buffer given, means there is nothing to
// stop and stays silent. Other failures print one message. When the second lookup fails the buffer
// already exists, so the leak check matters most there.
INSTANTIATE_TEST_SUITE_P(
    lookups, pci_lookup_test,
    ::testing::Values(
        lookup_case{"size query finds nothing", efi_service::LocateHandle, 1, EFI_NOT_FOUND, ""},
        lookup_case{"size query answers success", efi_service::LocateHandle, 1, EFI_SUCCESS, ""},
        lookup_case{"size query fails", efi_service::LocateHandle, 1, EFI_DEVICE_ERROR,
                    "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"},
        lookup_case{"buffer allocation fails", efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
                    "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n"},
        lookup_case{"second lookup fails", efi_service::LocateHandle, 2, EFI_DEVICE_ERROR,
                    "EFI stub: ERROR: Failed to locate PCI I/O handles'\n"}));

TEST_F(pci_test, no_pci_devices_allocates_nothing) {
  stop_pci_bus_mastering();
  EXPECT_EQ(fw.call_count(efi_service::AllocatePool), 0u);
  EXPECT_EQ(console(), "");
}

}  // namespace
