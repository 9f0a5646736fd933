// Devices of the firmware double for the tests of the graphics set-up, the
// TPM event log and the PCI bus-master stop: Graphics Output protocols with
// their modes on several handles (the console-out GUID marks one), a console
// input with timer events and Stall, a TCG2 protocol with its event logs,
// and PCI I/O devices with configuration space and DisconnectController.
//
// Each attaches to the firmware_services_double in use (whose protocol list
// HandleProtocol, LocateHandle and LocateProtocol search) and at most one of
// each kind exists at a time. Every service goes through
// firmware_double::enter, so the fault switch, the counts and the call log
// cover them.
#pragma once

#include <memory>
#include <set>
#include <vector>

#include "efi_stub/tests/firmware_double_services.h"

// A mode as QueryMode reports it; PixelsPerScanLine 0 takes the width.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION graphics_mode(UINT32 width, UINT32 height, EFI_GRAPHICS_PIXEL_FORMAT format,
                                                   EFI_PIXEL_BITMASK masks = {}, UINT32 pixels_per_line = 0);

// Graphics outputs. QueryMode hands out a pool block that the caller must
// free; SetMode makes the mode current (Mode.Mode, Mode.Info) unless its
// status is set to fail.
class graphics_double {
 public:
  struct output {
    std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
    std::set<UINT32> failing_queries;  // mode numbers whose QueryMode fails
    std::set<UINT32> empty_queries;    // mode numbers whose QueryMode succeeds without information
    EFI_STATUS set_mode_status = EFI_SUCCESS;
    std::vector<UINT32> query_calls;
    std::vector<UINT32> set_mode_calls;

    // The firmware's side; a test may change mode.FrameBufferBase (0x80000000).
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current_info{};
    void make_current(UINT32 n);
  };

  explicit graphics_double(firmware_services_double &services);
  ~graphics_double();
  graphics_double(const graphics_double &) = delete;
  graphics_double &operator=(const graphics_double &) = delete;

  // An output on `handle`, in mode `current`; with console_out the handle
  // also offers EFI_CONSOLE_OUT_DEVICE_GUID. Handles are listed in the
  // order they were added.
  output &add_output(EFI_HANDLE handle, const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> &modes,
                     UINT32 current, bool console_out = false);

 private:
  static graphics_double *current_;
  static EFI_STATUS EFIAPI query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 n, UINTN *size,
                                      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
  static EFI_STATUS EFIAPI set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 n);
  output *find(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol);

  firmware_double &fw_;
  firmware_services_double &services_;
  std::vector<std::unique_ptr<output>> outputs_;
  int console_out_marker_ = 0;
};

// The console input and the event services that a timed key wait needs.
// WaitForEvent reports the key's event (index 0) when key_pressed is set,
// else the last event it was given (the timer).
class console_input_double {
 public:
  explicit console_input_double(firmware_double &fw);
  ~console_input_double();
  console_input_double(const console_input_double &) = delete;
  console_input_double &operator=(const console_input_double &) = delete;

  // The system table without a console input.
  void remove_input();

  bool key_pressed = false;
  EFI_INPUT_KEY key{0, u'k'};
  EFI_STATUS read_key_status = EFI_SUCCESS;

  struct create_event_call {
    UINT32 type;
    EFI_TPL tpl;
    bool notify_function;
    VOID *context;
  };
  struct set_timer_call {
    EFI_TIMER_DELAY type;
    UINT64 trigger_time;
  };
  const std::vector<create_event_call> &create_event_calls() const { return create_calls_; }
  const std::vector<set_timer_call> &set_timer_calls() const { return timer_calls_; }
  // The events of each WaitForEvent call, in the order given.
  const std::vector<std::vector<EFI_EVENT>> &wait_calls() const { return wait_calls_; }
  const std::vector<UINTN> &stalls() const { return stalls_; }
  EFI_EVENT key_event() { return &key_event_marker_; }
  // Events created and not closed yet.
  size_t open_events() const { return open_events_.size(); }
  unsigned bad_closes() const { return bad_closes_; }

