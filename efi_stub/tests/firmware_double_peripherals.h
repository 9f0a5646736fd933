// Peripheral protocols of the firmware double, for the tests of the Secure
// Boot query, the "dtb=" file loader, the initrd loader and the seed table:
// a Simple File System with named files, Load File 2 on a device path, an
// RNG protocol and a record of what FreePool was handed.
//
// Each attaches to the firmware_services_double in use (whose protocol list
// HandleProtocol and LocateProtocol search) and at most one of each kind
// exists at a time. Every service goes through firmware_double::enter, so the
// fault switch, the counts and the call log cover them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "efi_stub/tests/firmware_double_services.h"

// A volume of files on `device`. Open looks a name up exactly (as the loader
// passed it) in the root directory; Read delivers at most `read_chunk` bytes
// a call (0: as many as asked) and nothing at the end of the file.
class file_system_double {
 public:
  file_system_double(firmware_services_double &services, EFI_HANDLE device);
  ~file_system_double();
  file_system_double(const file_system_double &) = delete;
  file_system_double &operator=(const file_system_double &) = delete;

  void add_file(const std::u16string &name, const std::vector<UINT8> &data);
  // GetInfo reports this FileSize instead of the data's length.
  void report_size(const std::u16string &name, UINT64 size) { reported_sizes_[name] = size; }
  UINTN read_chunk = 0;

  struct open_call {
    std::u16string name;
    UINT64 mode;
    UINT64 attributes;
  };
  const std::vector<open_call> &open_calls() const { return open_calls_; }
  // Buffer sizes offered to GetInfo, call by call.
  const std::vector<UINTN> &info_sizes() const { return info_sizes_; }
  unsigned volumes_opened() const { return volumes_opened_; }
  // Root directories and files opened and not closed yet.
  unsigned open_handles() const;
  // Close calls for handles that were not open.
  unsigned bad_closes() const { return bad_closes_; }

 private:
  struct handle {
    std::unique_ptr<EFI_FILE_PROTOCOL> protocol;
    std::u16string name;  // empty for the root directory
    UINT64 position = 0;
    bool open = true;
  };

  static file_system_double *current_;
  static EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
  static EFI_STATUS EFIAPI open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file, const CHAR16 *name,
                                UINT64 mode, UINT64 attributes);
  static EFI_STATUS EFIAPI close(EFI_FILE_PROTOCOL *self);
  static EFI_STATUS EFIAPI read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer);
  static EFI_STATUS EFIAPI get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size, VOID *buffer);

  EFI_FILE_PROTOCOL *new_handle(const std::u16string &name);
  handle *find_open(EFI_FILE_PROTOCOL *protocol);

  firmware_double &fw_;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol_{};
  std::map<std::u16string, std::vector<UINT8>> files_;
  std::map<std::u16string, uint64_t> reported_sizes_;
  std::vector<std::unique_ptr<handle>> handles_;
  std::vector<open_call> open_calls_;
  std::vector<UINTN> info_sizes_;
  unsigned volumes_opened_ = 0;
  unsigned bad_closes_ = 0;
};

// Load File 2 on a vendor-media device path: LocateDevicePath matches a path
// that starts with `path` (the nodes before its end node) and moves it past
// them. The size query (no buffer) answers `size_query_status` with the
// initrd's length; the transfer copies the initrd and answers
// `transfer_status`, writing `size_after_transfer` back when that is set.
class load_file2_double {
 public:
  // Offers the protocol on `handle` with the given device path; with
  // `offered` false, nothing offers the path (LocateDevicePath finds nothing).
  load_file2_double(firmware_services_double &services, EFI_HANDLE handle, const std::vector<UINT8> &path,
                    bool offered = true);
  ~load_file2_double();
  load_file2_double(const load_file2_double &) = delete;
  load_file2_double &operator=(const load_file2_double &) = delete;

  std::vector<UINT8> initrd;
  EFI_STATUS size_query_status = EFI_BUFFER_TOO_SMALL;
  EFI_STATUS transfer_status = EFI_SUCCESS;
  UINTN size_after_transfer = 0;  // 0: the initrd's length

  struct load_call {
    std::vector<UINT8> remaining_path;  // the end node the caller passed on
    BOOLEAN boot_policy;
    UINTN size;                          // as passed in
    VOID *buffer;
  };
  const std::vector<load_call> &load_calls() const { return load_calls_; }
  // Every device path handed to LocateDevicePath, up to its end node.
  const std::vector<std::vector<UINT8>> &located_paths() const { return located_paths_; }

 private:
  static load_file2_double *current_;
  static EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                              EFI_HANDLE *device);
  static EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path,
                                     BOOLEAN boot_policy, UINTN *size, VOID *buffer);

  firmware_double &fw_;
  EFI_HANDLE handle_;
  std::vector<UINT8> path_;
  bool offered_;
  EFI_LOAD_FILE2_PROTOCOL protocol_{};
  EFI_LOCATE_DEVICE_PATH previous_locate_ = nullptr;
  std::vector<load_call> load_calls_;
  std::vector<std::vector<UINT8>> located_paths_;
};

// The bytes of a device path, end node included.
std::vector<UINT8> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path);

// An RNG protocol. Bytes asked for with the raw algorithm are 0x10, 0x11,
// ...; with the default algorithm (a null one) 0x80, 0x81, ...; each call
// answers the status set for its algorithm and writes only on success.
class rng_double {
 public:
  rng_double(firmware_services_double &services, EFI_HANDLE handle);
  ~rng_double();
  rng_double(const rng_double &) = delete;
  rng_double &operator=(const rng_double &) = delete;

  static constexpr UINT8 RAW_FIRST_BYTE = 0x10;
  static constexpr UINT8 DEFAULT_FIRST_BYTE = 0x80;

  EFI_STATUS raw_status = EFI_SUCCESS;
  EFI_STATUS default_status = EFI_SUCCESS;

  struct call {
    bool raw;                // the raw algorithm
    bool default_algorithm;  // a null algorithm
    UINTN length;
  };
  const std::vector<call> &calls() const { return calls_; }

 private:
  static rng_double *current_;
  static EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL *self, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                                   UINT8 *out);
  firmware_double &fw_;
  EFI_RNG_PROTOCOL protocol_{};
  std::vector<call> calls_;
};

// Copies of what every FreePool call was handed, taken before the block is
// released, so a test can see whether secrets were cleared first.
class pool_free_recorder {
 public:
  explicit pool_free_recorder(firmware_double &fw);
  ~pool_free_recorder();
  pool_free_recorder(const pool_free_recorder &) = delete;
  pool_free_recorder &operator=(const pool_free_recorder &) = delete;

  struct freed_block {
    void *address;
    std::vector<UINT8> bytes;  // empty when it was no live block
  };
  const std::vector<freed_block> &freed() const { return freed_; }
  // The copy of the block freed at `address`, or null when none was.
  const freed_block *find(const void *address) const;

 private:
  static pool_free_recorder *current_;
  static EFI_STATUS EFIAPI free_pool(VOID *buffer);
  firmware_double &fw_;
  EFI_FREE_POOL previous_free_pool_;
  std::vector<freed_block> freed_;
};
