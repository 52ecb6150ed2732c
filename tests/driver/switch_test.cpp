// The refresh switch: which first arguments start a refresh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/refresh.h"
#include "entry.h"

namespace {

// The name becomes the last part of the generated test's name, so it has to be unique in the table
// and made of letters, digits and underscores.
struct SwitchCase {
    const char *name;
    std::vector<std::string> arguments; // behind the program name
    bool refresh;
};

// Only the character behind a leading slash or dash decides, in either case: "-rx" is a refresh,
// "--r" is not, as its second character is another dash.
const SwitchCase SWITCH_CASES[] = {
    {"none", {}, false},
    {"bare_r", {"r"}, false},
    {"slash_alone", {"/"}, false},
    {"dash_alone", {"-"}, false},
    {"slash_x", {"/x"}, false},
    {"double_dash", {"--r"}, false},
    {"r_slash", {"r/"}, false},
    {"empty", {""}, false},
    {"slash_r", {"/r"}, true},
    {"dash_R", {"-R"}, true},
    {"slash_Refresh", {"/Refresh"}, true},
    {"dash_rx", {"-rx"}, true},
    {"switch_second", {"x", "/r"}, false},
    {"switch_first_of_two", {"/R", "other"}, true},
};

class RefreshSwitch : public testing::TestWithParam<SwitchCase> {};

// The switch counts in the first place only.
TEST_P(RefreshSwitch, DecidesFromArgumentOneOnly)
{
    drivertest::EntryArguments argv(GetParam().arguments);
    EXPECT_EQ(IsRefreshSwitch(argv.Count(), argv.Vector()) != 0, GetParam().refresh);
}

INSTANTIATE_TEST_SUITE_P(Table, RefreshSwitch, testing::ValuesIn(SWITCH_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
