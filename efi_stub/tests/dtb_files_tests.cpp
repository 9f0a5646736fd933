// The "dtb=" file loader on the firmware double's file system.
#include "efi_stub/dtb_files.h"

#include <string.h>

#include "efi_stub/placement.h"
#include "efi_stub/tests/firmware_double_peripherals.h"
#include "efi_stub/tests/main_road_fixture.h"

namespace {

// Opaque handles that are never dereferenced here. The file system double sits on the first; the
// second stands for a device without one.
EFI_HANDLE const DEVICE_HANDLE = reinterpret_cast<EFI_HANDLE>(0x5000);
EFI_HANDLE const OTHER_DEVICE = reinterpret_cast<EFI_HANDLE>(0x5001);
const CHAR16 DTB_OPTION[] = u"dtb=";
// Four units of two bytes: the option's size in bytes, without its NUL.
constexpr UINTN DTB_OPTION_BYTES = 8;
constexpr UINT32 NO_LIMIT = 0xFFFFFFFF;
// Put into both outputs before a call, so that a test can tell "not written" from a stored 0.
constexpr UINTN UNTOUCHED = 0xDEADBEEF;

// The pattern depends on seed and position, so files that were swapped or shifted in the buffer do
// not compare equal.
std::vector<UINT8> file_bytes(size_t size, UINT8 seed) {
  std::vector<UINT8> bytes(size);
  for (size_t i = 0; i < size; i++)
    bytes[i] = static_cast<UINT8>(seed + i * 13);
  return bytes;
}

struct named_file {
  std::u16string name;
  size_t size;
};

// Ties a file system double to the loaded image's device and keeps the inputs and outputs of one
// load. A test calls add_files and set_options, then load(), and compares address and size with
// contents.
class dtb_files_test : public main_road_test {
 protected:
  file_system_double fs{services, DEVICE_HANDLE};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  std::u16string options;
  // The bytes given to each file, by name, from which the expected buffer is put together.
  std::map<std::u16string, std::vector<UINT8>> contents;
  UINTN address = UNTOUCHED;
  UINTN size = UNTOUCHED;

  dtb_files_test() { loaded_image.DeviceHandle = DEVICE_HANDLE; }

