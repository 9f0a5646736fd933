/*
 * Produces device-tree blobs for tests by running dtc on source text or by having QEMU dump a
 * machine's tree. Both ways write into a temporary directory of their own, read the blob into
 * memory and then drop the directory. A failed command records a test failure and yields an empty
 * vector, so callers must cope with one.
 */
#include "fdt/tests/tree_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tree_sources {

namespace {

class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp puts the chosen name over the X characters.
    char pattern[] = "/tmp/fdt-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made) path_ = made;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string file(const char *name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

std::vector<uint8_t> read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::vector<uint8_t> compile(const std::string &dts_text, const std::string &dtc_options) {
  TempDir dir;
  EXPECT_TRUE(dir.ok());
  // The temporary stream closes at the end of this statement, so the text is on disk before dtc
  // starts.
  std::ofstream(dir.file("tree.dts")) << dts_text;
  std::string command = "dtc -q -I dts -O dtb " + dtc_options + " -o '" + dir.file("tree.dtb") +
                        "' '" + dir.file("tree.dts") + "'";
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0 ? read_file(dir.file("tree.dtb")) : std::vector<uint8_t>();
}

std::vector<uint8_t> from_qemu(const std::string &machine, const std::string &options) {
  TempDir dir;
  EXPECT_TRUE(dir.ok());
  // The timeout turns a hung QEMU into a nonzero status.
  std::string command = "timeout 60 qemu-system-arm -M " + machine + " " + options +
                        " -nic none -no-reboot -nographic -machine dumpdtb='" + dir.file("qemu.dtb") +
                        "' </dev/null >/dev/null 2>&1";
  int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  return status == 0 ? read_file(dir.file("qemu.dtb")) : std::vector<uint8_t>();
}

}  // namespace tree_sources