 private:
  static console_input_double *current_;
  static EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
  static EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                        EFI_EVENT *event);
  static EFI_STATUS EFIAPI set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time);
  static EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index);
  static EFI_STATUS EFIAPI close_event(EFI_EVENT event);
  static EFI_STATUS EFIAPI stall(UINTN microseconds);

  firmware_double &fw_;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL input_{};
  int key_event_marker_ = 0;
  std::vector<std::unique_ptr<int>> events_;
  std::set<EFI_EVENT> open_events_;
  std::vector<create_event_call> create_calls_;
  std::vector<set_timer_call> timer_calls_;
  std::vector<std::vector<EFI_EVENT>> wait_calls_;
  std::vector<UINTN> stalls_;
  unsigned bad_closes_ = 0;
};

// A TCG2 protocol. GetEventLog answers each format from its log: the status
// to give, the log's bytes and where its last entry starts.
class tcg2_double {
 public:
  struct event_log {
    EFI_STATUS status = EFI_UNSUPPORTED;
    std::vector<UINT8> bytes;
    bool has_last_entry = false;  // false: the last entry address is 0 (empty log)
    size_t last_entry = 0;        // offset of the last entry in bytes
    bool null_address = false;    // the log address is 0
    // Null, or a copy of bytes that the test placed (near 4 GiB, say): the
    // addresses handed out are then the copy's.
    const UINT8 *placed = nullptr;
    BOOLEAN truncated = 0;
  };

  tcg2_double(firmware_services_double &services, EFI_HANDLE handle);
  ~tcg2_double();
  tcg2_double(const tcg2_double &) = delete;
  tcg2_double &operator=(const tcg2_double &) = delete;

  event_log crypto_agile;  // EFI_TCG2_EVENT_LOG_FORMAT_TCG_2
  event_log sha1;          // EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2
  const std::vector<EFI_TCG2_EVENT_LOG_FORMAT> &calls() const { return calls_; }

 private:
  static tcg2_double *current_;
  static EFI_STATUS EFIAPI get_event_log(EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format,
                                         EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                         BOOLEAN *truncated);
  firmware_double &fw_;
  EFI_TCG2_PROTOCOL protocol_{};
  std::vector<EFI_TCG2_EVENT_LOG_FORMAT> calls_;
};

// PCI I/O devices. Configuration reads and writes reach the Command register
// (0x04) and the class word (0x0a) as single 16-bit items; anything else is
// counted as a bad access and refused.
class pci_double {
 public:
  struct device {
    EFI_HANDLE handle;
    UINTN bus;
    UINT16 class_word;
    UINT16 command;
    bool location_fails = false;
    bool class_read_fails = false;
    bool command_read_fails = false;
    bool write_fails = false;
    std::vector<UINT16> command_writes;
    EFI_PCI_IO_PROTOCOL protocol{};
  };

  explicit pci_double(firmware_services_double &services);
  ~pci_double();
  pci_double(const pci_double &) = delete;
  pci_double &operator=(const pci_double &) = delete;

  device &add_device(EFI_HANDLE handle, UINTN bus, UINT16 class_word, UINT16 command);
  // DisconnectController calls, by controller handle, in order.
  const std::vector<EFI_HANDLE> &disconnected() const { return disconnected_; }
  // Accesses of another width, count or offset, and disconnects that named a
  // driver or a child.
  unsigned bad_accesses() const { return bad_accesses_; }

 private:
  static pci_double *current_;
  static EFI_STATUS EFIAPI read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                UINTN count, VOID *buffer);
  static EFI_STATUS EFIAPI write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                 UINTN count, VOID *buffer);
  static EFI_STATUS EFIAPI get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device,
                                        UINTN *function);
  static EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
  device *find(EFI_PCI_IO_PROTOCOL *protocol);

  firmware_double &fw_;
  firmware_services_double &services_;
  std::vector<std::unique_ptr<device>> devices_;
  std::vector<EFI_HANDLE> disconnected_;
  unsigned bad_accesses_ = 0;
};
