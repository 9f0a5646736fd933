#include "fdt/tests/prefixed_names.h"

#include "fdt/fdt_write.cpp"
