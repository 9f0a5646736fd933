// UEFI definitions for the EFI stub: the data types, tables, protocols,
// status codes and GUIDs that the stub uses, spelled as UEFI spells them.
//
// The stub runs under 32-bit ARM UEFI: pointers and UINTN are 32 bits and
// every 64-bit field is aligned to 8 bytes. The same header also serves the
// host test build, a 32-bit program (-m32) whose own ABI aligns 64-bit
// integers to 4 bytes inside records; UINT64 carries an explicit 8-byte
// alignment so that every record below has the ARM layout there too. The
// static_asserts pin the layouts in both builds.
//
// Calling convention: UEFI on 32-bit ARM uses the plain procedure call
// standard, so EFIAPI is empty. Parameters that UEFI marks IN and that the
// callee only reads are const here; that changes no layout or call.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Gives the stub the binary contracts through which it talks to the firmware. The system table
// leads to the consoles, the configuration tables and the two service tables; boot services in
// turn lead from a GUID to a protocol, whose functions take the protocol itself as first argument.
// Apart from two small status helpers there is no code here, so what matters is the order and
// width of the fields. A slot typed VOID * only holds its place in the layout; giving it a
// function type makes it callable and moves nothing, since both are 4 bytes.
static_assert(sizeof(void *) == 4, "the EFI stub is built for 32-bit UEFI only");

#define EFIAPI
#define IN
#define OUT
#define OPTIONAL

// ---------------------------------------------------------------------------
// Base types
// ---------------------------------------------------------------------------
typedef uint8_t BOOLEAN;
typedef int8_t INT8;
typedef uint8_t UINT8;
typedef int16_t INT16;
typedef uint16_t UINT16;
typedef int32_t INT32;
typedef uint32_t UINT32;
// The alignment belongs to the typedef name, so a record must spell its fields INT64 or UINT64. A
// plain uint64_t field would drop to 4-byte alignment under -m32 and shift whatever follows it.
typedef int64_t INT64 __attribute__((aligned(8)));
typedef uint64_t UINT64 __attribute__((aligned(8)));
typedef int32_t INTN;
// UINTN and UINT32 are the same C++ type in this build, so the compiler does not notice when one
// stands where UEFI means the other.
typedef uint32_t UINTN;
typedef char CHAR8;
// With char16_t as the unit, a u"..." literal can be passed as const CHAR16 * without a cast.
typedef char16_t CHAR16;
typedef void VOID;

typedef UINTN EFI_STATUS;
// Handles and events are both plain VOID *, so the compiler accepts one for the other, and even
// the address of a handle where the handle itself is wanted.
typedef VOID *EFI_HANDLE;
typedef VOID *EFI_EVENT;
typedef UINTN EFI_TPL;
typedef UINT64 EFI_LBA;
// Addresses are 64 bits wide although pointers are 32. Converting one to a pointer keeps only the
// low half: 0x180000000 would become 0x80000000, so a value from the firmware needs a range check
// first.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

static_assert(sizeof(UINTN) == sizeof(void *), "UINTN is pointer sized");
static_assert(sizeof(UINT64) == 8 && alignof(UINT64) == 8, "64-bit fields are 8-byte aligned");
static_assert(sizeof(INT64) == 8 && alignof(INT64) == 8, "64-bit fields are 8-byte aligned");
static_assert(sizeof(CHAR16) == 2, "UTF-16 units");

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// The first three fields are little-endian numbers and Data4 is bytes in written order, so a GUID
// starting 0x5B1B31A1 begins in memory with A1 31 1B 5B. There is no padding, so all 16 bytes can
// be compared at once. The 4-byte alignment matters to the records that embed a GUID: with 8,
// EFI_CONFIGURATION_TABLE would grow from 20 to 24 bytes.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16 && alignof(EFI_GUID) == 4, "EFI_GUID layout");

// ---------------------------------------------------------------------------
// Status codes (the error bit is the top bit of the 32-bit UINTN)
// ---------------------------------------------------------------------------
constexpr EFI_STATUS EFI_ERROR_BIT = 0x80000000u;
// Sets the top bit on a small code: EFIERR(14) gives 0x8000000E. Being constexpr, the results can
// serve as case labels.
constexpr EFI_STATUS EFIERR(UINTN code) { return EFI_ERROR_BIT | code; }
// Looks at the top bit alone, so a UEFI warning, which is a small non-zero value, does not count
// as an error: 0x80000005 gives true, 5 and 0 give false. Comparing with EFI_SUCCESS instead would
// treat warnings as failures.
constexpr bool EFI_ERROR(EFI_STATUS status) { return (status & EFI_ERROR_BIT) != 0; }

constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFIERR(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
// For calls with an in/out size this is often an expected answer rather than a failure: the
// firmware has written the needed size back, and the caller allocates that much and calls again.
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
constexpr EFI_STATUS EFI_NOT_READY = EFIERR(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EFIERR(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EFIERR(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EFIERR(17);
constexpr EFI_STATUS EFI_TIMEOUT = EFIERR(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EFIERR(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
constexpr EFI_STATUS EFI_ICMP_ERROR = EFIERR(22);
constexpr EFI_STATUS EFI_TFTP_ERROR = EFIERR(23);
constexpr EFI_STATUS EFI_PROTOCOL_ERROR = EFIERR(24);
constexpr EFI_STATUS EFI_INCOMPATIBLE_VERSION = EFIERR(25);
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFIERR(26);
constexpr EFI_STATUS EFI_CRC_ERROR = EFIERR(27);
constexpr EFI_STATUS EFI_END_OF_MEDIA = EFIERR(28);
// The codes jump from 28 to 31 here. The numbers are fixed by UEFI, so the gap must stay.
constexpr EFI_STATUS EFI_END_OF_FILE = EFIERR(31);
constexpr EFI_STATUS EFI_INVALID_LANGUAGE = EFIERR(32);
constexpr EFI_STATUS EFI_COMPROMISED_DATA = EFIERR(33);

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
enum EFI_MEMORY_TYPE : UINT32 {
  // Values count up from 0 and are exchanged with the firmware as numbers, so entries may be
  // neither reordered nor inserted. The assertion below pins only EfiConventionalMemory at 7; an
  // entry added after it would renumber the rest without tripping the check.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  // Memory of the two boot services types becomes free for the operating system once boot services
  // end. Data meant for the kernel therefore belongs in another type, as the TPM event log table
  // does with EfiLoaderData.
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
};
static_assert(sizeof(EFI_MEMORY_TYPE) == 4 && EfiConventionalMemory == 7, "EFI_MEMORY_TYPE");

// The type decides how AllocatePages reads *Memory on entry: ignored for AllocateAnyPages, the
// highest acceptable address for AllocateMaxAddress, the exact start for AllocateAddress. In each
// case the start of the pages comes back in the same variable, so it must be set again before a
// retry.
enum EFI_ALLOCATE_TYPE : UINT32 { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType };
static_assert(sizeof(EFI_ALLOCATE_TYPE) == 4, "EFI_ALLOCATE_TYPE");

// In a memory map the cacheability bits tell what a region is capable of, not how it is mapped at
// the moment, so several of them can be set together.
constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ull;
constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ull;
constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ull;
constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ull;
constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ull;
constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ull;
constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ull;
constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ull;
constexpr UINT64 EFI_MEMORY_NV = 0x0000000000008000ull;
constexpr UINT64 EFI_MEMORY_MORE_RELIABLE = 0x0000000000010000ull;
constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ull;
constexpr UINT64 EFI_MEMORY_SP = 0x0000000000040000ull;
constexpr UINT64 EFI_MEMORY_CPU_CRYPTO = 0x0000000000080000ull;
// Marks regions that runtime services still need after boot services end; they must stay reserved
// and be given a virtual address if SetVirtualAddressMap is used.
constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;
constexpr UINTN EFI_PAGE_SIZE = 4096;
// Must agree with EFI_PAGE_SIZE (1 << 12 is 4096). Byte counts are rounded up before the shift:
// 5000 bytes give (5000 + 4095) >> 12 = 2 pages. In 32 bits that addition wraps for sizes within
// 4095 of the top.
constexpr UINTN EFI_PAGE_SHIFT = 12;

// Four bytes of padding follow Type, to align PhysicalStart. The firmware may use larger entries
// than this record, so a map is walked in steps of the DescriptorSize that GetMemoryMap returns,
// not by array index: with a DescriptorSize of 48 the third entry starts at byte 96, while
// indexing would read byte 80.
struct EFI_MEMORY_DESCRIPTOR {
  // Kept as UINT32 rather than EFI_MEMORY_TYPE, since a map can hold type numbers beyond those the
  // enum lists.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Turn pages into bytes in 64 bits: 0x100000 pages are 4 GiB, which a 32-bit shift by 12 would
  // turn into 0.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40, "EFI_MEMORY_DESCRIPTOR size");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8, "PhysicalStart");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16, "VirtualStart");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24, "NumberOfPages");
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32, "Attribute");

// ---------------------------------------------------------------------------
// Events, timers, handles
// ---------------------------------------------------------------------------
constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// This and the next constant are complete event types, not flags to combine. They already contain
// EVT_NOTIFY_SIGNAL (0x200), and the address change type also contains EVT_RUNTIME (0x40000000).
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// Higher levels interrupt lower ones. WaitForEvent may be called at this level only, so a notify
// function running at TPL_CALLBACK or above cannot wait for events.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

enum EFI_TIMER_DELAY : UINT32 { TimerCancel, TimerPeriodic, TimerRelative };
static_assert(sizeof(EFI_TIMER_DELAY) == 4, "EFI_TIMER_DELAY");

enum EFI_LOCATE_SEARCH_TYPE : UINT32 { AllHandles, ByRegisterNotify, ByProtocol };
static_assert(sizeof(EFI_LOCATE_SEARCH_TYPE) == 4, "EFI_LOCATE_SEARCH_TYPE");

typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// ---------------------------------------------------------------------------
// Device paths
// ---------------------------------------------------------------------------
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // A byte pair, low byte first, because nodes follow one another without alignment. The length
  // includes this 4-byte header, so a VENDOR_DEVICE_PATH stores 20 as {0x14, 0x00}. A walk adds
  // the length to reach the next node; a value below 4 is malformed, and 0 would never advance.
  UINT8 Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4, "device path node header");

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
// Ends the whole path, while the subtype below ends only one instance and another follows. Both go
// with type 0x7F, so a walk that checks the type alone would stop too early on a path with several
// instances.
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;

// The GUID follows the header without a gap, so an end node can be placed directly behind this
// record, for 24 bytes in all.
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  EFI_GUID Guid;
};
static_assert(sizeof(VENDOR_DEVICE_PATH) == 20 && offsetof(VENDOR_DEVICE_PATH, Guid) == 4,
              "vendor device path node");
// Same layout under another name; what makes a node a media vendor node is its header, type
// MEDIA_DEVICE_PATH with subtype MEDIA_VENDOR_DP.
typedef VENDOR_DEVICE_PATH VENDOR_MEDIA_DEVICE_PATH;

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  // Covers the whole table that starts with this header, not just the header's 24 bytes. It is
  // also the span of the CRC, which is computed with the CRC32 field taken as zero.
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

// The text is read as a little-endian number, so its first letter is the lowest byte: 0x49 is the
// I, 0x42 the B that follows.
constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;       // "IBI SYST"
constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;      // "BOOTSERV"
constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;   // "RUNTSERV"

// One entry of an unsorted array. A table is found by comparing VendorGuid entry by entry, and its
// format follows from the GUID alone, since the entry carries neither size nor type.
struct EFI_CONFIGURATION_TABLE {
  EFI_GUID VendorGuid;
  VOID *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 20, "EFI_CONFIGURATION_TABLE");
static_assert(offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "VendorTable");

// Declared ahead because the system table below holds pointers to these records before they are
// defined.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
struct EFI_BOOT_SERVICES;
struct EFI_RUNTIME_SERVICES;

// Once ExitBootServices has succeeded, the console fields and BootServices must no longer be used;
// RuntimeServices and the configuration tables remain.
struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  // Belongs together with ConfigurationTable. Installing or removing a table changes the count and
  // may move the array, so read both again afterwards instead of keeping copies.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(offsetof(EFI_SYSTEM_TABLE, ConIn) == 0x24, "ConIn");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 0x2C, "ConOut");
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 0x38, "RuntimeServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 0x3C, "BootServices");
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 0x40, "NumberOfTableEntries");
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 0x44, "ConfigurationTable");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 0x48, "EFI_SYSTEM_TABLE");

// ---------------------------------------------------------------------------
// Boot services
// ---------------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                               UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
// The caller has to remember the page count, unlike with FreePool, which needs the pointer alone.
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MemoryMapSize is the buffer size on entry and the map size on return; a buffer that is too small
// gives EFI_BUFFER_TOO_SMALL and the size needed. Allocating that buffer can itself add entries to
// the map, so leave room for a few more. MapKey identifies this state of the map and is what
// ExitBootServices asks for.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                               UINTN *MapKey, UINTN *DescriptorSize,
                                               UINT32 *DescriptorVersion);
