// ram_start_from_dtb and read_root_cell_count on real device trees: the
// cases of cases.tsv and those of the emulator bench's ram_start.cases,
// each tree compiled from its .dts with dtc when the test runs.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "boot_core/ram_start.h"

namespace {

struct ram_start_case {
  std::string name;
  std::string tree;
  uint32_t candidate;
  uint32_t expected;
};

constexpr uint32_t RAM_START_GUESS_MASK = 0xF8000000;
constexpr uint32_t KERNEL_OFFSET_IN_RAM = 0x8000;

uint32_t number(const std::string &text) { return uint32_t(std::stoul(text, nullptr, 0)); }

std::string hex(uint32_t value) {
  char text[11];
  std::snprintf(text, sizeof text, "0x%08x", unsigned(value));
  return text;
}

std::string trim(const std::string &text) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t");
  return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// cases.tsv: name, tree, candidate, expected.
void load_host_cases(std::vector<ram_start_case> *cases) {
  std::ifstream in(RAM_START_HOST_CASES);
  ASSERT_TRUE(in) << "cannot read " << RAM_START_HOST_CASES;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ram_start_case c;
    std::string candidate, expected;
    ASSERT_TRUE(fields >> c.name >> c.tree >> candidate >> expected) << "malformed: " << line;
    c.candidate = number(candidate);
    c.expected = number(expected);
    cases->push_back(c);
  }
}

// The emulator bench's lines (name | board | cpu | options | loader | image
// | expectations): the tree is the {ram_start.NAME} artifact that the shim
// hands over, or none after a start by the generic loader (r2 = 0); the
// guess comes from the image's load address; the RAM start is the entry
// address - 0x8000.
void load_emulator_cases(std::vector<ram_start_case> *cases) {
  std::ifstream in(RAM_START_EMULATOR_CASES);
  ASSERT_TRUE(in) << "cannot read " << RAM_START_EMULATOR_CASES;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#' || line.rfind("set ", 0) == 0) continue;
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '|');) fields.push_back(trim(field));
    ASSERT_EQ(fields.size(), 7u) << "malformed: " << line;
    ram_start_case c;
    c.name = fields[0];
    const std::string &options = fields[3], &loader = fields[4], &expectations = fields[6];
    const std::string tree_token = "{ram_start.", image_token = "file={image},addr=";
    const size_t tree_at = options.find(tree_token);
    const size_t image_at = options.find(image_token);
    if (tree_at != std::string::npos && image_at != std::string::npos) {
      const size_t begin = tree_at + tree_token.size();
      c.tree = options.substr(begin, options.find('}', begin) - begin);
      c.candidate = number(options.substr(image_at + image_token.size())) & RAM_START_GUESS_MASK;
    } else {
      ASSERT_EQ(loader.rfind("generic addr=", 0), 0u) << c.name << ": neither a tree nor r2 = 0";
      c.tree = "none";
      c.candidate = number(loader.substr(std::string("generic addr=").size())) & RAM_START_GUESS_MASK;
    }
    const size_t entry_at = expectations.find("entry=");
    ASSERT_NE(entry_at, std::string::npos) << c.name << ": no entry= expectation";
    c.expected = number(expectations.substr(entry_at + 6)) - KERNEL_OFFSET_IN_RAM;
    cases->push_back(c);
  }
}

class tree_compiler {
 public:
  tree_compiler() {
    char pattern[] = "/tmp/ram_start_trees.XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made != nullptr) dir_ = made;
  }
  ~tree_compiler() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // The blob dtc makes of source_path; empty when dtc fails.
  std::vector<uint8_t> compile_file(const std::string &source_path) {
    const std::string out = dir_ + "/tree" + std::to_string(count_++) + ".dtb";
    const std::string command = std::string(DTC) + " -q -I dts -O dtb -o '" + out + "' '" + source_path + "'";
    if (dir_.empty() || std::system(command.c_str()) != 0) return {};
    std::ifstream blob(out, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(blob), {});
  }

  std::vector<uint8_t> compile_text(const std::string &source) {
    const std::string path = dir_ + "/source" + std::to_string(count_++) + ".dts";
    std::ofstream(path) << source;
    return compile_file(path);
  }

  std::vector<uint8_t> compile_named(const std::string &tree) {
    return compile_file(std::string(RAM_START_TREES) + "/" + tree + ".dts");
  }

 private:
  std::string dir_;
  unsigned count_ = 0;
};

// Boot data of the older kind: an ATAG list (ATAG_CORE, then ATAG_NONE).
const uint32_t atag_list[] = {5, 0x54410001, 1, 4096, 0, 0, 0};

// The device-tree magic and nothing valid after it: every library call
// fails, so the walk finds nothing.
const uint8_t magic_only[40] = {0xd0, 0x0d, 0xfe, 0xed};

TEST(RamStartFromDtb, CaseTable) {
  tree_compiler compiler;
  std::vector<ram_start_case> cases;
  load_host_cases(&cases);
  load_emulator_cases(&cases);
  ASSERT_FALSE(cases.empty());
  for (const ram_start_case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> blob;
    const void *tree;
    if (c.tree == "none") {
      tree = nullptr;
    } else if (c.tree == "not-a-tree") {
      tree = atag_list;
    } else if (c.tree == "magic-only") {
      tree = magic_only;
    } else {
      blob = compiler.compile_named(c.tree);
      ASSERT_FALSE(blob.empty()) << "dtc failed on " << c.tree;
      tree = blob.data();
    }
    EXPECT_EQ(hex(ram_start_from_dtb(c.candidate, tree)), hex(c.expected));
  }
}

TEST(ReadRootCellCount, ValuesAsTheTreeHoldsThem) {
  tree_compiler compiler;
  struct {
    const char *tree;
    const char *property;
    uint32_t expected;
  } const cases[] = {
      {"cells_2_2", "#address-cells", 2},
      {"address_cells_3", "#address-cells", 3},  // above 2: returned unchanged
      {"address_cells_0", "#address-cells", 0},
      {"size_cells_short", "#size-cells", 1},    // shorter than a cell
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.tree) + " " + c.property);
    const std::vector<uint8_t> blob = compiler.compile_named(c.tree);
    ASSERT_FALSE(blob.empty());
    EXPECT_EQ(read_root_cell_count(blob.data(), c.property), c.expected);
  }

  const std::vector<uint8_t> bare = compiler.compile_text("/dts-v1/;\n/ { node { }; };\n");
  ASSERT_FALSE(bare.empty());
  EXPECT_EQ(read_root_cell_count(bare.data(), "#address-cells"), 1u) << "absent property";
  EXPECT_EQ(read_root_cell_count(magic_only, "#size-cells"), 1u) << "root cannot be found";
}

}  // namespace
