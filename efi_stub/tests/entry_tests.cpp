// The EFI entry and start-up flow, end to end on the firmware double.
#include "efi_stub/entry.h"

#include "efi_stub/boot_options.h"
#include "efi_stub/configuration_table.h"
#include "efi_stub/framebuffer.h"
#include "efi_stub/handover_tree.h"
#include "efi_stub/processor_state.h"
#include "efi_stub/tests/main_road_fixture.h"
#include "efi_stub/tests/scripted_peripherals.h"
#include "fdt/libfdt.h"

namespace {

// Runtime regions carry the attribute that makes them eligible for a virtual mapping, which the
// runtime policy test reads back from the final map.
constexpr UINT64 RT = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
// The three handles are made-up addresses used as keys for installing protocols. They only have to
// differ from one another.
EFI_HANDLE const IMAGE_HANDLE = reinterpret_cast<EFI_HANDLE>(0x1000);
EFI_HANDLE const GRAPHICS_HANDLE = reinterpret_cast<EFI_HANDLE>(0x2000);
EFI_HANDLE const RNG_HANDLE = reinterpret_cast<EFI_HANDLE>(0x3000);

// A random-number protocol. Four bytes with the default algorithm are the
// runtime base's (one fixed value, or a failure); any other request (the
// seed table's) gets a pattern.
UINT32 rng_value = 0;
// This state sits outside the fixture because the protocol calls a plain function with no test
// context. The fixture's constructor resets it, or one test's values would reach the next.
EFI_STATUS rng_status = EFI_SUCCESS;
unsigned base_requests = 0;
EFI_STATUS EFIAPI fixed_rng(EFI_RNG_PROTOCOL *, const EFI_RNG_ALGORITHM *algorithm, UINTN length, UINT8 *out) {
  // Both conditions must hold for a request to count as the runtime base's, so a four-byte request
  // that names an algorithm still gets the pattern and leaves the counter alone.
  if (length != 4 || algorithm != nullptr) {
    memset(out, 0x5C, length);
    return EFI_SUCCESS;
  }
  // Counting comes before the status is looked at, so a request that fails is counted too. The
  // policy row with failing random bytes expects 1.
  base_requests++;
  // On failure the output buffer stays untouched, so a caller that used it anyway would work on
  // its own old contents.
  if (rng_status == EFI_SUCCESS)
    memcpy(out, &rng_value, 4);
  return rng_status;
}

class entry_test : public main_road_test {
 protected:
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  // Backing store for the load options. The loaded image points into this string, so it has to
  // stay alive and unchanged until run() returns.
  std::u16string options;
  EFI_RNG_PROTOCOL rng{nullptr, fixed_rng};
  int graphics_output = 0;  // stands for a protocol instance; never called here