// Returns 8-byte aligned memory, enough for the records here that hold UINT64 fields. The contents
// are not cleared, so bytes that must be zero have to be written.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
// TriggerTime counts units of 100 ns: one second is 10000000. TimerRelative fires once after that
// time, TimerPeriodic repeats at that interval, and TimerCancel stops a running timer.
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// Blocks until one event of the array is signalled and stores its position in Index, so a key
// event and a timer event together make a wait with a timeout.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
// Does not block. EFI_NOT_READY merely means that the event is not signalled yet, although
// EFI_ERROR is true for it.
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
// BufferSize is in bytes, not handles, both on entry and on return: three handles take 12.
// Protocol matters only for a ByProtocol search, SearchKey only for ByRegisterNotify.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// DevicePath is changed: on success it points at the part of the path that the found handle does
// not cover. Pass a copy of the pointer if the start is still needed.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(const EFI_GUID *Protocol,
                                                   EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device);
// The firmware keeps the Table pointer and does not copy what it points to, so that memory must
// outlive the call. A GUID already present has its pointer replaced, and a null Table removes the
// entry.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(const EFI_GUID *Guid, VOID *Table);
// MapKey must come from the latest GetMemoryMap. An allocation or another call that changes the
// map makes the key stale and the result EFI_INVALID_PARAMETER; the caller then fetches the map
// again and retries. After a failed attempt boot services may be partly shut down, so only memory
// services should be called in between.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
// Counts microseconds, whereas SetTimer counts units of 100 ns: one second is 1000000 here.
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
// Timeout is in seconds, and 0 switches the watchdog off.
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   const CHAR16 *WatchdogData);
// A null driver handle stands for every driver managing the controller, a null child handle for
// all its children.
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
// Gives the first instance that the firmware finds. Where several devices offer the protocol and
// the choice matters, LocateHandle with HandleProtocol lets the caller choose.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);

