#include "efi_stub/tests/firmware_double_devices.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void only_one(const void *current, const char *what) {
  if (current) {
    fprintf(stderr, "%s: only one instance at a time\n", what);
    abort();
  }
}

constexpr UINT32 PCI_COMMAND = 0x04;
constexpr UINT32 PCI_CLASS = 0x0a;

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION graphics_mode(UINT32 width, UINT32 height, EFI_GRAPHICS_PIXEL_FORMAT format,
                                                   EFI_PIXEL_BITMASK masks, UINT32 pixels_per_line) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = format;
  info.PixelInformation = masks;
  info.PixelsPerScanLine = pixels_per_line ? pixels_per_line : width;
  return info;
}

// ---- Graphics outputs ----

graphics_double *graphics_double::current_ = nullptr;

// Dereferences firmware_double::current(), so a firmware_double has to be alive already. The same
// holds for the TCG2 and PCI doubles below.
graphics_double::graphics_double(firmware_services_double &services)
    : fw_(*firmware_double::current()), services_(services) {
  only_one(current_, "graphics_double");
  current_ = this;
}

graphics_double::~graphics_double() { current_ = nullptr; }

// Copies the mode into current_info, so Mode->Info stays valid and unchanged even if a test edits
// modes afterwards. A number outside modes makes at() throw, so add_output needs a current mode
// that is in its list.
void graphics_double::output::make_current(UINT32 n) {
  mode.Mode = n;
  current_info = modes.at(n);
  mode.Info = &current_info;
  mode.SizeOfInfo = sizeof(current_info);
}

graphics_double::output &graphics_double::add_output(
    EFI_HANDLE handle, const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> &modes, UINT32 current,
    bool console_out) {
  // Held by unique_ptr so that the returned reference, and the protocol address that find
  // compares, stay valid when outputs_ grows.
  outputs_.push_back(std::make_unique<output>());
  output &o = *outputs_.back();
  o.modes = modes;
  o.protocol.QueryMode = query_mode;
  o.protocol.SetMode = set_mode;
  o.protocol.Mode = &o.mode;
  o.mode.MaxMode = static_cast<UINT32>(modes.size());
  o.mode.FrameBufferBase = 0x80000000;
  o.make_current(current);
  services_.install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &o.protocol);
  // The marker has no content to read; its address merely gives the GUID a non-null interface on
  // this handle.
  if (console_out)
    services_.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_out_marker_);
  return o;
}

graphics_double::output *graphics_double::find(EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol) {
  for (auto &o : outputs_)
    if (&o->protocol == protocol)
      return o.get();
  fprintf(stderr, "graphics_double: call on an unknown output\n");
  abort();
}

EFI_STATUS EFIAPI graphics_double::query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 n, UINTN *size,
                                              EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
  graphics_double *g = current_;
  output *o = g->find(self);
  o->query_calls.push_back(n);
  EFI_STATUS status;
  if (g->fw_.enter(efi_service::GraphicsQueryMode, &status))
    return status;
  if (n >= o->modes.size())
    return EFI_INVALID_PARAMETER;
  if (o->failing_queries.count(n))
    return EFI_DEVICE_ERROR;
  if (o->empty_queries.count(n))
    return EFI_SUCCESS;
  auto *copy = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(
      g->fw_.allocate_pool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
  *copy = o->modes[n];
  *size = sizeof(*copy);
  *info = copy;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI graphics_double::set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, UINT32 n) {
  graphics_double *g = current_;
  output *o = g->find(self);
  o->set_mode_calls.push_back(n);
  EFI_STATUS status;
  if (g->fw_.enter(efi_service::GraphicsSetMode, &status))
    return status;
  if (n >= o->modes.size())
    return EFI_UNSUPPORTED;
  // Returns before make_current, so a failed switch leaves the previous mode in place.
  if (EFI_ERROR(o->set_mode_status))
    return o->set_mode_status;
  o->make_current(n);
  return EFI_SUCCESS;
}

// ---- Console input and events ----

console_input_double *console_input_double::current_ = nullptr;

console_input_double::console_input_double(firmware_double &fw) : fw_(fw) {
  only_one(current_, "console_input_double");
  current_ = this;
  input_.ReadKeyStroke = read_key_stroke;
  // The key event is just the address of a member. It is not in open_events_, so SetTimer and
  // CloseEvent refuse it as an event that CreateEvent did not make.
  input_.WaitForKey = &key_event_marker_;
  fw.system_table()->ConIn = &input_;
  EFI_BOOT_SERVICES *boot = fw.boot_services();
  boot->CreateEvent = create_event;
  boot->SetTimer = set_timer;
  boot->WaitForEvent = wait_for_event;
  boot->CloseEvent = close_event;
  boot->Stall = stall;
}

