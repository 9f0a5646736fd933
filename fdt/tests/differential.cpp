#include "fdt/tests/prefixed_names.h"

#include "fdt/tests/differential.h"

#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <cstring>

#include "fdt/libfdt.h"
#include "fdt/tests/reference.h"

namespace differential {

namespace {

// Bounds that keep one comparison quick on large trees: the walks still
// cover whole trees of QEMU's size, the sweeps over every offset stop early.
constexpr int max_walk_steps = 4096;
constexpr size_t max_nodes_examined = 96;
constexpr size_t max_names_tried = 24;
constexpr uint32_t max_swept_bytes = 2048;
constexpr size_t max_faults = 16;

// What a comparison was about: a call, the offset it was made at and a
// name it was given. Spelled out only when the results differ; building
// the text for every comparison took most of a fuzz run's time.
struct Where {
  Where(const char *call, int offset = no_offset, const char *detail = nullptr)
      : call(call), offset(offset), detail(detail) {}
  Where(const std::string &call) : Where(call.c_str()) {}

  std::string text() const {
    std::string t = call;
    if (offset != no_offset) t += "@" + std::to_string(offset);
    if (detail) t += std::string(" ") + detail;
    return t;
  }

  static constexpr int no_offset = INT32_MIN;
  const char *call;
  int offset;
  const char *detail;
};

class Faults {
 public:
  explicit Faults(const void *base) : base_(static_cast<const uint8_t *>(base)) {}

  template <typename T>
  bool same(const Where &what, T mine, T ref) {
    if (mine == ref) return true;
    add(what.text() + ": " + std::to_string(mine) + " here, " + std::to_string(ref) + " in the reference");
    return false;
  }

  // Pointers into the blob compare as offsets from its start.
  bool same_place(const Where &what, const void *mine, const void *ref) {
    return same(what, place(mine), place(ref));
  }

  void add(const std::string &fault) {
    if (list_.size() < max_faults) list_.push_back(fault);
  }

  bool any() const { return !list_.empty(); }
  std::vector<std::string> take() { return std::move(list_); }

 private:
  long place(const void *p) const {
    return p ? static_cast<long>(static_cast<const uint8_t *>(p) - base_) : -1L;
  }