// The firmware fills this table by position, so the order of the slots is the interface. After the
// 24-byte header come 44 pointers, which makes 200 bytes. The assertions pin the offsets of
// selected slots, so one added or dropped before them stops the build instead of calling the wrong
// service.
struct EFI_BOOT_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Task priority
  VOID *RaiseTPL;
  VOID *RestoreTPL;
  // Memory
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Events and timers
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  // Protocol handlers
  VOID *InstallProtocolInterface;
  VOID *ReinstallProtocolInterface;
  VOID *UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Unused by callers but still a slot: without it, RegisterProtocolNotify and everything after it
  // would move down by 4 bytes.
  VOID *Reserved;
  VOID *RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // Images
  VOID *LoadImage;
  VOID *StartImage;
  VOID *Exit;
  VOID *UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  // Miscellaneous
  VOID *GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  // Driver support
  VOID *ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  // Open and close protocol
  VOID *OpenProtocol;
  VOID *CloseProtocol;
  VOID *OpenProtocolInformation;
  // Library
  VOID *ProtocolsPerHandle;
  VOID *LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  VOID *InstallMultipleProtocolInterfaces;
  VOID *UninstallMultipleProtocolInterfaces;
  // 32-bit CRC
  VOID *CalculateCrc32;
  // Miscellaneous
  VOID *CopyMem;
  VOID *SetMem;
  VOID *CreateEventEx;
};
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 32, "AllocatePages");
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 44, "AllocatePool");
static_assert(offsetof(EFI_BOOT_SERVICES, CreateEvent) == 52, "CreateEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, CloseEvent) == 68, "CloseEvent");
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 88, "HandleProtocol");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandle) == 100, "LocateHandle");
static_assert(offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 108, "InstallConfigurationTable");
static_assert(offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 128, "ExitBootServices");
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 136, "Stall");
static_assert(offsetof(EFI_BOOT_SERVICES, DisconnectController) == 148, "DisconnectController");
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 172, "LocateProtocol");
static_assert(sizeof(EFI_BOOT_SERVICES) == 200, "EFI_BOOT_SERVICES");

// ---------------------------------------------------------------------------
// Runtime services
// ---------------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap);
// DataSize works as an in/out byte count, with EFI_BUFFER_TOO_SMALL for a buffer that is too
// small. A variable is identified by name and vendor GUID together, so the right name under the
// wrong GUID gives EFI_NOT_FOUND.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);

constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;
// A variable with this bit but without EFI_VARIABLE_RUNTIME_ACCESS can no longer be reached once
// boot services end, so the stub has to read it before that.
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002u;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004u;

// Unlike boot services, this table stays usable after ExitBootServices. Its 14 pointers behind the
// 24-byte header make 80 bytes.
struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;
  // Time
  VOID *GetTime;
  VOID *SetTime;
  VOID *GetWakeupTime;
  VOID *SetWakeupTime;
  // Virtual memory
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  VOID *ConvertPointer;
  // Variables
  EFI_GET_VARIABLE GetVariable;
  VOID *GetNextVariableName;
  VOID *SetVariable;
  // Miscellaneous
  VOID *GetNextHighMonotonicCount;
  VOID *ResetSystem;
  // Capsules
  VOID *UpdateCapsule;
  VOID *QueryCapsuleCapabilities;
  // Variable information
  VOID *QueryVariableInfo;
};
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 40, "SetVirtualAddressMap");
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 48, "GetVariable");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 80, "EFI_RUNTIME_SERVICES");

// ---------------------------------------------------------------------------
// Properties tables
// ---------------------------------------------------------------------------
struct EFI_PROPERTIES_TABLE {
  UINT32 Version;
  UINT32 Length;
  UINT64 MemoryProtectionAttribute;
};
static_assert(sizeof(EFI_PROPERTIES_TABLE) == 16, "EFI_PROPERTIES_TABLE");
static_assert(offsetof(EFI_PROPERTIES_TABLE, MemoryProtectionAttribute) == 8, "MemoryProtectionAttribute");
// With this bit set, the firmware describes the code and data of a runtime image as separate map
// entries. A virtual address map must then keep their distance from each other, because the code
// reaches its data by relative addresses.
constexpr UINT64 EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA = 0x1;

struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  // One bit for each service that still works after ExitBootServices. A firmware without this
  // table makes no such restriction, so absence is read as EFI_RT_SUPPORTED_ALL, not as zero.
  UINT32 RuntimeServicesSupported;
};
static_assert(sizeof(EFI_RT_PROPERTIES_TABLE) == 8, "EFI_RT_PROPERTIES_TABLE");
static_assert(offsetof(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported) == 4, "RuntimeServicesSupported");

constexpr UINT32 EFI_RT_SUPPORTED_GET_TIME = 0x0001;
constexpr UINT32 EFI_RT_SUPPORTED_SET_TIME = 0x0002;
constexpr UINT32 EFI_RT_SUPPORTED_GET_WAKEUP_TIME = 0x0004;
constexpr UINT32 EFI_RT_SUPPORTED_SET_WAKEUP_TIME = 0x0008;
constexpr UINT32 EFI_RT_SUPPORTED_GET_VARIABLE = 0x0010;
constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_VARIABLE_NAME = 0x0020;
constexpr UINT32 EFI_RT_SUPPORTED_SET_VARIABLE = 0x0040;
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;
constexpr UINT32 EFI_RT_SUPPORTED_CONVERT_POINTER = 0x0100;
constexpr UINT32 EFI_RT_SUPPORTED_GET_NEXT_HIGH_MONOTONIC_COUNT = 0x0200;
constexpr UINT32 EFI_RT_SUPPORTED_RESET_SYSTEM = 0x0400;
constexpr UINT32 EFI_RT_SUPPORTED_UPDATE_CAPSULE = 0x0800;
constexpr UINT32 EFI_RT_SUPPORTED_QUERY_CAPSULE_CAPABILITIES = 0x1000;
constexpr UINT32 EFI_RT_SUPPORTED_QUERY_VARIABLE_INFO = 0x2000;
// The 14 bits above combined, 0x0001 to 0x2000, one for each slot of EFI_RUNTIME_SERVICES.
constexpr UINT32 EFI_RT_SUPPORTED_ALL = 0x3FFF;

