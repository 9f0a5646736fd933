/*
 * Formats with the host's vsnprintf; text beyond 511 characters is cut, and a negative result
 * becomes "<error>".
 */
#include "efi_stub/tests/c_library_format.h"

#include <stdarg.h>
#include <stdio.h>

std::string c_library_format(const char *format, ...) {
  char buffer[512];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  if (length < 0)
    return "<error>";
  return std::string(buffer, static_cast<size_t>(length) < sizeof buffer ? length : sizeof buffer - 1);
}
