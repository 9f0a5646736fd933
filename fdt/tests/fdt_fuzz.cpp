// Fuzz target: arbitrary bytes as a blob, read and edited through this
// library and the reference library; any difference, or any fault the
// sanitizers see, stops the run.
//
// Input: one control byte, then the blob. The control byte picks the edit
// buffer's size and whether an empty tree is built as well.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include "fdt/tests/differential.h"

namespace {

// Blobs whose header claims more than the input holds are padded with
// zeros up to this size, so that headers with large totalsize values are
// still read.
constexpr size_t max_padded_size = 1 << 20;
constexpr size_t header_size = 40;

uint32_t big_endian_word(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void stop_on(const std::vector<std::string> &faults, const char *what) {
  if (faults.empty()) return;
  fprintf(stderr, "%s differs from the reference:\n", what);
  for (const std::string &fault : faults) fprintf(stderr, "  %s\n", fault.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint8_t control = data[0];
  ++data;
  --size;

  size_t readable = std::max(size, header_size);
  uint32_t total = size >= 8 ? big_endian_word(data + 4) : 0;
  if (total > readable && total <= max_padded_size) readable = total;
  differential::Blob blob(data, size, readable);

  stop_on(differential::compare_reading(blob.data(), readable), "reading");

  differential::Edits edits;
  size_t base = std::min<size_t>(total, max_padded_size);
  edits.bufsize = (int)base + (control & 3) * 256 - ((control & 4) ? 4 : 0);
  stop_on(differential::compare_editing(blob.data(), readable, edits), "editing");

  if (control & 8) stop_on(differential::compare_empty_tree((control >> 4) * 8 + 72, control & 0x40 ? 4 : 0),
                           "the empty tree");
  return 0;
}
