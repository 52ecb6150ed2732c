// The domain file: the examples are sound, every fault of a broken file is named with its
// place, and the domain in force follows the file when it changes.
#include <string>
#include <vector>

#include "lan/domain.h"
#include "lan_fixture.h"

namespace {

using lantest::DOMAIN_HEAD;

TEST(DomainFileExamples, AreSoundInTheirCodePage)
{
    EXPECT_EQ(wks::DomainFileCheck(lantest::Example("office.toml"), 850), std::vector<std::string>{});
    EXPECT_EQ(wks::DomainFileCheck(lantest::Example("office.toml"), 932), std::vector<std::string>{});
    EXPECT_EQ(wks::DomainFileCheck(lantest::Example("office932.toml"), 932), std::vector<std::string>{});
    // Japanese titles cannot be written in a Western code page.
    EXPECT_FALSE(wks::DomainFileCheck(lantest::Example("office932.toml"), 850).empty());
}

struct ExpectedFault {
    std::string place;    // "LINE:COLUMN", or "" for a fault without a place
    std::string fragment; // a part of the message
};

struct BrokenFile {
    const char *name;
    uint32_t codePage;
    std::string text;
    std::vector<ExpectedFault> faults; // every line, in order
};

void PrintTo(const BrokenFile &row, std::ostream *out) { *out << row.name; }

std::string Repeat(const std::string &piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

const std::string HEAD = DOMAIN_HEAD; // lines 1-3; a row's own text starts on line 4
const std::string APP = "[applications.A]\ntitle = \"A\"\n";

class DomainFileFaults : public lantest::LanTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(DomainFileFaults, NamesEveryFaultWithItsPlace)
{
    const BrokenFile &row = GetParam();
    std::filesystem::path file = testsupport::WriteFile(*home_, "broken.toml", row.text);
    std::vector<std::string> faults = wks::DomainFileCheck(file, row.codePage);
    ASSERT_EQ(faults.size(), row.faults.size()) << ::testing::PrintToString(faults);
    for (size_t i = 0; i < faults.size(); ++i) {
        std::string prefix = file.string() + ":" + (row.faults[i].place.empty() ? "" : row.faults[i].place + ":") + " ";
        EXPECT_EQ(faults[i].rfind(prefix, 0), 0u) << faults[i];
        EXPECT_NE(faults[i].find(row.faults[i].fragment), std::string::npos) << faults[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DomainFileFaults,
    ::testing::Values(
        BrokenFile{"SyntaxTableHeader", 850, HEAD + "[applications.A\ntitle = \"x\"\n", {{"4:16", "expected ']'"}}},
        BrokenFile{"SyntaxUnterminatedString", 850, HEAD + "[applications.A]\ntitle = \"x\n", {{"5:11", "string"}}},
        BrokenFile{"SyntaxKeyDefinedTwice", 850, HEAD + APP + "title = \"B\"\n", {{"6:9", "redefine"}}},
        BrokenFile{"NoDomainTable", 850, APP, {{"", "[domain] is missing"}}},
        BrokenFile{"NoNameNoController", 850, "[domain]\n", {{"1:2", "no name"}, {"1:2", "no controller"}}},
        BrokenFile{"IdOverEightBytes", 850, HEAD + "[applications.NINEBYTES]\ntitle = \"t\"\n",
                   {{"4:15", "is 9 bytes in code page 850, at most 8"}}},
        BrokenFile{"IdWithSetupCharacters", 850, HEAD + "[applications.\"A;B\"]\ntitle = \"t\"\n",
                   {{"4:15", "the ID of application A;B holds"}}},
        BrokenFile{"TitleCodePageCannotHold", 850, HEAD + "[applications.A]\ntitle = \"文書\"\n",
                   {{"5:9", "cannot be written in code page 850"}}},
        BrokenFile{"TitleTooLong", 850, HEAD + "[applications.A]\ntitle = \"" + Repeat("x", 44) + "\"\n",
                   {{"5:9", "is 44 bytes in code page 850, at most 43"}}},
        BrokenFile{"DoubleByteTitleTooLong", 932, HEAD + "[applications.A]\ntitle = \"" + Repeat("文", 22) + "\"\n",
                   {{"5:9", "is 44 bytes in code page 932, at most 43"}}},
        BrokenFile{"IconTooLong", 850, HEAD + APP + "icon = \"/" + Repeat("i", 273) + "\"\n",
                   {{"6:8", "is 274 bytes in code page 850, at most 273"}}},
        BrokenFile{"NoTitle", 850, HEAD + "[applications.A]\nicon = \"/i.png\"\n", {{"4:15", "has no title"}}},
        BrokenFile{"UnknownAssignment", 850, HEAD + APP + "[users.bob]\napplications = [\"A\", \"NOPE\"]\n",
                   {{"7:22", "assigned the unknown application NOPE"}}},
        BrokenFile{"AssignedTwice", 850, HEAD + APP + "[users.bob]\napplications = [\"A\", \"a\"]\n",
                   {{"7:22", "assigned the application a twice"}}},
        BrokenFile{"UserNameOver23Bytes", 850, HEAD + "[users." + Repeat("u", 24) + "]\n",
                   {{"4:8", "is 24 bytes in code page 850, at most 23"}}},
        BrokenFile{"UserNameOver20Characters", 850, HEAD + "[users." + Repeat("u", 21) + "]\n",
                   {{"4:8", "longer than 20 characters"}}},
        BrokenFile{"DomainNameOver15Bytes", 850, "[domain]\nname = \"" + Repeat("D", 16) + "\"\ncontroller = \"\\\\\\\\DC\"\n",
                   {{"2:1", "is 16 bytes in code page 850, at most 15"}}},
        BrokenFile{"ControllerWithoutBackslashes", 850, "[domain]\nname = \"D\"\ncontroller = \"DC\"\n",
                   {{"3:1", "must be \\\\ followed by a server name"}}},
        BrokenFile{"ControllerOver19Bytes", 850,
                   "[domain]\nname = \"D\"\ncontroller = \"\\\\\\\\" + Repeat("C", 18) + "\"\n",
                   {{"3:1", "is 20 bytes in code page 850, at most 19"}}},
        BrokenFile{"WrongTypes", 850,
                   HEAD + "[applications.A]\ntitle = 5\n[applications.A.parameters]\nP = 3\n[users.bob]\napplications = \"A\"\n",
                   {{"5:1", "title of application A must be a string, not an integer"},
                    {"7:1", "parameter P of application A must be a string, not an integer"},
                    {"9:1", "must be an array of strings, not a string"}}},
        BrokenFile{"UnknownKeys", 850,
                   "extra = 1\n" + HEAD + "port = 1\n" + APP + "colour = \"red\"\n[users.bob]\nshell = \"sh\"\n",
                   {{"1:1", "unknown key 'extra'"},
                    {"5:1", "unknown key 'port' in [domain]"},
                    {"8:1", "unknown key 'colour' in application A"},
                    {"10:1", "unknown key 'shell' in user bob"}}},
        BrokenFile{"IdsDifferingInCase", 850, HEAD + APP + "[applications.a]\ntitle = \"a\"\n",
                   {{"6:15", "differs from A only in case"}}},
        BrokenFile{"UsersDifferingInCase", 850, HEAD + "[users.bob]\n[users.BOB]\n", {{"5:8", "differs from"}}},
        BrokenFile{"UserParametersOfUnknownApplication", 850, HEAD + APP + "[users.bob.parameters.NOPE]\nP = \"v\"\n",
                   {{"6:23", "parameters for the unknown application NOPE"}}},
        BrokenFile{"ParameterValueCodePageCannotHold", 850,
                   HEAD + APP + "[applications.A.parameters]\nZRC_FOLDER = \"TITLE=道具\"\n",
                   {{"7:14", "value of parameter ZRC_FOLDER of application A cannot be written"}}},
        BrokenFile{"NulInText", 850, HEAD + "[applications.A]\ntitle = \"a\\u0000b\"\n", {{"5:9", "NUL"}}},
        BrokenFile{"UnsupportedCodePage", 0, HEAD, {{"", "code page 0 is not supported"}}}),
    [](const ::testing::TestParamInfo<BrokenFile> &info) { return std::string(info.param.name); });

TEST(DomainFileMissing, IsOneFault)
{
    std::vector<std::string> faults = wks::DomainFileCheck("/nonexistent/domain.toml", 850);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].rfind("/nonexistent/domain.toml: cannot be read", 0), 0u) << faults[0];
}

class DomainInForce : public lantest::LanTest {};

TEST_F(DomainInForce, AnswersForTheControllerAndFollowsTheFile)
{
    EXPECT_EQ(wks::DomainFilePath(), std::nullopt);
    EXPECT_FALSE(wks::DomainQueryApplication("\\\\DC", "A"));

    std::string sound = HEAD + "[applications.EDIT]\ntitle = \"Editor\"\nicon = \"/e.png\"\n[users.Bob]\n";
    std::filesystem::path file = UseDomain(sound);
    EXPECT_EQ(wks::DomainFilePath(), file);

    struct Row {
        const char *name;
        const char *dcName;
        const char *appId;
        bool known;
    };
    const Row rows[] = {
        {"Exact", "\\\\DC", "EDIT", true},
        {"CaseDiffers", "\\\\dc", "edit", true},
        {"OtherController", "\\\\OTHER", "EDIT", false},
        {"UnknownId", "\\\\DC", "NOPE", false},
    };
    for (const Row &row : rows) {
        std::optional<wks::DomainApplication> application = wks::DomainQueryApplication(row.dcName, row.appId);
        ASSERT_EQ(application.has_value(), row.known) << row.name;
        if (application) {
            EXPECT_EQ(application->title, "Editor") << row.name;
            EXPECT_EQ(application->icon, "/e.png") << row.name;
        }
    }
    EXPECT_TRUE(wks::DomainKnowsUser("bob"));
    EXPECT_FALSE(wks::DomainKnowsUser("alice"));

    // A rewritten file is read again; a faulty one serves nothing.
    UseDomain(sound + "[users.alice]\n");
    EXPECT_TRUE(wks::DomainKnowsUser("alice"));
    UseDomain(sound + "[users.alice]\nshell = 1\n");
    EXPECT_FALSE(wks::DomainKnowsUser("bob"));
    EXPECT_FALSE(wks::DomainQueryApplication("\\\\DC", "EDIT"));
}

TEST_F(DomainInForce, DoubleByteTitlesReachTheCodePage)
{
    UseCodePage("932");
    UseDomainFile(lantest::Example("office932.toml"));
    std::optional<wks::DomainApplication> application = wks::DomainQueryApplication("\\\\TOKYODC", "KEISAN");
    ASSERT_TRUE(application);
    // 表計算ソフト in code page 932; two of its trail bytes are backslashes.
    EXPECT_EQ(application->title, "\x95\x5c\x8c\x76\x8e\x5a\x83\x5c\x83\x74\x83\x67");
    EXPECT_TRUE(wks::DomainKnowsUser("山田"));
}

} // namespace