// ---------------------------------------------------------------------------
// Loaded image
// ---------------------------------------------------------------------------
struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE *SystemTable;
  // The device the image was loaded from. Asking this handle for
  // EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID leads to the volume that also holds files stored beside
  // the image.
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL *FilePath;
  VOID *Reserved;
  // Counted in bytes, not characters: 26 bytes of UTF-16 text are 13 units. The options need not
  // be text and need not end in a zero unit, so this size is the only bound when reading them.
  UINT32 LoadOptionsSize;
  VOID *LoadOptions;
  VOID *ImageBase;
  // ImageBase ends at byte 36, and the 8-byte alignment moves this field to 40. It is where the
  // record would differ under the plain -m32 ABI.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  VOID *Unload;
};
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 12, "DeviceHandle");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 24, "LoadOptionsSize");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 28, "LoadOptions");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 32, "ImageBase");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 40, "ImageSize");
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 56, "Unload");
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 64, "EFI_LOADED_IMAGE_PROTOCOL");

// ---------------------------------------------------------------------------
// Console text output and input
// ---------------------------------------------------------------------------
typedef EFI_STATUS(EFIAPI *EFI_TEXT_STRING)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);

struct SIMPLE_TEXT_OUTPUT_MODE {
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};
static_assert(sizeof(SIMPLE_TEXT_OUTPUT_MODE) == 24, "SIMPLE_TEXT_OUTPUT_MODE");

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  VOID *Reset;
  // Takes UTF-16 text ending in a zero unit. A line feed only moves the cursor down, so a new line
  // needs a carriage return as well.
  EFI_TEXT_STRING OutputString;
  VOID *TestString;
  VOID *QueryMode;
  VOID *SetMode;
  VOID *SetAttribute;
  VOID *ClearScreen;
  VOID *SetCursorPosition;
  VOID *EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE *Mode;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 4, "OutputString");
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 40, "EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL");

struct EFI_INPUT_KEY {
  // A key reports itself in one of the two fields: a printable key has ScanCode 0 and its
  // character in UnicodeChar, an arrow or function key has a scan code and UnicodeChar 0.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4, "EFI_INPUT_KEY");

typedef EFI_STATUS(EFIAPI *EFI_INPUT_RESET)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
// Does not wait; with no key pending it returns EFI_NOT_READY.
typedef EFI_STATUS(EFIAPI *EFI_INPUT_READ_KEY)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *This, EFI_INPUT_KEY *Key);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_INPUT_RESET Reset;
  EFI_INPUT_READ_KEY ReadKeyStroke;
  // For use with WaitForEvent or CheckEvent before ReadKeyStroke. The event belongs to the
  // protocol, so the stub must not close it.
  EFI_EVENT WaitForKey;
};
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 8, "WaitForKey");
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 12, "EFI_SIMPLE_TEXT_INPUT_PROTOCOL");

// ---------------------------------------------------------------------------
// Graphics output
// ---------------------------------------------------------------------------
enum EFI_GRAPHICS_PIXEL_FORMAT : INT32 {
  // The name gives the byte order in memory, red first. Read as a little-endian 32-bit pixel, red
  // is 0x000000FF and blue 0x00FF0000; in the next format the two are swapped.
  PixelRedGreenBlueReserved8BitPerColor,
  PixelBlueGreenRedReserved8BitPerColor,
  // Only with this format does PixelInformation hold valid masks; for the two formats above the
  // layout follows from the format itself.
  PixelBitMask,
  // There is no frame buffer to write to directly, so FrameBufferBase must not be used in such a
  // mode.
  PixelBltOnly,
  PixelFormatMax
};
static_assert(sizeof(EFI_GRAPHICS_PIXEL_FORMAT) == 4, "EFI_GRAPHICS_PIXEL_FORMAT");

struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16, "EFI_PIXEL_BITMASK");

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  // The distance between rows, which can exceed the visible width. With 1366 visible and 1376 per
  // line at 4 bytes a pixel, rows start 5504 bytes apart and pixel (10, 2) lies at (2 * 1376 + 10)
  // * 4 = 11048.
  UINT32 PixelsPerScanLine;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12, "PixelFormat");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32, "PixelsPerScanLine");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "EFI_GRAPHICS_OUTPUT_MODE_INFORMATION");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  // A count: valid mode numbers run from 0 to MaxMode - 1.
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
  UINTN SizeOfInfo;
  // A 64-bit address even on this 32-bit platform, so it may lie beyond what a pointer can reach.
  // It describes the current mode and must be read again after SetMode.
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8, "Info");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16, "FrameBufferBase");
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24, "FrameBufferSize");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32, "EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE");

