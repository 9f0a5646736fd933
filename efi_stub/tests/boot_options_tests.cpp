// Boot options and the shared text routines: option tables, argument
// splitting, list items, number parsing and the character classes.
#include <string>
#include <vector>

#include "efi_stub/boot_options.h"
#include "efi_stub/tests/text_layer_fixture.h"

namespace {

using BootOptionsTest = TextLayerTest;

// Mirror of the five option globals. The tables below fill it by position, so reordering these
// fields changes the meaning of every row.
struct option_values {
  int32_t log_level;
  uint8_t kaslr_disabled;
  uint8_t initrd_disabled;
  uint8_t virtual_map_disabled;
  uint8_t pci_dma_disable_at_exit;
};

// Tests compare this text rather than the struct, so one failed expectation shows all five values
// side by side.
std::string describe(const option_values &v) {
  return "log_level " + std::to_string(v.log_level) + ", kaslr_disabled " + std::to_string(v.kaslr_disabled) +
         ", initrd_disabled " + std::to_string(v.initrd_disabled) + ", virtual_map_disabled " +
         std::to_string(v.virtual_map_disabled) + ", pci_dma_disable_at_exit " +
         std::to_string(v.pci_dma_disable_at_exit);
}

// Copies the globals in field order; a later parse or reset does not change the copy.
option_values current_values() {
  return {log_level, kaslr_disabled, initrd_disabled, virtual_map_disabled, pci_dma_disable_at_exit};
}

// Each row is parsed from freshly reset options and all five values are compared, so an option
// that disturbs an unrelated setting fails too.
TEST_F(BootOptionsTest, OptionTable) {
  constexpr option_values initial = {7, 1, 0, 0, 0};
  struct option_case {
    std::string line;
    option_values want;
  };
  // Rows worth knowing before changing the parser: log levels follow the last word, so "quiet
  // efi=debug" gives 10 and "efi=debug quiet" gives 4. Each "efi=" with a value, even an empty
  // one, sets virtual_map_disabled anew, while a bare "efi" leaves it. pci_dma_disable_at_exit
  // survives a later "efi=nochunk", and within one list the "no_" form wins in either order. "--"
  // ends the parsing, but "--=1" does not. "nokaslr" shows no change because kaslr_disabled
  // already starts at 1.
  const option_case cases[] = {
      {"", initial},
      {" \t\n ", initial},
      {"nokaslr", initial},
      {"quiet", {4, 1, 0, 0, 0}},
      {"noinitrd", {7, 1, 1, 0, 0}},
      {"efi=debug quiet", {4, 1, 0, 0, 0}},
      {"quiet efi=debug", {10, 1, 0, 0, 0}},
      {"efi=novamap efi=debug", {10, 1, 0, 0, 0}},
      {"efi=novamap", {7, 1, 0, 1, 0}},
      {"efi=novamap efi=", {7, 1, 0, 0, 0}},
      {"efi=novamap efi", {7, 1, 0, 1, 0}},
      {"efi=debug,novamap", {10, 1, 0, 1, 0}},
      {"efi=xnovamap", initial},
      {"efi=novamapx", initial},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", initial},
      {"efi=disable_early_pci_dma,no_disable_early_pci_dma", initial},
      {"efi=disable_early_pci_dma", {7, 1, 0, 0, 1}},
      {"efi=disable_early_pci_dma efi=nochunk", {7, 1, 0, 0, 1}},
      {"efi=\"debug, novamap\"", {10, 1, 0, 0, 0}},
      {"quiet=0", {4, 1, 0, 0, 0}},
      {"Quiet", initial},
      {"-- quiet", initial},
      {"--=1 quiet", {4, 1, 0, 0, 0}},
      {"\"quiet\"", {4, 1, 0, 0, 0}},
      {"=quiet", initial},
      {"root=disk0 quiet console=serial0", {4, 1, 0, 0, 0}},
      {"a=\"x y\" noinitrd", {7, 1, 1, 0, 0}},
      {"\"a b\" noinitrd", {7, 1, 1, 0, 0}},
      {"x=\"quiet noinitrd\"", initial},
      {"noinitrd\xA0quiet", {4, 1, 1, 0, 0}},  // 0xA0 ends an argument
      {"noinitrd\xC2\xA0quiet", {4, 1, 0, 0, 0}},  // ... also as the second byte of U+00A0
      {"quiet\xC2", initial},
      {std::string(1017, 'x') + " quiet", {4, 1, 0, 0, 0}},
      {std::string(1018, 'x') + " quiet", initial},  // only "quie" lies within 1023 bytes
  };
  for (const auto &c : cases) {
    // The options are globals, so without the reset a row would inherit what the row before it
    // set.
    reset_options();
    EXPECT_EQ(parse_boot_options(c.line.c_str()), EFI_SUCCESS) << c.line;
    EXPECT_EQ(describe(current_values()), describe(c.want)) << "command line: " << c.line;
  }
  EXPECT_EQ(fw.output_calls().size(), 0u) << "the parser prints nothing";
}

// A null line succeeds without reaching the pool, which tells it apart from an empty string that
// merely sets nothing.
TEST_F(BootOptionsTest, NullLineSetsNothingAndAllocatesNothing) {
  EXPECT_EQ(parse_boot_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fw.call_count(efi_service::AllocatePool), 0u);
}

// The quoted value and the blank are places where splitting would have to end a string. The
// caller's text must come back unchanged, and the one pool block taken for the copy must be freed
// again.
TEST_F(BootOptionsTest, WorksOnACopyAndFreesIt) {
  std::string line = "a=\"b c\" quiet";
  EXPECT_EQ(parse_boot_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(line, "a=\"b c\" quiet");
  EXPECT_EQ(fw.call_count(efi_service::AllocatePool), 1u);
  EXPECT_EQ(fw.call_count(efi_service::FreePool), 1u);
}

// The line names three options that would each change a value, so the unchanged defaults show that
// a failed copy stops the parser before it applies the first one.
TEST_F(BootOptionsTest, FailedCopyReturnsItsStatusAndSetsNothing) {
  fw.fail_nth_call(efi_service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(parse_boot_options("quiet noinitrd efi=novamap"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(describe(current_values()), describe({7, 1, 0, 0, 0}));
}

TEST(BootOptionText, SplitNextArgument) {
  struct split_case {
    std::string text;
    std::string name;
    // Null and "" are different answers: "quiet" has no value, while "a=" has an empty one.
    const char *value;  // null: no value
    std::string rest;
  };
  // An '=' in first place belongs to the name, so "=a=b" splits at the second one into "=a" and
  // "b". An opening quote before the name is dropped and blanks inside it do not split, but a
  // quote in mid-word stays: "a b"c d yields the name a b"c and the rest d.
  const split_case cases[] = {
      {"quiet", "quiet", nullptr, ""},
      {"quiet  next", "quiet", nullptr, "next"},
      {"a=b c", "a", "b", "c"},
      {"a=b=c", "a", "b=c", ""},
      {"a=", "a", "", ""},
      {"=quiet", "=quiet", nullptr, ""},
      {"=a=b", "=a", "b", ""},
      {"a=\"x y\" z", "a", "x y", "z"},
      {"a=\"x y", "a", "x y", ""},
      {"a=\"", "a", "", ""},
      {"\"quiet\" z", "quiet", nullptr, "z"},
      {"\"a=b\"", "a", "b", ""},
      {"\"a b\"c d", "a b\"c", nullptr, "d"},
      {"\"a=\"b c\"\"", "a", "b", "c\"\""},  // the value's quote closes the argument's
      {"a\"=\"b", "a\"", "b", ""},  // an '=' inside quotes splits too
      {"\"", "", nullptr, ""},
      {"x\ty", "x", nullptr, "y"},
      {"x\xA0y", "x", nullptr, "y"},
  };
  for (const auto &c : cases) {
    // The splitter takes a writable char *, so each row gets its own NUL-terminated copy and the
    // table stays as it is.
    std::vector<char> text(c.text.begin(), c.text.end());
    text.push_back(0);
    char *name = nullptr;
    // A non-null start value makes the null check below meaningful: a splitter that forgot to
    // store null for an argument without a value would fail it.
    char *value = reinterpret_cast<char *>(1);
    char *rest = split_next_argument(text.data(), &name, &value);
    EXPECT_EQ(std::string(name), c.name) << c.text;
    if (c.value) {
      ASSERT_NE(value, nullptr) << c.text;
      EXPECT_EQ(std::string(value), c.value) << c.text;
    } else {
      EXPECT_EQ(value, nullptr) << c.text;
    }
    EXPECT_EQ(std::string(rest), c.rest) << c.text;
  }
}

// An item must fill the whole stretch between commas, and blanks count as part of it: "a, b" holds
// " b" but not "b". The empty item is found between the two commas of "a,,b", yet not in an empty
// list.
TEST(BootOptionText, ListHasItem) {
  struct list_case {
    const char *list;
    const char *item;
    bool held;
  };
  const list_case cases[] = {
      {"debug,novamap", "debug", true},   {"debug,novamap", "novamap", true}, {"novamap", "novamap", true},
      {"xnovamap", "novamap", false},     {"novamapx", "novamap", false},     {"", "novamap", false},
      {"", "", false},                     {"a,,b", "", true},                 {"a, b", "b", false},
      {"a, b", " b", true},                {"debu", "debug", false},           {"a,b,", "c", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(list_has_item(c.list, c.item), c.held) << '"' << c.list << "\" / \"" << c.item << '"';
}

TEST(BootOptionText, ParseUnsignedNumber) {
  struct number_case {
    const char *text;
    uint32_t base;
    uint64_t value;
    size_t consumed;
  };
  // Base 0 picks the base from the prefix, and "0x" counts as one only with a hex digit behind it:
  // "0x" alone reads as the octal 0 and stops at the 'x'. With base 16 given, the prefix is
  // skipped regardless, so "0xg" consumes 2. A value of 2^64 wraps to 0 with all 20 digits
  // consumed. Letters past 'f' are no digits, even in base 36.
  const number_case cases[] = {
      {"0x1F", 0, 31, 4},
      {"0x", 0, 0, 1},
      {"0X1f,", 0, 31, 4},
      {"017", 0, 15, 3},
      {"08", 0, 0, 1},
      {"-5", 0, 0, 0},
      {" 5", 0, 0, 0},
      {"123abc", 0, 123, 3},
      {"0xg", 16, 0, 2},
      {"ff", 16, 255, 2},
      {"0xFFz", 16, 255, 4},
      {"0x1F", 10, 0, 1},
      {"18446744073709551616", 10, 0, 20},
      {"18446744073709551615", 10, ~0ull, 20},
      {"zz", 36, 0, 0},
      {"777", 8, 511, 3},
  };
  for (const auto &c : cases) {
    const char *end = nullptr;
    EXPECT_EQ(parse_unsigned_number(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text << " base " << c.base;
  }
  // The end pointer is optional.
  EXPECT_EQ(parse_unsigned_number("42", nullptr, 0), 42u);
}

TEST(BootOptionText, SkipWhitespace) {
  // Seven whitespace bytes, 0xA0 among them, stand before the 'x', hence the offset 7; the blank
  // string shows that the skip stops at the NUL.
  const char text[] = " \t\r\n\v\f\xA0x";
  EXPECT_EQ(skip_whitespace(text), text + 7);
  const char blank[] = "  ";
  EXPECT_EQ(skip_whitespace(blank), blank + 2);
}

TEST(BootOptionText, CharacterClassTable) {
  struct class_range {
    unsigned first;
    unsigned last;
    uint8_t classes;
  };
  // Inclusive ranges with the exact class byte of each code. Bits combine: 'A' to 'F' carry the
  // 0x01 of the other capitals plus 0x40, which 'a' to 'f' carry as well.
  const class_range ranges[] = {
      {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0}, {0x21, 0x2F, 0x10},
      {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10},
      {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02}, {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00},
      {0xA0, 0xA0, 0xA0}, {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
      {0xDF, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
  };
  // Counts the codes compared; a range left out of the table would leave the sum below 256.
  unsigned covered = 0;
  for (const auto &r : ranges)
    for (unsigned c = r.first; c <= r.last; c++, covered++)
      EXPECT_EQ(character_class_table[c], r.classes) << "code 0x" << std::hex << c;
  EXPECT_EQ(covered, 256u);
}

}  // namespace
