#include "efi_stub/tests/firmware_double_services.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

firmware_services_double *current_services = nullptr;

// Has to be a power of two: it serves as an alignment for posix_memalign and, less one, as a bit
// mask.
constexpr UINT64 page_bytes = 4096;

}  // namespace

// A byte comparison is enough because a GUID's 16 bytes contain no padding.
bool same_guid(const EFI_GUID &a, const EFI_GUID &b) { return memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

firmware_services_double::firmware_services_double(firmware_double &fw) : fw_(fw) {
  if (current_services) {
    fprintf(stderr, "firmware_services_double: only one instance at a time\n");
    abort();
  }
  current_services = this;

  EFI_BOOT_SERVICES *boot = fw.boot_services();
  // Saved before the slots are replaced, since allocate_pool and free_pool forward to them.
  base_allocate_pool_ = boot->AllocatePool;
  base_free_pool_ = boot->FreePool;
  boot->AllocatePages = allocate_pages;
  boot->FreePages = free_pages;
  boot->GetMemoryMap = get_memory_map;
  boot->AllocatePool = allocate_pool;
  boot->FreePool = free_pool;
  boot->HandleProtocol = handle_protocol;
  boot->LocateHandle = locate_handle;
  boot->LocateProtocol = locate_protocol;
  boot->InstallConfigurationTable = install_configuration_table;
  boot->ExitBootServices = exit_boot_services;
  fw.runtime_services()->SetVirtualAddressMap = set_virtual_address_map;
  fw.runtime_services()->GetVariable = get_variable;
  sync_system_table();
}

firmware_services_double::~firmware_services_double() {
  // Includes blocks whose pages were already given back, because FreePages only edits the
  // bookkeeping.
  for (void *block : host_blocks_)
    free(block);
  current_services = nullptr;
}

firmware_services_double *firmware_services_double::current() { return current_services; }

// A late call is counted but not refused. The two services named here are runtime services and
// remain legitimate after the exit.
bool firmware_services_double::enter(efi_service service, EFI_STATUS *status) {
  if (exited_ && service != efi_service::SetVirtualAddressMap && service != efi_service::GetVariable)
    calls_after_exit_++;
  return fw_.enter(service, status);
}

// ---- Memory map ----

void firmware_services_double::add_region(EFI_MEMORY_TYPE type, UINT64 start, UINT64 pages, UINT64 attribute) {
  regions_.push_back(region{type, start, pages, attribute});
  // Makes every key handed out earlier stale.
  map_key_++;
}

// One descriptor for each region and each live page span; with 3 regions, 2 spans and a
// descriptor_size of 48 that is 240 bytes. Pool blocks change the key but not this size.
UINTN firmware_services_double::map_bytes() const {
  return static_cast<UINTN>((regions_.size() + live_pages_.size()) * descriptor_size);
}

// Needs room for map_bytes() bytes at `out`.
void firmware_services_double::write_map(UINT8 *out) const {
  auto put = [&](const region &r) {
    // descriptor_size may exceed the struct, and the caller must step by it; clearing first leaves
    // the extra tail bytes zero.
    memset(out, 0, descriptor_size);
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = 0;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    memcpy(out, &d, sizeof(d) < descriptor_size ? sizeof(d) : descriptor_size);
    out += descriptor_size;
  };
  for (const region &r : regions_)
    put(r);
  // Live spans are reported as loader data whatever type was requested, and regions_ entries are
  // not split around them.
  for (const auto &span : live_pages_)
    put(region{EfiLoaderData, span.first, span.second, EFI_MEMORY_WB});
}

EFI_STATUS EFIAPI firmware_services_double::get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                                           UINTN *descriptor_size, UINT32 *descriptor_version) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  if (s->enter(efi_service::GetMemoryMap, &status))
    return status;
  s->offered_map_sizes_.push_back(*size);
  if (!s->scripted_map_answers.empty()) {
    scripted_map_answer answer = s->scripted_map_answers.front();
    s->scripted_map_answers.erase(s->scripted_map_answers.begin());
    *descriptor_size = answer.descriptor_size;
    if (answer.status == EFI_SUCCESS) {
      if (s->map_bytes() <= *size)
        s->write_map(reinterpret_cast<UINT8 *>(map));
      *key = s->map_key_;
      *descriptor_version = s->descriptor_version;
    }
    *size = answer.size;
    return answer.status;
  }
  UINTN needed = s->map_bytes();
  *descriptor_size = s->descriptor_size;
  *descriptor_version = s->descriptor_version;
  if (*size < needed) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  s->write_map(reinterpret_cast<UINT8 *>(map));
  *size = needed;
  *key = s->map_key_;
  return EFI_SUCCESS;
}