  const uint8_t *base_;
  std::vector<std::string> list_;
};

// The name offset of the property at prop, which need not be aligned.
int name_offset(const void *prop) { return (int)fdt32_ld((const fdt32_t *)((const char *)prop + 8)); }

struct WalkedNode {
  int offset;
  std::string name;
  std::string path;
};

// Walks the tree with depth tracking through both libraries, comparing
// every step, and returns the nodes with their names and paths.
std::vector<WalkedNode> walk_with_depth(const uint8_t *fdt, Faults &faults) {
  std::vector<WalkedNode> nodes;
  std::vector<std::string> path_stack;
  int mine_depth = 0, ref_depth = 0;
  int offset = -1;
  for (int step = 0; step < max_walk_steps; ++step) {
    int mine = fdt_next_node(fdt, offset, &mine_depth);
    int ref = reference::next_node(fdt, offset, &ref_depth);
    if (!faults.same(Where("fdt_next_node", offset), mine, ref) ||
        !faults.same(Where("fdt_next_node depth", offset), mine_depth, ref_depth) || mine < 0)
      break;
    int len;
    const char *name = fdt_get_name(fdt, mine, &len);
    std::string node_name = name ? std::string(name, (size_t)len) : std::string();
    if (mine_depth < 1) break;
    path_stack.resize((size_t)mine_depth - 1);
    path_stack.push_back(node_name);
    std::string path;
    for (size_t i = 1; i < path_stack.size(); ++i) path += "/" + path_stack[i];
    nodes.push_back({mine, node_name, path.empty() ? "/" : path});
    offset = mine;
  }
  return nodes;
}

void walk_without_depth(const uint8_t *fdt, Faults &faults) {
  int offset = -1;
  for (int step = 0; step < max_walk_steps; ++step) {
    int mine = fdt_next_node(fdt, offset, nullptr);
    int ref = reference::next_node(fdt, offset, nullptr);
    if (!faults.same(Where("fdt_next_node (no depth)", offset), mine, ref) || mine < 0) break;
    offset = mine;
  }
}

void compare_properties(const uint8_t *fdt, int node, Faults &faults) {
  int mine = fdt_first_property_offset(fdt, node);
  int ref = reference::first_property_offset(fdt, node);
  for (int step = 0; step < max_walk_steps; ++step) {
    if (!faults.same(Where("property offset in node", node), mine, ref) || mine < 0) return;
    const void *prop = fdt_offset_ptr(fdt, mine, sizeof(fdt_property));
    if (prop) {
      int nameoff = name_offset(prop);
      int mine_len, ref_len;
      const char *name = fdt_get_string(fdt, nameoff, &mine_len);
      faults.same_place(Where("fdt_get_string", nameoff), name,
                        reference::get_string(fdt, nameoff, &ref_len));
      faults.same(Where("fdt_get_string length", nameoff), mine_len, ref_len);
      if (name) {
        const void *value = fdt_getprop(fdt, node, name, &mine_len);
        faults.same_place(Where("fdt_getprop", node, name), value,
                          reference::getprop(fdt, node, name, &ref_len));
        faults.same(Where("fdt_getprop length", node, name), mine_len, ref_len);
      }
    }
    int next_mine = fdt_next_property_offset(fdt, mine);
    ref = reference::next_property_offset(fdt, ref);
    mine = next_mine;
  }
}

void compare_at_node(const uint8_t *fdt, int offset, Faults &faults) {
  int mine_len, ref_len;
  faults.same_place(Where("fdt_get_name", offset), fdt_get_name(fdt, offset, &mine_len),
                    reference::get_name(fdt, offset, &ref_len));
  faults.same(Where("fdt_get_name length", offset), mine_len, ref_len);
  for (const char *name : {"reg", "no-such-property", ""}) {
    faults.same_place(Where("fdt_getprop", offset, name), fdt_getprop(fdt, offset, name, &mine_len),
                      reference::getprop(fdt, offset, name, &ref_len));
    faults.same(Where("fdt_getprop length", offset, name), mine_len, ref_len);
  }
  faults.same(Where("fdt_subnode_offset chosen", offset), fdt_subnode_offset(fdt, offset, "chosen"),
              reference::subnode_offset(fdt, offset, "chosen"));
}

// Offsets where nothing may start: every aligned offset of the first part
// of the structure block, and a few outside it.
void sweep_offsets(const uint8_t *fdt, Faults &faults) {
  uint32_t total = fdt_totalsize(fdt);
  uint32_t start = fdt_off_dt_struct(fdt);
  uint32_t span = start < total ? std::min(total - start, max_swept_bytes) : 0;
  std::vector<int> offsets = {-4, -1, 1, 2, 3, (int)span + 4, 0x7ffffffc};
  for (uint32_t off = 0; off <= span; off += FDT_TAGSIZE) offsets.push_back((int)off);
  for (int offset : offsets) {
    int mine_next, ref_next;
    uint32_t mine = fdt_next_tag(fdt, offset, &mine_next);
    faults.same(Where("fdt_next_tag", offset), mine, reference::next_tag(fdt, offset, &ref_next));
    faults.same(Where("fdt_next_tag next", offset), mine_next, ref_next);
    int mine_depth = 0, ref_depth = 0;
    faults.same(Where("fdt_next_node from", offset), fdt_next_node(fdt, offset, &mine_depth),
                reference::next_node(fdt, offset, &ref_depth));
    faults.same(Where("fdt_next_property_offset", offset), fdt_next_property_offset(fdt, offset),
                reference::next_property_offset(fdt, offset));
    compare_at_node(fdt, offset, faults);
    if (faults.any()) return;
  }
}

void compare_lookups(const uint8_t *fdt, const std::vector<WalkedNode> &nodes, Faults &faults) {
  std::vector<std::string> names;
  for (const WalkedNode &node : nodes) {
    if (names.size() >= max_names_tried) break;
    names.push_back(node.name);
    size_t at_sign = node.name.find('@');
    if (at_sign != std::string::npos) names.push_back(node.name.substr(0, at_sign));
  }
  names.push_back("no-such-node");
  std::vector<std::string> paths = {"/", "//", "/chosen", "/chosen/", "/no/such/node", "/aliases"};
  for (size_t i = 0; i < nodes.size() && i < max_nodes_examined; ++i) {
    const WalkedNode &node = nodes[i];
    compare_at_node(fdt, node.offset, faults);
    compare_properties(fdt, node.offset, faults);
    for (const std::string &name : names)
      faults.same(Where("fdt_subnode_offset", node.offset, name.c_str()),
                  fdt_subnode_offset(fdt, node.offset, name.c_str()),
                  reference::subnode_offset(fdt, node.offset, name.c_str()));
    paths.push_back(node.path);
    paths.push_back(node.path + "/");
    if (faults.any()) return;
  }
  for (const std::string &path : paths)
    faults.same(Where("fdt_path_offset", Where::no_offset, path.c_str()), fdt_path_offset(fdt, path.c_str()),
                reference::path_offset(fdt, path.c_str()));
}

// A reservation block whose entries the reference can count: it reads 16
// bytes past an entry's start without checking them against a totalsize
// below 16, and it edits with a negative block size when the block has no
// terminating entry.
bool reservations_countable(const uint8_t *fdt) {
  return fdt_totalsize(fdt) >= sizeof(fdt_reserve_entry) && reference::num_mem_rsv(fdt) >= 0;
}

// Reservations that end where the structure block may begin. The reference
// packs overlapping ones in place all the same, past the blob's end.
bool reservations_end_before_structure(const uint8_t *fdt) {
  return (uint64_t)fdt_off_mem_rsvmap(fdt) + ((uint64_t)fdt_num_mem_rsv(fdt) + 1) * sizeof(fdt_reserve_entry) <=
         fdt_off_dt_struct(fdt);
}

// Blocks that lie inside totalsize. The reference rearranges blocks it
// finds out of order without checking that they lie in the blob.
bool blocks_inside(const uint8_t *fdt) {
  uint64_t total = fdt_totalsize(fdt);
  uint64_t struct_size = fdt_version(fdt) >= 17 ? fdt_size_dt_struct(fdt) : 0;
  return fdt_off_mem_rsvmap(fdt) <= total && fdt_off_dt_struct(fdt) + struct_size <= total &&
         (uint64_t)fdt_off_dt_strings(fdt) + fdt_size_dt_strings(fdt) <= total;
}

// The calls the edit script makes, bound to one library or the other.
struct Library {
  int (*open_into)(const void *, void *, int);
  int (*create_empty_tree)(void *, int);
  int (*pack)(void *);
  int (*num_mem_rsv)(const void *);
  int (*del_mem_rsv)(void *, int);
  int (*path_offset)(const void *, const char *);
  int (*subnode_offset)(const void *, int, const char *);
  int (*add_subnode)(void *, int, const char *);
  int (*next_node)(const void *, int, int *);
  int (*first_property_offset)(const void *, int);
  const char *(*get_string)(const void *, int, int *);
  const void *(*getprop)(const void *, int, const char *, int *);
  int (*setprop)(void *, int, const char *, const void *, int);
  int (*setprop_inplace)(void *, int, const char *, const void *, int);
};

const Library this_library = {
    fdt_open_into,   fdt_create_empty_tree, fdt_pack,           fdt_num_mem_rsv,
    fdt_del_mem_rsv, fdt_path_offset,       fdt_subnode_offset, fdt_add_subnode,
    fdt_next_node,   fdt_first_property_offset, fdt_get_string, fdt_getprop,
    fdt_setprop,     fdt_setprop_inplace};

const Library reference_library = {
    reference::open_into,   reference::create_empty_tree, reference::pack,
    reference::num_mem_rsv, reference::del_mem_rsv,       reference::path_offset,
    reference::subnode_offset, reference::add_subnode,    reference::next_node,
    reference::first_property_offset, reference::get_string, reference::getprop,
    reference::setprop,     reference::setprop_inplace};

// What each step of an edit script gave, in order.
using Trace = std::vector<std::pair<std::string, int>>;

class Script {
 public:
  Script(const Library &lib, uint8_t *buf, const Edits &edits) : lib_(lib), buf_(buf), edits_(edits) {}

