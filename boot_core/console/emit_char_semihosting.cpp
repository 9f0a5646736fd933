// emit_char of the test variant of the image: each character goes out
// through the ARM semihosting call SYS_WRITEC, so tests under an emulator
// can read the boot core's messages.
#include "boot_core/fatal_error.h"

namespace {
constexpr unsigned sys_writec = 0x03;
}

extern "C" void emit_char(char c)
{
    volatile char character = c;
    register unsigned operation asm("r0") = sys_writec;
    register volatile char *argument asm("r1") = &character;
    asm volatile("svc 0x123456" : "+r"(operation) : "r"(argument) : "memory");
}