// ---- Pages ----

bool firmware_services_double::inside_conventional(UINT64 start, UINT64 bytes) const {
  // The range must fit in a single region. With 16 pages at 0x40000000, ending at 0x40010000, two
  // pages at 0x4000F000 would end at 0x40011000 and do not fit.
  for (const region &r : regions_)
    if (r.type == EfiConventionalMemory && start >= r.start && start + bytes <= r.start + r.pages * page_bytes)
      return true;
  return false;
}

bool firmware_services_double::overlaps_live(UINT64 start, UINT64 bytes) const {
  // Ranges exclude their end, so neighbours do not overlap: for 2 pages at 0x1000, a request at
  // 0x3000 is free and one at 0x2000 collides.
  for (const auto &span : live_pages_)
    if (start < span.first + span.second * page_bytes && span.first < start + bytes)
      return true;
  return false;
}

// Provides real host memory, so the code under test can write to the address. host_blocks_ owns
// the block until the destructor; live_pages_ tracks only whether it is handed out.
void *firmware_services_double::allocate_host_pages(UINTN pages) {
  void *block = nullptr;
  if (posix_memalign(&block, page_bytes, pages * page_bytes) != 0)
    return nullptr;
  memset(block, 0, pages * page_bytes);
  host_blocks_.push_back(block);
  live_pages_[reinterpret_cast<UINTN>(block)] = pages;
  map_key_++;
  return block;
}

EFI_STATUS EFIAPI firmware_services_double::allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type,
                                                           UINTN pages, EFI_PHYSICAL_ADDRESS *memory) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  // *memory is an input for two of the allocation types, so it is recorded before being
  // overwritten.
  s->allocate_calls_.push_back(allocate_pages_call{type, memory_type, pages, *memory});
  if (s->enter(efi_service::AllocatePages, &status))
    return status;
  if (pages == 0)
    return EFI_INVALID_PARAMETER;
  UINT64 bytes = pages * page_bytes;
  if (type == AllocateAddress) {
    if ((*memory & (page_bytes - 1)) != 0)
      return EFI_INVALID_PARAMETER;
    // A fixed address is only entered in the books, with no host memory allocated for it. It must
    // lie in a conventional region and touch no live span.
    if (!s->inside_conventional(*memory, bytes) || s->overlaps_live(*memory, bytes))
      return EFI_NOT_FOUND;
    s->live_pages_[*memory] = pages;
    s->map_key_++;
    return EFI_SUCCESS;
  }
  void *block = s->allocate_host_pages(pages);
  if (!block)
    return EFI_OUT_OF_RESOURCES;
  UINT64 address = reinterpret_cast<UINTN>(block);
  // The limit names the last usable byte: one page at 0xFFFFF000 ends at 0xFFFFFFFF and satisfies
  // that limit.
  if (type == AllocateMaxAddress && address + bytes - 1 > *memory) {
    // Only the span is withdrawn. The block waits in host_blocks_ for the destructor, and the map
    // key stays advanced.
    s->live_pages_.erase(address);
    return EFI_NOT_FOUND;
  }
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI firmware_services_double::free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  s->free_calls_.push_back(free_pages_call{memory, pages});
  s->releases_.push_back(release{efi_service::FreePages, memory, pages, {}, {}});
  if (s->enter(efi_service::FreePages, &status))
    return status;
  UINT64 end = memory + pages * page_bytes;
  // The span that holds the whole range, split around it.
  for (auto it = s->live_pages_.begin(); it != s->live_pages_.end(); ++it) {
    UINT64 start = it->first, span_end = it->first + it->second * page_bytes;
    if (pages == 0 || memory < start || end > span_end)
      continue;
    s->live_pages_.erase(it);
    if (memory > start)
      s->live_pages_[start] = (memory - start) / page_bytes;
    if (end < span_end)
      s->live_pages_[end] = (span_end - end) / page_bytes;
    s->map_key_++;
    return EFI_SUCCESS;
  }
  s->bad_page_frees_++;
  return EFI_NOT_FOUND;
}

UINT64 firmware_services_double::live_page_count() const {
  UINT64 total = 0;
  for (const auto &span : live_pages_)
    total += span.second;
  return total;
}

