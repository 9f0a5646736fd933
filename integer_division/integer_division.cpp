// Shift-and-subtract division: ARMv4 has neither a divide nor a
// count-leading-zeros instruction, so the divisor is first shifted up under
// the numerator one bit at a time, then subtracted back down.
#include "integer_division/integer_division.h"

#include "boot_core/fatal_error.h"

namespace {

// The quotient and the remainder as the remainder forms return them: a
// 64-bit value with the quotient in the low word (r0) and the remainder in
// the high word (r1). A plain integer, so that it comes back in registers
// (a structure of two words would come back through memory).
typedef uint64_t quotient_and_remainder;

inline quotient_and_remainder make_result(uint32_t quotient, uint32_t remainder)
{
    return static_cast<uint64_t>(remainder) << 32 | quotient;
}

inline uint32_t quotient_of(quotient_and_remainder r) { return static_cast<uint32_t>(r); }
inline uint32_t remainder_of(quotient_and_remainder r) { return static_cast<uint32_t>(r >> 32); }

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
    return make_result(quotient, numerator);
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
    uint32_t quotient = quotient_of(r);
    uint32_t remainder = remainder_of(r);
    if ((numerator < 0) != (denominator < 0))
        quotient = 0u - quotient;
    if (numerator < 0)
        remainder = 0u - remainder;
    return make_result(quotient, remainder);
}

} // namespace

extern "C" {

uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t denominator)
{
    return quotient_of(divide_unsigned(numerator, denominator));
}

int32_t __aeabi_idiv(int32_t numerator, int32_t denominator)
{
    return static_cast<int32_t>(quotient_of(divide_signed(numerator, denominator)));
}

uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t denominator)
{
    return divide_unsigned(numerator, denominator);
}

uint64_t __aeabi_idivmod(int32_t numerator, int32_t denominator)
{
    return divide_signed(numerator, denominator);
}

} // extern "C"
