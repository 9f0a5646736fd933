// The heap's invariants and the decompression driver with the real XZ
// decoder, on the host. global_offset_table points at this file's
// variables, as the start-up flow's fix-up leaves it pointing at the
// image's; fatal_error ends the test's call instead of the processor.
#include <gtest/gtest.h>

#include <lzma.h>

#include <cstring>
#include <string>
#include <vector>

#include "boot_core/decompress.h"
#include "boot_core/fatal_error.h"
#include "boot_core/global_offset_table.h"

namespace {

// Carries the message from fatal_error back to the test. The real function never returns to its
// caller, so the replacement leaves by throwing, and Decompression::run catches the object.
struct halted {
    std::string message;
};

// The words that the table slots point at. Being file-level, they keep their addresses for the
// whole run, so tests can set or read them directly while the heap and driver reach the same
// storage through got.
struct decompressor_variables {
    uintptr_t heap_end, heap_start, output, machine_type;
    uint32_t crc32_table[256];
    int32_t heap_live_count;
    uintptr_t heap_next;
};

decompressor_variables vars;
// The table holds raw pointers into this buffer, so it must be filled before
// point_table_at_test_variables and left alone until the driver has finished.
std::vector<uint8_t> payload;   // stream + trailer
std::string console;
std::vector<std::string> hook_messages;

// Unlike the real fatal_error, this hook returns. decompress_xz_buffer then returns -1 and
// decompress_payload makes its own fatal_error call, so a test can see both the decoder's message
// and the driver's.
void recording_hook(const char *message) { hook_messages.emplace_back(message); }

} // namespace

extern "C" {
uintptr_t global_offset_table[10];
void emit_char(char c) { console += c; }
void emit_string(const char *text)
{
    for (; *text; ++text)
        emit_char(*text);
}
void fatal_error(const char *message) { throw halted{message}; }
}

namespace {

void point_table_at_test_variables()
{
    // Zeroing gives the state of cleared data at start-up. heap_next being 0 makes the first
    // heap_alloc begin at heap_start, and the empty CRC table shows later whether xz_crc32_init
    // filled it.
    std::memset(&vars, 0, sizeof vars);
    auto set = [](got::word w, const void *p) {
        global_offset_table[static_cast<unsigned>(w)] = reinterpret_cast<uintptr_t>(p);
    };
    set(got::word::payload_input_end, payload.data() + payload.size());
    set(got::word::heap_next, &vars.heap_next);
    set(got::word::payload_start, payload.data());
    set(got::word::heap_live_count, &vars.heap_live_count);
    set(got::word::xz_crc32_table, vars.crc32_table);
    set(got::word::heap_end, &vars.heap_end);
    set(got::word::fatal_error, reinterpret_cast<const void *>(&recording_hook));
    set(got::word::recorded_output, &vars.output);
    set(got::word::recorded_machine_type, &vars.machine_type);
    set(got::word::heap_start, &vars.heap_start);
}

// Makes a complete XZ stream in one call. LZMA_VLI_UNKNOWN as branch_filter means LZMA2 alone;
// otherwise the branch filter goes first, because LZMA2 has to be the last filter of the chain.
std::vector<uint8_t> xz(const std::vector<uint8_t> &data, lzma_check check, lzma_vli branch_filter)
{
    lzma_options_lzma lzma2{};
    lzma_lzma_preset(&lzma2, 6);
    std::vector<lzma_filter> filters;
    if (branch_filter != LZMA_VLI_UNKNOWN)
        filters.push_back({branch_filter, nullptr});
    filters.push_back({LZMA_FILTER_LZMA2, &lzma2});
    // The encoder finds the end of the chain by this terminator entry.
    filters.push_back({LZMA_VLI_UNKNOWN, nullptr});
    std::vector<uint8_t> out(lzma_stream_buffer_bound(data.size()));
    // The encoder advances pos from 0 to the number of bytes written, which is then used to trim
    // the worst-case buffer.
    size_t pos = 0;
    EXPECT_EQ(lzma_stream_buffer_encode(filters.data(), check, nullptr, data.data(), data.size(), out.data(), &pos,
                                        out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

// Appends the size least significant byte first, as planned_output_size reads it: 100000 is
// 0x000186A0 and becomes A0 86 01 00.
std::vector<uint8_t> with_trailer(std::vector<uint8_t> stream, uint32_t unpacked_size)
{
    for (int shift = 0; shift < 32; shift += 8)
        stream.push_back(static_cast<uint8_t>(unpacked_size >> shift));
    return stream;
}

// A repeatable pattern, so compressed and unpacked bytes can be compared exactly. It begins with
// 0x00 and 0x07, which is not the XZ magic; the not_xz case relies on that.
std::vector<uint8_t> kernel_bytes()
{
    std::vector<uint8_t> k(100000);
    for (size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<uint8_t>((i * 7) ^ (i >> 5));
    return k;
}

// ---- heap ------------------------------------------------------------------

class Heap : public ::testing::Test {
protected:
    void SetUp() override
    {
        payload.clear();
        point_table_at_test_variables();
        // The heap addresses here are plain numbers. heap_alloc only computes with them and no
        // test touches the memory behind them.
        vars.heap_start = base + 2;   // unaligned on purpose
        vars.heap_end = base + 0x100;
    }
    static constexpr uintptr_t base = 0x10000;
};

// From 0x10002 the first block rounds up to 0x10004 and ends at 0x1000A. The next rounds up to
// 0x1000C and ends at 0x10010, where the empty block is placed; an empty block still counts as
// live.
TEST_F(Heap, CutsAlignedBlocksUpwards)
{
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(6)), base + 4);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(4)), base + 12);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(0)), base + 16);
    EXPECT_EQ(vars.heap_live_count, 3);
}

