// More of the firmware double: memory (a memory map, page allocation),
// configuration tables, protocols and handles, the exit from boot services
// and the runtime services the EFI stub's main road calls.
//
// A firmware_services_double attaches to the firmware_double in use and
// fills in its tables; every service goes through firmware_double::enter, so
// the fault switch, the counts and the call log cover it.
//
// The memory map is what the test describes with add_region, followed by one
// EfiLoaderData descriptor per live page allocation. Descriptors are
// `descriptor_size` bytes apart (the firmware's choice, 48 by default: more
// than the 40 of the layout, so code that steps by the layout's size shows
// up); the map key changes with every page or pool allocation and release.
//
// Pages: AllocateAddress books the range (it must lie inside an
// EfiConventionalMemory region of the map and overlap no live allocation)
// without backing it with memory: it stands for RAM that the stub only hands
// on. AllocateMaxAddress and AllocateAnyPages give real, zeroed host memory
// (EFI_NOT_FOUND when it lies above the maximum). FreePages must name pages
// that are allocated; part of an allocation may be freed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "efi_stub/tests/firmware_double.h"

class firmware_services_double {
 public:
  struct region {
    EFI_MEMORY_TYPE type;
    UINT64 start;
    UINT64 pages;
    UINT64 attribute;
  };

  struct allocate_pages_call {
    EFI_ALLOCATE_TYPE type;
    EFI_MEMORY_TYPE memory_type;
    UINTN pages;
    EFI_PHYSICAL_ADDRESS address;  // as passed in
  };

  struct free_pages_call {
    EFI_PHYSICAL_ADDRESS address;
    UINTN pages;
  };

  struct set_virtual_address_map_call {
    UINTN map_size;
    UINTN descriptor_size;
    UINT32 descriptor_version;
    const EFI_MEMORY_DESCRIPTOR *address;  // the map passed
    std::vector<UINT8> map;                // copy of what was passed
  };

  // One release of memory or of a configuration-table entry, in the order
  // the stub asked for them.
  struct release {
    efi_service service;  // FreePages, FreePool, or InstallConfigurationTable for a removal
    UINT64 address;       // of the pages or the pool block; 0 for a removal
    UINT64 pages;         // FreePages only
    EFI_GUID guid;        // a removal's; for a pool block, the last GUID it was installed under (else zero)
    std::vector<UINT8> bytes;  // a live pool block's contents as it was freed
  };

  explicit firmware_services_double(firmware_double &fw);
  ~firmware_services_double();
  firmware_services_double(const firmware_services_double &) = delete;
  firmware_services_double &operator=(const firmware_services_double &) = delete;

  static firmware_services_double *current();

  // ---- Memory map ----
  void add_region(EFI_MEMORY_TYPE type, UINT64 start, UINT64 pages, UINT64 attribute = 0);
  std::vector<region> &regions() { return regions_; }
  UINTN descriptor_size = 48;
  UINT32 descriptor_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // Bytes the map takes now.
  UINTN map_bytes() const;
  UINTN map_key() const { return map_key_; }
  // Scripted answers of GetMemoryMap, used one per call before the real
  // behaviour: each gives the status, the size written back and the
  // descriptor size written back (the map itself is written when the
  // status is EFI_SUCCESS and it fits). A success may claim more than the
  // size offered, as a faulty firmware would.
  struct scripted_map_answer {
    EFI_STATUS status;
    UINTN size;
    UINTN descriptor_size;
  };
  std::vector<scripted_map_answer> scripted_map_answers;
  // Sizes offered to GetMemoryMap, call by call.
  const std::vector<UINTN> &offered_map_sizes() const { return offered_map_sizes_; }

  // ---- Pages ----
  const std::vector<allocate_pages_call> &allocate_pages_calls() const { return allocate_calls_; }
  const std::vector<free_pages_call> &free_pages_calls() const { return free_calls_; }
  // Live allocations as start -> pages.
  const std::map<uint64_t, uint64_t> &live_pages() const { return live_pages_; }
  UINT64 live_page_count() const;
  // FreePages calls that named pages not allocated.
  unsigned bad_page_free_count() const { return bad_page_frees_; }
  std::string describe_live_pages() const;
  // Real, zeroed host memory for a test's own use, booked as pages.
  void *allocate_host_pages(UINTN pages);

  // ---- Configuration tables ----
  void install_table(const EFI_GUID &guid, void *table);
  // The table under guid, or null.
  void *table(const EFI_GUID &guid) const;
  size_t table_count() const { return tables_.size(); }
  const std::vector<EFI_CONFIGURATION_TABLE> &tables() const { return tables_; }

