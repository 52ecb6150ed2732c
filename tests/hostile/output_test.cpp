// Output that must not lie: control characters in titles, IDs, store values, profile keys and
// domain faults are shown escaped, so no text can fake a line of a listing or drive the
// terminal; the JSON views stay valid UTF-8 whatever bytes the state holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/appstore.h"
#include "platform/pmwin.h"
#include "state/image.h"
#include "state/session.h"
#include "support/programs.h"

namespace {

using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// The first control byte of a text other than the line ends, or -1.
int StrayControl(const std::string &text)
{
    // The bytes are read as unsigned: as signed chars, bytes from 0x80 up would be negative, fall
    // below 0x20 and make plain UTF-8 text look like control bytes.
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\n') || c == 0x7F)
            return c;
    // No byte has the value -1, so it cannot be confused with a stray NUL, which is returned as 0.
    return -1;
}

// The first title carries a newline and two blanks, so that its second half would look like an
// indented row of the desktop listing if it were printed raw.
const char *const HOSTILE_TITLES[] = {
    "Mail\n  Fake  [WPProgram <ZRID_FAKE> 0x20999]",
    "Clear\x1b[2J\x1b[H",
    "Bell\a",
    "Back\bspace\x7f",
    "Tab\tand\rreturn",
};

class HostileOutput : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::path domain = testsupport::WriteFile(
            home_, "domain.toml",
            "[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\DC\"\n"
            "[applications.A]\ntitle = \"A\"\n[applications.A.parameters]\n"
            "ZRC_SETUP_POST = \"STARTUPDIR=/x\\u001b[2J\\n  faked line\"\n"
            "[users.alice]\napplications = [\"A\"]\n");
        ASSERT_EQ(testsupport::SetUpWorkstation(domain, "alice"), "");
        // The refresh has to follow the setup: it brings application A into the store, where the
        // tests look for its setup text and its parameters.
        ASSERT_EQ(RunProgram(Program("deskrefresh"), {"/r"}).exitCode, 0);
    }

    testsupport::TempHome home_;
};

TEST_F(HostileOutput, ControlCharactersAreShownEscapedInEveryTextView)
{
    int made = 0;
    for (const char *title : HOSTILE_TITLES) {
        // The counter keeps the IDs apart, so the five titles become five objects; the first ID is
        // "<ID0", the escape sequence, a BEL and ">".
        std::string id = std::string("OBJECTID=<ID") + std::to_string(made++) + "\x1b[1m\a>";
        ProgramResult created = RunProgram(Program("deskctl"), {"create", "WPProgram", title, id, "<WP_DESKTOP>"});
        ASSERT_EQ(created.exitCode, 0) << created.err;
    }
    ProgramResult desktop = RunProgram(Program("deskctl"), {"desktop"});
    ASSERT_EQ(desktop.exitCode, 0);
    EXPECT_EQ(StrayControl(desktop.out), -1) << desktop.out;
    EXPECT_EQ(desktop.out.find("\n  Fake"), std::string::npos) << "a title faked a line";
    // Newline, tab and return are shown by their letters, other control bytes as \x and two hex
    // digits: BEL comes out as \x07, not as \a.
    for (const char *shown : {"Mail\\n  Fake", "Clear\\x1b[2J", "Bell\\x07", "\\x7f", "Tab\\tand\\rreturn", "\\x1b[1m\\x07>"})
        EXPECT_NE(desktop.out.find(shown), std::string::npos) << shown << " in\n"
                                                              << desktop.out;

    ProgramResult store = RunProgram(Program("deskctl"), {"store"});
    ASSERT_EQ(store.exitCode, 0);
    EXPECT_EQ(StrayControl(store.out), -1) << store.out;
    EXPECT_EQ(store.out.find("\n  faked line"), std::string::npos) << store.out;

    ProgramResult keys = RunProgram(Program("deskctl"), {"profile", "PM_Workplace:Location"});
    ASSERT_EQ(keys.exitCode, 0);
    EXPECT_EQ(StrayControl(keys.out), -1) << keys.out;

    // The key holds a newline followed by text shaped like a line of the checker's own output.
    // Printed raw, it would add a line that reports no faults to a failing check.
    std::filesystem::path faulty = testsupport::WriteFile(
        home_, "faulty.toml",
        "[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\DC\"\n\"k\\u001b[2J\\nfake.toml:1:1: no faults\" = 1\n");
    ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", faulty.string()});
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_EQ(StrayControl(checked.out + checked.err), -1) << checked.out;
    EXPECT_EQ(checked.out.find("\nfake.toml"), std::string::npos) << checked.out;
}

// A damaged store may hold any bytes; the JSON views replace what is not UTF-8.
TEST_F(HostileOutput, JsonStaysValidWhateverBytesTheStoreHolds)
{
    {
        // The change is made in this process, inside a block of its own, so that the lock is
        // released before deskctl starts as another process.
        HAB anchor = WinInitialize(0);
        ASSERT_NE(anchor, 0u);
        auto lock = wks::SessionLock();
        wks::StoreApplication *application = wks::StoreFind(*wks::SessionImage(), "A");
        ASSERT_NE(application, nullptr);
        const std::string bytes[] = {"\xff", "\xc3", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf", "ok\x80"};
        for (const std::string &text : bytes)
            application->parameters.push_back({0, "P" + text, "V" + text});
        // The parameters were pushed straight into the application, so the image has to be told
        // that its store changed.
        wks::SessionImage()->storeChanged = true;
        ASSERT_TRUE(WinTerminate(anchor));
    }
    ProgramResult store = RunProgram(Program("deskctl"), {"store", "--json"});
    ASSERT_EQ(store.exitCode, 0) << store.err;
    nlohmann::json parsed;
    // The parser throws on ill-formed UTF-8 as well as on broken syntax, so one parse checks both.
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(store.out)) << store.out;
    ProgramResult text = RunProgram(Program("deskctl"), {"store"});
    EXPECT_EQ(StrayControl(text.out), -1);
}

} // namespace
