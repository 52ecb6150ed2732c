// The domain file: the examples are sound and show what they are for, texts at their limits
// pass, every fault of a broken file is named with its place, and the domain in force follows
// the file when it changes.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "core/home.h"
#include "lan/domain.h"
#include "lan/domaincache.h"
#include "lan/inforce.h"
#include "platform/lanapi.h"
#include "lan/domainfile.h"
#include "lan_fixture.h"

namespace {

using lantest::DOMAIN_HEAD;

// Comparing with an empty vector makes a failure print the fault messages themselves. The 850
// check of office932.toml asks only that some fault exists, so its wording and number may change
// freely.
TEST(DomainFileExamples, AreSoundInTheirCodePage)
{
    EXPECT_EQ(wks::DomainFileCheck(lantest::Example("office.toml"), 850), std::vector<std::string>{});
    EXPECT_EQ(wks::DomainFileCheck(lantest::Example("office.toml"), 932), std::vector<std::string>{});
    EXPECT_EQ(wks::DomainFileCheck(lantest::Example("office932.toml"), 932), std::vector<std::string>{});
    // Japanese titles cannot be written in a Western code page.
    EXPECT_FALSE(wks::DomainFileCheck(lantest::Example("office932.toml"), 850).empty());
}

// The count is of pieces, not bytes: Repeat("文", 4) is four characters but 12 bytes of UTF-8. A
// count of zero or less gives an empty text.
std::string Repeat(const std::string &piece, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// The text ends with a newline while still inside [domain], so a row that adds a bare key, such as
// logon_server, adds it to that table. Being a std::string, it also lets the rows join literals
// with +.
const std::string HEAD = DOMAIN_HEAD; // lines 1-3; a row's own text starts on line 4
const std::string APP = "[applications.A]\ntitle = \"A\"\n";

// The value of a setup field ("KEY=value") of a UTF-8 setup text; letters of the keyword
// compared without regard to case.
std::optional<std::string> SetupField(const std::string &text, const std::string &keyword)
{
    // With no ';' left, find gives npos and min turns it into the text's size, so the last field
    // is read too. For "TITLE=x;ICON=i" (14 bytes) the first field ends at 7, the second runs from
    // 8 to 14, and start becomes 15, which ends the loop.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = std::min(text.find(';', start), text.size());
        std::string field = text.substr(start, end - start);
        // The size test comes first because the next one indexes the byte after the keyword. That
        // byte must be '=', so "TITLES=x" is no match for TITLE. "TITLE=" does match and gives an
        // empty value, which differs from nullopt. When a keyword is repeated, the first field
        // wins.
        if (field.size() > keyword.size() && field[keyword.size()] == '=' &&
            wks::DomainFold(field.substr(0, keyword.size())) == wks::DomainFold(keyword))
            return field.substr(keyword.size() + 1);
        start = end + 1;
    }
    return std::nullopt;
}

// A text that does not convert becomes "?". That holds no TITLE field, so the chain test below
// then fails on the missing title instead of reading an empty optional.
std::string Utf8(const std::u16string &ucs) { return wks::Ucs2ToUtf8(ucs).value_or("?"); }

// Gives the first parameter whose folded name matches, or nullptr. The pointer leads into the
// caller's vector, so it holds only as long as that vector lives unchanged.
const wks::DomainParameter *FindParameter(const std::vector<wks::DomainParameter> &parameters, const std::string &name)
{
    for (const wks::DomainParameter &parameter : parameters)
        if (wks::DomainFold(parameter.name) == wks::DomainFold(name))
            return &parameter;
    return nullptr;
}

// Bytes of a UTF-8 character outside ASCII have the high bit set, so one such byte is enough. The
// cast matters where char is signed: 0xE6 would otherwise compare as a negative number and be
// missed.
bool HasNonAscii(const std::string &utf8)
{
    return std::any_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// Compares the exact spelling, unlike FindParameter, which folds case. The result is added to
// counters below, where true counts as 1.
bool IsSetupText(const std::string &name) { return name == "ZRC_SETUP_PRE" || name == "ZRC_SETUP_POST"; }

// What each example has to show: users, shared and private applications, folder chains of
// two and three folders, setup texts at both levels, exactly one user-level parameter that
// replaces the domain's, and (for the double-byte one) Japanese titles and folder names.
struct ExampleShape {
    const char *file;
    uint32_t codePage;
    // A lower bound, so an example may gain users without a change here.
    size_t minimumUsers;
    // Switches on the checks for text outside ASCII and also chooses the test's name in the
    // instantiation.
    bool japanese;
};

// googletest finds this by the argument's type and prints the file name in its reports; without it
// the row would appear as raw bytes.
void PrintTo(const ExampleShape &row, std::ostream *out) { *out << row.file; }

class DomainFileExampleShape : public ::testing::TestWithParam<ExampleShape> {};

TEST_P(DomainFileExampleShape, ShowsWhatTheDomainIsFor)
{
    const ExampleShape &row = GetParam();
    std::vector<std::string> faults;
    std::optional<wks::DomainRecord> domain = wks::DomainFileRead(lantest::Example(row.file), row.codePage, &faults);
    // An assertion that stops the test, because the lines below dereference the domain. The
    // collected faults are printed to show why reading failed.
    ASSERT_TRUE(domain) << ::testing::PrintToString(faults);
    EXPECT_GE(domain->users.size(), row.minimumUsers);

    // One counter for each application, at the same index as in domain->applications; a user's
    // list holds these indexes, not IDs.
    std::vector<size_t> assignees(domain->applications.size(), 0);
    size_t userSetupTexts = 0, overrides = 0;
    for (const wks::DomainUserRecord &user : domain->users) {
        for (size_t index : user.applications)
            ++assignees[index];
        // User parameters are grouped by application index, so a name counts as an override only
        // if the same application defines it at the domain level. The same name under another
        // application does not count.
        for (const auto &[index, parameters] : user.parameters) {
            for (const wks::DomainParameter &parameter : parameters) {
                userSetupTexts += IsSetupText(parameter.name);
                overrides += FindParameter(domain->applications[index].parameters, parameter.name) != nullptr;
            }
        }
    }
    // Private means assigned to exactly one user, shared to two or more. An application with no
    // user counts as neither.
    EXPECT_TRUE(std::count(assignees.begin(), assignees.end(), 1u) > 0) << "no private application";
    EXPECT_TRUE(std::any_of(assignees.begin(), assignees.end(), [](size_t n) { return n >= 2; }))
        << "no shared application";
    EXPECT_GT(userSetupTexts, 0u);
    // Exactly one, not at least one: an example that gains a second override must change this
    // number too.
    EXPECT_EQ(overrides, 1u);

    std::vector<size_t> depths;
    size_t domainSetupTexts = 0;
    for (const wks::DomainApplicationRecord &application : domain->applications) {
        if (row.japanese) {
            EXPECT_TRUE(HasNonAscii(application.title)) << application.id;
        }
        for (const wks::DomainParameter &parameter : application.parameters)
            domainSetupTexts += IsSetupText(parameter.name);
        // Follow the chain from ZRC_FOLDER through the parameters its fields name.
        size_t depth = 0;
        const wks::DomainParameter *folder = FindParameter(application.parameters, "ZRC_FOLDER");
        // A chain without a loop cannot visit more folders than the application has parameters.
        // The bound therefore stops definitions that name each other in a circle, which would
        // otherwise keep this test running forever.
        while (folder && depth <= application.parameters.size()) {
            ++depth;
            std::string definition = Utf8(folder->valueUcs);
            std::optional<std::string> title = SetupField(definition, "TITLE");
            EXPECT_TRUE(title) << application.id << ": " << definition;
            if (row.japanese && title) {
                EXPECT_TRUE(HasNonAscii(*title)) << application.id << ": " << definition;
            }
            std::optional<std::string> child = SetupField(definition, "ZRC_CHILD_SETUP");
            // A definition without ZRC_CHILD_SETUP ends the chain as it should. One that names a
            // child which is not found also ends it, but fails the next check. The message there
            // may dereference child because it is built only on failure, when child is set.
            folder = child ? FindParameter(application.parameters, *child) : nullptr;
            EXPECT_TRUE(!child || folder) << application.id << " names the missing parameter " << *child;
        }
        // An application without ZRC_FOLDER has no chain and is left out. The two checks on depths
        // below then ask that both a chain of two and a chain of three occur somewhere in the
        // example, not that every chain has such a length.
        if (depth != 0)
            depths.push_back(depth);
    }
    EXPECT_GT(domainSetupTexts, 0u);
    EXPECT_NE(std::find(depths.begin(), depths.end(), 2u), depths.end());
    EXPECT_NE(std::find(depths.begin(), depths.end(), 3u), depths.end());
}

INSTANTIATE_TEST_SUITE_P(Examples, DomainFileExampleShape,
                         ::testing::Values(ExampleShape{"office.toml", 850, 3, false},
                                           ExampleShape{"office932.toml", 932, 2, true}),
                         [](const ::testing::TestParamInfo<ExampleShape> &info) {
                             // googletest accepts letters, digits and underscores in a test name,
                             // so the file name with its dot cannot serve. Two rows with the same
                             // japanese value would get the same name, which is not allowed
                             // either.
                             return std::string(info.param.japanese ? "CodePage932" : "Office");
                         });

// Every text at its longest still makes a sound file; one byte or character more is a fault
// (the table below).
TEST(DomainFileLimits, TextsAtTheirLimitsAreSound)
{
    struct Row {
        const char *name;
        uint32_t codePage;
        // The texts pass two layers of escapes: eight backslashes in the C++ literal are four in
        // the TOML text, and those are the two that start a server name.
        std::string text;
    };
    // The prefixes count towards the limits: two backslashes and 17 letters make a server name of
    // 19 bytes, and '/' with 272 letters an icon of 273. User names have two limits, so the first
    // row meets the one of 20 characters and the second the one of 23 bytes (11 × 2 + 1). The
    // double-byte names are quoted because a bare TOML key takes ASCII only.
    const Row rows[] = {
        {"SingleByte", 850,
         "[domain]\nname = \"" + Repeat("D", 15) + "\"\ncontroller = \"\\\\\\\\" + Repeat("C", 17) +
             "\"\nlogon_server = \"\\\\\\\\" + Repeat("L", 17) + "\"\n[applications." + Repeat("I", 8) +
             "]\ntitle = \"" + Repeat("t", 43) + "\"\nicon = \"/" + Repeat("i", 272) + "\"\n[users." +
             Repeat("u", 20) + "]\napplications = [\"" + Repeat("I", 8) + "\"]\n"},
        // 23 bytes but 12 characters; a title of 21 double-byte characters and one more byte.
        {"DoubleByte", 932,
         HEAD + "[applications.\"" + Repeat("文", 4) + "\"]\ntitle = \"" + Repeat("文", 21) + "x\"\n[users.\"" +
             Repeat("山", 11) + "x\"]\n"},
    };
    for (const Row &row : rows) {
        // A new list for each row, so that the messages of one row do not count against the next.
        std::vector<std::string> faults;
        EXPECT_TRUE(wks::DomainTextRead(row.text, "limits.toml", row.codePage, &faults)) << row.name;
        EXPECT_EQ(faults, std::vector<std::string>{}) << row.name << "\n"
                                                      << row.text;
    }
}

struct ExpectedFault {
    // Lines and columns start at 1. An ID after "[applications." (14 characters) on the line after
    // HEAD is at 4:15, and a value after "title = " is at column 9. A fault can also point to the
    // key: a title of the wrong type is named at column 1.
    std::string place;    // "LINE:COLUMN", or "" for a fault without a place
    // Looked for anywhere in the message, so the rest of the wording can change without breaking
    // the row.
    std::string fragment; // a part of the message
};

struct BrokenFile {
    // Also becomes the test's name, so it takes letters and digits only and must be unique within
    // its table.
    const char *name;
    uint32_t codePage;
    std::string text;
    std::vector<ExpectedFault> faults; // every line, in order
};

void PrintTo(const BrokenFile &row, std::ostream *out) { *out << row.name; }

// LanTest is already a googletest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base. LanTest supplies the temporary folder that the
// file is written to.
class DomainFileFaults : public lantest::LanTest, public ::testing::WithParamInterface<BrokenFile> {};

TEST_P(DomainFileFaults, NamesEveryFaultWithItsPlace)
{
    const BrokenFile &row = GetParam();
    std::filesystem::path file = testsupport::WriteFile(*home_, "broken.toml", row.text);
    std::vector<std::string> faults = wks::DomainFileCheck(file, row.codePage);
    // Checked before the loop, which uses one index for both lists. It also makes a surplus
    // message a failure, not just a missing one.
    ASSERT_EQ(faults.size(), row.faults.size()) << ::testing::PrintToString(faults);
    for (size_t i = 0; i < faults.size(); ++i) {
        // With a place the line must start "broken.toml:4:15: " after the folder's path; without
        // one the path is followed directly by ": ". Calling rfind with position 0 can match only
        // at the start, so it tests the prefix.
        std::string prefix = file.string() + ":" + (row.faults[i].place.empty() ? "" : row.faults[i].place + ":") + " ";
        EXPECT_EQ(faults[i].rfind(prefix, 0), 0u) << faults[i];
        EXPECT_NE(faults[i].find(row.faults[i].fragment), std::string::npos) << faults[i];
    }
}

// The length rows go one step past the limits tested above: a title of 44 bytes, from 44 letters
// or from 22 double-byte characters, an icon of 274 and a controller of 20. For user names, 21
// letters fit the 23 bytes and break only the character limit, while 24 break both and yet give a
// single fault, the one about bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, DomainFileFaults,
    ::testing::Values(
        BrokenFile{"SyntaxTableHeader", 850, HEAD + "[applications.A\ntitle = \"x\"\n", {{"4:16", "expected ']'"}}},
        BrokenFile{"SyntaxUnterminatedString", 850, HEAD + "[applications.A]\ntitle = \"x\n", {{"5:11", "string"}}},
        BrokenFile{"SyntaxKeyDefinedTwice", 850, HEAD + APP + "title = \"B\"\n", {{"6:9", "redefine"}}},
        BrokenFile{"NoDomainTable", 850, APP, {{"", "[domain] is missing"}}},
        BrokenFile{"NoNameNoController", 850, "[domain]\n", {{"1:2", "no name"}, {"1:2", "no controller"}}},
        BrokenFile{"IdOverEightBytes", 850, HEAD + "[applications.NINEBYTES]\ntitle = \"t\"\n", {{"4:15", "is 9 bytes in code page 850, at most 8"}}},
        BrokenFile{"EmptyId", 850, HEAD + "[applications.\"\"]\ntitle = \"t\"\n", {{"4:15", "the ID of application  is empty"}}},
        BrokenFile{"IdWithSetupCharacters", 850, HEAD + "[applications.\"A;B\"]\ntitle = \"t\"\n", {{"4:15", "the ID of application A;B holds"}}},
        BrokenFile{"TitleCodePageCannotHold", 850, HEAD + "[applications.A]\ntitle = \"文書\"\n", {{"5:9", "cannot be written in code page 850"}}},
        BrokenFile{"TitleTooLong", 850, HEAD + "[applications.A]\ntitle = \"" + Repeat("x", 44) + "\"\n", {{"5:9", "is 44 bytes in code page 850, at most 43"}}},
        BrokenFile{"DoubleByteTitleTooLong", 932, HEAD + "[applications.A]\ntitle = \"" + Repeat("文", 22) + "\"\n", {{"5:9", "is 44 bytes in code page 932, at most 43"}}},
        BrokenFile{"IconTooLong", 850, HEAD + APP + "icon = \"/" + Repeat("i", 273) + "\"\n", {{"6:8", "is 274 bytes in code page 850, at most 273"}}},
        BrokenFile{"NoTitle", 850, HEAD + "[applications.A]\nicon = \"/i.png\"\n", {{"4:15", "has no title"}}},
        BrokenFile{"UnknownAssignment", 850, HEAD + APP + "[users.bob]\napplications = [\"A\", \"NOPE\"]\n", {{"7:22", "assigned the unknown application NOPE"}}},
        BrokenFile{"AssignedTwice", 850, HEAD + APP + "[users.bob]\napplications = [\"A\", \"a\"]\n", {{"7:22", "assigned the application a twice"}}},
        BrokenFile{"UserNameOver23Bytes", 850, HEAD + "[users." + Repeat("u", 24) + "]\n", {{"4:8", "is 24 bytes in code page 850, at most 23"}}},
        BrokenFile{"UserNameOver20Characters", 850, HEAD + "[users." + Repeat("u", 21) + "]\n", {{"4:8", "longer than 20 characters"}}},
        BrokenFile{"DomainNameOver15Bytes", 850, "[domain]\nname = \"" + Repeat("D", 16) + "\"\ncontroller = \"\\\\\\\\DC\"\n", {{"2:1", "is 16 bytes in code page 850, at most 15"}}},
        BrokenFile{"ControllerWithoutBackslashes", 850, "[domain]\nname = \"D\"\ncontroller = \"DC\"\n", {{"3:1", "must be \\\\ followed by a server name"}}},
        BrokenFile{"LogonServerWithoutBackslashes", 850, HEAD + "logon_server = \"DC\"\n", {{"4:1", "the logon server must be \\\\ followed by a server name"}}},
        BrokenFile{"ControllerOver19Bytes", 850, "[domain]\nname = \"D\"\ncontroller = \"\\\\\\\\" + Repeat("C", 18) + "\"\n", {{"3:1", "is 20 bytes in code page 850, at most 19"}}},
        BrokenFile{"WrongTypes", 850, HEAD + "[applications.A]\ntitle = 5\n[applications.A.parameters]\nP = 3\n[users.bob]\napplications = \"A\"\n", {{"5:1", "title of application A must be a string, not an integer"}, {"7:1", "parameter P of application A must be a string, not an integer"}, {"9:1", "must be an array of strings, not a string"}}},
        BrokenFile{"UnknownKeys", 850, "extra = 1\n" + HEAD + "port = 1\n" + APP + "colour = \"red\"\n[users.bob]\nshell = \"sh\"\n", {{"1:1", "unknown key 'extra'"}, {"5:1", "unknown key 'port' in [domain]"}, {"8:1", "unknown key 'colour' in application A"}, {"10:1", "unknown key 'shell' in user bob"}}},
        BrokenFile{"IdsDifferingInCase", 850, HEAD + APP + "[applications.a]\ntitle = \"a\"\n", {{"6:15", "differs from A only in case"}}},
        BrokenFile{"UsersDifferingInCase", 850, HEAD + "[users.bob]\n[users.BOB]\n", {{"5:8", "differs from"}}},
        BrokenFile{"UserParametersOfUnknownApplication", 850, HEAD + APP + "[users.bob.parameters.NOPE]\nP = \"v\"\n", {{"6:23", "parameters for the unknown application NOPE"}}},
        BrokenFile{"ParameterValueCodePageCannotHold", 850, HEAD + APP + "[applications.A.parameters]\nZRC_FOLDER = \"TITLE=道具\"\n", {{"7:14", "value of parameter ZRC_FOLDER of application A cannot be written"}}},
        BrokenFile{"NulInText", 850, HEAD + "[applications.A]\ntitle = \"a\\u0000b\"\n", {{"5:9", "NUL"}}},
        BrokenFile{"UnsupportedCodePage", 0, HEAD, {{"", "code page 0 is not supported"}}},
        BrokenFile{"TitleWithSetupSeparator", 850, HEAD + "[applications.A]\ntitle = \"a;ZR_NODELETE=YES\"\n", {{"5:9", "the title of application A holds ';'"}}},
        BrokenFile{"FolderDefinitionTakesTheDesktop", 850, HEAD + APP + "[applications.A.parameters]\nZRC_FOLDER = \"TITLE=x;OBJECTID=<WP_DESKTOP>\"\n", {{"7:14", "names the object ID <WP_DESKTOP>"}}},
        BrokenFile{"KeysNestedNineDeep", 850, HEAD + "a.b.c.d.e.f.g.h.i = 1\n", {{"4:14", "nested more than 8 levels"}}},
        BrokenFile{"ArraysNestedTooDeep", 850, HEAD + APP + "x = [[[[[[[1]]]]]]]\n", {{"6:10", "nested more than 8 levels"}}}),
    [](const ::testing::TestParamInfo<BrokenFile> &info) { return std::string(info.param.name); });

// A limit that a refresh copes with is a warning: the file is served, the warning names the
// place and says what the refresh will do, and each user whose chains meet it carries it.
struct WarnedFile {
    const char *name;
    uint32_t codePage;
    std::string text;
    // One definition gives one line, whatever it loses: FieldsLostAfterTheCut has a field cut
    // short, two fields lost and a chain that ends, all in one message. A place is required here,
    // as the test builds the prefix from it without a case for an empty one.
    std::vector<ExpectedFault> warnings; // every line, in order
};

void PrintTo(const WarnedFile &row, std::ostream *out) { *out << row.name; }

class DomainFileWarnings : public lantest::LanTest, public ::testing::WithParamInterface<WarnedFile> {};

TEST_P(DomainFileWarnings, ServesTheFileAndSaysWhatARefreshDoes)
{
    const WarnedFile &row = GetParam();
    std::filesystem::path file = testsupport::WriteFile(*home_, "warned.toml", row.text);
    std::vector<std::string> faults, warnings;
    // Faults and warnings arrive in separate lists. The domain must be returned and the fault list
    // must stay empty, however many warnings there are.
    EXPECT_TRUE(wks::DomainFileRead(file, row.codePage, &faults, &warnings));
    EXPECT_EQ(faults, std::vector<std::string>{});
    ASSERT_EQ(warnings.size(), row.warnings.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) {
        // The word "warning" after the place tells these lines from faults, which go straight on
        // to the message.
        std::string prefix = file.string() + ":" + row.warnings[i].place + ": warning: ";
        EXPECT_EQ(warnings[i].rfind(prefix, 0), 0u) << warnings[i];
        EXPECT_NE(warnings[i].find(row.warnings[i].fragment), std::string::npos) << warnings[i];
    }
}

// The notes count bytes against the cut at 260. "TITLE=" and 255 letters are 261, so 254 letters
// of the title remain. In ChildNameCutShort the text up to and including "ZRC_CHILD_SETUP=" is 16
// + 225 + 17 = 258 bytes, which leaves two for the name: 'SU'. In ObjectIdCutAway 256 bytes come
// before ";OBJECTID", so just ";OBJ" survives.
INSTANTIATE_TEST_SUITE_P(
    Table, DomainFileWarnings,
    ::testing::Values(
        // ZRC_FOLDER, and a parameter that a ZRC_CHILD_SETUP field names at either level, are
        // folder definitions; other parameters have no such bound.
        WarnedFile{"DefinitionsAtEitherLevel", 850, HEAD + APP + "[applications.A.parameters]\nZRC_FOLDER = \"TITLE=" + Repeat("t", 255) + "\"\nSUB = \"TITLE=S\"\nOTHER = \"" + Repeat("o", 300) + "\"\n[users.bob.parameters.A]\n" + "ZRC_FOLDER = \"TITLE=T;ZRC_CHILD_SETUP=SUB\"\nSUB = \"TITLE=" + Repeat("s", 260) + "\"\n", {{"7:14", "the folder definition ZRC_FOLDER of application A is 261 bytes in code page 850; a "
                                                                                                                                                                                                                                                                                                                                             "refresh cuts it to 260 bytes: TITLE is cut short; the folder's title becomes '" +
                                                                                                                                                                                                                                                                                                                                                 Repeat("t", 254) + "'"},
                                                                                                                                                                                                                                                                                                                                    {"12:7", "the folder definition SUB of application A is 266 bytes"}}},
        WarnedFile{"FieldsLostAfterTheCut", 850, HEAD + APP + "[applications.A.parameters]\nZRC_FOLDER = \"TITLE=Tools;OBJECTID=<ZR_T>;ZR_NOTE=" + Repeat("x", 239) + ";ZRC_CHILD_SETUP=SUB;ICON=i\"\nSUB = \"TITLE=S\"\n", {{"7:14", "is 302 bytes in code page 850; a refresh cuts it to 260 bytes: ZR_NOTE is cut short, "
                                                                                                                                                                                                                                      "ZRC_CHILD_SETUP and ICON are lost after byte 260; the chain ends with this folder"}}},
        WarnedFile{"ObjectIdCutAway", 850, HEAD + APP + "[applications.A.parameters]\nZRC_FOLDER = \"TITLE=T;ZR_NOTE=" + Repeat("x", 240) + ";OBJECTID=<ZR_LONG_ID>\"\n", {{"7:14", "OBJECTID is cut short; the folder gets a generated object ID"}}},
        WarnedFile{"ChildNameCutShort", 850, HEAD + APP + "[applications.A.parameters]\nZRC_FOLDER = \"TITLE=T;ZR_NOTE=" + Repeat("x", 225) + ";ZRC_CHILD_SETUP=SUBFOLDER\"\n", {{"7:14", "ZRC_CHILD_SETUP is cut short; the next folder is looked up as 'SU'"}}},
        // 259 bytes, then a double-byte character: its lead byte gives way to a blank.
        WarnedFile{"DoubleByteCharacterAtTheCut", 932, HEAD + APP + "[applications.A.parameters]\nZRC_FOLDER = \"TITLE=" + Repeat("x", 253) + "文\"\n", {{"7:14", "the folder's title becomes '" + Repeat("x", 253) + " '"}}}),
    [](const ::testing::TestParamInfo<WarnedFile> &info) { return std::string(info.param.name); });

// The users a cut concerns carry it: those whose chains, as their refresh reads them, lead
// through a definition that is cut.
TEST(DomainFileWarnings, UsersCarryTheCutsOfTheirOwnChains)
{
    // Both long definitions are 6 + 270 = 276 bytes. Bob's own short ZRC_FOLDER replaces the
    // domain's and leads on to the long SUB. Carol has no parameters of her own, so she meets the
    // domain's long ZRC_FOLDER, which names no child and never reaches SUB. Dave has only B, which
    // has no folder.
    std::string text = HEAD + APP + "[applications.B]\ntitle = \"B\"\n[applications.A.parameters]\n" +
                       "ZRC_FOLDER = \"TITLE=" + Repeat("d", 270) + "\"\nSUB = \"TITLE=" + Repeat("s", 270) + "\"\n" +
                       "[users.bob]\napplications = [\"A\"]\n[users.bob.parameters.A]\n" +
                       "ZRC_FOLDER = \"TITLE=T;ZRC_CHILD_SETUP=SUB\"\n" +
                       "[users.carol]\napplications = [\"A\", \"B\"]\n[users.dave]\napplications = [\"B\"]\n";
    std::vector<std::string> faults;
    std::optional<wks::DomainRecord> domain = wks::DomainTextRead(text, "users.toml", 850, &faults);
    ASSERT_TRUE(domain) << ::testing::PrintToString(faults);
    // Returns a copy of the user's notes. The user must exist in the text above, since the result
    // of the lookup is dereferenced at once.
    auto notes = [&](const char *user) { return wks::DomainFindUser(*domain, user)->limitNotes; };
    ASSERT_EQ(notes("bob").size(), 1u);
    // A note starts with the message itself; the file, the place and the word "warning" belong
    // only to the lines of the warning list.
    EXPECT_EQ(notes("bob")[0].rfind("the folder definition SUB of application A is 276 bytes", 0), 0u) << notes("bob")[0];
    ASSERT_EQ(notes("carol").size(), 1u);
    EXPECT_EQ(notes("carol")[0].rfind("the folder definition ZRC_FOLDER of application A is 276 bytes", 0), 0u);
    EXPECT_EQ(notes("dave"), std::vector<std::string>{});
}

TEST(DomainValueAsRead, KeepsTheFirst260BytesAndNoHalfCharacter)
{
    struct Row {
        const char *name;
        uint32_t codePage;
        // Bytes in the row's code page, not UTF-8: the pair 95 D2 is one character in 932 and two
        // in 850.
        std::string text;
        std::string read;
    };
    // In LeadByteLast the cut after byte 260 would keep 0x95 without its second byte, so a blank
    // takes its place and the length stays 260. With 258 letters in front, the pair fills bytes
    // 259 and 260 and is kept whole, and only "zz" is dropped.
    const Row rows[] = {
        {"Short", 850, "TITLE=x", "TITLE=x"},
        {"Exactly260", 850, Repeat("a", 260), Repeat("a", 260)},
        {"Longer", 850, Repeat("a", 300), Repeat("a", 260)},
        {"LeadByteLast", 932, Repeat("a", 259) + "\x95\xd2", Repeat("a", 259) + " "},
        {"WholeCharacterLast", 932, Repeat("a", 258) + "\x95\xd2zz", Repeat("a", 258) + "\x95\xd2"},
        // 0xD2 is no lead byte in a single-byte code page.
        {"SingleByteHigh", 850, Repeat("a", 259) + "\x95\xd2", Repeat("a", 259) + "\x95"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(wks::DomainValueAsRead(row.text, row.codePage), row.read) << row.name;
}

TEST(DomainFileMissing, IsOneFault)
{
    // With no text there is no line to point to, so the message follows the path directly, and no
    // second fault about a missing [domain] is added.
    std::vector<std::string> faults = wks::DomainFileCheck("/nonexistent/domain.toml", 850);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].rfind("/nonexistent/domain.toml: cannot be read", 0), 0u) << faults[0];
}

class DomainInForce : public lantest::LanTest {};

TEST_F(DomainInForce, AnswersForTheControllerAndFollowsTheFile)
{
    // Must stand before the first UseDomain, which sets the variable that names the file. Without
    // a domain the query answers nothing instead of failing.
    EXPECT_EQ(wks::DomainFilePath(), std::nullopt);
    EXPECT_FALSE(wks::DomainQueryApplication("\\\\DC", "A"));

    // Ends with a table header, so the tests below can append further tables. Bob has a capital
    // letter so that the later question for "bob" shows that case is ignored.
    std::string sound = HEAD + "[applications.EDIT]\ntitle = \"Editor\"\nicon = \"/e.png\"\n[users.Bob]\n";
    std::filesystem::path file = UseDomain(sound);
    EXPECT_EQ(wks::DomainFilePath(), file);

    struct Row {
        const char *name;
        const char *dcName;
        const char *appId;
        bool known;
    };
    // These names go to the query directly and not through TOML, so four backslashes in the
    // literal are the two of the server name.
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
    // UseDomain wrote to the same path, so the new user can be seen only if the changed content is
    // noticed.
    EXPECT_TRUE(wks::DomainKnowsUser("alice"));
    UseDomain(sound + "[users.alice]\nshell = 1\n");
    // Bob's own entry is still sound, but the fault under alice withdraws the whole file,
    // applications included.
    EXPECT_FALSE(wks::DomainKnowsUser("bob"));
    EXPECT_FALSE(wks::DomainQueryApplication("\\\\DC", "EDIT"));
}

// The names the workstation information and the controller lookup take are the record's,
// whether the file was read anew or its record was kept by an earlier reading (and is then
// decoded, when a query needs it, from the bytes that reading took).
TEST_F(DomainInForce, NamesAreTheRecordsOwn)
{
    struct Row {
        const char *name;
        std::string text;
    };
    const Row rows[] = {
        {"no logon server", HEAD + APP},
        {"a logon server", HEAD + "logon_server = \"\\\\\\\\LOGON\"\n" + APP},
    };
    std::filesystem::create_directories(wks::HomePath()); // where the record is kept
    for (const Row &row : rows) {
        // The checks in the lambda below are shared by both rows and by two calls, so their line
        // numbers alone would not tell which row failed.
        SCOPED_TRACE(row.name);
        std::filesystem::path file = UseDomain(row.text);
        // Starts as nonzero, so that the check for 0 shows that the call has set it.
        uint32_t result = 1;
        // The names are asked for before the record, so they are not simply taken from a record
        // that an earlier call in this round returned.
        std::optional<wks::DomainNames> names = wks::DomainNamesInForce(850, &result);
        ASSERT_EQ(result, 0u);
        std::shared_ptr<const wks::DomainRecord> record = wks::DomainInForce(850, &result);
        ASSERT_TRUE(names && record);
        // Compares with the record of the first reading, captured by reference. The second call,
        // after the file's time has changed, is therefore measured against the same original.
        auto same = [&](const wks::DomainNames &a) {
            EXPECT_EQ(a.name, record->name);
            EXPECT_EQ(a.nameText, record->nameText);
            EXPECT_EQ(a.controllerText, record->controllerText);
            EXPECT_EQ(a.logonServerText, record->logonServerText);
        };
        same(*names);

        // The same bytes under a new time: the kept record is found, its names read alone.
        std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(1));
        names = wks::DomainNamesInForce(850, &result);
        ASSERT_EQ(result, 0u);
        ASSERT_TRUE(names);
        same(*names);
        // Must come after the names were read and before the record is asked for. With the kept
        // file emptied, a decoding that went back to disk would find no bytes, so success shows
        // that they were held in memory.
        std::filesystem::resize_file(wks::DomainCachePath(), 0); // the reading keeps what it took
        std::shared_ptr<const wks::DomainRecord> decoded = wks::DomainInForce(850, &result);
        ASSERT_EQ(result, 0u);
        ASSERT_TRUE(decoded);
        // A different object shows that the record was decoded and not handed out again. The test
        // still holds the first one, so its address cannot have been reused.
        EXPECT_NE(decoded, record);
        EXPECT_EQ(decoded->controller, record->controller);
        // Stops the test on a mismatch, because the next line reads the first element; APP gives
        // each row one application.
        ASSERT_EQ(decoded->applications.size(), record->applications.size());
        EXPECT_EQ(decoded->applications[0].title, record->applications[0].title);
    }

    // A faulty file gives neither.
    UseDomain(HEAD + APP + "[users.alice]\nshell = 1\n");
    // Starts as 0, the value of success, so that the error code can only come from the call.
    uint32_t result = 0;
    EXPECT_FALSE(wks::DomainNamesInForce(850, &result));
    EXPECT_EQ(result, uint32_t(NERR_DomainFileFaulty));
}

TEST_F(DomainInForce, DoubleByteTitlesReachTheCodePage)
{
    // Set before the first query, since the title is returned in the bytes of the code page in
    // force.
    UseCodePage("932");
    UseDomainFile(lantest::Example("office932.toml"));
    std::optional<wks::DomainApplication> application = wks::DomainQueryApplication("\\\\TOKYODC", "KEISAN");
    ASSERT_TRUE(application);
    // 表計算ソフト in code page 932; two of its trail bytes are backslashes.
    EXPECT_EQ(application->title, "\x95\x5c\x8c\x76\x8e\x5a\x83\x5c\x83\x74\x83\x67");
    // The user name is passed in UTF-8 even though the code page is 932, unlike the title above,
    // which comes back in code-page bytes.
    EXPECT_TRUE(wks::DomainKnowsUser("山田"));
}

} // namespace