std::string firmware_services_double::describe_live_pages() const {
  std::string text;
  for (const auto &span : live_pages_) {
    char line[96];
    // The longest line has 20 digits, 12 characters of text, 16 hex digits and a newline, 49 in
    // all, so 96 is ample.
    snprintf(line, sizeof line, "%llu pages at 0x%llx\n", static_cast<unsigned long long>(span.second),
             static_cast<unsigned long long>(span.first));
    text += line;
  }
  return text;
}

// The base double does not know about page spans, so they are appended to its report.
std::string firmware_services_double::describe_leaks() const { return fw_.describe_leaks() + describe_live_pages(); }

// ---- Pool: the base double's, with the map key kept up to date ----

EFI_STATUS EFIAPI firmware_services_double::allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  firmware_services_double *s = current_services;
  if (s->exited_)
    s->calls_after_exit_++;
  for (auto &f : s->pool_size_faults_) {
    // calls_left counts matching requests down and fires on reaching zero: with 2, the first
    // passes, the second fails and later ones pass, since zero means spent. Requests of another
    // size do not count.
    if (f.size != size || f.calls_left == 0 || --f.calls_left != 0)
      continue;
    EFI_STATUS ignored;
    // Entered so that the base double still registers the refused call; the status it gives is
    // dropped in favour of the fault's own.
    s->fw_.enter(efi_service::AllocatePool, &ignored);
    return f.status;
  }
  EFI_STATUS status = s->base_allocate_pool_(type, size, buffer);
  // Pool use can alter a real memory map, so a caller that allocates between GetMemoryMap and
  // ExitBootServices holds a stale key.
  if (status == EFI_SUCCESS)
    s->map_key_++;
  return status;
}

EFI_STATUS EFIAPI firmware_services_double::free_pool(VOID *buffer) {
  firmware_services_double *s = current_services;
  if (s->exited_)
    s->calls_after_exit_++;
  release r{efi_service::FreePool, reinterpret_cast<UINTN>(buffer), 0, {}, {}};
  auto installed = s->installed_under_.find(buffer);
  if (installed != s->installed_under_.end()) {
    r.guid = installed->second;
    s->installed_under_.erase(installed);
  }
  auto block = s->fw_.live_pool_blocks().find(buffer);
  if (block != s->fw_.live_pool_blocks().end()) {
    const UINT8 *bytes = static_cast<const UINT8 *>(buffer);
    r.bytes.assign(bytes, bytes + block->second.size);
  }
  s->releases_.push_back(r);
  EFI_STATUS status = s->base_free_pool_(buffer);
  if (status == EFI_SUCCESS)
    s->map_key_++;
  return status;
}

// ---- Configuration tables ----

void firmware_services_double::sync_system_table() {
  // Must follow every change to tables_: growth can move the array, and the system table holds a
  // raw pointer into it. An empty list is published as null.
  EFI_SYSTEM_TABLE *st = fw_.system_table();
  st->NumberOfTableEntries = static_cast<UINTN>(tables_.size());
  st->ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

void firmware_services_double::install_table(const EFI_GUID &guid, void *table) {
  // Appends without looking for the GUID; install_configuration_table searches first, so it adds
  // no duplicates.
  tables_.push_back(EFI_CONFIGURATION_TABLE{guid, table});
  sync_system_table();
}

void *firmware_services_double::table(const EFI_GUID &guid) const {
  for (const auto &entry : tables_)
    if (same_guid(entry.VendorGuid, guid))
      return entry.VendorTable;
  return nullptr;
}

EFI_STATUS EFIAPI firmware_services_double::install_configuration_table(const EFI_GUID *guid, VOID *table) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  if (!table)
    s->releases_.push_back(release{efi_service::InstallConfigurationTable, 0, 0, *guid, {}});
  if (s->enter(efi_service::InstallConfigurationTable, &status))
    return status;
  if (table)
    s->installed_under_[table] = *guid;
  for (auto it = s->tables_.begin(); it != s->tables_.end(); ++it) {
    if (!same_guid(it->VendorGuid, *guid))
      continue;
    if (table)
      it->VendorTable = table;
    else
      s->tables_.erase(it);
    s->sync_system_table();
    return EFI_SUCCESS;
  }
  if (!table)
    return EFI_NOT_FOUND;
  s->install_table(*guid, table);
  return EFI_SUCCESS;
}

// ---- Protocols and handles ----

void firmware_services_double::install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
  // Stores the interface pointer without taking ownership. Lookups search in this order, so the
  // earliest matching entry wins.
  protocols_.push_back(protocol_entry{handle, guid, interface});
}

