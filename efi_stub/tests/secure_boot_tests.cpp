// The Secure Boot query on the firmware double's variables.
#include "efi_stub/secure_boot.h"

#include <optional>

#include "efi_stub/tests/main_road_fixture.h"

namespace {

// What the query asked GetVariable, call by call.
struct variable_read {
  std::u16string name;
  bool mok_guid;
  bool attributes_asked;
  // The buffer size as passed in, before the service can overwrite it.
  UINTN size;
};
std::vector<variable_read> reads;
// The double's own GetVariable, kept so that the recorder can forward to it.
EFI_GET_VARIABLE double_get_variable = nullptr;

EFI_STATUS EFIAPI recording_get_variable(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size,
                                         VOID *data) {
  // Recorded before forwarding, because GetVariable may change *size; failing calls are listed
  // too.
  reads.push_back(variable_read{name, same_guid(*guid, MOK_VARIABLE_GUID), attributes != nullptr, *size});
  return double_get_variable(name, guid, attributes, size, data);
}

using bytes = std::optional<std::vector<UINT8>>;
constexpr UINT32 VOLATILE = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 NON_VOLATILE = VOLATILE | EFI_VARIABLE_NON_VOLATILE;

struct secure_boot_case {
  const char *what;
  // Without a value the variable is never set, which the query must tell apart from a variable
  // that holds 0.
  bytes secure_boot;
  bytes setup_mode;
  bytes mok_state;
  UINT32 mok_attributes;
  unsigned failing_read;  // 1-based GetVariable call that fails, 0: none
  EFI_STATUS failure;
  secure_boot_state expected;
  unsigned expected_reads;
  const char *expected_console;
};
// gtest finds this by argument-dependent lookup, so a failing case is reported by its description
// instead of a dump of its bytes.
void PrintTo(const secure_boot_case &c, std::ostream *out) { *out << c.what; }

const char *const ENABLED_LINE = "EFI stub: UEFI Secure Boot is enabled.\n";
const char *const UNKNOWN_LINE = "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\n";

class secure_boot_test : public main_road_test, public ::testing::WithParamInterface<secure_boot_case> {};

TEST_P(secure_boot_test, reduces_the_variables_to_a_state) {
  const secure_boot_case &c = GetParam();
  if (c.secure_boot)
    services.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, VOLATILE, *c.secure_boot);
  if (c.setup_mode)
    services.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, VOLATILE, *c.setup_mode);
  if (c.mok_state)
    services.set_variable(u"MokSBStateRT", MOK_VARIABLE_GUID, c.mok_attributes, *c.mok_state);
  // The same names under the other namespace must not be taken instead.
  services.set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, VOLATILE, {1});
  if (c.failing_read)
    fw.fail_nth_call(efi_service::GetVariable, c.failing_read, c.failure);
  // The list is global and outlives a single case, so reads left by the case before must go.
  reads.clear();
  // Saved before the pointer is replaced; in the opposite order the recorder would forward to
  // itself without end.
  double_get_variable = fw.runtime_services()->GetVariable;
  fw.runtime_services()->GetVariable = recording_get_variable;

  EXPECT_EQ(query_secure_boot_state(), c.expected);
  EXPECT_EQ(console(), c.expected_console);

  // Fatal on a mismatch, which also keeps the index into the three names below in range, as no
  // case expects more than 3 reads.
  ASSERT_EQ(reads.size(), c.expected_reads);
  const char16_t *names[] = {u"SecureBoot", u"SetupMode", u"MokSBStateRT"};
  for (size_t i = 0; i < reads.size(); i++) {
    EXPECT_EQ(reads[i].name, names[i]);
    EXPECT_EQ(reads[i].mok_guid, i == 2);
    EXPECT_EQ(reads[i].attributes_asked, i == 2) << "only MokSBStateRT's attributes matter";
    // The query offers room for one byte only, so a two-byte variable cannot be delivered and
    // counts as a failed read.
    EXPECT_EQ(reads[i].size, 1u);
  }
  EXPECT_EQ(fw.live_pool_count(), 0u) << leaks();
}

// The read count shows where the query stops. A missing or unreadable SecureBoot ends it after 1
// read, as disabled or unknown respectively. SetupMode is read even when SecureBoot is 0, and
// either SecureBoot 0 or SetupMode 1 ends it after 2. Only then is MokSBStateRT read, and it turns
// the result to disabled only when it is a single byte 1 without the non-volatile attribute: the
// value 1 with VOLATILE gives disabled, the same value with NON_VOLATILE stays enabled.
INSTANTIATE_TEST_SUITE_P(
    variables, secure_boot_test,
    ::testing::Values(
        secure_boot_case{"no SecureBoot variable", {}, {}, {}, 0, 0, 0, SECURE_BOOT_DISABLED, 1, ""},
        secure_boot_case{"SecureBoot off", {{0}}, {{0}}, {}, 0, 0, 0, SECURE_BOOT_DISABLED, 2, ""},
        secure_boot_case{"setup mode", {{1}}, {{1}}, {{0}}, VOLATILE, 0, 0, SECURE_BOOT_DISABLED, 2, ""},
        secure_boot_case{"on, no MokSBStateRT", {{1}}, {{0}}, {}, 0, 0, 0, SECURE_BOOT_ENABLED, 3, ENABLED_LINE},
        secure_boot_case{"any non-zero SecureBoot is on", {{2}}, {{0}}, {}, 0, 0, 0, SECURE_BOOT_ENABLED, 3,
                         ENABLED_LINE},
        secure_boot_case{"SetupMode unreadable: not in setup mode", {{1}}, {{1}}, {}, 0, 2, EFI_DEVICE_ERROR,
                         SECURE_BOOT_ENABLED, 3, ENABLED_LINE},
        secure_boot_case{"SetupMode missing", {{1}}, {}, {{1}}, VOLATILE, 0, 0, SECURE_BOOT_DISABLED, 3, ""},
        secure_boot_case{"validation off, volatile", {{1}}, {{0}}, {{1}}, VOLATILE, 0, 0, SECURE_BOOT_DISABLED, 3,
                         ""},
        secure_boot_case{"validation off, but non-volatile", {{1}}, {{0}}, {{1}}, NON_VOLATILE, 0, 0,
                         SECURE_BOOT_ENABLED, 3, ENABLED_LINE},
        secure_boot_case{"MokSBStateRT other value", {{1}}, {{0}}, {{2}}, VOLATILE, 0, 0, SECURE_BOOT_ENABLED, 3,
                         ENABLED_LINE},
        secure_boot_case{"MokSBStateRT two bytes long", {{1}}, {{0}}, {{1, 0}}, VOLATILE, 0, 0,
                         SECURE_BOOT_ENABLED, 3, ENABLED_LINE},
        secure_boot_case{"MokSBStateRT unreadable", {{1}}, {{0}}, {{1}}, VOLATILE, 3, EFI_DEVICE_ERROR,
                         SECURE_BOOT_ENABLED, 3, ENABLED_LINE},
        secure_boot_case{"SecureBoot two bytes long", {{1, 0}}, {{0}}, {}, 0, 0, 0, SECURE_BOOT_UNKNOWN, 1,
                         UNKNOWN_LINE},
        secure_boot_case{"SecureBoot unreadable", {{0}}, {}, {}, 0, 1, EFI_DEVICE_ERROR, SECURE_BOOT_UNKNOWN, 1,
                         UNKNOWN_LINE}));

}  // namespace