  // The hand-over tree's edits, from a copy of a source tree or from an
  // empty tree, then edits of existing nodes, packing, and the in-place
  // writes made at the exit from boot services.
  Trace run_from_source(const uint8_t *source) {
    if (step("fdt_open_into", lib_.open_into(source, buf_, edits_.bufsize)) == 0) hand_over();
    return std::move(trace_);
  }

  Trace run_from_empty_tree() {
    if (step("fdt_create_empty_tree", lib_.create_empty_tree(buf_, edits_.bufsize)) == 0) {
      int root = step("fdt_path_offset /", lib_.path_offset(buf_, "/"));
      fdt32_t two = cpu_to_fdt32(2);
      step("fdt_setprop #address-cells", lib_.setprop(buf_, root, "#address-cells", &two, 4));
      step("fdt_setprop #size-cells", lib_.setprop(buf_, root, "#size-cells", &two, 4));
      hand_over();
    }
    return std::move(trace_);
  }

 private:
  int step(const std::string &what, int result) {
    trace_.emplace_back(what, result);
    return result;
  }

  void hand_over() {
    int count = step("fdt_num_mem_rsv", lib_.num_mem_rsv(buf_));
    for (int n = count - 1; n >= 0; --n) step("fdt_del_mem_rsv", lib_.del_mem_rsv(buf_, n));
    int root = step("fdt_path_offset /", lib_.path_offset(buf_, "/"));
    int chosen = step("fdt_subnode_offset chosen", lib_.subnode_offset(buf_, root, "chosen"));
    if (chosen < 0) chosen = step("fdt_add_subnode chosen", lib_.add_subnode(buf_, root, "chosen"));
    if (chosen < 0) return;
    const std::string &line = edits_.command_line;
    if (set(chosen, "bootargs", line.c_str(), (int)line.size() + 1)) return;
    fdt64_t start = cpu_to_fdt64(0x48000000), end = cpu_to_fdt64(0x48123456);
    fdt64_t table = cpu_to_fdt64(0xbf6e1018);
    if (set(chosen, "tarvo,initrd-start", &start, 8) || set(chosen, "tarvo,initrd-end", &end, 8) ||
        set(chosen, "tarvo,uefi-system-table", &table, 8))
      return;
    const uint8_t ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    for (const auto &placeholder : placeholders())
      if (set(chosen, placeholder.first, ones, placeholder.second)) return;
    edit_existing_nodes();
    if (step("fdt_pack", lib_.pack(buf_)) != 0) return;
    step("totalsize", (int)fdt_totalsize(buf_));
    write_in_place();
  }