  // Seeds count up from 1 in list order, which gives each file of a list its own pattern.
  void add_files(const std::vector<named_file> &files) {
    UINT8 seed = 1;
    for (const auto &f : files) {
      contents[f.name] = file_bytes(f.size, seed++);
      fs.add_file(f.name, contents[f.name]);
    }
  }
  // The load options as the firmware hands them: with the NUL unless told
  // otherwise.
  void set_options(const std::u16string &text, bool with_nul = true) {
    // The image keeps a bare pointer, so the text is copied into the fixture to outlive the
    // argument. The size is in bytes: "dtb=a.dtb" counts 20 with its NUL and 18 without.
    options = text;
    loaded_image.LoadOptions = &options[0];
    loaded_image.LoadOptionsSize = static_cast<UINT32>((options.size() + (with_nul ? 1 : 0)) * sizeof(CHAR16));
  }
  // With both limits equal by default, the soft limit is not below the hard one and the loader
  // goes straight to the hard limit.
  EFI_STATUS load(UINT32 soft = NO_LIMIT, UINT32 hard = NO_LIMIT) {
    return load_files_from_option(&loaded_image, DTB_OPTION, DTB_OPTION_BYTES, soft, hard, &address, &size);
  }
  // Names in the order of the open calls, as the loader passed them, that is with separators
  // already converted.
  std::vector<std::u16string> opened() const {
    std::vector<std::u16string> names;
    for (const auto &call : fs.open_calls())
      names.push_back(call.name);
    return names;
  }
  // Nothing open, nothing allocated: what every return leaves but the
  // buffer of a success.
  void expect_nothing_held(UINT64 pages_kept = 0) {
    // Handles cover the volume's root as well as the files. Pages are counted singly, so
    // pages_kept is the page count of the buffer, not a number of blocks.
    EXPECT_EQ(fs.open_handles(), 0u);
    EXPECT_EQ(fs.bad_closes(), 0u);
    EXPECT_EQ(services.live_page_count(), pages_kept) << leaks();
    EXPECT_EQ(services.bad_page_free_count(), 0u);
    EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
  }
};

// ---- Loading ----

struct load_case {
  const char *what;
  std::u16string options;
  bool with_nul;
  std::vector<named_file> files;
  std::vector<std::u16string> expected_opened;  // also the order in the buffer
  UINT32 expected_total;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// load_case; failures then name the case instead of dumping its bytes.
void PrintTo(const load_case &c, std::ostream *out) { *out << c.what; }

// Longer than the 255 units a file name may have, to exercise the cut.
const std::u16string LONG_NAME(300, u'n');

class load_case_test : public dtb_files_test, public ::testing::WithParamInterface<load_case> {};

// Checks the whole contract of a successful load: which files are opened and how, what the buffer
// holds, and that nothing but the buffer remains.
TEST_P(load_case_test, loads_the_named_files_back_to_back) {
  const load_case &c = GetParam();
  add_files(c.files);
  set_options(c.options, c.with_nul);

  ASSERT_EQ(load(), EFI_SUCCESS) << console();
  EXPECT_EQ(console(), "");
  EXPECT_EQ(opened(), c.expected_opened);
  EXPECT_EQ(size, c.expected_total);
  // The volume is opened once for all files, and not at all when the options name none.
  EXPECT_EQ(fs.volumes_opened(), c.expected_opened.empty() ? 0u : 1u);
  for (const auto &call : fs.open_calls()) {
    EXPECT_EQ(call.mode, EFI_FILE_MODE_READ);
    EXPECT_EQ(call.attributes, 0u);
  }
  for (UINTN offered : fs.info_sizes())
    EXPECT_EQ(offered, FILE_RECORD_BYTES);

  // Covers options that name no file as well as files that are all empty. Both succeed and store 0
  // in address, which started as UNTOUCHED.
  if (c.expected_total == 0) {
    EXPECT_EQ(address, 0u) << "no buffer when nothing was loaded";
    expect_nothing_held();
    return;
  }
  ASSERT_NE(address, 0u);
  std::vector<UINT8> expected;
  // Follows the opening order, so a file named twice contributes its bytes twice.
  for (const auto &name : c.expected_opened)
    expected.insert(expected.end(), contents[name].begin(), contents[name].end());
  ASSERT_EQ(expected.size(), c.expected_total);
  EXPECT_EQ(memcmp(reinterpret_cast<void *>(address), expected.data(), expected.size()), 0);
  // Rounded up to whole pages: 5100 bytes take 2. With several files this also shows that the
  // smaller buffers used on the way were given back.
  UINT64 pages = (c.expected_total + 4095) / 4096;
  ASSERT_EQ(services.live_pages().count(address), 1u);
  EXPECT_EQ(services.live_pages().at(address), pages);
  expect_nothing_held(pages);
}

// Some rows turn on a single unit. A name ends at a blank or line feed, but not at a tab or
// carriage return. After a name cut at 255 units the search resumes right behind them, so the
// "dtb=a.dtb" that follows is found and the total is 10 + 20 = 30. The option is also matched
// inside "xdtb=", but not in capitals.
INSTANTIATE_TEST_SUITE_P(
    options, load_case_test,
    ::testing::Values(
        load_case{"no option", u"console=serial0 root=disk0", true, {{u"a.dtb", 10}}, {}, 0},
        load_case{"option as the last units names nothing", u"quiet dtb=", false, {}, {}, 0},
        load_case{"option is case-sensitive", u"DTB=a.dtb", true, {{u"a.dtb", 10}}, {}, 0},
        load_case{"one file", u"dtb=a.dtb", true, {{u"a.dtb", 300}}, {u"a.dtb"}, 300},
        load_case{"one file, no NUL in the options", u"dtb=a.dtb", false, {{u"a.dtb", 300}}, {u"a.dtb"}, 300},
        load_case{"two files: 100 and 5000 bytes", u"dtb=a.dtb quiet dtb=b.dtb", true,
                  {{u"a.dtb", 100}, {u"b.dtb", 5000}}, {u"a.dtb", u"b.dtb"}, 5100},
        load_case{"the same file twice", u"dtb=a.dtb dtb=a.dtb", true, {{u"a.dtb", 4000}}, {u"a.dtb", u"a.dtb"},
                  8000},
        load_case{"inside a longer word", u"xdtb=a.dtb", true, {{u"a.dtb", 10}}, {u"a.dtb"}, 10},
        load_case{"'/' separators become '\\', leading ones dropped", u"dtb=//dtbs/vendor/a.dtb", true,
                  {{u"dtbs\\vendor\\a.dtb", 20}}, {u"dtbs\\vendor\\a.dtb"}, 20},
        load_case{"leading '\\' dropped", u"dtb=\\dtbs\\a.dtb", true, {{u"dtbs\\a.dtb", 20}}, {u"dtbs\\a.dtb"},
                  20},
        load_case{"line feed ends the name", u"dtb=a.dtb\nquiet", true, {{u"a.dtb", 10}}, {u"a.dtb"}, 10},
        load_case{"tab and carriage return are part of the name", u"dtb=a\t\r.dtb x", true, {{u"a\t\r.dtb", 10}},
                  {u"a\t\r.dtb"}, 10},
        load_case{"name cut after 255 units", u"dtb=" + LONG_NAME, true, {{LONG_NAME.substr(0, 255), 10}},
                  {LONG_NAME.substr(0, 255)}, 10},
        load_case{"the search goes on after a cut name", u"dtb=" + std::u16string(255, u'n') + u"dtb=a.dtb", true,
                  {{std::u16string(255, u'n'), 10}, {u"a.dtb", 20}}, {std::u16string(255, u'n'), u"a.dtb"}, 30},
        load_case{"empty files only: no buffer", u"dtb=e1 dtb=e2", true, {{u"e1", 0}, {u"e2", 0}}, {u"e1", u"e2"},
                  0},
        load_case{"an empty file adds nothing", u"dtb=e1 dtb=a.dtb dtb=e2", true,
                  {{u"e1", 0}, {u"a.dtb", 70}, {u"e2", 0}}, {u"e1", u"a.dtb", u"e2"}, 70}));

TEST_F(dtb_files_test, null_options_with_a_size_are_no_options) {
  add_files({{u"a.dtb", 10}});
  loaded_image.LoadOptions = nullptr;
  loaded_image.LoadOptionsSize = 20;
  ASSERT_EQ(load(), EFI_SUCCESS);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(fs.volumes_opened(), 0u);
  expect_nothing_held();
}

// At 1024 bytes a read, 5000 bytes take 5 calls and 3000 take 3; no further call is made to look
// for the end of a file. The second file must start at offset 5000, directly behind the first.
TEST_F(dtb_files_test, reads_in_as_many_calls_as_the_file_system_needs) {
  add_files({{u"a.dtb", 5000}, {u"b.dtb", 3000}});
  fs.read_chunk = 1024;
  set_options(u"dtb=a.dtb dtb=b.dtb");
  ASSERT_EQ(load(), EFI_SUCCESS);
  ASSERT_EQ(size, 8000u);
  EXPECT_EQ(memcmp(reinterpret_cast<UINT8 *>(address) + 5000, contents[u"b.dtb"].data(), 3000), 0);
  EXPECT_EQ(fw.call_count(efi_service::FileRead), 5u + 3u);
}

TEST_F(dtb_files_test, refuses_missing_outputs) {
  set_options(u"dtb=a.dtb");
  EXPECT_EQ(load_files_from_option(&loaded_image, DTB_OPTION, DTB_OPTION_BYTES, NO_LIMIT, NO_LIMIT, nullptr, &size),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_from_option(&loaded_image, DTB_OPTION, DTB_OPTION_BYTES, NO_LIMIT, NO_LIMIT, &address,
                                   nullptr),
            EFI_INVALID_PARAMETER);
  // Both null checks come before any firmware call, so there is nothing to undo.
  EXPECT_TRUE(fw.call_log().empty());
}

// ---- Soft and hard limits ----

struct limit_case {
  const char *what;
  UINT32 soft;
  UINT32 hard;
  // Injected into the first AllocatePages call alone; a second try gets the double's normal
  // answer.
  EFI_STATUS first_allocation;  // EFI_SUCCESS: as the double answers
  EFI_STATUS expected;
  // The address limit passed to each AllocatePages call, in order; its length is therefore the
  // number of tries.
  std::vector<uint64_t> expected_maxima;
};
void PrintTo(const limit_case &c, std::ostream *out) { *out << c.what; }

class limit_case_test : public dtb_files_test, public ::testing::WithParamInterface<limit_case> {};

TEST_P(limit_case_test, allocates_below_the_soft_limit_first) {
  const limit_case &c = GetParam();
  add_files({{u"a.dtb", 100}});
  set_options(u"dtb=a.dtb");
  if (c.first_allocation != EFI_SUCCESS)
    fw.fail_nth_call(efi_service::AllocatePages, 1, c.first_allocation);
  EXPECT_EQ(load(c.soft, c.hard), c.expected);
  std::vector<uint64_t> maxima;
  for (const auto &call : services.allocate_pages_calls()) {
    // With AllocateMaxAddress the address going in is the highest one the pages may occupy, which
    // is why it can be compared with the limits.
    EXPECT_EQ(call.type, AllocateMaxAddress);
    EXPECT_EQ(call.memory_type, EfiLoaderData);
    maxima.push_back(call.address);
  }
  EXPECT_EQ(maxima, c.expected_maxima);
  // A successful load still holds its buffer, so this check applies to failures only.
  if (c.expected != EFI_SUCCESS)
    expect_nothing_held();
}

// The hard limit is a second chance for one situation: the soft limit lies below it and the first
// try ran out of room. Any other status, here EFI_NOT_FOUND, is returned as it is.
INSTANTIATE_TEST_SUITE_P(
    limits, limit_case_test,
    ::testing::Values(
        limit_case{"soft limit out of room: hard limit", 0x3FFFFFFF, NO_LIMIT, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
                   {0x3FFFFFFF, 0xFFFFFFFF}},
        limit_case{"soft limit, other failure: no second try", 0x3FFFFFFF, NO_LIMIT, EFI_NOT_FOUND, EFI_NOT_FOUND,
                   {0x3FFFFFFF}},
        limit_case{"soft limit not below the hard one: hard only", NO_LIMIT, 0x7FFFFFFF, EFI_SUCCESS, EFI_SUCCESS,
                   {0x7FFFFFFF}}));

// ---- Failures ----

struct failure_case {
  const char *what;
  std::u16string options;
  std::vector<named_file> files;
  efi_service failing_service;  // efi_service::Count: none
  // Counted from 1 over the calls of failing_service; 2 reaches the second file once the first has
  // been loaded.
  unsigned nth;
  EFI_STATUS failure;
  UINT64 reported_size_of_a;    // 0: the real one
  bool other_device;            // the image's device has no file system
  EFI_STATUS expected;
  const char *expected_console;
};
void PrintTo(const failure_case &c, std::ostream *out) { *out << c.what; }

// The enum's end marker serves as "inject nothing".
constexpr efi_service NONE = efi_service::Count;
const std::vector<named_file> TWO_FILES = {{u"a.dtb", 100}, {u"b.dtb", 5000}};

class failure_case_test : public dtb_files_test, public ::testing::WithParamInterface<failure_case> {};

// Whatever step fails, the caller gets that status and one error line, both outputs keep their old
// values, and files, volume and pages are released, including a buffer already filled with the
// first file.
TEST_P(failure_case_test, reports_and_releases_everything) {
  const failure_case &c = GetParam();
  add_files(c.files);
  if (c.reported_size_of_a)
    fs.report_size(u"a.dtb", c.reported_size_of_a);
  if (c.other_device)
    loaded_image.DeviceHandle = OTHER_DEVICE;
  set_options(c.options);
  if (c.failing_service != NONE)
    fw.fail_nth_call(c.failing_service, c.nth, c.failure);

  EXPECT_EQ(load(), c.expected);
  EXPECT_EQ(console(), c.expected_console);
  EXPECT_EQ(address, UNTOUCHED);
  EXPECT_EQ(size, UNTOUCHED);
  expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(
    failures, failure_case_test,
    ::testing::Values(
        failure_case{"no file system on the image's device", u"dtb=a.dtb", TWO_FILES, NONE, 0, 0, 0, true,
                     EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to handle fs_proto\n"},
        failure_case{"volume does not open", u"dtb=a.dtb", TWO_FILES, efi_service::OpenVolume, 1, EFI_DEVICE_ERROR,
                     0, false, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to open volume\n"},
        failure_case{"second file missing", u"dtb=a.dtb dtb=dir/missing.dtb", TWO_FILES, NONE, 0, 0, 0, false,
                     EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: dir\\missing.dtb\n"},
        failure_case{"empty name is opened as it is", u"dtb= a.dtb", TWO_FILES, NONE, 0, 0, 0, false, EFI_NOT_FOUND,
                     "EFI stub: ERROR: Failed to open file: \n"},
        failure_case{"file info of the second file", u"dtb=a.dtb dtb=b.dtb", TWO_FILES, efi_service::FileGetInfo, 2,
                     EFI_DEVICE_ERROR, 0, false, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to get file info\n"},
        failure_case{"no memory for the second file", u"dtb=a.dtb dtb=b.dtb", TWO_FILES, efi_service::AllocatePages,
                     2, EFI_OUT_OF_RESOURCES, 0, false, EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: Failed to allocate memory for files\n"},
        failure_case{"reading the second file fails", u"dtb=a.dtb dtb=b.dtb", TWO_FILES, efi_service::FileRead, 2,
                     EFI_DEVICE_ERROR, 0, false, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n"},
        failure_case{"file shorter than its size", u"dtb=a.dtb", TWO_FILES, NONE, 0, 0, 9000, false,
                     EFI_END_OF_FILE, "EFI stub: ERROR: Failed to read file\n"},
        failure_case{"files past the 32-bit address space", u"dtb=b.dtb dtb=a.dtb", TWO_FILES, NONE, 0, 0,
                     0xFFFFF000ull - 5000 + 1, false, EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: Failed to allocate memory for files\n"},
        failure_case{"a file of 4 GiB and 100 bytes", u"dtb=b.dtb dtb=a.dtb", TWO_FILES, NONE, 0, 0,
                     0x100000064ull, false, EFI_OUT_OF_RESOURCES,
                     "EFI stub: ERROR: Failed to allocate memory for files\n"},
        failure_case{"a file of 8 GiB", u"dtb=b.dtb dtb=a.dtb", TWO_FILES, NONE, 0, 0, 0x200000000ull, false,
                     EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n"},
        failure_case{"a file of 2^64 - 1 bytes", u"dtb=b.dtb dtb=a.dtb", TWO_FILES, NONE, 0, 0, ~0ull, false,
                     EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n"}));

}  // namespace
