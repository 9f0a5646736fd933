// The host C library's formatter, reached from a file of its own: the EFI
// stub's format.h gives snprintf and vsnprintf its own link names, so a test
// that includes it cannot name the C library's.
#pragma once

#include <string>

// The C library's vsnprintf into a large buffer; the text with the length
// that the call returned.
std::string c_library_format(const char *format, ...);