  static std::vector<std::pair<const char *, int>> placeholders() {
    return {{"tarvo,uefi-mmap-start", 8},
            {"tarvo,uefi-mmap-size", 4},
            {"tarvo,uefi-mmap-desc-size", 4},
            {"tarvo,uefi-mmap-desc-ver", 4}};
  }

  bool set(int node, const char *name, const void *value, int len) {
    return step(std::string("fdt_setprop ") + name, lib_.setprop(buf_, node, name, value, len)) != 0;
  }

  int nth_node(int n) {
    int depth = 0, node = lib_.next_node(buf_, -1, &depth);
    while (n-- > 0 && node >= 0) node = lib_.next_node(buf_, node, &depth);
    return node;
  }

  // Grows, shrinks and adds properties and adds children across the tree,
  // so that later nodes and strings move.
  void edit_existing_nodes() {
    const std::vector<uint8_t> &value = edits_.value;
    for (int n = 0; n < 12; ++n) {
      int node = nth_node(n * 3);
      if (node < 0) return;
      std::string where = " on node " + std::to_string(n * 3);
      step("fdt_setprop new" + where,
           lib_.setprop(buf_, node, edits_.new_property.c_str(), value.data(), (int)value.size()));
      int prop = lib_.first_property_offset(buf_, node);
      const void *p = prop >= 0 ? fdt_offset_ptr(buf_, prop, sizeof(fdt_property)) : nullptr;
      const char *name = p ? lib_.get_string(buf_, name_offset(p), nullptr) : nullptr;
      if (name) {
        std::string kept = name;
        int len = 0;
        lib_.getprop(buf_, node, kept.c_str(), &len);
        std::vector<uint8_t> longer((size_t)std::max(len, 0) + value.size() + 3, 0x5a);
        step("fdt_setprop grow" + where, lib_.setprop(buf_, node, kept.c_str(), longer.data(), (int)longer.size()));
        step("fdt_setprop shrink" + where, lib_.setprop(buf_, node, kept.c_str(), value.data(), 1));
      }
      if (n % 2 == 0) {
        step("fdt_add_subnode" + where, lib_.add_subnode(buf_, node, edits_.new_node.c_str()));
        step("fdt_add_subnode again" + where, lib_.add_subnode(buf_, node, edits_.new_node.c_str()));
      }
    }
  }