  entry_test() {
    peripherals = scripted_peripherals{};
    rng_value = 0;
    rng_status = EFI_SUCCESS;
    base_requests = 0;
    set_options(u"console=serial0 root=disk0");
    services.install_protocol(IMAGE_HANDLE, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
    // Sixteen pages make 64 KiB, from 0x3F000000 up to 0x3F010000. The runtime policy test looks
    // for this region's virtual address in the exit-time map.
    services.add_region(EfiRuntimeServicesCode, 0x3F000000, 16, RT);
    // After the exit the firmware leaves IRQ and FIQ masked, MMU still on.
    services.exit_changes_processor_state = true;
    // The low five bits, 0x13, are SVC mode, and bits 6 and 7 mask FIQ and IRQ. The value differs
    // from the entry CPSR 0x600001D3, so a record that took the hand-over state before the exit
    // would show.
    services.exit_cpsr = 0x200000D3;
    services.exit_control = 0x00C5187D;
  }

  // The pointer is taken after the assignment because copying the text may move the string's
  // buffer. The size is in bytes and includes the terminator: "quiet" gives (5 + 1) * 2 = 12. An
  // empty text is passed as a null pointer.
  void set_options(const std::u16string &text) {
    options = text;
    loaded_image.LoadOptions = options.empty() ? nullptr : &options[0];
    loaded_image.LoadOptionsSize = static_cast<UINT32>((options.size() + 1) * sizeof(CHAR16));
  }
  void offer_graphics() { services.install_protocol(GRAPHICS_HANDLE, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &graphics_output); }
  void offer_rng() { services.install_protocol(RNG_HANDLE, EFI_RNG_PROTOCOL_GUID, &rng); }

  EFI_STATUS run() { return run_uefi_image_entry(IMAGE_HANDLE, fw.system_table()); }

  // What the failed start-up left in pool memory, by what it is.
  std::vector<std::string> pool_left() const {
    std::vector<std::string> names;
    for (const auto &block : fw.live_pool_blocks()) {
      if (block.first == services.table(PROCESSOR_STATE_TABLE_GUID))
        names.push_back("processor state");
      else if (block.first == services.table(MEMORY_RESERVE_TABLE_GUID))
        names.push_back("memreserve");
      else if (block.first == services.table(FRAMEBUFFER_INFO_TABLE_GUID))
        names.push_back("framebuffer");
      else if (block.second.size >= 1280)
        names.push_back("map");
      else
        names.push_back("other " + std::to_string(block.second.size));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // What the firmware was given back, in order, by what it is; releases
  // of anything else (the steps' own buffers) are left out.
  std::vector<std::string> released() const {
    const std::string command_line = utf16_to_utf8(options) + '\0';
    std::vector<std::string> names;
    for (const auto &r : services.releases()) {
      if (r.service == efi_service::FreePages) {
        if (peripherals.initrd_address && r.address == peripherals.initrd_address)
          names.push_back("initrd");
        else if (peripherals.files_address && r.address == peripherals.files_address)
          names.push_back("files tree");
        else if (r.address == 0x40003000 && r.pages == 0x2000000 / 4096)
          names.push_back("kernel reservation");
      } else if (r.service == efi_service::InstallConfigurationTable) {
        names.push_back(table_name(r.guid) + " entry");
      } else if (!same_guid(r.guid, EFI_GUID{})) {
        names.push_back(table_name(r.guid) + " record");
      } else if (std::string(r.bytes.begin(), r.bytes.end()) == command_line) {
        names.push_back("command line");
      }
    }
    return names;
  }
  static std::string table_name(const EFI_GUID &guid) {
    if (same_guid(guid, FRAMEBUFFER_INFO_TABLE_GUID))
      return "framebuffer";
    if (same_guid(guid, PROCESSOR_STATE_TABLE_GUID))
      return "processor state";
    return "other table";
  }
  const processor_state_record *state_record() const {
    return static_cast<const processor_state_record *>(services.table(PROCESSOR_STATE_TABLE_GUID));
  }
};

// ---- The way through ----

TEST_F(entry_test, hands_over_to_the_boot_core) {
  ASSERT_EQ(run(), EFI_SUCCESS);
  // Must be an assertion that stops the test: the tree pointer read below has a meaning only if
  // the hand-over took place.
  ASSERT_TRUE(boot_core_handover.taken);
  EXPECT_EQ(boot_core_handover.image_address, 0x40008000u);
  void *tree = boot_core_handover.tree;
  // The header has to be valid before properties are looked up. Its big-endian word at offset 4 is
  // the tree's total size, which the next check compares with the size handed over.
  ASSERT_EQ(fdt_check_header(tree), 0);
  // The packed size, not the 2 MiB of its allocation.
  EXPECT_EQ(boot_core_handover.tree_size, big_endian32(static_cast<UINT8 *>(tree) + 4));
  EXPECT_LT(boot_core_handover.tree_size, 0x1000u);
  EXPECT_EQ(tree_string(tree, "/chosen", "bootargs"), "console=serial0 root=disk0");
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,uefi-system-table"), reinterpret_cast<UINTN>(fw.system_table()));
  EXPECT_NE(tree_u64(tree, "/chosen", "tarvo,uefi-mmap-start"), ~0ull);

  std::string text = console();
  EXPECT_NE(text.find("EFI stub: Entering in SVC mode with MMU enabled\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EFI stub: Booting Tarvo Kernel...\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EFI stub: Generating empty DTB\n"), std::string::npos) << text;
  EXPECT_NE(text.find("EFI stub: Exiting boot services...\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
  // UEFI ends boot services at a successful exit, so a console line or a free after that point
  // would be a call into firmware that no longer offers it.
  EXPECT_EQ(services.calls_after_exit(), 0u);

  // Entry state and hand-over state in the processor-state record.
  const processor_state_record *record = state_record();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->entry_cpsr, 0x600001D3u);
  EXPECT_EQ(record->entry_control, 0x00C5187Du);
  // This is the CPSR scripted for after the exit, not the entry value. The control register is the
  // same on both sides here, so the CPSR alone tells the two readings apart.
  EXPECT_EQ(record->handover_cpsr, 0x200000D3u);
  EXPECT_EQ(record->handover_control, 0x00C5187Du);

  // An empty memory-reservation record stays installed.
  const UINT8 *memreserve = static_cast<const UINT8 *>(services.table(MEMORY_RESERVE_TABLE_GUID));
  ASSERT_NE(memreserve, nullptr);
  EXPECT_EQ(std::vector<UINT8>(memreserve, memreserve + 16), std::vector<UINT8>(16, 0));

  // What stays for the kernel: reservation and tree pages; the command line,
  // both map buffers and the two records in pool.
  EXPECT_EQ(services.live_pages().size(), 2u) << leaks();
  // The reservation starts at 0x40003000 and covers 32 MiB, which is 8192 pages. The image address
  // 0x40008000 lies 0x5000 bytes into it.
  EXPECT_EQ(services.live_pages().at(0x40003000), 0x2000000u / 4096);
  // Five blocks: the command line, two maps, the processor state and the memory reservation. The
  // parser's allocation, the third one made during start-up, is not among them and so must have
  // been freed.
  EXPECT_EQ(fw.live_pool_count(), 5u) << leaks();
  EXPECT_EQ(fw.bad_free_count(), 0u);
  EXPECT_EQ(services.bad_page_free_count(), 0u);
}

TEST_F(entry_test, wrong_signature_is_refused_without_a_trace) {
  // Flipping one bit is enough to make the signature wrong while the rest of the table stays
  // usable, so any call made in spite of it would appear in the log.
  fw.system_table()->Hdr.Signature ^= 1;
  EXPECT_EQ(run(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(fw.call_log().size(), 0u);
  EXPECT_EQ(services.table_count(), 0u);
  EXPECT_EQ(system_table, fw.system_table());
}

// One processor state at entry, with the line it must print and the control value it must record.
// In HYP mode that value comes from hsctlr, otherwise from sctlr.
struct mode_case {
  const char *what;
  // In the two HYP rows bit 0, the MMU enable, is set in one control register and clear in the
  // other, so reading the wrong register gives the wrong message as well as the wrong value.
  UINT32 cpsr, sctlr, hsctlr;
  const char *message;
  UINT32 control;  // recorded at offset 4
};
// GoogleTest prints a parameter through this function, so a failing row is reported by its
// description instead of its raw bytes.
void PrintTo(const mode_case &c, std::ostream *out) { *out << c.what; }

class entry_mode_test : public entry_test, public ::testing::WithParamInterface<mode_case> {};

TEST_P(entry_mode_test, reports_and_records_the_entry_state) {
  const mode_case &c = GetParam();
  processor_double.cpsr = c.cpsr;
  processor_double.sctlr = c.sctlr;
  processor_double.hsctlr = c.hsctlr;
  // With the exit leaving the processor alone, the hand-over half of the record has to repeat the
  // entry half.
  services.exit_changes_processor_state = false;
  // "quiet" comes too late to hide the mode line.
  set_options(u"quiet");
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_TRUE(console_has(c.message)) << console();
  ASSERT_NE(state_record(), nullptr);
  EXPECT_EQ(state_record()->entry_cpsr, c.cpsr);
  EXPECT_EQ(state_record()->entry_control, c.control);
  EXPECT_EQ(state_record()->handover_cpsr, c.cpsr);
  EXPECT_EQ(state_record()->handover_control, c.control);
}

// The mode is in the low five bits of the CPSR: 0x1DA gives 0x1A for HYP, 0x1DF gives 0x1F for
// System and 0x1D3 gives 0x13 for SVC. System mode takes the same path as SVC and reads sctlr.
INSTANTIATE_TEST_SUITE_P(
    modes, entry_mode_test,
    ::testing::Values(
        mode_case{"HYP with its MMU on", 0x600001DA, 0x00C50078, 0x30C51835,
                  "EFI stub: Entering in HYP mode with MMU enabled\n", 0x30C51835},
        mode_case{"HYP with its MMU off", 0x600001DA, 0x00C5187D, 0x30C51834,
                  "EFI stub: Entering in HYP mode with MMU disabled\n", 0x30C51834},
        mode_case{"System mode counts as SVC", 0x600001DF, 0x00C5187D, 0x30C51835,
                  "EFI stub: Entering in SVC mode with MMU enabled\n", 0x00C5187D},
        mode_case{"MMU off", 0x600001D3, 0x00C50078, 0, "EFI stub: Entering in SVC mode with MMU disabled\n",
                  0x00C50078}));

// Calls the processor check directly instead of the whole start-up, so that all sixteen values of
// the lowest ID_MMFR0 field can go through one fixture.
TEST_F(entry_test, long_descriptors_decide_the_processor_check) {
  for (UINT32 vmsa = 0; vmsa < 16; vmsa++) {
    SCOPED_TRACE(vmsa);
    // The accepted range has an edge on both sides: 4 and 8 must be refused just as 0 is.
    bool supported = vmsa >= 5 && vmsa <= 7;
    processor_double.id_mmfr0 = 0x10201100 | vmsa;
    fw.clear_output();
    size_t pool_before = fw.live_pool_count();
    // Clears the pointer left by the round before, so each round starts as a first entry would.
    processor_state = nullptr;
    EFI_STATUS status = check_processor_at_entry();
    EXPECT_EQ(status, supported ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ(console_has("ERROR: This LPAE kernel is not supported by your CPU\n"), !supported);
    EXPECT_EQ(services.table(PROCESSOR_STATE_TABLE_GUID) != nullptr, supported);
    // Compared with the count at the start of the round because records of earlier supported
    // rounds stay allocated. A refused processor must add no block.
    EXPECT_EQ(fw.live_pool_count() - pool_before, supported ? 1u : 0u);
    if (supported) {
      // Installing a null table removes the entry. Without this, the entry from round 7 would
      // still be there in round 8, which expects none.
      fw.boot_services()->InstallConfigurationTable(&PROCESSOR_STATE_TABLE_GUID, nullptr);
    }
  }
}

TEST_F(entry_test, quiet_hides_progress_but_not_errors) {
  // The dtb= option is there to provoke an error line, which must still appear while the progress
  // lines are suppressed.
  set_options(u"quiet dtb=board.dtb");
  ASSERT_EQ(run(), EFI_SUCCESS);
  std::string text = console();
  EXPECT_EQ(text.find("Booting Tarvo Kernel"), std::string::npos) << text;
  EXPECT_EQ(text.find("Exiting boot services"), std::string::npos) << text;
  EXPECT_NE(text.find("EFI stub: ERROR: Ignoring DTB from command line.\n"), std::string::npos) << text;
}

TEST_F(entry_test, efi_debug_shows_the_debug_lines) {
  set_options(u"efi=debug");
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_TRUE(console_has("EFI stub: DEBUG: image addr == 0x40008000, reserve_addr == 0x40003000\n")) << console();
}

// ---- Device-tree source ----

struct source_case {
  // Each row gives the secure boot state, the options and the trees on offer, then what must
  // follow. The file loader is asked only in the rows with secure boot disabled, and there even if
  // no dtb= is given; the unknown state is handled like the enabled one.
  const char *what;
  secure_boot_state secure_boot;
  const char16_t *options;
  bool firmware_tree, files_tree;
  unsigned files_calls;
  const char *message;
  // Expected whenever dtb= occurs in the options but may not be used. The text "xdtb=y" counts as
  // well, so the match is on the characters and not on a whole option.
  bool ignored_line;
  const char *compatible;  // of the hand-over tree's root, or null
};
void PrintTo(const source_case &c, std::ostream *out) { *out << c.what; }

class tree_source_test : public entry_test, public ::testing::WithParamInterface<source_case> {};

TEST_P(tree_source_test, picks_the_tree_to_start_from) {
  const source_case &c = GetParam();
  std::vector<UINT8> firmware_tree = read_fixture("source_tree.dtb");
  // Kept for a byte comparison after the run, because the table entry points straight at the
  // original vector.
  std::vector<UINT8> before = firmware_tree;
  if (c.firmware_tree)
    services.install_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
  if (c.files_tree) {
    peripherals.files_tree = make_source_tree();
    // Reopening the tree in place with a total size of 4096 gives it free space. Without that,
    // setting a longer property could fail for lack of room. The vector must hold at least 4096
    // bytes.
    fdt_open_into(peripherals.files_tree.data(), peripherals.files_tree.data(), 4096);
    // Node offset 0 is the root, and the length 6 counts the terminator of "files". The altered
    // value tells this tree from the firmware's, which has "tarvo,test-board".
    fdt_setprop(peripherals.files_tree.data(), 0, "compatible", "files", 6);
  }
  peripherals.secure_boot = c.secure_boot;
  set_options(c.options);

  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(peripherals.files_calls, c.files_calls);
  EXPECT_TRUE(console_has(std::string("EFI stub: ") + c.message + "\n")) << console();
  EXPECT_EQ(console_has("EFI stub: ERROR: Ignoring DTB from command line.\n"), c.ignored_line) << console();
  void *tree = boot_core_handover.tree;
  // A null expectation stands for the generated tree, which has no source to inherit a compatible
  // string from. It is recognised by the root's #address-cells of 2.
  if (c.compatible) {
    EXPECT_EQ(tree_string(tree, "/", "compatible"), c.compatible);
  } else {
    EXPECT_EQ(tree_u32(tree, "/", "#address-cells"), 2u);
  }
  // The firmware's tree is only read, and stays where it was.
  EXPECT_EQ(firmware_tree, before);
  EXPECT_EQ(services.table(EFI_DTB_TABLE_GUID), c.firmware_tree ? firmware_tree.data() : nullptr);
  // Files loaded by the stub stay allocated for the kernel.
  if (c.files_tree) {
    EXPECT_EQ(services.live_pages().count(peripherals.files_address), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    sources, tree_source_test,
    ::testing::Values(
        source_case{"unknown state, dtb= inside a word", SECURE_BOOT_UNKNOWN, u"xdtb=y", true, false, 0,
                    "Using DTB from configuration table", true, "tarvo,test-board"},
        source_case{"enabled, dtb= named, no firmware tree", SECURE_BOOT_ENABLED, u"dtb=a.dtb", false, false, 0,
                    "Generating empty DTB", true, nullptr},
        source_case{"disabled, nothing named", SECURE_BOOT_DISABLED, u"ro", true, false, 1,
                    "Using DTB from configuration table", false, "tarvo,test-board"},
        source_case{"disabled, files loaded", SECURE_BOOT_DISABLED, u"dtb=a.dtb", true, true, 1,
                    "Using DTB from command line", false, "files"}));

// ---- Fatal failures and the release ladder ----

struct fatal_case {
  const char *what;
  EFI_STATUS status;
  const char *message;
  std::vector<std::string> pool_left;  // sorted
  std::vector<std::string> released;   // in the order of the release
};
void PrintTo(const fatal_case &c, std::ostream *out) { *out << c.what; }

class fatal_failure_test : public entry_test, public ::testing::WithParamInterface<fatal_case> {
 protected:
  std::vector<UINT8> firmware_tree = read_fixture("source_tree.dtb");
  // Must be declared after firmware_tree: members are initialised in declaration order, and this
  // one copies the other.
  std::vector<UINT8> firmware_tree_before = firmware_tree;

  void arrange(const std::string &what) {
    // A graphics output whose set-up succeeds: a framebuffer record exists
    // from step 7 on, for rung 4 to remove.
    offer_graphics();
    peripherals.setup_framebuffer_status = EFI_SUCCESS;
    if (what == "processor record allocation") {
      services.fail_pool_of_size(16, 1, EFI_OUT_OF_RESOURCES);
    } else if (what == "processor record installation") {
      fw.fail_nth_call(efi_service::InstallConfigurationTable, 1, EFI_OUT_OF_RESOURCES);
    } else if (what == "no long descriptors") {
      processor_double.id_mmfr0 = 0x10201103;
    } else if (what == "loaded image") {
      fw.fail_nth_call(efi_service::HandleProtocol, 1, EFI_DEVICE_ERROR);
    } else if (what == "command line") {
      fw.fail_nth_call(efi_service::AllocatePool, 2, EFI_OUT_OF_RESOURCES);
    } else if (what == "options") {
      fw.fail_nth_call(efi_service::AllocatePool, 3, EFI_OUT_OF_RESOURCES);
    } else if (what == "placement") {
      services.regions().clear();
      services.add_region(EfiConventionalMemory, 0x40000000, 0x100);
    } else if (what == "dtb= files, initrd offered") {
      // An initrd loaded before the files would be left behind.
      peripherals.secure_boot = SECURE_BOOT_DISABLED;
      peripherals.files_status = EFI_VOLUME_CORRUPTED;
      peripherals.initrd_size = 0x1800;
    } else if (what == "exit, firmware tree and initrd") {
      services.install_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
      peripherals.initrd_size = 0x1800;
      fw.fail_every_call(efi_service::ExitBootServices, EFI_DEVICE_ERROR);
    } else if (what == "exit, files tree and initrd") {
      peripherals.secure_boot = SECURE_BOOT_DISABLED;
      peripherals.files_tree = make_source_tree();
      peripherals.files_size = 3 * 4096 - 10;
      peripherals.initrd_size = 0x1800;
      fw.fail_every_call(efi_service::ExitBootServices, EFI_DEVICE_ERROR);
    } else if (what == "hand-over tree, bad files tree") {
      peripherals.secure_boot = SECURE_BOOT_DISABLED;
      peripherals.files_tree = std::vector<UINT8>(64, 0x42);
    } else {
      ADD_FAILURE() << "no arrangement for " << what;
    }
  }
};

TEST_P(fatal_failure_test, returns_its_status_and_releases_its_rungs) {
  const fatal_case &c = GetParam();
  arrange(c.what);
  EXPECT_EQ(run(), c.status);
  EXPECT_FALSE(boot_core_handover.taken);
  EXPECT_TRUE(console_has(c.message)) << console();

  EXPECT_EQ(pool_left(), c.pool_left) << leaks();
  EXPECT_EQ(released(), c.released);
  EXPECT_EQ(services.live_pages().size(), 0u) << leaks();
  EXPECT_EQ(fw.bad_free_count(), 0u);
  EXPECT_EQ(services.bad_page_free_count(), 0u);
  // The framebuffer record goes with its table entry.
  EXPECT_EQ(services.table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(firmware_tree, firmware_tree_before);
  EXPECT_FALSE(services.boot_services_exited());

  // A tree the stub loaded itself is freed once, at its own address and size.
  if (peripherals.files_address) {
    unsigned frees = 0;
    for (const auto &f : services.free_pages_calls())
      if (f.address == peripherals.files_address) {
        frees++;
        EXPECT_EQ(f.pages, (peripherals.files_size + 4095) / 4096);
      }
    EXPECT_EQ(frees, 1u);
  }
}

const std::vector<std::string> processor_state_only = {"processor state"};
// A failed exit comes late enough for the memory reservation to be installed and leaves one map
// buffer. The row with the bad files tree stops before that, so its list has no map.
const std::vector<std::string> records_and_exit_map = {"map", "memreserve", "processor state"};

// The rungs of the release ladder, each with what it gives back.
const std::vector<std::string> initrd_rung = {"initrd"};
const std::vector<std::string> files_tree_rung = {"files tree"};
const std::vector<std::string> reservation_rung = {"kernel reservation"};
const std::vector<std::string> framebuffer_rung = {"framebuffer entry", "framebuffer record"};
const std::vector<std::string> command_line_rung = {"command line"};
std::vector<std::string> rungs(std::initializer_list<std::vector<std::string>> in_order) {
  std::vector<std::string> all;
  for (const auto &rung : in_order)
    all.insert(all.end(), rung.begin(), rung.end());
  return all;
}

INSTANTIATE_TEST_SUITE_P(
    ladder, fatal_failure_test,
    ::testing::Values(
        fatal_case{"processor record allocation", EFI_OUT_OF_RESOURCES, "ERROR: allocate_pool() failed\n", {}, {}},
        fatal_case{"processor record installation", EFI_OUT_OF_RESOURCES,
                   "ERROR: install_configuration_table() failed\n", {}, {}},
        // The entry goes before its record.
        fatal_case{"no long descriptors", EFI_UNSUPPORTED, "ERROR: This LPAE kernel is not supported by your CPU\n",
                   {}, {"processor state entry", "processor state record"}},
        fatal_case{"loaded image", EFI_DEVICE_ERROR, "ERROR: Failed to get loaded image protocol\n",
                   processor_state_only, {}},
        fatal_case{"command line", EFI_OUT_OF_RESOURCES, "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n",
                   processor_state_only, {}},
        fatal_case{"options", EFI_OUT_OF_RESOURCES, "ERROR: Failed to parse options\n", processor_state_only,
                   command_line_rung},
        fatal_case{"placement", EFI_NOT_FOUND, "ERROR: Failed to relocate kernel\n", processor_state_only,
                   rungs({framebuffer_rung, command_line_rung})},
        fatal_case{"dtb= files, initrd offered", EFI_VOLUME_CORRUPTED, "ERROR: Failed to load device tree!\n",
                   processor_state_only, rungs({reservation_rung, framebuffer_rung, command_line_rung})},
        fatal_case{"exit, firmware tree and initrd", EFI_LOAD_ERROR,
                   "ERROR: Failed to update FDT and exit boot services\n", records_and_exit_map,
                   rungs({initrd_rung, reservation_rung, framebuffer_rung, command_line_rung})},
        fatal_case{"exit, files tree and initrd", EFI_LOAD_ERROR,
                   "ERROR: Failed to update FDT and exit boot services\n", records_and_exit_map,
                   rungs({initrd_rung, files_tree_rung, reservation_rung, framebuffer_rung, command_line_rung})},
        fatal_case{"hand-over tree, bad files tree", EFI_LOAD_ERROR, "ERROR: Device Tree header not valid!\n",
                   {"memreserve", "processor state"},
                   rungs({files_tree_rung, reservation_rung, framebuffer_rung, command_line_rung})}));

// The set-up status matters only if an output is offered, and a record must remain only if that
// set-up succeeds.
struct graphics_case {
  const char *what;
  bool graphics;
  EFI_STATUS setup;
  unsigned setup_calls;
  bool record;
};
void PrintTo(const graphics_case &c, std::ostream *out) { *out << c.what; }

class graphics_test : public entry_test, public ::testing::WithParamInterface<graphics_case> {};

TEST_P(graphics_test, record_only_when_an_output_exists_and_is_set_up) {
  const graphics_case &c = GetParam();
  peripherals.setup_framebuffer_status = c.setup;
  if (c.graphics)
    offer_graphics();
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(peripherals.setup_framebuffer_calls, c.setup_calls);
  const UINT8 *record = static_cast<const UINT8 *>(services.table(FRAMEBUFFER_INFO_TABLE_GUID));
  // Asserts before the block below, where a null record skips the content checks. Without this, a
  // missing record would pass unnoticed.
  ASSERT_EQ(record != nullptr, c.record);
  if (record) {
    EXPECT_EQ(std::vector<UINT8>(record, record + 64), std::vector<UINT8>(64, 0));
    // Looking the address up also proves that the record is still allocated. Runtime services data
    // is a type that the firmware's memory map keeps reserved after boot services end.
    EXPECT_EQ(fw.live_pool_blocks().at(const_cast<UINT8 *>(record)).type, EfiRuntimeServicesData);
  }
  EXPECT_EQ(fw.bad_free_count(), 0u);
  // Applies to the row with the failing set-up too: a missing framebuffer must not be reported as
  // an error.
  EXPECT_EQ(console().find("ERROR"), std::string::npos) << console();
}

INSTANTIATE_TEST_SUITE_P(outputs, graphics_test,
                         ::testing::Values(graphics_case{"no graphics output", false, EFI_SUCCESS, 0, false},
                                           graphics_case{"set-up fails", true, EFI_UNSUPPORTED, 1, false},
                                           graphics_case{"set up", true, EFI_SUCCESS, 1, true}));

// ---- Initrd ----

struct window_case {
  // The image goes 0x8000 above the start of memory, while the initrd limit is counted from the
  // start itself: 0x48000000 + 0x20000000 = 0x68000000. For 0xE0000000 the sum would be
  // 0x100000000, beyond 32 bits, so the limit is 0xFFFFFFFF.
  UINT64 ram;
  UINT32 image_address;
  UINT32 limit;
};
void PrintTo(const window_case &c, std::ostream *out) { *out << std::hex << c.image_address; }

class initrd_window_test : public entry_test, public ::testing::WithParamInterface<window_case> {};

TEST_P(initrd_window_test, window_and_properties) {
  const window_case &c = GetParam();
  services.regions().clear();
  // 0x10000 pages are 256 MiB, so even the highest row ends at 0xF0000000, inside the 32-bit
  // space.
  services.add_region(EfiConventionalMemory, c.ram, 0x10000);
  // Deliberately not a whole number of pages: the end property must give the exact last byte plus
  // one, not the end of the page allocation.
  peripherals.initrd_size = 0x2345;
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(boot_core_handover.image_address, c.image_address);
  EXPECT_EQ(peripherals.initrd_limit, c.limit);
  void *tree = boot_core_handover.tree;
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,initrd-start"), peripherals.initrd_address);
  EXPECT_EQ(tree_u64(tree, "/chosen", "tarvo,initrd-end"), peripherals.initrd_address + 0x2345u);
  EXPECT_EQ(services.live_pages().count(peripherals.initrd_address), 1u);
}

// In the top 512 MiB the window stops at the end of the 32-bit space instead
// of wrapping around to below the kernel.
INSTANTIATE_TEST_SUITE_P(image_addresses, initrd_window_test,
                         ::testing::Values(window_case{0x48000000, 0x48008000, 0x68000000},
                                           window_case{0xDFC00000, 0xDFC08000, 0xFFC00000},
                                           window_case{0xE0000000, 0xE0008000, 0xFFFFFFFF}));

TEST_F(entry_test, initrd_failure_goes_on_without_one) {
  peripherals.initrd_status = EFI_LOAD_ERROR;
  peripherals.initrd_size = 0x1000;
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(peripherals.initrd_calls, 1u);
  EXPECT_TRUE(console_has("EFI stub: ERROR: Failed to load initrd!\n")) << console();
  // Starts as true so that the check below passes only if the lookup itself reports the property
  // as absent.
  bool found = true;
  tree_property(boot_core_handover.tree, "/chosen", "tarvo,initrd-start", &found);
  EXPECT_FALSE(found);
}

TEST_F(entry_test, noinitrd_asks_for_none) {
  set_options(u"noinitrd");
  // An initrd is on offer, so the zero calls below come from the option and not from a lack of
  // anything to load.
  peripherals.initrd_size = 0x1000;
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(peripherals.initrd_calls, 0u);
  EXPECT_FALSE(console_has("initrd")) << console();
}

// ---- Runtime mapping policy ----

struct policy_case {
  // Inputs come first: options, the two firmware tables, the randomisation switch and the random
  // source. The expected policy follows, with the number of requests for random bytes.
  const char *what;
  const char16_t *options;
  bool properties_table;
  UINT64 protection;
  bool rt_properties_table;
  UINT32 supported;
  UINT8 kaslr_disabled;
  EFI_STATUS rng;
  UINT32 random;
  UINT8 identity;         // expected
  UINT8 vamap_disabled;   // expected
  UINT64 base;            // expected
  unsigned base_requests;  // random bytes asked for the runtime base
};
void PrintTo(const policy_case &c, std::ostream *out) { *out << c.what; }

class runtime_policy_test : public entry_test, public ::testing::WithParamInterface<policy_case> {};

TEST_P(runtime_policy_test, follows_the_firmware_tables) {
  const policy_case &c = GetParam();
  // Both tables are installed by address and live on this function's stack, which lasts until
  // after run() and the checks.
  EFI_PROPERTIES_TABLE properties{0x10000, sizeof(EFI_PROPERTIES_TABLE), c.protection};
  EFI_RT_PROPERTIES_TABLE rt_properties{1, sizeof(EFI_RT_PROPERTIES_TABLE), c.supported};
  if (c.properties_table)
    services.install_table(EFI_PROPERTIES_TABLE_GUID, &properties);
  if (c.rt_properties_table)
    services.install_table(EFI_RT_PROPERTIES_TABLE_GUID, &rt_properties);
  // Offered in every row, so an expected count of zero means the policy did not ask, not that
  // there was no source.
  offer_rng();
  rng_status = c.rng;
  rng_value = c.random;
  set_options(c.options);
  // Only a build without the default would ever start with randomisation on.
  kaslr_disabled = c.kaslr_disabled;

  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_EQ(runtime_identity_mapping, c.identity);
  EXPECT_EQ(virtual_map_disabled, c.vamap_disabled);
  EXPECT_EQ(runtime_mapping_base, c.base);
  EXPECT_EQ(base_requests, c.base_requests);

  // The exit-time map's runtime region (the second descriptor) shows it.
  UINT64 expected_virtual = c.vamap_disabled || c.identity ? 0x3F000000 : c.base & ~0xFFFFull;
  // The region is placed at the base rounded up to 64 KiB. For 0x9EFFFFFF, masking gives
  // 0x9EFF0000 and the addition 0x9F000000; a base of 0x20000000 is aligned and stays. With
  // identity mapping or no virtual map the region keeps its physical address.
  if (!c.vamap_disabled && !c.identity && (c.base & 0xFFFF))
    expected_virtual += 0x10000;
  EFI_MEMORY_DESCRIPTOR *map = reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(
      static_cast<UINTN>(tree_u64(boot_core_handover.tree, "/chosen", "tarvo,uefi-mmap-start")));
  // Stepping uses the descriptor size reported by the firmware, which may be larger than the
  // structure, so plain array indexing could land in the wrong place.
  EXPECT_EQ(descriptor_in(map, services.descriptor_size, 1)->VirtualStart, expected_virtual);
  // Identity mapping still makes the call, with virtual addresses equal to physical ones. Only a
  // disabled virtual map leaves it out.
  EXPECT_EQ(services.set_virtual_address_map_calls().size(), c.vamap_disabled ? 0u : 1u);
}

// The random value is scaled in 64 bits: 0xFFFFFFFF * 0x3F8 >> 11 is 0x7EFFFFFF, giving the base
// 0x9EFFFFFF. For 0x12345678 the offset is 0x907F6E5 and the base 0x2907F6E5. The identity row
// asks for no random bytes although randomisation is on. 0x3F7F is the mask 0x3FFF without 0x80,
// the bit for SetVirtualAddressMap.
INSTANTIATE_TEST_SUITE_P(
    tables, runtime_policy_test,
    ::testing::Values(
        policy_case{"no tables, defaults", u"", false, 0, false, 0, 1, EFI_SUCCESS, 0, 0, 0, 0x20000000, 0},
        policy_case{"no tables, novamap", u"efi=novamap", false, 0, false, 0, 1, EFI_SUCCESS, 0, 0, 1, 0x20000000,
                    0},
        policy_case{"non-executable PE data: identity", u"", true, 1, false, 0, 0, EFI_SUCCESS, 7, 1, 0, 0x20000000,
                    0},
        policy_case{"other protection bits: packed", u"", true, 2, false, 0, 1, EFI_SUCCESS, 0, 0, 0, 0x20000000,
                    0},
        policy_case{"SetVirtualAddressMap not supported", u"", false, 0, true, 0x3F7F, 1, EFI_SUCCESS, 0, 0, 1,
                    0x20000000, 0},
        policy_case{"supported outside the defined bits only", u"", false, 0, true, 0xFFFFC000 | 0x80, 1,
                    EFI_SUCCESS, 0, 0, 0, 0x20000000, 0},
        policy_case{"supported, novamap stays", u"efi=novamap", false, 0, true, 0x80, 1, EFI_SUCCESS, 0, 0, 1,
                    0x20000000, 0},
        policy_case{"randomised: highest value", u"", false, 0, false, 0, 0, EFI_SUCCESS, 0xFFFFFFFF, 0, 0,
                    0x9EFFFFFF, 1},
        policy_case{"randomised: zero", u"", false, 0, false, 0, 0, EFI_SUCCESS, 0, 0, 0, 0x20000000, 1},
        policy_case{"randomised: middle", u"", false, 0, false, 0, 0, EFI_SUCCESS, 0x12345678, 0, 0,
                    0x20000000 + ((0x12345678ull * 0x3F8) >> 11), 1},
        policy_case{"random bytes fail: base kept", u"", false, 0, false, 0, 0, EFI_DEVICE_ERROR, 0, 0, 0,
                    0x20000000, 1}));

// ---- Memory reservation table ----

TEST_F(entry_test, memory_reservation_failures_are_not_fatal) {
  // The record is the second 16-byte allocation, after the processor state.
  services.fail_pool_of_size(16, 2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_TRUE(console_has("EFI stub: ERROR: Failed to allocate memreserve entry!\n")) << console();
  // No entry may be installed when there is no record for it to point to.
  EXPECT_EQ(services.table(MEMORY_RESERVE_TABLE_GUID), nullptr);
}

TEST_F(entry_test, memory_reservation_installation_failure_frees_the_record) {
  // Installations: the processor state first, then the reservation.
  fw.fail_nth_call(efi_service::InstallConfigurationTable, 2, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(run(), EFI_SUCCESS);
  EXPECT_TRUE(console_has("EFI stub: ERROR: Failed to install memreserve config table!\n")) << console();
  EXPECT_EQ(services.table(MEMORY_RESERVE_TABLE_GUID), nullptr);
  // Command line, both maps, processor state: no 16-byte record besides.
  EXPECT_EQ(fw.live_pool_count(), 4u) << leaks();
  // Together with the block count, this shows that the uninstalled record was freed exactly as it
  // was allocated.
  EXPECT_EQ(fw.bad_free_count(), 0u);
}

// ---- Configuration-table lookup ----

TEST_F(entry_test, find_configuration_table_takes_the_first_match) {
  // The variables serve as distinct addresses; their contents play no part in the lookup.
  int first = 0, second = 0, other = 0;
  EXPECT_EQ(find_configuration_table(&EFI_DTB_TABLE_GUID), nullptr);
  // Puts an entry with a different GUID ahead of the match, so the search has to step past it.
  services.install_table(RNG_SEED_TABLE_GUID, &other);
  services.install_table(EFI_DTB_TABLE_GUID, &first);
  services.install_table(EFI_DTB_TABLE_GUID, &second);
  EXPECT_EQ(find_configuration_table(&EFI_DTB_TABLE_GUID), &first);
  // The table now has entries but none with this GUID, so the search must run to the end and
  // return null, as it did before any were installed.
  EXPECT_EQ(find_configuration_table(&EFI_RNG_PROTOCOL_GUID), nullptr);
}

}  // namespace
