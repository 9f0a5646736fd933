// Runs this library (its prefixed copy) and the reference library over the
// same blob and the same edits, and lists every way their results differ.
// Shared by the differential tests and the fuzz target.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace differential {

// A blob copied to an 8-byte boundary (the libraries refuse others), with
// room behind it for edits.
class Blob {
 public:
  Blob() = default;
  explicit Blob(size_t size, uint8_t fill = 0) : Blob(nullptr, 0, size, fill) {}
  Blob(const void *bytes, size_t size) : Blob(bytes, size, size) {}
  // The first copied bytes from bytes, the rest (up to size, and the
  // storage behind it) filled.
  Blob(const void *bytes, size_t copied, size_t size, uint8_t fill = 0);
  Blob(const Blob &other);
  Blob(Blob &&other) noexcept { swap(other); }
  Blob &operator=(Blob other) noexcept {
    swap(other);
    return *this;
  }
  ~Blob();
  uint8_t *data() { return bytes_; }
  const uint8_t *data() const { return bytes_; }
  size_t size() const { return size_; }

 private:
  void swap(Blob &other) noexcept;

  uint8_t *bytes_ = nullptr;  // storage_size_ bytes, 8-byte aligned
  size_t storage_size_ = 0;
  size_t size_ = 0;
};

// Every reading function over the blob (size bytes of it are readable):
// the header check, the reservation count, the tag walker at every aligned
// offset, the node walk with and without depth, names, properties, subnode
// and path lookups, also at offsets where no node starts.
std::vector<std::string> compare_reading(const uint8_t *fdt, size_t size);

// The edits the hand-over tree goes through, and a few more on existing
// nodes, applied to a copy that each library makes with fdt_open_into into
// a buffer of bufsize bytes.
struct Edits {
  int bufsize = 0;
  std::string command_line = "console=serial0 root=disk0";
  std::string new_node = "extra@1000";
  // The tail of a name already in most trees ("#size-cells"), which the
  // strings block shares rather than repeats.
  std::string new_property = "size-cells";
  std::vector<uint8_t> value = {1, 2, 3, 4, 5};
};
std::vector<std::string> compare_editing(const uint8_t *fdt, size_t size, const Edits &edits);

// fdt_create_empty_tree into a buffer of bufsize bytes at the given
// distance from an 8-byte boundary, then the hand-over edits on it.
std::vector<std::string> compare_empty_tree(int bufsize, int misalignment);

// True when some four bytes of the structure block (at any offset) could
// be a property length so large that it wraps the offset arithmetic
// around. The reference library walks such a blob forever, so it is not
// run on it.
bool has_wrapping_length(const uint8_t *fdt, size_t size);

}  // namespace differential