  void write_in_place() {
    int chosen = step("fdt_path_offset /chosen", lib_.path_offset(buf_, "/chosen"));
    const uint8_t values[8] = {0, 0, 0, 0, 0x4f, 0x00, 0x10, 0x00};
    for (const auto &placeholder : placeholders())
      step(std::string("fdt_setprop_inplace ") + placeholder.first,
           lib_.setprop_inplace(buf_, chosen, placeholder.first, values, placeholder.second));
    step("fdt_setprop_inplace wrong length",
         lib_.setprop_inplace(buf_, chosen, "tarvo,uefi-mmap-size", values, 8));
    step("fdt_setprop_inplace missing",
         lib_.setprop_inplace(buf_, chosen, "tarvo,no-such-property", values, 4));
    // The reference's own check of the result.
    step("reference fdt_check_header", reference::check_header(buf_));
  }

  const Library &lib_;
  uint8_t *buf_;
  const Edits &edits_;
  Trace trace_;
};

void compare_traces(const Trace &mine, const Trace &ref, Faults &faults) {
  for (size_t i = 0; i < std::max(mine.size(), ref.size()); ++i) {
    if (i >= mine.size() || i >= ref.size()) {
      faults.add("edit scripts end at different steps: " + std::to_string(mine.size()) + " here, " +
                 std::to_string(ref.size()) + " in the reference");
      return;
    }
    if (mine[i].first != ref[i].first || !faults.same(mine[i].first, mine[i].second, ref[i].second))
      return;
  }
}

void compare_buffers(const Blob &mine, const Blob &ref, size_t offset, Faults &faults) {
  if (std::memcmp(mine.data(), ref.data(), mine.size()) == 0) return;
  std::string mine_dump = reference::dump(mine.data() + offset);
  std::string ref_dump = reference::dump(ref.data() + offset);
  faults.add(mine_dump == ref_dump ? "edited blobs differ in their bytes, not in their trees"
                                   : "edited trees differ\nhere:\n" + mine_dump + "reference:\n" + ref_dump);
}

}  // namespace

namespace {

// Blob storage. Blocks of 64 KB and more are kept for later blobs: the
// fuzz target makes blobs of up to a few megabytes for every input, and the
// sanitizer's allocator maps each such block afresh, to be faulted in page
// by page. A kept block is rounded up to a power of two; the bytes beyond
// the blob are poisoned for the address sanitizer, as they would be behind
// a block of the blob's own size.
constexpr size_t smallest_kept_block = size_t(1) << 16;
constexpr size_t blocks_kept_per_size = 16;

size_t kept_block_size(size_t size) {
  size_t block = smallest_kept_block;
  while (block < size) block *= 2;
  return block;
}

std::vector<uint8_t *> kept_by_size[8 * sizeof(size_t)];

std::vector<uint8_t *> &kept_blocks(size_t block_size) {
  size_t index = 0;
  while ((smallest_kept_block << index) < block_size) ++index;
  return kept_by_size[index];
}

uint8_t *take_block(size_t size) {
  if (size < smallest_kept_block) return static_cast<uint8_t *>(::operator new(size));
  size_t block_size = kept_block_size(size);
  std::vector<uint8_t *> &kept = kept_blocks(block_size);
  uint8_t *block;
  if (kept.empty()) {
    block = static_cast<uint8_t *>(::operator new(block_size));
#if defined(__SANITIZE_ADDRESS__) || defined(__clang__) && __has_feature(address_sanitizer)
    // Kept for good: not a leak of the input that first asked for it.
    __lsan_ignore_object(block);
#endif
  } else {
    block = kept.back();
    kept.pop_back();
  }
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  ASAN_POISON_MEMORY_REGION(block + size, block_size - size);
  return block;
}

void give_back_block(uint8_t *block, size_t size) {
  if (block == nullptr) return;
  if (size < smallest_kept_block) return ::operator delete(block);
  size_t block_size = kept_block_size(size);
  std::vector<uint8_t *> &kept = kept_blocks(block_size);
  if (kept.size() >= blocks_kept_per_size) {
    ASAN_UNPOISON_MEMORY_REGION(block, block_size);
    return ::operator delete(block);
  }
  // Poisoned whole while it waits, as a freed block would be.
  ASAN_POISON_MEMORY_REGION(block, block_size);
  kept.push_back(block);
}

}  // namespace

// Blobs of up to a few megabytes are made for every fuzz input: each byte
// is written once, copied or filled.
Blob::Blob(const void *bytes, size_t copied, size_t size, uint8_t fill)
    : bytes_(take_block((size + 7) / 8 * 8 + 8)), storage_size_((size + 7) / 8 * 8 + 8), size_(size) {
  if (copied) std::memcpy(bytes_, bytes, copied);
  std::memset(bytes_ + copied, fill, storage_size_ - copied);
}

Blob::Blob(const Blob &other)
    : bytes_(take_block(other.storage_size_)), storage_size_(other.storage_size_), size_(other.size_) {
  if (storage_size_) std::memcpy(bytes_, other.bytes_, storage_size_);
}

Blob::~Blob() { give_back_block(bytes_, storage_size_); }

void Blob::swap(Blob &other) noexcept {
  std::swap(bytes_, other.bytes_);
  std::swap(storage_size_, other.storage_size_);
  std::swap(size_, other.size_);
}

bool has_wrapping_length(const uint8_t *fdt, size_t size) {
  uint64_t total = std::min<uint64_t>(fdt_totalsize(fdt), size);
  // Every byte offset: the sweeps also start the walker at unaligned ones.
  // Such a length starts with a 0xff byte, which memchr finds quickly.
  uint64_t off = fdt_off_dt_struct(fdt);
  while (off + 4 <= total) {
    const void *ff = std::memchr(fdt + off, 0xff, total - 3 - off);
    if (!ff) return false;
    off = (uint64_t)((const uint8_t *)ff - fdt);
    if (fdt32_ld((const fdt32_t *)(fdt + off)) >= 0xfffffff0u) return true;
    ++off;
  }
  return false;
}

std::vector<std::string> compare_reading(const uint8_t *fdt, size_t size) {
  Faults faults(fdt);
  faults.same("fdt_check_header", fdt_check_header(fdt), reference::check_header(fdt));
  if (size < sizeof(fdt_header) || fdt_totalsize(fdt) > size || has_wrapping_length(fdt, size))
    return faults.take();
  if (fdt_totalsize(fdt) >= sizeof(fdt_reserve_entry))
    faults.same("fdt_num_mem_rsv", fdt_num_mem_rsv(fdt), reference::num_mem_rsv(fdt));
  std::vector<WalkedNode> nodes = walk_with_depth(fdt, faults);
  walk_without_depth(fdt, faults);
  if (!faults.any()) compare_lookups(fdt, nodes, faults);
  if (!faults.any()) sweep_offsets(fdt, faults);
  return faults.take();
}

std::vector<std::string> compare_editing(const uint8_t *fdt, size_t size, const Edits &edits) {
  Faults faults(fdt);
  // Both libraries trust the header's totalsize: the blob must be that long.
  if (size < sizeof(fdt_header) || fdt_totalsize(fdt) > size) return faults.take();
  size_t room = (size_t)std::max(edits.bufsize, 0);
  Blob mine(room, 0xa5), ref(room, 0xa5);
  Trace mine_trace = Script(this_library, mine.data(), edits).run_from_source(fdt);
  // The reference goes wrong on some damaged blobs (see the conditions);
  // on those only this library runs, for its own sake.
  if (has_wrapping_length(fdt, size) || !reservations_countable(fdt) || !blocks_inside(fdt))
    return faults.take();
  Trace ref_trace = Script(reference_library, ref.data(), edits).run_from_source(fdt);
  compare_traces(mine_trace, ref_trace, faults);
  if (!faults.any()) compare_buffers(mine, ref, 0, faults);
  // Opening the blob where it stands, with room behind it: the new layout
  // is built at the start when that leaves the blob intact, else behind it.
  int in_place_size = (int)size + (int)room;
  Blob mine_in_place(fdt, size, in_place_size, 0xa5), ref_in_place(fdt, size, in_place_size, 0xa5);
  int mine_result = fdt_open_into(mine_in_place.data(), mine_in_place.data(), in_place_size);
  // A totalsize below the header's own size puts the new header over the
  // old one's last fields, which the reference reads only after writing it.
  if (fdt_totalsize(fdt) >= sizeof(fdt_header)) {
    faults.same("fdt_open_into in place", mine_result,
                reference::open_into(ref_in_place.data(), ref_in_place.data(), in_place_size));
    if (!faults.any()) compare_buffers(mine_in_place, ref_in_place, 0, faults);
  }
  // Packing the blob as it stands, without the copy that fdt_open_into
  // makes: the editors' own header checks see the blob's layout and version.
  Blob mine_packed(fdt, size), ref_packed(fdt, size);
  mine_result = fdt_pack(mine_packed.data());
  if (reservations_end_before_structure(fdt)) {
    faults.same("fdt_pack in place", mine_result, reference::pack(ref_packed.data()));
    if (!faults.any()) compare_buffers(mine_packed, ref_packed, 0, faults);
  }
  return faults.take();
}

std::vector<std::string> compare_empty_tree(int bufsize, int misalignment) {
  Faults faults(nullptr);
  size_t room = (size_t)std::max(bufsize, 0) + (size_t)misalignment;
  Blob mine(room, 0xa5), ref(room, 0xa5);
  Edits edits;
  edits.bufsize = bufsize;
  Trace mine_trace = Script(this_library, mine.data() + misalignment, edits).run_from_empty_tree();
  Trace ref_trace = Script(reference_library, ref.data() + misalignment, edits).run_from_empty_tree();
  compare_traces(mine_trace, ref_trace, faults);
  // A buffer too small for the empty tree is left as it was here, where
  // the reference leaves a half-made header in it.
  if (!faults.any() && mine_trace.size() > 1) compare_buffers(mine, ref, (size_t)misalignment, faults);
  return faults.take();
}

}  // namespace differential