EFI_STATUS EFIAPI firmware_services_double::handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid,
                                                            VOID **interface) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  if (s->enter(efi_service::HandleProtocol, &status))
    return status;
  for (const auto &p : s->protocols_)
    if (p.handle == handle && same_guid(p.guid, *guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI firmware_services_double::locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid,
                                                          VOID *, UINTN *size, EFI_HANDLE *buffer) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  if (s->enter(efi_service::LocateHandle, &status))
    return status;
  // Only searches by protocol are modelled.
  if (type != ByProtocol)
    return EFI_UNSUPPORTED;
  std::vector<EFI_HANDLE> handles;
  for (const auto &p : s->protocols_)
    if (same_guid(p.guid, *guid))
      handles.push_back(p.handle);
  if (handles.empty())
    return EFI_NOT_FOUND;
  UINTN needed = static_cast<UINTN>(handles.size() * sizeof(EFI_HANDLE));
  // A null buffer counts as too small whatever *size says. Two handles with 8-byte pointers need
  // 16 bytes.
  if (*size < needed || !buffer) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  memcpy(buffer, handles.data(), needed);
  *size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI firmware_services_double::locate_protocol(const EFI_GUID *guid, VOID *, VOID **interface) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  if (s->enter(efi_service::LocateProtocol, &status))
    return status;
  for (const auto &p : s->protocols_)
    if (same_guid(p.guid, *guid)) {
      *interface = p.interface;
      return EFI_SUCCESS;
    }
  return EFI_NOT_FOUND;
}

// ---- Exit from boot services and runtime services ----

EFI_STATUS EFIAPI firmware_services_double::exit_boot_services(EFI_HANDLE, UINTN key) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  if (s->enter(efi_service::ExitBootServices, &status))
    return status;
  // The added region advances the key, so the key just passed no longer matches. With stale_exits
  // at 1 the first exit fails, and a second one with a freshly fetched key succeeds.
  if (s->stale_exits > 0) {
    s->stale_exits--;
    // The firmware's own change between the stub's fetch and the exit.
    s->add_region(EfiBootServicesData, 0x7F000000 + 0x1000 * s->regions_.size(), 1);
  }
  if (key != s->map_key_)
    return EFI_INVALID_PARAMETER;
  s->exited_ = true;
  if (s->exit_changes_processor_state) {
    processor_double.cpsr = s->exit_cpsr;
    // The low five bits decide which control register takes exit_control: 0x1DA gives 0x1A and
    // sets hsctlr, 0x1D3 gives 0x13 and sets sctlr.
    if ((s->exit_cpsr & 0x1F) == 0x1A)
      processor_double.hsctlr = s->exit_control;
    else
      processor_double.sctlr = s->exit_control;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI firmware_services_double::set_virtual_address_map(UINTN size, UINTN descriptor_size,
                                                                    UINT32 version, EFI_MEMORY_DESCRIPTOR *map) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(map);
  s->svam_calls_.push_back(set_virtual_address_map_call{size, descriptor_size, version, map,
                                                        std::vector<UINT8>(bytes, bytes + size)});
  if (s->enter(efi_service::SetVirtualAddressMap, &status))
    return status;
  if (!s->exited_)
    return EFI_UNSUPPORTED;
  return s->set_virtual_address_map_status;
}

void firmware_services_double::set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                                            const std::vector<UINT8> &data) {
  // Does not replace an earlier variable of the same name and GUID; get_variable returns the first
  // match.
  variables_.push_back(variable{name, guid, attributes, data});
}

EFI_STATUS EFIAPI firmware_services_double::get_variable(const CHAR16 *name, const EFI_GUID *guid,
                                                         UINT32 *attributes, UINTN *size, VOID *data) {
  firmware_services_double *s = current_services;
  EFI_STATUS status;
  if (s->enter(efi_service::GetVariable, &status))
    return status;
  for (const auto &v : s->variables_) {
    if (v.name != name || !same_guid(v.guid, *guid))
      continue;
    // Optional for the caller, and written even when the buffer turns out too small.
    if (attributes)
      *attributes = v.attributes;
    // Serves as the size query: for a 1-byte variable, *size 0 comes back as 1 and `data` is not
    // touched.
    if (*size < v.data.size()) {
      *size = static_cast<UINTN>(v.data.size());
      return EFI_BUFFER_TOO_SMALL;
    }
    memcpy(data, v.data.data(), v.data.size());
    *size = static_cast<UINTN>(v.data.size());
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}
