// A test double of UEFI firmware for the EFI stub's host tests (32-bit
// host build).
//
// One firmware_double at a time: constructing it builds an EFI system table
// with boot and runtime services and a console, and points the stub's
// `system_table` at it; destroying it points `system_table` back at null.
//
// What it offers:
// - Console output: every OutputString call is recorded with the UTF-16
//   units it was given (up to the NUL), call by call.
// - Pool memory: AllocatePool and FreePool, tracked block by block, so a test
//   can ask which blocks are still allocated (leaks) and whether FreePool was
//   handed something that was never allocated.
// - A fault switch: "make the Nth call of service S (counted from now) fail
//   with status X", or every call from the Nth on.
// - A call log of every service call in order, to check the order of
//   allocations and releases.
//
// The services it does not implement are null in the tables. A test (or a
// file beside this one) installs its own by assigning the table member;
// such an implementation calls firmware_double::current()->enter(S, &status)
// first, so the fault switch, the counts and the call log cover it too.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "efi_stub/uefi.h"

// The firmware services the double knows by name, for the fault switch, the
// call counts and the call log.
enum class efi_service {
  // Boot services
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  SignalEvent,
  CloseEvent,
  HandleProtocol,
  LocateHandle,
  LocateDevicePath,
  InstallConfigurationTable,
  ExitBootServices,
  Stall,
  SetWatchdogTimer,
  DisconnectController,
  LocateProtocol,
  // Runtime services
  SetVirtualAddressMap,
  GetVariable,
  // Protocol members
  OutputString,
  ReadKeyStroke,
  GraphicsQueryMode,
  GraphicsSetMode,
  OpenVolume,
  FileOpen,
  FileClose,
  FileRead,
  FileGetInfo,
  GetRNG,
  GetEventLog,
  LoadFile,
  PciRead,
  PciWrite,
  PciGetLocation,
  // Room for services added later
  Other,
  Count
};

const char *efi_service_name(efi_service service);

class firmware_double {
 public:
  struct pool_block {
    EFI_MEMORY_TYPE type;
    UINTN size;
  };

  firmware_double();
  ~firmware_double();
  firmware_double(const firmware_double &) = delete;
  firmware_double &operator=(const firmware_double &) = delete;

  // The double in use, or null.
  static firmware_double *current();

  EFI_SYSTEM_TABLE *system_table() { return &system_table_; }
  EFI_BOOT_SERVICES *boot_services() { return &boot_services_; }
  EFI_RUNTIME_SERVICES *runtime_services() { return &runtime_services_; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *console_out() { return &console_out_; }

  // Every service implementation calls this first. It counts the call,
  // appends it to the call log and, when the fault switch says so, stores
  // the status to fail with and returns true.
  bool enter(efi_service service, EFI_STATUS *fail_status);

  // Fault switch. The nth call of the service from now on (1 = the next
  // one) fails with status; with every_call_after, that call and every
  // later one do.
  void fail_nth_call(efi_service service, unsigned nth, EFI_STATUS status, bool every_call_after = false);
  void fail_every_call(efi_service service, EFI_STATUS status) { fail_nth_call(service, 1, status, true); }
  void clear_faults();

  unsigned call_count(efi_service service) const { return call_counts_[static_cast<int>(service)]; }
  const std::vector<efi_service> &call_log() const { return call_log_; }

  // Console output: the units of each OutputString call, in order.
  const std::vector<std::u16string> &output_calls() const { return output_calls_; }
  // All calls joined, converted to UTF-8 (unpaired surrogates as U+FFFD).
  std::string output_text() const;
  void clear_output() { output_calls_.clear(); }
  // The status OutputString answers with (when no fault is set).
  EFI_STATUS output_status = EFI_SUCCESS;

  // Pool memory. New blocks are filled with 0xA5, so code that relies on
  // cleared pool memory shows up.
  const std::map<void *, pool_block> &live_pool_blocks() const { return pool_blocks_; }
  size_t live_pool_count() const { return pool_blocks_.size(); }
  // FreePool calls with a pointer that is not a live block.
  unsigned bad_free_count() const { return bad_frees_; }
  // Gives one line per live block ("12 bytes of type 2 at 0x..."), empty
  // when there is none: handy as an assertion message.
  std::string describe_leaks() const;

  // Stand-alone pool functions, so a test can allocate blocks that the
  // stub later frees (or the other way round).
  void *allocate_pool(EFI_MEMORY_TYPE type, UINTN size);
  bool free_pool(void *block);

 private:
  static EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
  static EFI_STATUS EFIAPI allocate_pool_service(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI free_pool_service(VOID *buffer);

  struct fault {
    efi_service service;
    unsigned calls_left;  // calls of the service to let through first
    EFI_STATUS status;
    bool every_call_after;
  };

  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL console_out_{};
  SIMPLE_TEXT_OUTPUT_MODE console_out_mode_{};

  std::vector<fault> faults_;
  unsigned call_counts_[static_cast<int>(efi_service::Count)] = {};
  std::vector<efi_service> call_log_;
  std::vector<std::u16string> output_calls_;
  std::map<void *, pool_block> pool_blocks_;
  unsigned bad_frees_ = 0;
  EFI_SYSTEM_TABLE *previous_system_table_ = nullptr;
};

// UTF-8 of a UTF-16 text (unpaired surrogates as U+FFFD), for messages.
std::string utf16_to_utf8(const std::u16string &text);