TEST_F(Heap, ABlockMustEndStrictlyBelowTheEnd)
{
    // Blocks start at base + 4, the end is base + 0x100.
    const struct {
        int32_t size;
        // 4 + 0xFB is 0xFF, just below the end at 0x100. 4 + 0xFC equals the end and is refused.
        bool granted;
    } cases[] = {{0xFB, true}, {0xFC, false}, {0x7FFFFFFF, false}};
    for (const auto &c : cases) {
        // A refusal leaves the bump pointer moved, so each case needs a fresh heap.
        SetUp();
        EXPECT_EQ(heap_alloc(c.size) != nullptr, c.granted) << c.size;
        EXPECT_EQ(vars.heap_live_count, c.granted ? 1 : 0);
    }
}

TEST_F(Heap, AfterARefusalEverythingIsRefusedUntilTheHeapComesBack)
{
    void *first = heap_alloc(16);
    ASSERT_NE(first, nullptr);
    // Moves heap_next to base + 0x1014, far past the end, without raising the live count. One
    // release is therefore enough to reset the heap below.
    EXPECT_EQ(heap_alloc(0x1000), nullptr);
    EXPECT_EQ(heap_alloc(4), nullptr);     // would fit, but the bump pointer stays past the end
    EXPECT_EQ(vars.heap_live_count, 1);
    heap_free(first);
    EXPECT_EQ(vars.heap_next, vars.heap_start);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(4)), base + 4);
}

// The sign is checked before the bump pointer is touched, so unlike a request that is too large,
// this one does not block later requests.
TEST_F(Heap, NegativeSizesChangeNothing)
{
    heap_alloc(8);
    const uintptr_t next = vars.heap_next;
    EXPECT_EQ(heap_alloc(-1), nullptr);
    EXPECT_EQ(vars.heap_next, next);
    EXPECT_EQ(vars.heap_live_count, 1);
}

TEST_F(Heap, OnlyTheLastReleaseReturnsTheHeap)
{
    void *a = heap_alloc(8);
    heap_alloc(8);
    const uintptr_t next = vars.heap_next;
    heap_free(a);   // the address plays no part
    EXPECT_EQ(vars.heap_live_count, 1);
    EXPECT_EQ(vars.heap_next, next);
    heap_free(reinterpret_cast<void *>(0x1234));
    EXPECT_EQ(vars.heap_live_count, 0);
    EXPECT_EQ(vars.heap_next, vars.heap_start);
}

