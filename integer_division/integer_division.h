// Integer division for processors without a divide instruction: the
// division routines of the ARM run-time ABI, which the compiler calls for
// every '/' and '%' on 32-bit operands. A zero divisor does not return: it
// ends in report_division_by_zero (boot core).
#pragma once

#include <stdint.h>

extern "C" {
uint32_t __aeabi_uidiv(uint32_t numerator, uint32_t denominator);
int32_t __aeabi_idiv(int32_t numerator, int32_t denominator);
// The remainder forms return the quotient in r0 and the remainder in r1,
// which the procedure call standard gives a 64-bit result: the quotient is
// its low word, the remainder its high word.
uint64_t __aeabi_uidivmod(uint32_t numerator, uint32_t denominator);
uint64_t __aeabi_idivmod(int32_t numerator, int32_t denominator);
}