struct EFI_GRAPHICS_OUTPUT_PROTOCOL;
// The firmware allocates Info for each successful call, and the caller releases it with FreePool.
// The Info reached through the protocol's Mode belongs to the firmware and must not be freed.
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE)(
    EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber, UINTN *SizeOfInfo,
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
typedef EFI_STATUS(EFIAPI *EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE)(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                                                                  UINT32 ModeNumber);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  EFI_GRAPHICS_OUTPUT_PROTOCOL_QUERY_MODE QueryMode;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_SET_MODE SetMode;
  VOID *Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 12, "Mode");
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 16, "EFI_GRAPHICS_OUTPUT_PROTOCOL");

// ---------------------------------------------------------------------------
// Simple file system and files
// ---------------------------------------------------------------------------
struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Fills the record to 8 bytes, so that Nanosecond is aligned without hidden padding.
  UINT8 Pad1;
  UINT32 Nanosecond;
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME");

// The name follows the fixed 80 bytes, so a buffer of sizeof(EFI_FILE_INFO) is too small for a
// named file: "kernel.img" needs 11 units with its terminator, 80 + 22 = 102 bytes. Size is the
// length of this record, while FileSize is the length of the file's contents.
struct EFI_FILE_INFO {
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[];
};
static_assert(offsetof(EFI_FILE_INFO, FileSize) == 8, "FileSize");
static_assert(offsetof(EFI_FILE_INFO, CreateTime) == 24, "CreateTime");
static_assert(offsetof(EFI_FILE_INFO, Attribute) == 72, "Attribute");
static_assert(offsetof(EFI_FILE_INFO, FileName) == 80, "FileName");
static_assert(sizeof(EFI_FILE_INFO) == 80, "EFI_FILE_INFO fixed part");

constexpr UINT64 EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr UINT64 EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Valid only together with both read and write mode, so creating a file takes all three bits.
constexpr UINT64 EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

constexpr UINT64 EFI_FILE_READ_ONLY = 0x01;
constexpr UINT64 EFI_FILE_HIDDEN = 0x02;
constexpr UINT64 EFI_FILE_SYSTEM = 0x04;
constexpr UINT64 EFI_FILE_RESERVED = 0x08;
// Worth testing in EFI_FILE_INFO before reading: a directory opens like a file, but Read then
// delivers directory entries instead of contents.
constexpr UINT64 EFI_FILE_DIRECTORY = 0x10;
constexpr UINT64 EFI_FILE_ARCHIVE = 0x20;

struct EFI_FILE_PROTOCOL;
// FileName is relative to This and uses backslashes between directories. NewHandle is a separate
// handle that needs its own Close.
typedef EFI_STATUS(EFIAPI *EFI_FILE_OPEN)(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle,
                                          const CHAR16 *FileName, UINT64 OpenMode, UINT64 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_FILE_CLOSE)(EFI_FILE_PROTOCOL *This);
// BufferSize returns the number of bytes read. At the end of the file the call succeeds with a
// size of 0, so a read loop has to check the size as well as the status, or it would never finish
// on a truncated file.
typedef EFI_STATUS(EFIAPI *EFI_FILE_READ)(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 *Position);
// A position of 0xFFFFFFFFFFFFFFFF moves to the end of the file, after which GetPosition tells its
// length.
typedef EFI_STATUS(EFIAPI *EFI_FILE_SET_POSITION)(EFI_FILE_PROTOCOL *This, UINT64 Position);
typedef EFI_STATUS(EFIAPI *EFI_FILE_GET_INFO)(EFI_FILE_PROTOCOL *This, const EFI_GUID *InformationType,
                                              UINTN *BufferSize, VOID *Buffer);

// The four slots from OpenEx on exist only from the second revision of the protocol; with an older
// firmware the record ends after Flush, so check Revision before giving them a type and calling
// them.
struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  EFI_FILE_OPEN Open;
  EFI_FILE_CLOSE Close;
  VOID *Delete;
  EFI_FILE_READ Read;
  VOID *Write;
  EFI_FILE_GET_POSITION GetPosition;
  EFI_FILE_SET_POSITION SetPosition;
  EFI_FILE_GET_INFO GetInfo;
  VOID *SetInfo;
  VOID *Flush;
  VOID *OpenEx;
  VOID *ReadEx;
  VOID *WriteEx;
  VOID *FlushEx;
};
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8, "Open");
static_assert(offsetof(EFI_FILE_PROTOCOL, Read) == 20, "Read");
static_assert(offsetof(EFI_FILE_PROTOCOL, GetInfo) == 36, "GetInfo");
static_assert(sizeof(EFI_FILE_PROTOCOL) == 64, "EFI_FILE_PROTOCOL");

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL;
// Root is an open handle like any other and needs its own Close.
typedef EFI_STATUS(EFIAPI *EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This,
                                                                        EFI_FILE_PROTOCOL **Root);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_OPEN_VOLUME OpenVolume;
};
static_assert(offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8, "OpenVolume");
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16, "EFI_SIMPLE_FILE_SYSTEM_PROTOCOL");

// ---------------------------------------------------------------------------
// Random numbers
// ---------------------------------------------------------------------------
typedef EFI_GUID EFI_RNG_ALGORITHM;
struct EFI_RNG_PROTOCOL;
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_INFO)(EFI_RNG_PROTOCOL *This, UINTN *RNGAlgorithmListSize,
                                             EFI_RNG_ALGORITHM *RNGAlgorithmList);