TEST_F(Heap, ABlockThatWouldWrapAroundIsRefusedAndSoIsEveryLaterOne)
{
    // An end of 0 turns the heap_end test off, leaving only the wrap-around check to refuse.
    vars.heap_end = 0;
    vars.heap_start = ~uintptr_t(0) - 0x20;
    // The block would start 0x1F below the top address, less than the 0x40 requested. The bump
    // pointer is then parked at the top, which makes the next request fail as well.
    EXPECT_EQ(heap_alloc(0x40), nullptr);
    EXPECT_EQ(heap_alloc(4), nullptr);
    EXPECT_EQ(vars.heap_live_count, 0);
    vars.heap_start = ~uintptr_t(0) - 1;   // rounding up alone would wrap
    // Clears the parked pointer so that heap_alloc takes the new heap_start.
    vars.heap_next = 0;
    EXPECT_EQ(heap_alloc(0), nullptr);
}

TEST_F(Heap, NoEndMeansNoBound)
{
    vars.heap_end = 0;
    EXPECT_NE(heap_alloc(0x7FFFFFF0), nullptr);
}

// ---- driver and glue -------------------------------------------------------

class Decompression : public ::testing::Test {
protected:
    void SetUp() override
    {
        console.clear();
        hook_messages.clear();
        // 64 KiB, the same size as DECOMPRESSOR_HEAP_SIZE.
        heap.assign(0x10000, 0);
    }

    // Runs decompress_payload as the start-up flow does; returns the halt
    // message, or "" when it returned.
    std::string run(std::vector<uint8_t> input, size_t output_room)
    {
        // The payload has to be in place before the table is set, since the table records its
        // start and end.
        payload = std::move(input);
        point_table_at_test_variables();
        // The 64 extra bytes and the 0xCC fill make writes past the expected output visible.
        output.assign(output_room + 64, 0xCC);
        try {
            decompress_payload(reinterpret_cast<uintptr_t>(output.data()), reinterpret_cast<uintptr_t>(heap.data()),
                               reinterpret_cast<uintptr_t>(heap.data() + heap.size()), 0x183);
        } catch (const halted &h) {
            return h.message;
        }
        return "";
    }

    std::vector<uint8_t> heap, output;
};

TEST_F(Decompression, UnpacksToTheOutputAndReturnsTheHeap)
{
    const auto kernel = kernel_bytes();
    ASSERT_EQ(run(with_trailer(xz(kernel, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), kernel.size()), kernel.size()), "");
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), output.begin()));
    EXPECT_EQ(output[kernel.size()], 0xCC);
    EXPECT_EQ(console, "Uncompressing Tarvo... done, booting the kernel.\n");
    EXPECT_TRUE(hook_messages.empty());
    // A count of 0 shows that xz_dec_end released every block the decoder was granted.
    EXPECT_EQ(vars.heap_live_count, 0);
    EXPECT_EQ(vars.heap_next, vars.heap_start);
    EXPECT_EQ(vars.heap_start, reinterpret_cast<uintptr_t>(heap.data()));
    EXPECT_EQ(vars.heap_end, reinterpret_cast<uintptr_t>(heap.data() + heap.size()));
    EXPECT_EQ(vars.output, reinterpret_cast<uintptr_t>(output.data()));
    EXPECT_EQ(vars.machine_type, 0x183u);
    EXPECT_EQ(vars.crc32_table[1], 0x77073096u);   // the reflected CRC-32 table
}

// The message is the one given to the hook; the halt message is the same for every case.
struct failing_case {
    const char *name;
    std::vector<uint8_t> (*make)(const std::vector<uint8_t> &kernel);
    const char *message;
};

