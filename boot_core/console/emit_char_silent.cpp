// emit_char of the normal image: the boot core's messages reach no device.
#include "boot_core/fatal_error.h"

extern "C" void emit_char(char) {}
