/*
 * Backs firmware protocols for tests by filling UEFI protocol structs and boot service slots with
 * static functions. Those functions find their object through a static current_ pointer, which the
 * constructor sets and the destructor clears, so one instance of each class can live at a time.
 * The file system, Load File 2 and RNG doubles take their firmware_double from
 * firmware_double::current(), which must therefore exist first. Their service functions pass
 * through fw_.enter, where a test can inject a failure, before acting. Doubles that replace a boot
 * service slot put the former pointer back when destroyed, so overlapping hooks must be destroyed
 * in reverse order.
 */
#include "efi_stub/tests/firmware_double_peripherals.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Runs before current_ is assigned: a second instance would redirect the first one's callbacks to
// the wrong object.
void only_one(const void *current, const char *what) {
  if (current) {
    fprintf(stderr, "%s: only one instance at a time\n", what);
    abort();
  }
}

// The length is stored low byte first and includes the node's own header: bytes 0x04, 0x01 give
// 260.
UINT16 node_length(const EFI_DEVICE_PATH_PROTOCOL *node) {
  return static_cast<UINT16>(node->Length[0] | (node->Length[1] << 8));
}

}  // namespace

std::vector<UINT8> device_path_bytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  const UINT8 *start = reinterpret_cast<const UINT8 *>(path);
  const UINT8 *at = start;
  for (;;) {
    const EFI_DEVICE_PATH_PROTOCOL *node = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(at);
    UINT16 length = node_length(node);
    // A length shorter than the header cannot lead to a next node, and zero would loop forever, so
    // the copy ends after this header.
    if (length < sizeof(EFI_DEVICE_PATH_PROTOCOL))
      return std::vector<UINT8>(start, at + sizeof(EFI_DEVICE_PATH_PROTOCOL));
    // Advancing before the end test puts the end node into the copy; `node` still points at the
    // node being tested.
    at += length;
    // Both fields must match, because an end-of-instance node shares the type but is followed by
    // more nodes.
    if (node->Type == END_DEVICE_PATH_TYPE && node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return std::vector<UINT8>(start, at);
  }
}

// ---- Simple File System ----

file_system_double *file_system_double::current_ = nullptr;

// The services double keeps the address of protocol_, so this object must stay alive while code
// under test may look the protocol up.
file_system_double::file_system_double(firmware_services_double &services, EFI_HANDLE device)
    : fw_(*firmware_double::current()) {
  only_one(current_, "file_system_double");
  current_ = this;
  protocol_.Revision = 0x00010000;
  protocol_.OpenVolume = open_volume;
  services.install_protocol(device, EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &protocol_);
}

file_system_double::~file_system_double() { current_ = nullptr; }

// Adding a name again replaces its data.
void file_system_double::add_file(const std::u16string &name, const std::vector<UINT8> &data) { files_[name] = data; }

unsigned file_system_double::open_handles() const {
  unsigned count = 0;
  for (const auto &h : handles_)
    count += h->open ? 1 : 0;
  return count;
}

// Makes a handle without checking the name; open does that first. Services not assigned here stay
// null.
EFI_FILE_PROTOCOL *file_system_double::new_handle(const std::u16string &name) {
  auto h = std::make_unique<handle>();
  h->protocol = std::make_unique<EFI_FILE_PROTOCOL>();
  EFI_FILE_PROTOCOL *p = h->protocol.get();
  *p = EFI_FILE_PROTOCOL{};
  p->Revision = 0x00010000;
  p->Open = open;
  p->Close = close;
  p->Read = read;
  p->GetInfo = get_info;
  h->name = name;
  // Closed handles stay in the list until the double is destroyed, so no later handle reuses their
  // address and a second Close is recognised. The protocol has its own allocation, so its pointer
  // survives growth of the vector.
  handles_.push_back(std::move(h));
  return p;
}

// Compares addresses without reading through the caller's pointer, so an unknown one just gives
// null, as does a closed one.
file_system_double::handle *file_system_double::find_open(EFI_FILE_PROTOCOL *protocol) {
  for (auto &h : handles_)
    if (h->protocol.get() == protocol && h->open)
      return h.get();
  return nullptr;
}