// Fills exactly RNGValueLength bytes or fails. A null RNGAlgorithm leaves the choice to the
// firmware, while EFI_RNG_ALGORITHM_RAW asks for unprocessed entropy, which a firmware may not
// offer.
typedef EFI_STATUS(EFIAPI *EFI_RNG_GET_RNG)(EFI_RNG_PROTOCOL *This, const EFI_RNG_ALGORITHM *RNGAlgorithm,
                                            UINTN RNGValueLength, UINT8 *RNGValue);

struct EFI_RNG_PROTOCOL {
  EFI_RNG_GET_INFO GetInfo;
  EFI_RNG_GET_RNG GetRNG;
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 8, "EFI_RNG_PROTOCOL");

// ---------------------------------------------------------------------------
// TPM 2.0 (TCG2) protocol and its final-events table
// ---------------------------------------------------------------------------
typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
// The two formats are separate bits, and GetEventLog takes one of them at a time. Both values fit
// the one-byte log_format of tpm_event_log_table.
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

struct EFI_TCG2_PROTOCOL;
// EventLogLastEntry is where the last entry begins, not where the log ends, so the size needs the
// length of that entry: a log at 0x1000 whose last entry starts at 0x1400 and takes 0x60 bytes is
// 0x460 long. A location of 0 means there is no log, and a last entry of 0 an empty one.
typedef EFI_STATUS(EFIAPI *EFI_TCG2_GET_EVENT_LOG)(EFI_TCG2_PROTOCOL *This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLocation,
                                                   EFI_PHYSICAL_ADDRESS *EventLogLastEntry,
                                                   BOOLEAN *EventLogTruncated);

struct EFI_TCG2_PROTOCOL {
  VOID *GetCapability;
  EFI_TCG2_GET_EVENT_LOG GetEventLog;
  VOID *HashLogExtendEvent;
  VOID *SubmitCommand;
  VOID *GetActivePcrBanks;
  VOID *SetActivePcrBanks;
  VOID *GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 4, "GetEventLog");
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 28, "EFI_TCG2_PROTOCOL");

// The events themselves (TCG_PCR_EVENT2 records) follow the header.
struct EFI_TCG2_FINAL_EVENTS_TABLE {
  UINT64 Version;
  // Counts records, not bytes. Records vary in length, so their total size is found by walking
  // them from byte 16 of the table, and a record may start at an unaligned address.
  UINT64 NumberOfEvents;
};
static_assert(sizeof(EFI_TCG2_FINAL_EVENTS_TABLE) == 16, "EFI_TCG2_FINAL_EVENTS_TABLE header");
static_assert(offsetof(EFI_TCG2_FINAL_EVENTS_TABLE, NumberOfEvents) == 8, "NumberOfEvents");

// ---------------------------------------------------------------------------
// Load File 2
// ---------------------------------------------------------------------------
struct EFI_LOAD_FILE2_PROTOCOL;
// A first call with a null Buffer and a size of 0 returns EFI_BUFFER_TOO_SMALL with the size to
// allocate; the second call loads the data. BootPolicy has to be FALSE for this protocol.
typedef EFI_STATUS(EFIAPI *EFI_LOAD_FILE2)(EFI_LOAD_FILE2_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                           BOOLEAN BootPolicy, UINTN *BufferSize, VOID *Buffer);

struct EFI_LOAD_FILE2_PROTOCOL {
  EFI_LOAD_FILE2 LoadFile;
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 4, "EFI_LOAD_FILE2_PROTOCOL");

// ---------------------------------------------------------------------------
// PCI I/O
// ---------------------------------------------------------------------------
enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // The low two bits of a width are the log2 of the access size: EfiPciIoWidthUint32 is 2, so 1 <<
  // 2 = 4 bytes, and EfiPciIoWidthFifoUint32 is 6, with the same low bits. Fifo widths keep the
  // device address fixed while the buffer advances; Fill widths do the reverse.
  EfiPciIoWidthUint8,
  EfiPciIoWidthUint16,
  EfiPciIoWidthUint32,
  EfiPciIoWidthUint64,
  EfiPciIoWidthFifoUint8,
  EfiPciIoWidthFifoUint16,
  EfiPciIoWidthFifoUint32,
  EfiPciIoWidthFifoUint64,
  EfiPciIoWidthFillUint8,
  EfiPciIoWidthFillUint16,
  EfiPciIoWidthFillUint32,
  EfiPciIoWidthFillUint64,
  EfiPciIoWidthMaximum
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL_WIDTH) == 4, "EFI_PCI_IO_PROTOCOL_WIDTH");

struct EFI_PCI_IO_PROTOCOL;
// Offset is in bytes but Count is in units of Width: offset 0, EfiPciIoWidthUint16 and Count 2
// read 4 bytes, the vendor and device IDs.
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_PCI_IO_PROTOCOL_GET_LOCATION)(EFI_PCI_IO_PROTOCOL *This, UINTN *SegmentNumber,
                                                             UINTN *BusNumber, UINTN *DeviceNumber,
                                                             UINTN *FunctionNumber);

