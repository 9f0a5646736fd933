// The graphics set-up: which output and which mode are chosen, what the
// framebuffer record says about the mode, the mode listing with its timed
// key wait, the record's life cycle, and the start-up flow around them.
#include <string.h>

#include "efi_stub/framebuffer.h"
#include "efi_stub/graphics_option.h"
#include "efi_stub/tests/firmware_double_devices.h"
#include "efi_stub/tests/main_road_fixture.h"

namespace {

// The values only tell the outputs apart: `handle(2)` is 0xA020.
EFI_HANDLE handle(UINTN n) { return reinterpret_cast<EFI_HANDLE>(0xA000 + n * 0x10); }

constexpr EFI_GRAPHICS_PIXEL_FORMAT RGB = PixelRedGreenBlueReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT BGR = PixelBlueGreenRedReserved8BitPerColor;
constexpr EFI_GRAPHICS_PIXEL_FORMAT MASK = PixelBitMask;
constexpr EFI_GRAPHICS_PIXEL_FORMAT BLT = PixelBltOnly;
// The depth of a bit-mask mode is the distance from the lowest to the highest bit of all four
// masks together, 16 here. The next two sets share their colour masks; the reserved byte alone
// raises the span from 24 to 32.
constexpr EFI_PIXEL_BITMASK MASKS_565 = {0xF800, 0x07E0, 0x001F, 0};
constexpr EFI_PIXEL_BITMASK MASKS_888 = {0xFF0000, 0xFF00, 0xFF, 0};
constexpr EFI_PIXEL_BITMASK MASKS_8888 = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};

class framebuffer_test : public main_road_test {
 protected:
  graphics_double graphics{services};
  console_input_double input{fw};

  // `framebuffer_request` is a global that the option parser fills, so it outlives a test.
  // Clearing it before and after keeps one test's option from steering the next.
  framebuffer_test() { framebuffer_request = framebuffer_request_record{}; }
  ~framebuffer_test() override { framebuffer_request = framebuffer_request_record{}; }

  // What the start-up flow does: a size query, then the set-up with the
  // size it gave.
  EFI_STATUS setup(framebuffer_info *record) {
    // A null buffer of size 0 makes LocateHandle answer EFI_BUFFER_TOO_SMALL and write back the
    // size needed. This query is itself a LocateHandle call, so the one inside `setup_framebuffer`
    // is the second; tests that inject faults by call number depend on that.
    UINTN size = 0;
    EXPECT_EQ(fw.boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size,
                                               nullptr),
              EFI_BUFFER_TOO_SMALL);
    return setup_framebuffer(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
  }

  // The set-up left nothing behind but the record itself.
  void expect_only(const framebuffer_info *record) {
    // Exactly one live block, and that block the record, means that the handle buffer and the mode
    // information were released; the bad-free count catches a release done twice or with a wrong
    // pointer.
    EXPECT_EQ(fw.live_pool_count(), 1u) << leaks();
    EXPECT_EQ(fw.live_pool_blocks().count(const_cast<framebuffer_info *>(record)), 1u);
    EXPECT_EQ(fw.bad_free_count(), 0u);
  }
};

// Looks at the raw bytes, so a stray write to any part of the record shows, not only one to a
// field that a test names.
bool all_zero(const framebuffer_info *record) {
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(record);
  return std::all_of(bytes, bytes + sizeof(*record), [](UINT8 b) { return b == 0; });
}

// ---- The choice of the output ----

// What a faulty firmware may leave out of an output it reports.
enum class missing { nothing, interface, mode, mode_information };

struct offered_output {
  EFI_GRAPHICS_PIXEL_FORMAT format;  // of the current mode
  bool console_out;
  missing lacks = missing::nothing;
};
// `chosen` is an index into `outputs`. `first_lookup_fails` makes HandleProtocol fail once, for
// the first output looked up.
struct output_case {
  const char *what;
  std::vector<offered_output> outputs;
  int chosen;  // -1: EFI_NOT_FOUND
  bool first_lookup_fails = false;
};
// googletest finds this overload through the argument's namespace and prints the case's name
// instead of its bytes.
void PrintTo(const output_case &c, std::ostream *out) { *out << c.what; }