EFI_STATUS EFIAPI file_system_double::open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **root) {
  file_system_double *s = current_;
  EFI_STATUS status;
  if (s->fw_.enter(efi_service::OpenVolume, &status))
    return status;
  s->volumes_opened_++;
  *root = s->new_handle(u"");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system_double::open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **file, const CHAR16 *name,
                                           UINT64 mode, UINT64 attributes) {
  file_system_double *s = current_;
  EFI_STATUS status;
  // Recorded before enter, so opens refused by an injected fault are listed too.
  s->open_calls_.push_back(open_call{name, mode, attributes});
  if (s->fw_.enter(efi_service::FileOpen, &status))
    return status;
  handle *dir = s->find_open(self);
  // Only an open root handle, the one with an empty name, can open files.
  if (!dir || !dir->name.empty())
    return EFI_INVALID_PARAMETER;
  if (s->files_.count(name) == 0)
    return EFI_NOT_FOUND;
  *file = s->new_handle(name);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system_double::close(EFI_FILE_PROTOCOL *self) {
  file_system_double *s = current_;
  EFI_STATUS status;
  // An injected failure leaves the handle open, and open_handles() goes on counting it.
  if (s->fw_.enter(efi_service::FileClose, &status))
    return status;
  handle *h = s->find_open(self);
  if (!h) {
    s->bad_closes_++;
    return EFI_INVALID_PARAMETER;
  }
  h->open = false;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system_double::read(EFI_FILE_PROTOCOL *self, UINTN *size, VOID *buffer) {
  file_system_double *s = current_;
  EFI_STATUS status;
  if (s->fw_.enter(efi_service::FileRead, &status))
    return status;
  handle *h = s->find_open(self);
  if (!h || h->name.empty())
    return EFI_INVALID_PARAMETER;
  const std::vector<UINT8> &data = s->files_[h->name];
  // position grows by at most `left`, so this cannot wrap as long as the file's data is not
  // shortened while it is open.
  UINT64 left = data.size() - h->position;
  UINT64 n = *size < left ? *size : left;
  // With 10 bytes of data, read_chunk 4 and a request for 100, successive calls deliver 4, 4, 2
  // and then 0, all with success.
  if (s->read_chunk && n > s->read_chunk)
    n = s->read_chunk;
  memcpy(buffer, data.data() + h->position, static_cast<size_t>(n));
  h->position += n;
  *size = static_cast<UINTN>(n);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_system_double::get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, UINTN *size,
                                               VOID *buffer) {
  file_system_double *s = current_;
  EFI_STATUS status;
  // Taken first because *size is overwritten below.
  s->info_sizes_.push_back(*size);
  if (s->fw_.enter(efi_service::FileGetInfo, &status))
    return status;
  handle *h = s->find_open(self);
  if (!h || !same_guid(*type, EFI_FILE_INFO_ID))
    return EFI_UNSUPPORTED;
  // The name follows the fixed part with its terminator: a 5-character name adds 12 bytes.
  UINTN needed = static_cast<UINTN>(sizeof(EFI_FILE_INFO) + (h->name.size() + 1) * sizeof(CHAR16));
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  UINT64 file_size = s->files_[h->name].size();
  auto reported = s->reported_sizes_.find(h->name);
  // Changes only what GetInfo claims; read still works from the real data, so a test can make the
  // two disagree.
  if (reported != s->reported_sizes_.end())
    file_size = reported->second;
  EFI_FILE_INFO info{};
  info.Size = needed;
  info.FileSize = file_size;
  // Rounds up to a multiple of 512: 1000 gives 1024, while 512 and 0 stay as they are.
  info.PhysicalSize = (file_size + 511) & ~511ull;
  info.Attribute = EFI_FILE_ARCHIVE;
  memcpy(buffer, &info, sizeof(info));
  memcpy(static_cast<UINT8 *>(buffer) + sizeof(info), h->name.c_str(), (h->name.size() + 1) * sizeof(CHAR16));
  *size = needed;
  return EFI_SUCCESS;
}

// ---- Load File 2 on a device path ----

load_file2_double *load_file2_double::current_ = nullptr;

load_file2_double::load_file2_double(firmware_services_double &services, EFI_HANDLE handle,
                                     const std::vector<UINT8> &path, bool offered)
    : fw_(*firmware_double::current()), handle_(handle), path_(path), offered_(offered) {
  only_one(current_, "load_file2_double");
  current_ = this;
  protocol_.LoadFile = load_file;
  EFI_BOOT_SERVICES *boot = fw_.boot_services();
  // Hooked even when nothing is offered, so that lookups are still recorded and get EFI_NOT_FOUND.
  previous_locate_ = boot->LocateDevicePath;
  boot->LocateDevicePath = locate_device_path;
  if (offered)
    services.install_protocol(handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &protocol_);
}

load_file2_double::~load_file2_double() {
  fw_.boot_services()->LocateDevicePath = previous_locate_;
  current_ = nullptr;
}

EFI_STATUS EFIAPI load_file2_double::locate_device_path(const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **path,
                                                        EFI_HANDLE *device) {
  load_file2_double *s = current_;
  EFI_STATUS status;
  // Copied before *path is moved on; the comparison below uses this copy.
  s->located_paths_.push_back(device_path_bytes(*path));
  if (s->fw_.enter(efi_service::LocateDevicePath, &status))
    return status;
  if (!s->offered_ || !same_guid(*protocol, EFI_LOAD_FILE2_PROTOCOL_GUID))
    return EFI_NOT_FOUND;
  // The offered path without its end node must lead the caller's path.
  size_t lead = s->path_.size() - sizeof(EFI_DEVICE_PATH_PROTOCOL);
  const std::vector<UINT8> &asked = s->located_paths_.back();
  // The length check keeps memcmp in bounds. With a 20-byte node and a 4-byte end node in path_,
  // lead is 20 and the caller's path moves on to whatever follows those 20 bytes.
  if (asked.size() < lead || memcmp(asked.data(), s->path_.data(), lead) != 0)
    return EFI_NOT_FOUND;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(reinterpret_cast<UINT8 *>(*path) + lead);
  *device = s->handle_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI load_file2_double::load_file(EFI_LOAD_FILE2_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *path,
                                               BOOLEAN boot_policy, UINTN *size, VOID *buffer) {
  load_file2_double *s = current_;
  EFI_STATUS status;
  s->load_calls_.push_back(load_call{device_path_bytes(path), boot_policy, *size, buffer});
  if (s->fw_.enter(efi_service::LoadFile, &status))
    return status;
  UINTN length = static_cast<UINTN>(s->initrd.size());
  // A null buffer is the size query: the length is written whatever status the test has chosen.
  if (!buffer) {
    *size = length;
    return s->size_query_status;
  }
  if (*size < length) {
    *size = length;
    return EFI_BUFFER_TOO_SMALL;
  }
  // A failing transfer copies nothing but still writes *size, so a caller that trusts the size
  // despite the status shows up.
  if (s->transfer_status == EFI_SUCCESS)
    memcpy(buffer, s->initrd.data(), length);
  *size = s->size_after_transfer ? s->size_after_transfer : length;
  return s->transfer_status;
}

// ---- RNG ----

rng_double *rng_double::current_ = nullptr;

rng_double::rng_double(firmware_services_double &services, EFI_HANDLE handle) : fw_(*firmware_double::current()) {
  only_one(current_, "rng_double");
  current_ = this;
  protocol_.GetRNG = get_rng;
  services.install_protocol(handle, EFI_RNG_PROTOCOL_GUID, &protocol_);
}

rng_double::~rng_double() { current_ = nullptr; }

EFI_STATUS EFIAPI rng_double::get_rng(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *algorithm, UINTN length,
                                      UINT8 *out) {
  rng_double *s = current_;
  EFI_STATUS status;
  bool raw = algorithm && same_guid(*algorithm, EFI_RNG_ALGORITHM_RAW);
  s->calls_.push_back(call{raw, algorithm == nullptr, length});
  if (s->fw_.enter(efi_service::GetRNG, &status))
    return status;
  // Null means the default algorithm; one that is neither null nor raw is refused.
  if (!raw && algorithm)
    return EFI_UNSUPPORTED;
  status = raw ? s->raw_status : s->default_status;
  // The differing first bytes reveal which algorithm filled the buffer. Values wrap at 256: raw
  // byte 240 is 0x10 + 240, stored as 0x00.
  if (status == EFI_SUCCESS)
    for (UINTN i = 0; i < length; i++)
      out[i] = static_cast<UINT8>((raw ? RAW_FIRST_BYTE : DEFAULT_FIRST_BYTE) + i);
  return status;
}

// ---- FreePool recorder ----

pool_free_recorder *pool_free_recorder::current_ = nullptr;

// Create this after firmware_services_double, whose constructor overwrites the FreePool slot; the
// saved pointer then chains to that double.
pool_free_recorder::pool_free_recorder(firmware_double &fw) : fw_(fw) {
  only_one(current_, "pool_free_recorder");
  current_ = this;
  previous_free_pool_ = fw.boot_services()->FreePool;
  fw.boot_services()->FreePool = free_pool;
}

pool_free_recorder::~pool_free_recorder() {
  fw_.boot_services()->FreePool = previous_free_pool_;
  current_ = nullptr;
}

// Gives the oldest copy if an address was freed more than once. The pointer holds only until the
// next FreePool call, which may move the vector.
const pool_free_recorder::freed_block *pool_free_recorder::find(const void *address) const {
  for (const auto &block : freed_)
    if (block.address == address)
      return &block;
  return nullptr;
}

EFI_STATUS EFIAPI pool_free_recorder::free_pool(VOID *buffer) {
  pool_free_recorder *s = current_;
  freed_block copy{buffer, {}};
  // The size comes from the live block list; an address not found there is never read and is
  // recorded with no bytes.
  auto live = s->fw_.live_pool_blocks().find(buffer);
  if (live != s->fw_.live_pool_blocks().end()) {
    const UINT8 *bytes = static_cast<const UINT8 *>(buffer);
    copy.bytes.assign(bytes, bytes + live->second.size);
  }
  // The copy must be complete before the chained call releases the memory. It is kept even if that
  // call fails.
  s->freed_.push_back(copy);
  return s->previous_free_pool_(buffer);
}