const failing_case failing_cases[] = {
    {"not_xz", [](const std::vector<uint8_t> &k) { return with_trailer(k, k.size()); },
     "Input is not in the XZ format (wrong magic bytes)"},
    {"crc64", [](const std::vector<uint8_t> &k) { return with_trailer(xz(k, LZMA_CHECK_CRC64, LZMA_FILTER_ARM), k.size()); },
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"x86_filter", [](const std::vector<uint8_t> &k) { return with_trailer(xz(k, LZMA_CHECK_CRC32, LZMA_FILTER_X86), k.size()); },
     "Input was encoded with settings that are not supported by this XZ decoder"},
    {"flipped_bit",
     [](const std::vector<uint8_t> &k) {
         auto s = xz(k, LZMA_CHECK_CRC32, LZMA_FILTER_ARM);
         // Damages the middle of the stream before the trailer is added, so the magic at the front
         // and the planned size stay intact.
         s[s.size() / 2] ^= 0x10;
         return with_trailer(s, k.size());
     },
     "XZ-compressed data is corrupt"},
    // The trailer bounds the output: a stream that unpacks to more than
    // the image was planned for is corrupt, and nothing is written past
    // the planned size.
    {"unpacks_beyond_the_trailer",
     [](const std::vector<uint8_t> &k) { return with_trailer(xz(k, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), k.size() - 1); },
     "XZ-compressed data is corrupt"},
};

TEST_F(Decompression, EachFailureHaltsWithItsMessage)
{
    const auto kernel = kernel_bytes();
    for (const failing_case &c : failing_cases) {
        SCOPED_TRACE(c.name);
        // Console text and hook messages accumulate across runs, so they are cleared for each
        // case.
        SetUp();
        EXPECT_EQ(run(c.make(kernel), kernel.size()), "decompressor returned an error");
        ASSERT_EQ(hook_messages.size(), 1u);
        EXPECT_EQ(hook_messages[0], c.message);
        EXPECT_EQ(console, "Uncompressing Tarvo...");
        EXPECT_EQ(vars.heap_live_count, 0);
        EXPECT_EQ(vars.heap_next, vars.heap_start);
    }
}

TEST_F(Decompression, NothingIsWrittenPastThePlannedSize)
{
    const auto kernel = kernel_bytes();
    // Planned is 99000 while the buffer has room for the whole kernel and the guard, so an overrun
    // would land in bytes that the loop below checks.
    const uint32_t planned = kernel.size() - 1000;
    run(with_trailer(xz(kernel, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), planned), kernel.size());
    ASSERT_EQ(hook_messages.size(), 1u);
    EXPECT_EQ(hook_messages[0], "XZ-compressed data is corrupt");
    for (size_t i = planned; i < output.size(); ++i)
        ASSERT_EQ(output[i], 0xCC) << i;
}

TEST_F(Decompression, AHeapTooSmallForTheDecoderRunsOutOfMemory)
{
    const auto kernel = kernel_bytes();
    // Must come before run, which takes the heap bounds from this vector.
    heap.assign(1000, 0);
    EXPECT_EQ(run(with_trailer(xz(kernel, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), kernel.size()), kernel.size()),
              "decompressor returned an error");
    ASSERT_EQ(hook_messages.size(), 1u);
    EXPECT_EQ(hook_messages[0], "XZ decompressor ran out of memory");
    EXPECT_EQ(vars.heap_live_count, 0);
}

// Each run refills the output, so the final comparison covers the last stream only; the first two
// are judged by the empty halt message.
TEST_F(Decompression, LzmaAloneAndCheckNoneAreAccepted)
{
    const auto kernel = kernel_bytes();
    EXPECT_EQ(run(with_trailer(xz(kernel, LZMA_CHECK_CRC32, LZMA_VLI_UNKNOWN), kernel.size()), kernel.size()), "");
    EXPECT_EQ(run(with_trailer(xz(kernel, LZMA_CHECK_NONE, LZMA_FILTER_ARM), kernel.size()), kernel.size()), "");
    // A trailer larger than the stream's output is only room left over.
    EXPECT_EQ(run(with_trailer(xz(kernel, LZMA_CHECK_CRC32, LZMA_FILTER_ARM), kernel.size() + 100), kernel.size()), "");
    EXPECT_TRUE(std::equal(kernel.begin(), kernel.end(), output.begin()));
}

} // namespace
