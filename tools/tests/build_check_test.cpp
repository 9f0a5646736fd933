// The build check over small linked programs: position independent ones
// pass, each kind of fault is reported. The fixtures are linked by CMake with
// --emit-relocs, as the image is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/elf_file.h"
#include "tools/image_check.h"
#include "tools/kernel_payload.h"

namespace {

std::vector<std::string> findings_for(const std::string &fixture)
{
    std::string error;
    auto bytes = tarvo::read_file(std::string(BUILD_CHECK_FIXTURES) + "/" + fixture + ".elf", error);
    EXPECT_TRUE(bytes) << error;
    if (!bytes)
        return {"unreadable fixture"};
    auto elf = tarvo::elf_file::parse(std::move(*bytes), error);
    EXPECT_TRUE(elf) << error;
    if (!elf)
        return {"broken fixture"};
    return tarvo::check_position_independence(*elf);
}

struct build_check_case {
    const char *fixture;
    const char *expected;   // text of the one finding; null: none
};

class BuildCheck : public ::testing::TestWithParam<build_check_case> {};

TEST_P(BuildCheck, ReportsExactlyTheFault)
{
    const build_check_case c = GetParam();
    const auto findings = findings_for(c.fixture);
    if (c.expected == nullptr) {
        EXPECT_TRUE(findings.empty()) << findings.front();
        return;
    }
    ASSERT_FALSE(findings.empty());
    bool found = false;
    for (const std::string &f : findings)
        found = found || f.find(c.expected) != std::string::npos;
    EXPECT_TRUE(found) << "first finding: " << findings.front();
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, BuildCheck,
    ::testing::Values(build_check_case{"clean", nullptr},
                      build_check_case{"absolute_word", "absolute address outside global_offset_table"},
                      build_check_case{"absolute_movw", "needs the load address"},
                      build_check_case{"thumb", "Thumb"}),
    [](const ::testing::TestParamInfo<build_check_case> &info) { return std::string(info.param.fixture); });

// The image builder runs the same check on every image it writes; here it
// is run on the test variant it built for this test.
TEST(BuildCheck, TheBuiltImagePasses)
{
    std::string error;
    auto bytes = tarvo::read_file(BUILT_IMAGE_ELF, error);
    ASSERT_TRUE(bytes) << error;
    auto elf = tarvo::elf_file::parse(std::move(*bytes), error);
    ASSERT_TRUE(elf) << error;
    const auto findings = tarvo::check_position_independence(*elf);
    EXPECT_TRUE(findings.empty()) << findings.front();
    // And the image does use its table: the ten words are absolute.
    size_t absolute = 0;
    for (const auto &r : elf->relocations())
        absolute += r.type == 2;   // R_ARM_ABS32
    EXPECT_EQ(absolute, 10u);
}

} // namespace
