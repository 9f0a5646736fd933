// The division routines against the host's own '/' and '%', and the
// zero-divisor hook.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

#include "integer_division/integer_division.h"

namespace {
// Carries no data; its type alone tells EXPECT_THROW that the hook ran.
struct division_by_zero {};
} // namespace

// The boot core's hook, which never returns; here it unwinds to the test.
extern "C" void report_division_by_zero() { throw division_by_zero{}; }

namespace {

// Checks the plain and the combined form against the host. A failed ASSERT leaves only this
// helper, so the caller's loop goes on.
void expect_unsigned(uint32_t n, uint32_t d)
{
    ASSERT_EQ(__aeabi_uidiv(n, d), n / d) << n << " / " << d;
    const uint64_t qr = __aeabi_uidivmod(n, d);
    ASSERT_EQ(static_cast<uint32_t>(qr), n / d) << n << " / " << d;
    ASSERT_EQ(static_cast<uint32_t>(qr >> 32), n % d) << n << " % " << d;
}

// Each half is cut to 32 bits before it is read as signed: for -7 / 3 the words 0xFFFFFFFE and
// 0xFFFFFFFF must read as -2 and -1.
void expect_signed(int32_t n, int32_t d)
{
    ASSERT_EQ(__aeabi_idiv(n, d), n / d) << n << " / " << d;
    const uint64_t qr = __aeabi_idivmod(n, d);
    ASSERT_EQ(static_cast<int32_t>(static_cast<uint32_t>(qr)), n / d) << n << " / " << d;
    ASSERT_EQ(static_cast<int32_t>(static_cast<uint32_t>(qr >> 32)), n % d) << n << " % " << d;
}

TEST(IntegerDivision, UnsignedEdgesAndRandomOperands)
{
    // Values with the top bit set reach the point where the divisor can't be shifted further:
    // 0xFFFFFFFF / 3 stops at 0xC0000000, as one more shift would lose a bit.
    const uint32_t edges[] = {0, 1, 2, 3, 7, 10, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFE, 0xFFFFFFFF, 24, 40};
    for (uint32_t n : edges)
        for (uint32_t d : edges)
            if (d != 0)
                expect_unsigned(n, d);
    std::mt19937 rng(8);
    for (int i = 0; i < 100000; ++i) {
        const uint32_t n = rng();
        // The random shift varies the divisor's length; unshifted, about half would exceed
        // 0x7FFFFFFF and give quotients of only 0 or 1.
        const uint32_t d = rng() >> (rng() % 32);
        if (d != 0)
            expect_unsigned(n, d);
    }
}

TEST(IntegerDivision, SignedTruncatesTowardsZero)
{
    // The minimum itself stays out, since the host's own minimum / -1 overflows, which is
    // undefined in C++.
    const int32_t edges[] = {0, 1, -1, 2, -2, 7, -7, 3, -3, std::numeric_limits<int32_t>::max(),
                             std::numeric_limits<int32_t>::min() + 1};
    for (int32_t n : edges)
        for (int32_t d : edges)
            if (d != 0)
                expect_signed(n, d);
    // The one quotient that does not fit wraps to itself, as hardware
    // division does.
    EXPECT_EQ(__aeabi_idiv(std::numeric_limits<int32_t>::min(), -1), std::numeric_limits<int32_t>::min());
    std::mt19937 rng(9);
    for (int i = 0; i < 100000; ++i) {
        const int32_t n = static_cast<int32_t>(rng());
        // Shifting a negative value keeps its sign, so small negative divisors down to -1 turn up
        // too.
        const int32_t d = static_cast<int32_t>(rng()) >> (rng() % 32);
        if (d != 0 && !(n == std::numeric_limits<int32_t>::min() && d == -1))
            expect_signed(n, d);
    }
}

// The signed forms reach the same check through the divisor's magnitude, and a zero numerator gets
// no exception.
TEST(IntegerDivision, ZeroDivisorEndsInTheHook)
{
    EXPECT_THROW(__aeabi_uidiv(5, 0), division_by_zero);
    EXPECT_THROW(__aeabi_uidivmod(0, 0), division_by_zero);
    EXPECT_THROW(__aeabi_idiv(-5, 0), division_by_zero);
    EXPECT_THROW(__aeabi_idivmod(5, 0), division_by_zero);
}

} // namespace