class output_choice_test : public framebuffer_test, public ::testing::WithParamInterface<output_case> {};

TEST_P(output_choice_test, prefers_a_usable_console_output) {
  const output_case &c = GetParam();
  for (size_t i = 0; i < c.outputs.size(); i++) {
    const offered_output &offered = c.outputs[i];
    if (offered.lacks == missing::interface) {
      services.install_protocol(handle(i), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr);
      continue;
    }
    graphics_double::output &output = graphics.add_output(
        handle(i), {graphics_mode(640 + static_cast<UINT32>(i), 480, offered.format)}, 0, offered.console_out);
    if (offered.lacks == missing::mode)
      output.protocol.Mode = nullptr;
    if (offered.lacks == missing::mode_information)
      output.mode.Info = nullptr;
  }
  if (c.first_lookup_fails)
    fw.fail_nth_call(efi_service::HandleProtocol, 1, EFI_UNSUPPORTED);
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_NE(record, nullptr);

  EFI_STATUS status = setup(record);
  if (c.chosen < 0) {
    EXPECT_EQ(status, EFI_NOT_FOUND);
    EXPECT_TRUE(all_zero(record));
  } else {
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(record->width, 640 + c.chosen);
  }
  EXPECT_EQ(console(), "");
  expect_only(record);
}

INSTANTIATE_TEST_SUITE_P(
    outputs, output_choice_test,
    ::testing::Values(
        output_case{"one usable output", {{RGB, false}}, 0},
        output_case{"second on the console", {{RGB, false}, {BGR, true}}, 1},
        output_case{"both on the console", {{RGB, true}, {MASK, true}}, 0},
        output_case{"neither on the console", {{BGR, false}, {RGB, false}}, 0},
        output_case{"console output without a framebuffer", {{BLT, true}, {RGB, false}}, 1},
        output_case{"first usable kept until a console output", {{RGB, false}, {BLT, true}, {MASK, true}}, 2},
        output_case{"every output blit-only", {{BLT, true}, {BLT, false}}, -1},
        output_case{"format above blit-only", {{PixelFormatMax, true}}, -1},
        output_case{"output whose protocol lookup fails", {{RGB, true}, {BGR, false}}, 1, true},
        output_case{"output without an interface", {{RGB, true, missing::interface}, {BGR, false}}, 1},
        output_case{"output without a mode", {{RGB, true, missing::mode}, {BGR, false}}, 1},
        output_case{"output without mode information", {{RGB, true, missing::mode_information}, {BGR, false}},
                    1}));

