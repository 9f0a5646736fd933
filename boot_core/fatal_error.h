// The boot core's one failure path and its character output.
//
// fatal_error writes its message between "\n\n" and "\n\n -- System halted"
// through emit_char and stops the processor in an endless loop, leaving
// interrupt masks, caches and MMU as they are. emit_char is silent in the
// normal image; the test variant of the image writes through ARM
// semihosting (boot_core/console/).
#pragma once

extern "C" {
[[noreturn]] void fatal_error(const char *message);
void emit_string(const char *text);
void emit_char(char c);

// Hook of the integer division routines for a zero divisor.
[[noreturn]] void report_division_by_zero();
// Hook of the bounds-checked string-length routine (the name of the
// checking routine is not used).
[[noreturn]] void report_buffer_overflow(const char *routine_name);
}
