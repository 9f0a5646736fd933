// Shift-and-subtract division: ARMv4 has neither a divide nor a
// count-leading-zeros instruction, so the divisor is first shifted up under
// the numerator one bit at a time, then subtracted back down.
#include "integer_division/integer_division.h"

#include "boot_core/fatal_error.h"

namespace {

struct quotient_and_remainder {
    uint32_t quotient;
    uint32_t remainder;
};

quotient_and_remainder divide_unsigned(uint32_t numerator, uint32_t denominator)
{
    if (denominator == 0)
        report_division_by_zero();
    constexpr uint32_t top_bit = 0x80000000u;
    uint32_t bit = 1;
    while (denominator < numerator && (denominator & top_bit) == 0) {
        denominator <<= 1;
        bit <<= 1;
    }
    uint32_t quotient = 0;
    for (; bit != 0; bit >>= 1, denominator >>= 1) {
        if (numerator >= denominator) {
            numerator -= denominator;
            quotient |= bit;
        }
    }
    return {quotient, numerator};
}

inline uint32_t magnitude(int32_t v)
{
    return v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
}

// The quotient is negative when the signs differ; the remainder takes the
// numerator's sign (division truncates towards zero).
quotient_and_remainder divide_signed(int32_t numerator, int32_t denominator)
{
    quotient_and_remainder r = divide_unsigned(magnitude(numerator), magnitude(denominator));
    if ((numerator < 0) != (denominator < 0))
        r.quotient = 0u - r.quotient;
    if (numerator < 0)
        r.remainder = 0u - r.remainder;
    return r;
}

inline uint64_t pack(quotient_and_remainder r)
{
    return static_cast<uint64_t>(r.remainder) << 32 | r.quotient;
}

} // namespace

extern "C" {

uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t denominator)
{
    return divide_unsigned(numerator, denominator).quotient;
}

int32_t __aeabi_idiv(int32_t numerator, int32_t denominator)
{
    return static_cast<int32_t>(divide_signed(numerator, denominator).quotient);
}

uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t denominator)
{
    return pack(divide_unsigned(numerator, denominator));
}

uint64_t __aeabi_idivmod(int32_t numerator, int32_t denominator)
{
    return pack(divide_signed(numerator, denominator));
}

} // extern "C"
