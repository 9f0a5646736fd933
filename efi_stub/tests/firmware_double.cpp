/*
 * Stands in for UEFI firmware by filling EFI tables with function pointers and pointing the global
 * system_table at them. The static service functions find the live instance through current_double
 * and pass through enter, which counts, logs and possibly fails the call before any real work.
 * Pool requests go on to allocate_pool and free_pool, which share one map of live blocks, while
 * console text is stored per call and converted to UTF-8 on request. Services may run only between
 * construction and destruction, as current_double is null otherwise.
 */
#include "efi_stub/tests/firmware_double.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "efi_stub/system_table.h"

namespace {

firmware_double *current_double = nullptr;

constexpr unsigned char fresh_pool_fill = 0xA5;

}  // namespace

const char *efi_service_name(efi_service service) {
  static const char *const names[] = {
      "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool", "CreateEvent",
      "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "HandleProtocol", "LocateHandle",
      "LocateDevicePath", "InstallConfigurationTable", "ExitBootServices", "Stall",
      "SetWatchdogTimer", "DisconnectController", "LocateProtocol", "SetVirtualAddressMap",
      "GetVariable", "OutputString", "ReadKeyStroke", "GraphicsQueryMode", "GraphicsSetMode",
      "OpenVolume", "FileOpen", "FileClose", "FileRead", "FileGetInfo", "GetRNG", "GetEventLog",
      "LoadFile", "PciRead", "PciWrite", "PciGetLocation", "Other"};
  // Checks the length only. The table is indexed by enumerator value, so its order must follow
  // efi_service: two swapped names would still compile and mislabel both services.
  static_assert(sizeof(names) / sizeof(names[0]) == static_cast<int>(efi_service::Count),
                "one name per service");
  return names[static_cast<int>(service)];
}

firmware_double::firmware_double() {
  if (current_double) {
    fprintf(stderr, "firmware_double: only one instance at a time\n");
    abort();
  }
  current_double = this;

  system_table_.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  system_table_.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_.ConOut = &console_out_;
  system_table_.StdErr = &console_out_;
  system_table_.BootServices = &boot_services_;
  system_table_.RuntimeServices = &runtime_services_;

  boot_services_.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  boot_services_.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  boot_services_.AllocatePool = allocate_pool_service;
  boot_services_.FreePool = free_pool_service;

  runtime_services_.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  runtime_services_.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);

  console_out_.OutputString = output_string;
  console_out_.Mode = &console_out_mode_;

  // The :: is needed because the member function system_table() hides the global here. The old
  // pointer is kept for the destructor to put back.
  previous_system_table_ = ::system_table;
  ::system_table = &system_table_;
}

// Frees whatever is still in the pool map, so leak checks have to run before destruction.
firmware_double::~firmware_double() {
  for (auto &block : pool_blocks_)
    free(block.first);
  ::system_table = previous_system_table_;
  current_double = nullptr;
}

firmware_double *firmware_double::current() { return current_double; }

// Walks the faults in the order they were added. A matching one lets calls_left calls through and
// then fires: nth = 3 is stored as 2, two calls bring it to 0 and the third fails. A fault that
// fires ends the walk, so faults added later for the same service do not count that call.
// *fail_status is written only when true is returned.
bool firmware_double::enter(efi_service service, EFI_STATUS *fail_status) {
  call_counts_[static_cast<int>(service)]++;
  call_log_.push_back(service);
  for (auto &f : faults_) {
    if (f.service != service)
      continue;
    if (f.calls_left > 0) {
      f.calls_left--;
      continue;
    }
    *fail_status = f.status;
    // The huge count keeps a one-time fault from firing on the next call. With every_call_after,
    // calls_left stays 0 and each later call fires again.
    if (!f.every_call_after)
      f.calls_left = ~0u;  // spent
    return true;
  }
  return false;
}

void firmware_double::fail_nth_call(efi_service service, unsigned nth, EFI_STATUS status,
                                    bool every_call_after) {
  if (nth == 0) {
    fprintf(stderr, "firmware_double: calls are counted from 1\n");
    abort();
  }
  faults_.push_back(fault{service, nth - 1, status, every_call_after});
}

void firmware_double::clear_faults() { faults_.clear(); }

void *firmware_double::allocate_pool(EFI_MEMORY_TYPE type, UINTN size) {
  // One byte at least, so that every block has an address of its own.
  void *block = malloc(size ? size : 1);
  if (!block)
    return nullptr;
  memset(block, fresh_pool_fill, size ? size : 1);
  pool_blocks_[block] = pool_block{type, size};
  return block;
}

bool firmware_double::free_pool(void *block) {
  // A pointer that is not in the map, null included, is only counted and never dereferenced.
  auto it = pool_blocks_.find(block);
  if (it == pool_blocks_.end()) {
    bad_frees_++;
    return false;
  }
  // Scribble over the block before giving it back, so a use after free
  // reads garbage rather than the old contents.
  memset(block, 0x5A, it->second.size ? it->second.size : 1);
  free(block);
  pool_blocks_.erase(it);
  return true;
}

std::string firmware_double::describe_leaks() const {
  std::string text;
  for (const auto &block : pool_blocks_) {
    char line[96];
    snprintf(line, sizeof line, "%u bytes of type %u at %p\n", static_cast<unsigned>(block.second.size),
             static_cast<unsigned>(block.second.type), block.first);
    text += line;
  }
  return text;
}

std::string firmware_double::output_text() const {
  // Joined before conversion, so a surrogate pair split across two OutputString calls still
  // becomes one character.
  std::u16string all;
  for (const auto &call : output_calls_)
    all += call;
  return utf16_to_utf8(all);
}

EFI_STATUS EFIAPI firmware_double::output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
  firmware_double *fw = current_double;
  EFI_STATUS status;
  // A call failed by the fault switch records no text, whereas an error in output_status is
  // returned after the text has been recorded.
  if (fw->enter(efi_service::OutputString, &status))
    return status;
  fw->output_calls_.emplace_back(text);
  return fw->output_status;
}

EFI_STATUS EFIAPI firmware_double::allocate_pool_service(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  firmware_double *fw = current_double;
  EFI_STATUS status;
  if (fw->enter(efi_service::AllocatePool, &status))
    return status;
  if (!buffer)
    return EFI_INVALID_PARAMETER;
  void *block = fw->allocate_pool(type, size);
  if (!block)
    return EFI_OUT_OF_RESOURCES;
  *buffer = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI firmware_double::free_pool_service(VOID *buffer) {
  firmware_double *fw = current_double;
  EFI_STATUS status;
  if (fw->enter(efi_service::FreePool, &status))
    return status;
  return fw->free_pool(buffer) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

std::string utf16_to_utf8(const std::u16string &text) {
  std::string out;
  auto put = [&out](uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t i = 0; i < text.size(); i++) {
    uint32_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Each surrogate carries 10 bits. For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600, which put writes as F0 9F 98 80. The extra i++ skips the low half.
      put(0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      i++;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      put(0xFFFD);
    } else {
      put(unit);
    }
  }
  return out;
}