  // ---- Protocols and handles ----
  void install_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);

  // ---- Exit from boot services ----
  // The first `stale_exits` calls of ExitBootServices find the map changed
  // (a region added) and answer EFI_INVALID_PARAMETER.
  unsigned stale_exits = 0;
  bool boot_services_exited() const { return exited_; }
  // Boot-service calls after a successful exit.
  unsigned calls_after_exit() const { return calls_after_exit_; }
  // CPSR and control register that the processor double reports once boot
  // services are gone (the firmware may leave other masks than at entry).
  UINT32 exit_cpsr = 0;
  UINT32 exit_control = 0;
  bool exit_changes_processor_state = false;

  // ---- Runtime services ----
  EFI_STATUS set_virtual_address_map_status = EFI_SUCCESS;
  const std::vector<set_virtual_address_map_call> &set_virtual_address_map_calls() const {
    return svam_calls_;
  }
  void set_variable(const std::u16string &name, const EFI_GUID &guid, UINT32 attributes,
                    const std::vector<UINT8> &data);

  // ---- Pool ----
  // The nth AllocatePool call of exactly `size` bytes from now on fails with
  // status (the stub's small records are told apart by their sizes).
  void fail_pool_of_size(UINTN size, unsigned nth, EFI_STATUS status) {
    pool_size_faults_.push_back(pool_size_fault{size, nth, status});
  }

  // ---- Releases ----
  const std::vector<release> &releases() const { return releases_; }

  // Leak report for pages and pool together.
  std::string describe_leaks() const;

 private:
  static EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS *memory);
  static EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  static EFI_STATUS EFIAPI get_memory_map(UINTN *size, EFI_MEMORY_DESCRIPTOR *map, UINTN *key,
                                          UINTN *descriptor_size, UINT32 *descriptor_version);
  static EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer);
  static EFI_STATUS EFIAPI free_pool(VOID *buffer);
  static EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface);
  static EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, VOID *key,
                                         UINTN *size, EFI_HANDLE *buffer);
  static EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, VOID *registration, VOID **interface);
  static EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, VOID *table);
  static EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE image, UINTN key);
  static EFI_STATUS EFIAPI set_virtual_address_map(UINTN size, UINTN descriptor_size, UINT32 version,
                                                   EFI_MEMORY_DESCRIPTOR *map);
  static EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                        UINTN *size, VOID *data);

  bool enter(efi_service service, EFI_STATUS *status);
  void write_map(UINT8 *out) const;
  bool inside_conventional(UINT64 start, UINT64 bytes) const;
  bool overlaps_live(UINT64 start, UINT64 bytes) const;
  void sync_system_table();

  struct protocol_entry {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void *interface;
  };
  struct variable {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    std::vector<UINT8> data;
  };

  struct pool_size_fault {
    UINTN size;
    unsigned calls_left;  // 1: the next call of that size
    EFI_STATUS status;
  };

  firmware_double &fw_;
  std::vector<pool_size_fault> pool_size_faults_;
  EFI_ALLOCATE_POOL base_allocate_pool_;
  EFI_FREE_POOL base_free_pool_;
  std::vector<region> regions_;
  UINTN map_key_ = 1;
  std::vector<UINTN> offered_map_sizes_;
  std::vector<allocate_pages_call> allocate_calls_;
  std::vector<free_pages_call> free_calls_;
  std::map<uint64_t, uint64_t> live_pages_;
  std::vector<void *> host_blocks_;
  unsigned bad_page_frees_ = 0;
  std::vector<EFI_CONFIGURATION_TABLE> tables_;
  std::vector<protocol_entry> protocols_;
  std::vector<variable> variables_;
  bool exited_ = false;
  unsigned calls_after_exit_ = 0;
  std::vector<set_virtual_address_map_call> svam_calls_;
  std::vector<release> releases_;
  std::map<const void *, EFI_GUID> installed_under_;
};

// Same GUID, all 16 bytes.
bool same_guid(const EFI_GUID &a, const EFI_GUID &b);

// ---- Processor and boot-core doubles (efi_stub/tests/main_road_doubles.cpp) ----

// What the register accessors read in a host build.
struct processor_double_state {
  UINT32 cpsr;
  UINT32 sctlr;
  UINT32 hsctlr;
  UINT32 id_mmfr0;
};
extern processor_double_state processor_double;

// The hand-over to the boot core, as entry_from_efi_stub received it.
struct handover_record {
  bool taken;
  UINT32 image_address;
  void *tree;
  UINT32 tree_size;
};
extern handover_record boot_core_handover;

// Runs the EFI entry point; returns its status, or EFI_SUCCESS after the
// hand-over to the boot core (recorded in boot_core_handover).
EFI_STATUS run_uefi_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE *table);
