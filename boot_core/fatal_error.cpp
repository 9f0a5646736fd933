// fatal_error and the two reporters that end in it. None of this may use
// global_offset_table: a division by zero can happen in the EFI stub, long
// before the table is fixed up, so everything here is reached relative to
// the program counter.
#include "boot_core/fatal_error.h"

namespace {

[[noreturn]] inline void halt_forever()
{
    // A branch to itself: interrupt masks, caches and MMU stay as they are.
    for (;;)
        asm volatile("");
}

} // namespace

extern "C" {

void emit_string(const char *text)
{
    for (; *text != '\0'; ++text)
        emit_char(*text);
}

void fatal_error(const char *message)
{
    emit_string("\n\n");
    emit_string(message);
    emit_string("\n\n -- System halted");
    halt_forever();
}

void report_division_by_zero() { fatal_error("Attempting division by 0!"); }

void report_buffer_overflow(const char *) { fatal_error("detected buffer overflow"); }

} // extern "C"