TEST_F(framebuffer_test, handle_buffer_failures_return_their_status) {
  graphics.add_output(handle(0), {graphics_mode(640, 480, RGB)}, 0);
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_NE(record, nullptr);
  // The count starts when the fault is armed: the record's own allocation, made earlier, is not
  // included, so this hits the buffer for the handles.
  fw.fail_nth_call(efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(setup(record), EFI_OUT_OF_RESOURCES);
  // Call 1 is the size query in `setup`; call 2 is the one that fetches the handles, after their
  // buffer was allocated. The check at the end shows that the buffer is freed on this path too.
  fw.fail_nth_call(efi_service::LocateHandle, 2, EFI_DEVICE_ERROR);
  EXPECT_EQ(setup(record), EFI_DEVICE_ERROR);
  EXPECT_TRUE(all_zero(record));
  expect_only(record);
}

// ---- The choice of the mode ----

// One output whose modes cover every branch of the choice.
const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> STANDARD_MODES = {
    graphics_mode(640, 480, BGR),                // 0
    graphics_mode(800, 600, RGB),                // 1
    graphics_mode(1024, 768, BGR),               // 2
    graphics_mode(1024, 768, RGB),               // 3
    graphics_mode(1024, 768, MASK, MASKS_565),   // 4: span 16
    graphics_mode(1024, 768, BLT),               // 5
    graphics_mode(1280, 1024, MASK, MASKS_888),  // 6: span 24
    graphics_mode(1280, 1024, MASK, MASKS_8888), // 7: span 32
};

// Equal areas at several depths.
const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> TIED_MODES = {
    graphics_mode(800, 600, MASK, MASKS_565),   // 0: 480000 at 16
    graphics_mode(600, 800, RGB),               // 1: 480000 at 32
    graphics_mode(800, 600, BGR),               // 2: 480000 at 32
    graphics_mode(1024, 768, MASK, MASKS_565),  // 3: larger at 16
};

struct mode_case {
  const char *what;
  const char *option;  // after "efifb:"; null: a request kind above 4
  UINT32 current;
  UINT32 chosen;
  const char *error = "";  // after "EFI stub: ERROR: "
  std::vector<UINT32> failing_queries = {};
  const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> *modes = &STANDARD_MODES;
  std::vector<UINT32> empty_queries = {};  // succeed without information
};
void PrintTo(const mode_case &c, std::ostream *out) { *out << c.what; }

class mode_choice_test : public framebuffer_test, public ::testing::WithParamInterface<mode_case> {};

TEST_P(mode_choice_test, sets_the_mode_asked_for) {
  const mode_case &c = GetParam();
  graphics_double::output &output = graphics.add_output(handle(0), *c.modes, c.current, true);
  output.failing_queries.insert(c.failing_queries.begin(), c.failing_queries.end());
  output.empty_queries.insert(c.empty_queries.begin(), c.empty_queries.end());
  if (c.option)
    parse_framebuffer_option(c.option);
  else
    framebuffer_request.kind = 7;
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_NE(record, nullptr);

  ASSERT_EQ(setup(record), EFI_SUCCESS);
  EXPECT_EQ(output.mode.Mode, c.chosen);
  // SetMode only for a change of mode.
  EXPECT_EQ(output.set_mode_calls, c.chosen == c.current ? std::vector<UINT32>{} : std::vector<UINT32>{c.chosen});
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &mode = (*c.modes)[c.chosen];
  EXPECT_EQ(record->width, mode.HorizontalResolution);
  EXPECT_EQ(record->height, mode.VerticalResolution);
  EXPECT_EQ(console(), *c.error ? std::string("EFI stub: ERROR: ") + c.error + "\n" : "");
  expect_only(record);
}

INSTANTIATE_TEST_SUITE_P(
    requests, mode_choice_test,
    ::testing::Values(
        mode_case{"no request", "", 1, 1},
        mode_case{"unknown request kind", nullptr, 1, 1},
        mode_case{"mode number", "mode=2", 0, 2},
        mode_case{"current mode number", "mode=1", 1, 1},
        mode_case{"mode number past the last", "mode=8", 1, 1, "Requested mode is invalid"},
        mode_case{"mode number without a framebuffer", "mode=5", 1, 1, "Invalid PixelFormat"},
        mode_case{"mode number whose query fails", "mode=3", 1, 1, "Couldn't get mode information", {3}},
        mode_case{"mode number whose query gives no information", "mode=3", 1, 1, "Couldn't get mode information",
                  {}, &STANDARD_MODES, {3}},
        mode_case{"resolution, any format", "1024x768", 0, 2},
        mode_case{"resolution, current mode matches", "1024x768", 3, 3},
        mode_case{"resolution rgb", "1024x768-rgb", 0, 3},
        mode_case{"resolution bgr with depth 32 from an rgb mode", "1024x768-bgr", 3, 2},
        mode_case{"resolution depth 16 is the bit-mask mode", "1024x768-16", 0, 4},
        mode_case{"resolution depth 32 matches direct colour", "1024x768-32", 1, 2},
        mode_case{"resolution depth 24 by mask span", "1280x1024-24", 0, 6},
        mode_case{"resolution depth 32 by mask span", "1280x1024-32", 0, 7},
        mode_case{"resolution skips failed queries", "1024x768", 0, 3, "", {2}},
        mode_case{"resolution not offered", "1920x1080", 1, 1, "Couldn't find requested mode"},
        mode_case{"resolution only failed queries", "1024x768-bgr", 0, 0, "Couldn't find requested mode", {2}},
        mode_case{"auto: largest area, then depth", "auto", 0, 7},
        mode_case{"auto: current already best", "auto", 7, 7},
        mode_case{"auto: failed query passed over", "auto", 0, 6, "", {7}},
        mode_case{"auto: query without information passed over", "auto", 0, 6, "", {}, &STANDARD_MODES, {7}},
        mode_case{"auto: greater depth wins a tie of area", "auto", 0, 1, "", {3}, &TIED_MODES},
        mode_case{"auto: larger area beats greater depth", "auto", 1, 3, "", {}, &TIED_MODES},
        mode_case{"auto: current wins a full tie", "auto", 2, 2, "", {3}, &TIED_MODES},
        mode_case{"auto: lowest number wins a full tie", "auto", 0, 1, "", {3}, &TIED_MODES}));

// Asking for the mode already set is settled by comparing numbers alone, so neither QueryMode nor
// SetMode is called.
TEST_F(framebuffer_test, mode_number_of_the_current_mode_asks_nothing) {
  graphics_double::output &output = graphics.add_output(handle(0), STANDARD_MODES, 2);
  parse_framebuffer_option("mode=2");
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_EQ(setup(record), EFI_SUCCESS);
  EXPECT_TRUE(output.query_calls.empty());
  EXPECT_TRUE(output.set_mode_calls.empty());
}

// The record must follow what the hardware still shows, not what was asked for: mode 6 would give
// 1280 pixels at depth 24, but the expected values, 800 and 32, are those of mode 1.
TEST_F(framebuffer_test, failed_set_mode_describes_the_mode_still_current) {
  graphics_double::output &output = graphics.add_output(handle(0), STANDARD_MODES, 1);
  output.set_mode_status = EFI_DEVICE_ERROR;
  parse_framebuffer_option("mode=6");
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_EQ(setup(record), EFI_SUCCESS);
  EXPECT_EQ(output.set_mode_calls, std::vector<UINT32>{6});
  EXPECT_EQ(record->width, 800);
  EXPECT_EQ(record->depth, 32);
  EXPECT_EQ(console(), "EFI stub: ERROR: Failed to set requested mode\n");
}

// ---- The record ----

struct record_case {
  const char *what;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
  EFI_PHYSICAL_ADDRESS base;
  // Expected fields, by offset in the 64 bytes.
  UINT16 depth;
  // Bytes from one line to the next: pixels per scan line times depth divided by 8. In the first
  // case that is 1088 * 32 / 8 = 4352, from the scan line's 1088 pixels and not from the visible
  // 1024.
  UINT16 line_length;
  UINT8 fields[8];  // red, green, blue, reserved: bits then shift each
  // 1 for a base that fits in 32 bits, 3 for one that does not.
  UINT32 flags;
};
void PrintTo(const record_case &c, std::ostream *out) { *out << c.what; }

class record_test : public framebuffer_test, public ::testing::WithParamInterface<record_case> {};

// Writes the value lowest byte first, whatever the host's byte order: 0x80000000 in 4 bytes
// becomes 00 00 00 80. The range must lie inside `bytes`; nothing here extends it.
void put(std::vector<UINT8> &bytes, size_t offset, UINT64 value, size_t size) {
  for (size_t i = 0; i < size; i++)
    bytes[offset + i] = static_cast<UINT8>(value >> (8 * i));
}

TEST_P(record_test, describes_the_mode_byte_for_byte) {
  const record_case &c = GetParam();
  graphics_double::output &output = graphics.add_output(handle(0), {c.mode}, 0);
  // The base has to be in place before `setup` runs, as the record is filled there.
  output.mode.FrameBufferBase = c.base;
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_EQ(setup(record), EFI_SUCCESS);

  // Starting from zeros makes the comparison strict: each byte not written below must be zero in
  // the record as well.
  std::vector<UINT8> expected(64, 0);
  UINT16 height = static_cast<UINT16>(c.mode.VerticalResolution);
  put(expected, 0x0f, 0x70, 1);
  put(expected, 0x12, c.mode.HorizontalResolution, 2);
  put(expected, 0x14, height, 2);
  put(expected, 0x16, c.depth, 2);
  put(expected, 0x18, c.base, 4);
  // The size is computed from the line length already cut to 16 bits. For 20000 pixels, 80000
  // bytes per line are kept as 14464, and with 16 lines the size is 231424. The cast keeps the
  // product in unsigned 32-bit arithmetic, since two UINT16 operands would be promoted to int.
  put(expected, 0x1c, static_cast<UINT32>(c.line_length) * height, 4);
  put(expected, 0x24, c.line_length, 2);
  memcpy(&expected[0x26], c.fields, 8);
  put(expected, 0x32, 1, 2);
  put(expected, 0x36, c.flags, 4);
  // The base is split over two fields that are not adjacent: 0x120000000 is stored as 0x20000000
  // at 0x18 and 1 at 0x3a.
  put(expected, 0x3a, c.base >> 32, 4);
  const UINT8 *bytes = reinterpret_cast<const UINT8 *>(record);
  EXPECT_EQ(std::vector<UINT8>(bytes, bytes + 64), expected);
  // The record is the table entry the kernel finds.
  EXPECT_EQ(services.table(FRAMEBUFFER_INFO_TABLE_GUID), record);
}

// For bit masks each pair holds the count from the lowest to the highest set bit, then the
// position of the lowest: 0xF800 gives 5 and 11. Clear bits in between are counted, so 0x101 gives
// 9 bits and a line of 640 * 9 / 8 = 720 bytes. An empty mask gives 0 and 0.
INSTANTIATE_TEST_SUITE_P(
    formats, record_test,
    ::testing::Values(
        record_case{"rgb", graphics_mode(1024, 768, RGB, {}, 1088), 0x80000000, 32, 4352,
                    {8, 0, 8, 8, 8, 16, 8, 24}, 1},
        record_case{"bgr", graphics_mode(800, 600, BGR), 0x90000000, 32, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        record_case{"format below rgb is taken as bgr", graphics_mode(800, 600, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(-1)),
                    0x90000000, 32, 3200, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
        record_case{"bit mask 565", graphics_mode(800, 600, MASK, MASKS_565), 0x80000000, 16, 1600,
                    {5, 11, 6, 5, 5, 0, 0, 0}, 1},
        record_case{"bit mask 888", graphics_mode(1000, 600, MASK, MASKS_888), 0x80000000, 24, 3000,
                    {8, 16, 8, 8, 8, 0, 0, 0}, 1},
        record_case{"bit mask 4444 with reserved on top", graphics_mode(640, 480, MASK, {0xF00, 0xF0, 0xF, 0xF000}),
                    0x80000000, 16, 1280, {4, 8, 4, 4, 4, 0, 4, 12}, 1},
        record_case{"clear bits inside a mask count", graphics_mode(640, 480, MASK, {0x101, 0, 0, 0}), 0x80000000, 9,
                    720, {9, 0, 0, 0, 0, 0, 0, 0}, 1},
        record_case{"base above 4 GiB", graphics_mode(640, 480, RGB), 0x120000000ull, 32, 2560,
                    {8, 0, 8, 8, 8, 16, 8, 24}, 3},
        record_case{"line length kept to 16 bits", graphics_mode(20000, 16, RGB), 0x80000000, 32,
                    static_cast<UINT16>(80000), {8, 0, 8, 8, 8, 16, 8, 24}, 1}));

// The masks matter only for PixelBitMask: the BGR row passes 565 masks and still expects 32.
// Otherwise the span runs over all four masks together: 0x1 and 0x80 give 8, a single bit at the
// top gives 1 because the zeros below it do not count, and no masks give 0.
TEST(pixel_width, mask_span_counts_gaps_and_direct_colour_is_32) {
  struct row {
    EFI_GRAPHICS_PIXEL_FORMAT format;
    EFI_PIXEL_BITMASK masks;
    UINT8 bits;
  };
  for (const row &r : {row{RGB, {}, 32}, row{BGR, MASKS_565, 32}, row{BLT, {}, 32}, row{MASK, {}, 0},
                       row{MASK, MASKS_565, 16}, row{MASK, MASKS_888, 24}, row{MASK, MASKS_8888, 32},
                       row{MASK, {0x1, 0, 0x80, 0}, 8}, row{MASK, {0, 0, 0, 0x80000000}, 1},
                       row{MASK, {0x0F00, 0, 0, 0}, 4}}) {
    EXPECT_EQ(mode_bits_per_pixel(r.format, r.masks.RedMask, r.masks.GreenMask, r.masks.BlueMask,
                                  r.masks.ReservedMask),
              r.bits)
        << r.format << " " << std::hex << r.masks.RedMask << " " << r.masks.ReservedMask;
  }
}

// ---- The listing and its key wait ----

TEST_F(framebuffer_test, listing_shows_each_mode_that_answers) {
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes = {
      graphics_mode(640, 480, RGB),
      graphics_mode(800, 600, BGR),
      graphics_mode(1024, 768, RGB),  // its query fails
      graphics_mode(1024, 768, MASK, MASKS_565),
      graphics_mode(1280, 1024, BLT),
      graphics_mode(1920, 1080, PixelFormatMax),
      graphics_mode(320, 200, static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(-2)),
  };
  graphics_double::output &output = graphics.add_output(handle(0), modes, 1);
  // Mode 2 gets no line of its own, yet the heading still announces 0-6, since the range comes
  // from the number of modes and not from the answers.
  output.failing_queries.insert(2);
  parse_framebuffer_option("list");
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_EQ(setup(record), EFI_SUCCESS);

  // The mark '-' depends on the format's value, not on its having a name: PixelFormatMax and the
  // negative format both print as "xxx", but only the former, lying above the formats with a
  // framebuffer, is marked unusable.
  EXPECT_EQ(console(),
            "Available graphics modes are 0-6\n"
            "  * = current mode\n"
            "  - = unusable mode\n"
            "Mode   0   : Resolution 640x480-rgb\n"
            "Mode   1 * : Resolution 800x600-bgr\n"
            "Mode   3   : Resolution 1024x768-16\n"
            "Mode   4  -: Resolution 1280x1024-blt\n"
            "Mode   5  -: Resolution 1920x1080-xxx\n"
            "Mode   6   : Resolution 320x200-xxx\n"
            "\n"
            "Press any key to continue (or wait 10 seconds)\n");
  // The current mode stays; the wait ran out on its timer.
  EXPECT_TRUE(output.set_mode_calls.empty());
  EXPECT_EQ(record->width, 800);
  // One timer and no Stall show that the wait was made on events; stalling is the fallback used
  // when no key can be read.
  EXPECT_EQ(input.set_timer_calls().size(), 1u);
  EXPECT_TRUE(input.stalls().empty());
  expect_only(record);
}

TEST_F(framebuffer_test, listing_stalls_when_no_key_can_be_read) {
  graphics.add_output(handle(0), {graphics_mode(640, 480, RGB)}, 0);
  input.remove_input();
  parse_framebuffer_option("list");
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_EQ(setup(record), EFI_SUCCESS);
  EXPECT_NE(console().find("\nPress any key to continue (or wait 10 seconds)\n"
                           "EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n"),
            std::string::npos)
      << console();
  // Stall counts in microseconds, so this is the 10 seconds announced on the console.
  EXPECT_EQ(input.stalls(), std::vector<UINTN>{10000000});
}

// `waited` selects the detailed checks of the event, the timer and the wait. It is false for the
// cases that stop before or at the wait, where those call lists would be incomplete or are not of
// interest.
struct wait_case {
  const char *what;
  bool key_pressed;
  bool no_input;
  efi_service failing;  // efi_service::Other: none
  EFI_STATUS result;
  bool waited;
};
void PrintTo(const wait_case &c, std::ostream *out) { *out << c.what; }

class key_wait_test : public framebuffer_test, public ::testing::WithParamInterface<wait_case> {};

// Whichever way the wait ends, the timer event must be closed exactly once; the last two checks
// apply to every case, including those where setting the timer or waiting fails after the event
// was created.
TEST_P(key_wait_test, ends_on_the_key_or_the_timer) {
  const wait_case &c = GetParam();
  input.key_pressed = c.key_pressed;
  if (c.no_input)
    input.remove_input();
  if (c.failing != efi_service::Other)
    fw.fail_every_call(c.failing, EFI_DEVICE_ERROR);
  // Starts at zero so that the check after the call can tell a key that was read from a structure
  // left alone.
  EFI_INPUT_KEY key{0, 0};

  // The argument is in microseconds, while SetTimer takes units of 100 ns: 2500000 has to arrive
  // there as 25000000.
  EXPECT_EQ(wait_for_key_or_timeout(2500000, &key), c.result);
  EXPECT_EQ(key.UnicodeChar, c.result == EFI_SUCCESS ? u'k' : 0);
  if (c.waited) {
    ASSERT_EQ(input.create_event_calls().size(), 1u);
    EXPECT_EQ(input.create_event_calls()[0].type, EVT_TIMER);
    EXPECT_EQ(input.create_event_calls()[0].tpl, 0u);
    EXPECT_FALSE(input.create_event_calls()[0].notify_function);
    ASSERT_EQ(input.set_timer_calls().size(), 1u);
    EXPECT_EQ(input.set_timer_calls()[0].type, TimerRelative);
    EXPECT_EQ(input.set_timer_calls()[0].trigger_time, 25000000u);
    ASSERT_EQ(input.wait_calls().size(), 1u);
    // Two events are waited for, the key event first and one more after it. WaitForEvent reports
    // an index, so this order decides how the function reads the answer.
    ASSERT_EQ(input.wait_calls()[0].size(), 2u);
    EXPECT_EQ(input.wait_calls()[0][0], input.key_event());
  }
  EXPECT_EQ(input.open_events(), 0u);
  EXPECT_EQ(input.bad_closes(), 0u);
}

// A timer that fires gives EFI_TIMEOUT, which is distinct from the failures: those pass on the
// status of the service that failed, and a missing console input gives EFI_UNSUPPORTED without any
// wait.
INSTANTIATE_TEST_SUITE_P(
    waits, key_wait_test,
    ::testing::Values(wait_case{"timer first", false, false, efi_service::Other, EFI_TIMEOUT, true},
                      wait_case{"key first", true, false, efi_service::Other, EFI_SUCCESS, true},
                      wait_case{"key that cannot be read", true, false, efi_service::ReadKeyStroke,
                                EFI_DEVICE_ERROR, true},
                      wait_case{"no console input", false, true, efi_service::Other, EFI_UNSUPPORTED, false},
                      wait_case{"no timer event", false, false, efi_service::CreateEvent, EFI_DEVICE_ERROR, false},
                      wait_case{"timer not set", false, false, efi_service::SetTimer, EFI_DEVICE_ERROR, false},
                      wait_case{"wait fails", true, false, efi_service::WaitForEvent, EFI_DEVICE_ERROR, false}));

// ---- The record's life cycle ----

TEST_F(framebuffer_test, record_is_installed_zeroed_or_not_at_all) {
  framebuffer_info *record = create_framebuffer_info_table();
  ASSERT_NE(record, nullptr);
  EXPECT_TRUE(all_zero(record));
  // Memory of this type is kept by the operating system after boot services end, which the record
  // needs because the kernel reads it later.
  EXPECT_EQ(fw.live_pool_blocks().at(record).type, EfiRuntimeServicesData);
  EXPECT_EQ(services.table(FRAMEBUFFER_INFO_TABLE_GUID), record);
  destroy_framebuffer_info_table(record);
  EXPECT_EQ(services.table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  // Null is accepted, so a caller can pass on the result of a failed creation without testing it.
  destroy_framebuffer_info_table(nullptr);

  // The second round is the subtle one: the pool block already exists when installing the table
  // fails, so creation has to free it before returning null. The live count after the loop would
  // be 1 otherwise.
  for (efi_service failing : {efi_service::AllocatePool, efi_service::InstallConfigurationTable}) {
    fw.fail_nth_call(failing, 1, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(create_framebuffer_info_table(), nullptr);
    EXPECT_EQ(services.table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  }
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
  EXPECT_EQ(fw.bad_free_count(), 0u);
  EXPECT_EQ(console(), "");
}

// ---- The start-up flow with the real set-up ----

EFI_HANDLE const IMAGE_HANDLE = reinterpret_cast<EFI_HANDLE>(0x1000);

// Runs the whole entry point instead of calling the set-up directly, so the request travels the
// real way: from the load options of the image through the option parser to the choice of the
// mode.
class graphics_flow_test : public framebuffer_test {
 protected:
  EFI_LOADED_IMAGE_PROTOCOL loaded_image{};
  // Must stay unchanged once the constructor has run: `LoadOptions` points into this string's
  // storage, and an assignment could move it or alter its length.
  std::u16string options = u"console=tty0 noinitrd video=efifb:mode=1";

  graphics_flow_test() {
    loaded_image.LoadOptions = &options[0];
    // The size is in bytes and includes the terminating NUL: 40 characters give 41 * 2 = 82.
    loaded_image.LoadOptionsSize = static_cast<UINT32>((options.size() + 1) * sizeof(CHAR16));
    services.install_protocol(IMAGE_HANDLE, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
  }

  EFI_STATUS run() { return run_uefi_image_entry(IMAGE_HANDLE, fw.system_table()); }

  // Runtime-data pool blocks of the record's size: the record, if any.
  unsigned records_in_pool() const {
    unsigned n = 0;
    for (const auto &block : fw.live_pool_blocks())
      n += block.second.type == EfiRuntimeServicesData && block.second.size == sizeof(framebuffer_info);
    return n;
  }
};

// Mode 0 is current and the command line asks for mode 1, so the single SetMode call proves that
// the option arrived. The record is then looked up through its table entry, as the kernel would
// do.
TEST_F(graphics_flow_test, requested_mode_is_set_and_described_for_the_kernel) {
  graphics_double::output &output = graphics.add_output(handle(0), STANDARD_MODES, 0, true);
  ASSERT_EQ(run(), EFI_SUCCESS) << console();
  ASSERT_TRUE(boot_core_handover.taken);
  EXPECT_EQ(output.set_mode_calls, std::vector<UINT32>{1});
  const framebuffer_info *record =
      static_cast<const framebuffer_info *>(services.table(FRAMEBUFFER_INFO_TABLE_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->type_tag, 0x70);
  EXPECT_EQ(record->width, 800);
  EXPECT_EQ(record->height, 600);
  EXPECT_EQ(records_in_pool(), 1u);
}

// The only output is blit-only, so the set-up finds nothing to describe. Start-up goes on to the
// hand-over regardless, and the record created beforehand is removed, table entry and memory both,
// so that the kernel does not find an empty one.
TEST_F(graphics_flow_test, failed_set_up_leaves_no_record) {
  graphics.add_output(handle(0), {graphics_mode(640, 480, BLT)}, 0, true);
  ASSERT_EQ(run(), EFI_SUCCESS) << console();
  EXPECT_TRUE(boot_core_handover.taken);
  EXPECT_EQ(services.table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(records_in_pool(), 0u) << leaks();
  EXPECT_EQ(fw.bad_free_count(), 0u);
}

TEST_F(graphics_flow_test, late_failure_removes_the_filled_record) {
  graphics_double::output &output = graphics.add_output(handle(0), STANDARD_MODES, 0, true);
  // Failing each call, not just the first, keeps a retry from succeeding, so the flow has to take
  // its error path.
  fw.fail_every_call(efi_service::ExitBootServices, EFI_DEVICE_ERROR);
  EXPECT_TRUE(EFI_ERROR(run()));
  // By then the mode has been switched and the record filled, so this cleanup starts from a later
  // state than after a failed set-up. The table entry and the block must still both go, and the
  // block only once.
  EXPECT_EQ(output.set_mode_calls, std::vector<UINT32>{1});
  EXPECT_EQ(services.table(FRAMEBUFFER_INFO_TABLE_GUID), nullptr);
  EXPECT_EQ(records_in_pool(), 0u) << leaks();
  EXPECT_EQ(fw.bad_free_count(), 0u);
}

}  // namespace