// Keeps the Mem and Io pairs at their full 8 bytes, which is what puts Pci at offset 24.
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  VOID *Read;
  VOID *Write;
};

struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};

struct EFI_PCI_IO_PROTOCOL {
  VOID *PollMem;
  VOID *PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  VOID *CopyMem;
  VOID *Map;
  VOID *Unmap;
  VOID *AllocateBuffer;
  VOID *FreeBuffer;
  VOID *Flush;
  EFI_PCI_IO_PROTOCOL_GET_LOCATION GetLocation;
  VOID *Attributes;
  VOID *GetBarAttributes;
  VOID *SetBarAttributes;
  // Already aligned at 72, so the padding comes after RomImage instead and brings the record from
  // 84 to 88 bytes.
  UINT64 RomSize;
  VOID *RomImage;
};
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, Pci) == 24, "Pci");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 56, "GetLocation");
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 72, "RomSize");
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 88, "EFI_PCI_IO_PROTOCOL");

// ---------------------------------------------------------------------------
// GUIDs: UEFI's own, then this system's configuration tables and media path.
// They live in read-only data and are reached relative to the program counter.
// ---------------------------------------------------------------------------
inline constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
    0x5B1B31A1, 0x9562, 0x11D2, {0x8E, 0x3F, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
    0x9042A9DE, 0x23DC, 0x4A38, {0x96, 0xFB, 0x7A, 0xDE, 0xD0, 0x80, 0x51, 0x6A}};
// Marks the handles that the firmware uses for console output, which helps to choose among several
// graphics outputs.
inline constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
    0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
    0x964E5B22, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
// Not a protocol: this is the InformationType that makes GetInfo return an EFI_FILE_INFO.
inline constexpr EFI_GUID EFI_FILE_INFO_ID = {
    0x09576E92, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};
inline constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
    0x3152BCA5, 0xEADE, 0x433D, {0x86, 0x2E, 0xC0, 0x1C, 0xDC, 0x29, 0x1F, 0x44}};
inline constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
    0xE43176D7, 0xB6E8, 0x4827, {0xB7, 0x84, 0x7F, 0xFD, 0xC4, 0xB6, 0x85, 0x61}};
inline constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};
inline constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
    0x1E2ED096, 0x30E2, 0x4254, {0xBD, 0x89, 0x86, 0x3B, 0xBE, 0xF8, 0x23, 0x25}};
inline constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
    0x4006C0C1, 0xFCB3, 0x403E, {0x99, 0x6D, 0x4A, 0x6C, 0x87, 0x24, 0xE0, 0x6D}};
inline constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
    0x4CF5B200, 0x68B8, 0x4CA5, {0x9E, 0xEC, 0xB2, 0x3E, 0x3F, 0x50, 0x02, 0x9A}};
// Names a configuration table that holds a device tree, whose numbers are big-endian and are read
// with load_be32.
inline constexpr EFI_GUID EFI_DTB_TABLE_GUID = {
    0xB1B621D5, 0xF19C, 0x41A5, {0x83, 0x0B, 0xD9, 0x15, 0x2C, 0x69, 0xAA, 0xE0}};
inline constexpr EFI_GUID EFI_PROPERTIES_TABLE_GUID = {
    0x880AACA3, 0x4ADC, 0x4A04, {0x90, 0x79, 0xB7, 0x47, 0x34, 0x08, 0x25, 0xE5}};
inline constexpr EFI_GUID EFI_RT_PROPERTIES_TABLE_GUID = {
    0xEB66918A, 0x7EEF, 0x402A, {0x84, 0x2E, 0x93, 0x1D, 0x21, 0xC3, 0x8A, 0xE9}};
// The vendor GUID of the variables UEFI itself defines, passed to GetVariable beside the name.
inline constexpr EFI_GUID EFI_GLOBAL_VARIABLE = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
inline constexpr EFI_GUID MOK_VARIABLE_GUID = {
    0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};

inline constexpr EFI_GUID MEMORY_RESERVE_TABLE_GUID = {
    0x888EB0C6, 0x8EDE, 0x4FF5, {0xA8, 0xF0, 0x9A, 0xEE, 0x5C, 0xB9, 0x77, 0xC2}};
inline constexpr EFI_GUID PROCESSOR_STATE_TABLE_GUID = {
    0xEF79E4AA, 0x3C3D, 0x4989, {0xB9, 0x02, 0x07, 0xA9, 0x43, 0xE5, 0x50, 0xD2}};
// Must match the value the kernel searches for; with a different one the installed
// tpm_event_log_table would simply not be found.
inline constexpr EFI_GUID TPM_EVENT_LOG_TABLE_GUID = {
    0xB7799CB0, 0xECA2, 0x4943, {0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA}};
inline constexpr EFI_GUID RNG_SEED_TABLE_GUID = {
    0x1CE1E5BC, 0x7CEB, 0x42F2, {0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B}};
inline constexpr EFI_GUID FRAMEBUFFER_INFO_TABLE_GUID = {
    0xE03FC20A, 0x85DC, 0x406E, {0xB9, 0x0E, 0x4A, 0xB5, 0x02, 0x37, 0x1D, 0x95}};
inline constexpr EFI_GUID TARVO_EFI_INITRD_MEDIA_GUID = {
    0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};
