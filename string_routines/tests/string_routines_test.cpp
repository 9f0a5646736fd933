// The image's string routines, built for the host under image_* names, give
// the C library's results on the same inputs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
// C linkage carries no parameter types, so a declaration that disagrees with the routine's
// definition still links; keep the two in step by hand.
size_t image_strlen(const char *s);
size_t image_strnlen(const char *s, size_t max_len);
void *image_memset(void *dst, int value, size_t len);
void *image_memcpy(void *dst, const void *src, size_t len);
void *image_memmove(void *dst, const void *src, size_t len);
int image_memcmp(const void *a, const void *b, size_t len);
void *image_memchr(const void *s, int c, size_t len);
int image_strcmp(const char *a, const char *b);
int image_strncmp(const char *a, const char *b, size_t len);
char *image_strchr(const char *s, int c);
char *image_strrchr(const char *s, int c);
char *image_strstr(const char *haystack, const char *needle);
void __aeabi_memset(void *dst, size_t len, int value);
}

namespace {

// Reduces a comparison result to -1, 0 or 1, because the C library fixes only its sign: 5 from one
// side and 1 from the other both become 1.
int sign(int v) { return (v > 0) - (v < 0); }

std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> v(n);
    // Since 37 is odd, the bytes repeat only after 256 entries (11, 48, 85, ...), so within one
    // test buffer a byte copied from the wrong place differs.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 37 + 11);
    return v;
}

// Copies at every combination of source and destination misalignment and of
// lengths around the word size, inside a guarded buffer.
TEST(StringRoutines, CopiesAndFillsAtEveryAlignment)
{
    const auto src = pattern(96);
    for (size_t s_off = 0; s_off < 4; ++s_off)
        for (size_t d_off = 0; d_off < 4; ++d_off)
            for (size_t len : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 31u, 64u}) {
                // Comparing all 96 bytes also catches writes outside the target, which ends at 3 +
                // 64 = 67 at most. No source byte equals 0xEE, so a skipped byte shows too.
                std::vector<unsigned char> got(96, 0xEE), want(96, 0xEE);
                image_memcpy(got.data() + d_off, src.data() + s_off, len);
                std::memcpy(want.data() + d_off, src.data() + s_off, len);
                ASSERT_EQ(got, want) << "memcpy s_off=" << s_off << " d_off=" << d_off << " len=" << len;

                got.assign(96, 0xEE);
                want.assign(96, 0xEE);
                // Only the low byte, 0xA5, may be stored; a word-wise fill that kept the 0x100 bit
                // would spoil neighbouring bytes.
                image_memset(got.data() + d_off, 0x1A5, len);
                std::memset(want.data() + d_off, 0x1A5, len);
                ASSERT_EQ(got, want) << "memset d_off=" << d_off << " len=" << len;
            }
}

TEST(StringRoutines, MemmoveHandlesOverlapBothWays)
{
    // A negative shift needs a copy from the front and a positive one from the back, or
    // overlapping source bytes are overwritten before they are read. Indexes stay between 11 and
    // 73.
    for (int shift : {-9, -4, -1, 1, 3, 4, 8, 13}) {
        for (size_t len : {1u, 4u, 5u, 17u, 40u}) {
            auto got = pattern(80), want = pattern(80);
            const size_t from = 20, to = static_cast<size_t>(20 + shift);
            void *r = image_memmove(got.data() + to, got.data() + from, len);
            std::memmove(want.data() + to, want.data() + from, len);
            ASSERT_EQ(r, got.data() + to);
            ASSERT_EQ(got, want) << "shift=" << shift << " len=" << len;
        }
    }
}

TEST(StringRoutines, ComparisonsAgreeInSignWithTheLibrary)
{
    // "\x80" must sort above "\x7f", which holds only if bytes compare as unsigned. "ab\0x" must
    // equal "ab".
    const char *words[] = {"", "a", "ab", "abc", "abd", "b", "\x80", "\x7f", "ab\0x"};
    for (const char *a : words)
        for (const char *b : words) {
            EXPECT_EQ(sign(image_strcmp(a, b)), sign(std::strcmp(a, b))) << a << " / " << b;
            // 0 makes every pair equal, 2 makes "abc" equal "abd", and 5 runs past the
            // terminators.
            for (size_t n : {0u, 1u, 2u, 5u})
                EXPECT_EQ(sign(image_strncmp(a, b, n)), sign(std::strncmp(a, b, n)));
            // Includes the shorter string's terminator, so "ab" and "abc" differ at the third byte
            // while both reads stay in bounds.
            const size_t n = std::min(std::strlen(a), std::strlen(b)) + 1;
            EXPECT_EQ(sign(image_memcmp(a, b, n)), sign(std::memcmp(a, b, n)));
        }
}

TEST(StringRoutines, SearchesFindWhatTheLibraryFinds)
{
    const char text[] = "device_type=memory;reg=0x40000000";
    const size_t len = sizeof text;
    // 0 finds the terminator, 'Z' is absent, and 0x100 + 'e' must be narrowed to 'e'.
    for (int c : {int('d'), int('m'), int('='), int('0'), 0, int('Z'), 0x100 + 'e'}) {
        EXPECT_EQ(image_strchr(text, c), std::strchr(text, c)) << c;
        EXPECT_EQ(image_strrchr(text, c), std::strrchr(text, c)) << c;
        EXPECT_EQ(image_memchr(text, c, len), std::memchr(text, c, len)) << c;
        EXPECT_EQ(image_memchr(text, c, 5), std::memchr(text, c, 5)) << c;
    }
    // "0x400000000" is one digit longer than the text's tail, and "type=mem;" fails only on its
    // last character.
    for (const char *needle : {"", "d", "memory", "0x40000000", "0x400000000", "reg=", "x", "type=mem;"})
        EXPECT_EQ(image_strstr(text, needle), std::strstr(text, needle)) << needle;
}

TEST(StringRoutines, LengthsStopAtTheTerminatorOrTheBound)
{
    EXPECT_EQ(image_strlen(""), 0u);
    EXPECT_EQ(image_strlen("memory"), 6u);
    EXPECT_EQ(image_strnlen("memory", 3), 3u);
    EXPECT_EQ(image_strnlen("memory", 6), 6u);
    EXPECT_EQ(image_strnlen("memory", 100), 6u);
    // With no terminator, the bound alone must end the scan.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(image_strnlen(unterminated, sizeof unterminated), 4u);
}

TEST(StringRoutines, AbiMemsetTakesLengthBeforeValue)
{
    std::vector<unsigned char> v(8, 0);
    // Swapped arguments would ask for 0x42 bytes of value 5, not five of 0x42.
    __aeabi_memset(v.data(), 5, 0x42);
    EXPECT_EQ(v, (std::vector<unsigned char>{0x42, 0x42, 0x42, 0x42, 0x42, 0, 0, 0}));
}

} // namespace