// Clears the slots the constructor filled, so no table entry leads to a function that would use a
// null current_. This writes through fw_, which must still be alive.
console_input_double::~console_input_double() {
  fw_.system_table()->ConIn = nullptr;
  EFI_BOOT_SERVICES *boot = fw_.boot_services();
  boot->CreateEvent = nullptr;
  boot->SetTimer = nullptr;
  boot->WaitForEvent = nullptr;
  boot->CloseEvent = nullptr;
  boot->Stall = nullptr;
  current_ = nullptr;
}

void console_input_double::remove_input() { fw_.system_table()->ConIn = nullptr; }

EFI_STATUS EFIAPI console_input_double::read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
  console_input_double *c = current_;
  EFI_STATUS status;
  if (c->fw_.enter(efi_service::ReadKeyStroke, &status))
    return status;
  if (EFI_ERROR(c->read_key_status))
    return c->read_key_status;
  *key = c->key;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI console_input_double::create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                                     VOID *context, EFI_EVENT *event) {
  console_input_double *c = current_;
  c->create_calls_.push_back(create_event_call{type, tpl, notify != nullptr, context});
  EFI_STATUS status;
  if (c->fw_.enter(efi_service::CreateEvent, &status))
    return status;
  // An event is the address of a heap int that nothing reads. events_ keeps the int after the
  // event is closed, so a later event cannot get the same address and a second close is reliably
  // seen as bad.
  c->events_.push_back(std::make_unique<int>(0));
  *event = c->events_.back().get();
  c->open_events_.insert(*event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI console_input_double::set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 trigger_time) {
  console_input_double *c = current_;
  EFI_STATUS status;
  if (c->fw_.enter(efi_service::SetTimer, &status))
    return status;
  if (!c->open_events_.count(event))
    return EFI_INVALID_PARAMETER;
  // Only timers set on an open event are recorded; a call refused above leaves no entry.
  c->timer_calls_.push_back(set_timer_call{type, trigger_time});
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI console_input_double::wait_for_event(UINTN count, EFI_EVENT *events, UINTN *index) {
  console_input_double *c = current_;
  c->wait_calls_.emplace_back(events, events + count);
  EFI_STATUS status;
  if (c->fw_.enter(efi_service::WaitForEvent, &status))
    return status;
  if (count == 0)
    return EFI_INVALID_PARAMETER;
  *index = 0;
  // Never blocks: key_pressed alone picks the answer. Given the key event and a timer, it reports
  // index 0 with a key and 1 without. With a single event both cases give 0, so a caller must pass
  // the key event first and the timer last.
  if (!c->key_pressed)
    *index = count - 1;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI console_input_double::close_event(EFI_EVENT event) {
  console_input_double *c = current_;
  EFI_STATUS status;
  if (c->fw_.enter(efi_service::CloseEvent, &status))
    return status;
  // erase returns 0 for an event that is unknown or already closed, which makes it both the check
  // and the removal.
  if (!c->open_events_.erase(event)) {
    c->bad_closes_++;
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI console_input_double::stall(UINTN microseconds) {
  console_input_double *c = current_;
  EFI_STATUS status;
  if (c->fw_.enter(efi_service::Stall, &status))
    return status;
  c->stalls_.push_back(microseconds);
  return EFI_SUCCESS;
}

// ---- TCG2 ----

tcg2_double *tcg2_double::current_ = nullptr;

tcg2_double::tcg2_double(firmware_services_double &services, EFI_HANDLE handle)
    : fw_(*firmware_double::current()) {
  only_one(current_, "tcg2_double");
  current_ = this;
  protocol_.GetEventLog = get_event_log;
  services.install_protocol(handle, EFI_TCG2_PROTOCOL_GUID, &protocol_);
}

tcg2_double::~tcg2_double() { current_ = nullptr; }

EFI_STATUS EFIAPI tcg2_double::get_event_log(EFI_TCG2_PROTOCOL *, EFI_TCG2_EVENT_LOG_FORMAT format,
                                             EFI_PHYSICAL_ADDRESS *location, EFI_PHYSICAL_ADDRESS *last_entry,
                                             BOOLEAN *truncated) {
  tcg2_double *t = current_;
  t->calls_.push_back(format);
  EFI_STATUS status;
  if (t->fw_.enter(efi_service::GetEventLog, &status))
    return status;
  event_log *log = format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2     ? &t->crypto_agile
                   : format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 ? &t->sha1
                                                                 : nullptr;
  if (!log)
    return EFI_INVALID_PARAMETER;
  if (EFI_ERROR(log->status))
    return log->status;
  UINTN bytes = reinterpret_cast<UINTN>(log->placed ? log->placed : log->bytes.data());
  *location = log->null_address ? 0 : bytes;
  *last_entry = log->has_last_entry ? bytes + log->last_entry : 0;
  *truncated = log->truncated;
  return EFI_SUCCESS;
}

// ---- PCI I/O ----

pci_double *pci_double::current_ = nullptr;

pci_double::pci_double(firmware_services_double &services)
    : fw_(*firmware_double::current()), services_(services) {
  only_one(current_, "pci_double");
  current_ = this;
  fw_.boot_services()->DisconnectController = disconnect_controller;
}

pci_double::~pci_double() {
  fw_.boot_services()->DisconnectController = nullptr;
  current_ = nullptr;
}

pci_double::device &pci_double::add_device(EFI_HANDLE handle, UINTN bus, UINT16 class_word, UINT16 command) {
  devices_.push_back(std::make_unique<device>());
  device &d = *devices_.back();
  d.handle = handle;
  d.bus = bus;
  d.class_word = class_word;
  d.command = command;
  d.protocol.Pci.Read = read;
  d.protocol.Pci.Write = write;
  d.protocol.GetLocation = get_location;
  services_.install_protocol(handle, EFI_PCI_IO_PROTOCOL_GUID, &d.protocol);
  return d;
}

pci_double::device *pci_double::find(EFI_PCI_IO_PROTOCOL *protocol) {
  for (auto &d : devices_)
    if (&d->protocol == protocol)
      return d.get();
  fprintf(stderr, "pci_double: call on an unknown device\n");
  abort();
}

EFI_STATUS EFIAPI pci_double::read(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                   UINTN count, VOID *buffer) {
  pci_double *p = current_;
  device *d = p->find(self);
  EFI_STATUS status;
  if (p->fw_.enter(efi_service::PciRead, &status))
    return status;
  // Checked before the device's failure flags, so a malformed access is counted as bad even on a
  // device set to fail.
  if (width != EfiPciIoWidthUint16 || count != 1 || (offset != PCI_COMMAND && offset != PCI_CLASS)) {
    p->bad_accesses_++;
    return EFI_UNSUPPORTED;
  }
  if ((offset == PCI_CLASS && d->class_read_fails) || (offset == PCI_COMMAND && d->command_read_fails))
    return EFI_DEVICE_ERROR;
  UINT16 value = offset == PCI_CLASS ? d->class_word : d->command;
  // memcpy, because buffer is untyped and need not be aligned for a UINT16.
  memcpy(buffer, &value, sizeof(value));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_double::write(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                                    UINTN count, VOID *buffer) {
  pci_double *p = current_;
  device *d = p->find(self);
  EFI_STATUS status;
  if (p->fw_.enter(efi_service::PciWrite, &status))
    return status;
  if (width != EfiPciIoWidthUint16 || count != 1 || offset != PCI_COMMAND) {
    p->bad_accesses_++;
    return EFI_UNSUPPORTED;
  }
  UINT16 value;
  memcpy(&value, buffer, sizeof(value));
  // The attempt is recorded even when write_fails is set, but command changes only on success. If
  // command is 7 and a write of 3 fails, command_writes ends in 3 while a later read still gives
  // 7.
  d->command_writes.push_back(value);
  if (d->write_fails)
    return EFI_DEVICE_ERROR;
  d->command = value;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_double::get_location(EFI_PCI_IO_PROTOCOL *self, UINTN *segment, UINTN *bus, UINTN *device_number,
                                           UINTN *function) {
  pci_double *p = current_;
  device *d = p->find(self);
  EFI_STATUS status;
  if (p->fw_.enter(efi_service::PciGetLocation, &status))
    return status;
  if (d->location_fails)
    return EFI_DEVICE_ERROR;
  *segment = 0;
  *bus = d->bus;
  *device_number = 1;
  *function = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI pci_double::disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  pci_double *p = current_;
  // Recorded ahead of the fault switch, so disconnected() lists attempts, including those that
  // fail.
  p->disconnected_.push_back(controller);
  EFI_STATUS status;
  if (p->fw_.enter(efi_service::DisconnectController, &status))
    return status;
  // Naming a driver or child is counted for the test to check, yet the call still succeeds, so the
  // caller carries on as usual.
  if (driver || child)
    p->bad_accesses_++;
  return EFI_SUCCESS;
}
