// deskctl as a person uses it: setting up, logon, creating and destroying objects, the
// JSON views, the profile dump, domain checks, and refusing bad arguments without a change.
#include "state_fixture.h"

#include <nlohmann/json.hpp>

#include "support/desktopjson.h"

#include <pwd.h>
#include <unistd.h>

#include "state/recorded.h"

namespace {

using namespace statetest;
using nlohmann::json;
using testsupport::Program;

// Adds a ready workstation to StateTest. The tests here that set one up themselves, or need none,
// use StateTest directly.
class Deskctl : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        // An ASSERT that fails inside Init returns from Init alone; this wrapper makes SetUp stop
        // as well, so no test runs on a half made workstation.
        ASSERT_NO_FATAL_FAILURE(Init());
    }
    // Each call is a process of its own, so whatever one command leaves for the next must have
    // been stored.
    testsupport::ProgramResult Tool(const std::vector<std::string> &words) { return testsupport::Run(Program("deskctl"), words); }
    static json Objects() { return testsupport::DesktopObjects(); }
    // The result points into the list passed in, which must outlive it; a null result means that
    // no object has the value.
    static const json *Find(const json &objects, const std::string &field, const std::string &value)
    {
        return testsupport::FindObject(objects, field, value);
    }
};

// Each row must give its exit code, nothing on the output, one line on the error stream and an
// unchanged database.
TEST_F(Deskctl, RefusesWithOneLineAndChangesNothing)
{
    struct RefusedCase {
        const char *name;
        std::vector<std::string> words;
        int exitCode;
    };
    // Code 2 stands for words that are wrong in themselves, such as a missing value or an unknown
    // option, and 1 for a well formed request that the stored state or the domain turns down. The
    // logon row without a name expects that the account running the test is not in the fixture's
    // domain.
    const RefusedCase cases[] = {
        {"no_command", {}, 2},
        {"unknown_command", {"frobnicate"}, 2},
        {"init_unsupported_code_page", {"init", "--codepage", "12345"}, 2},
        {"init_unknown_option", {"init", "--colour"}, 2},
        {"init_again", {"init"}, 1},
        {"logon_own_user_unknown_to_the_domain", {"logon"}, 1},
        {"logon_two_users", {"logon", "alice", "bob"}, 2},
        {"unknown_global_option", {"--colour", "desktop"}, 2},
        {"init_value_missing", {"init", "--domain"}, 2},
        {"init_option_twice", {"init", "--codepage=850", "--codepage", "850"}, 2},
        {"init_operand", {"init", "extra"}, 2},
        {"logon_unknown_user", {"logon", "mallory"}, 1},
        {"logoff_with_argument", {"logoff", "alice"}, 2},
        {"desktop_unknown_option", {"desktop", "--xml"}, 2},
        {"store_unknown_option", {"store", "-j"}, 2},
        {"profile_too_many", {"profile", "a", "b", "c"}, 2},
        {"profile_unknown_application", {"profile", "Nope"}, 1},
        {"profile_unknown_key", {"profile", "PM_Workplace:Location", "<NOPE>"}, 1},
        {"create_too_few", {"create", "WPProgram", "X", ""}, 2},
        {"create_bad_flags", {"create", "WPProgram", "X", "", "<WP_DESKTOP>", "--flags", "3"}, 2},
        {"create_unknown_location", {"create", "WPProgram", "X", "", "<NOPE>"}, 1},
        {"create_existing_id", {"create", "WPFolder", "X", "OBJECTID=<WP_CONFIG>", "<WP_DESKTOP>"}, 1},
        {"create_replacing_locked", {"create", "WPFolder", "X", "OBJECTID=<WP_CONFIG>", "<WP_DESKTOP>", "--flags", "1"}, 1},
        {"create_text_outside_the_code_page", {"create", "WPProgram", "\xE5\xAD\x97", "", "<WP_DESKTOP>"}, 2},
        {"destroy_without_argument", {"destroy"}, 2},
        {"destroy_unknown_id", {"destroy", "<NOPE>"}, 1},
        {"destroy_unknown_handle", {"destroy", "0x2FFFF"}, 1},
        {"destroy_locked", {"destroy", "<WP_CONFIG>"}, 1},
        {"destroy_the_desktop", {"destroy", "<WP_DESKTOP>"}, 1},
        {"domain_without_check", {"domain", "list"}, 2},
        {"status_operand", {"status", "now"}, 2},
        {"runs_bad_count", {"runs", "-n", "many"}, 2},
        {"runs_count_missing", {"runs", "-n"}, 2},
        {"runs_unknown_option", {"runs", "--xml"}, 2},
    };
    // A change can sit in the write-ahead log before it reaches the database file, so both are
    // read. They are taken once, before the first row, so a change made by one row cannot become
    // the measure for the next.
    const std::string bytes = FileBytes(Database()) + FileBytes(Database().string() + "-wal");
    for (const RefusedCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto result = Tool(c.words);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, "");
        // Exactly one newline: neither a missing message nor a usage text of several lines passes.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(FileBytes(Database()) + FileBytes(Database().string() + "-wal"), bytes);
    }
}

// Asks each listed command for its help and version, then checks that a command such as create or
// destroy did no work while answering. The last part shows that options may stand anywhere among
// the words.
TEST_F(Deskctl, EveryCommandAnswersHelpAndVersion)
{
    const std::string bytes = FileBytes(Database()) + FileBytes(Database().string() + "-wal");
    // Kept by hand: a new command is not tested here until it is added.
    const std::vector<std::string> commands = {"init", "logon", "logoff", "desktop", "store", "profile",
                                               "create", "destroy", "domain", "check", "export", "plan",
                                               "render", "status", "runs"};
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        for (const char *help : {"--help", "-h"}) {
            auto result = Tool({command, help});
            EXPECT_EQ(result.exitCode, 0) << result.err;
            // The text must begin with the usage line of the command asked, so the general help
            // does not pass for it.
            EXPECT_EQ(result.out.rfind("usage: deskctl " + command, 0), 0u) << result.out;
            EXPECT_EQ(result.err, "");
        }
        auto version = Tool({command, "--version"});
        EXPECT_EQ(version.exitCode, 0) << version.err;
        // Compared in full, so a new version number has to be entered here and after the loop.
        EXPECT_EQ(version.out, "deskctl 0.2.0\n");
    }
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"help"}}) {
        auto result = Tool(words);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.out.rfind("usage: deskctl", 0), 0u) << result.out;
    }
    EXPECT_EQ(Tool({"--version"}).out, "deskctl 0.2.0\n");
    EXPECT_EQ(FileBytes(Database()) + FileBytes(Database().string() + "-wal"), bytes);

    // Options in both forms, anywhere among the words.
    auto created = Tool({"create", "--flags=0", "WPProgram", "Mine", "OBJECTID=<MINE>", "<WP_DESKTOP>"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    // Flag 2 updates the object that already has this ID. Without it a second create is refused,
    // as the existing ID among the refusals shows.
    auto updated = Tool({"create", "WPProgram", "Mine 2", "OBJECTID=<MINE>", "--flags", "2", "<WP_DESKTOP>"});
    EXPECT_EQ(updated.exitCode, 0) << updated.err;
    // The output is the object's handle, so equal outputs mean that the object was changed in
    // place and not made anew.
    EXPECT_EQ(updated.out, created.out);
}

// Writes a domain that knows the account running the test, since the fixture's own does not, and
// then logs on without naming a user.
TEST_F(StateTest, LogonWithoutAUserLogsOnTheOneRunningIt)
{
    passwd *me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    // Copied at once, because the record belongs to the C library and a later call may overwrite
    // it.
    std::string name = me->pw_name;
    // The eight backslashes become four in the file, and TOML reads those as two, giving \\DC. The
    // user's name is a quoted key, as it may hold characters that a bare key does not allow.
    auto domain = testsupport::WriteFile(home_, "mine.toml",
                                         "[domain]\nname = \"D\"\ncontroller = \"\\\\\\\\DC\"\n[users.\"" + name + "\"]\n");
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, ""), "");
    auto logon = testsupport::Run(Program("deskctl"), {"logon"});
    EXPECT_EQ(logon.exitCode, 0) << logon.err;
    EXPECT_EQ(logon.out, name + " is logged on\n");
    // Read from the stored state, so the logon must have been recorded and not just announced.
    EXPECT_EQ(wks::StateLogonUser(), name);
}

TEST_F(StateTest, InitRecordsItsSettingsAndRefusesAFaultyDomain)
{
    auto faulty = testsupport::WriteFile(home_, "faulty.toml", "[domain\nname = ");
    auto refused = testsupport::Run(Program("deskctl"), {"init", "--domain", faulty.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("faulty"), std::string::npos) << refused.err;
    // The domain is checked before anything is made, so a refused init leaves no database and can
    // be repeated.
    EXPECT_FALSE(std::filesystem::exists(Database()));

    // Lets the tool be given a bare file name. It inherits the working folder, and the absolute
    // path it records must be that of the fixture's domain file.
    std::filesystem::current_path(home_.path());
    auto made = testsupport::Run(Program("deskctl"), {"init", "--domain=domain.toml", "--codepage", "852"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::optional<wks::RecordedSettings> settings = wks::StateReadRecorded();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->domainFile, domain_.string()) << "kept as an absolute path";
    EXPECT_EQ(settings->codePage, 852u);
    // Reading and writing for the owner and nothing for others. The mask leaves out the set-ID and
    // sticky bits, which are not part of this check.
    EXPECT_EQ(std::filesystem::status(Database()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // Init alone logs nobody on; the lines after it follow the recorded user through a logon and a
    // logoff.
    EXPECT_EQ(wks::StateLogonUser(), "");
    EXPECT_EQ(testsupport::Run(Program("deskctl"), {"logon", "alice"}).exitCode, 0);
    EXPECT_EQ(wks::StateLogonUser(), "alice");
    EXPECT_EQ(testsupport::Run(Program("deskctl"), {"logoff"}).exitCode, 0);
    EXPECT_EQ(wks::StateLogonUser(), "");
}

// Makes one object with the tool and two through the API, then checks the same desktop in the JSON
// view, in the text view and after destroying two of them.
TEST_F(Deskctl, DesktopJsonShowsWhatWasStored)
{
    auto created = Tool({"create", "WPProgram", "Café", "EXENAME=run.exe;PARAMETERS=\"a\\b\";ZR_FILEICON=/i.png;OBJECTID=<CAFE>", "<WP_DESKTOP>"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    {
        // The inner block ends the session before the tool reads the desktop in another process.
        SessionScope session;
        ASSERT_NE(WinCreateObject("WPFolder", "Mail\r", "OBJECTID=<MAIL>;ZR_NODELETE=YES", "<WP_DESKTOP>", 0), 0u);
        ASSERT_NE(WinCreateObject("WPProgram", "Inner", "", "<MAIL>", 0), 0u);
    }
    auto raw = Tool({"desktop", "--json"});
    // Searched in the raw text, because parsing would turn the escape back into the character.
    EXPECT_NE(raw.out.find("\"Mail\\r\""), std::string::npos) << "a carriage return stays an escape";
    json objects = json::parse(raw.out)["objects"];
    // The three extra objects are the program, the folder and the program inside it. A wrong count
    // stops the test before the entries are indexed.
    ASSERT_EQ(objects.size(), NEW_DESKTOP.size() + 3);
    EXPECT_EQ(objects[0]["object_id"], "<WP_DESKTOP>");
    // The desktop itself lies in no folder, which is shown as 0.
    EXPECT_EQ(objects[0]["folder"], 0);
    uint64_t desktop = objects[0]["handle"];

    const json *cafe = Find(objects, "object_id", "<CAFE>");
    ASSERT_NE(cafe, nullptr);
    EXPECT_EQ((*cafe)["title"], "Café");
    EXPECT_EQ((*cafe)["class"], "WPProgram");
    EXPECT_EQ((*cafe)["folder"], desktop);
    EXPECT_EQ((*cafe)["locked"], false);
    // OBJECTID is not among the setup pairs, as it is shown in its own field. The quotes and the
    // backslash in the parameters come through unchanged.
    EXPECT_EQ((*cafe)["setup"], json({{"EXENAME", "run.exe"}, {"PARAMETERS", "\"a\\b\""}, {"ZR_FILEICON", "/i.png"}}));
    // The tool prints the handle in hexadecimal and the JSON has it as a number. The conversion
    // stops at the newline that ends the output.
    EXPECT_EQ(std::to_string((*cafe)["handle"].get<uint64_t>()), std::to_string(std::stoull(created.out, nullptr, 16)));

    const json *mail = Find(objects, "object_id", "<MAIL>");
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ((*mail)["title"], "Mail\r");
    EXPECT_EQ((*mail)["locked"], true);
    // Created without an ID, so it can be found by its title only.
    const json *inner = Find(objects, "title", "Inner");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ((*inner)["folder"], (*mail)["handle"]);
    // Both pointers lead into the same array, so each difference is an index and the folder's must
    // be the smaller one.
    EXPECT_GT(inner - &objects[0], mail - &objects[0]) << "parents before their contents";

    auto shown = Tool({"desktop"});
    EXPECT_EQ(shown.exitCode, 0);
    // The four spaces before Inner are its indentation as the content of a folder.
    for (const char *piece : {"Café", "<CAFE>", "run.exe \"a\\b\"", "/i.png", "Mail\\r", "locked", "    Inner"})
        EXPECT_NE(shown.out.find(piece), std::string::npos) << piece << " in\n"
                                                            << shown.out;

    // Destroy by handle, in decimal or hexadecimal.
    EXPECT_EQ(Tool({"destroy", std::to_string((*inner)["handle"].get<uint64_t>())}).exitCode, 0);
    // Cuts off the newline, so that the printed handle can be passed back as it stands.
    EXPECT_EQ(Tool({"destroy", created.out.substr(0, created.out.size() - 1)}).exitCode, 0);
    // Of the three added objects two are gone and the locked folder remains.
    EXPECT_EQ(Objects().size(), NEW_DESKTOP.size() + 1);
}

TEST_F(Deskctl, ProfileShowsTextsAndDumpsBytes)
{
    {
        SessionScope session;
        // Five letters, the carriage return and the terminator make 7 bytes.
        ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "Mine", "greeting", "hello\r", 7));
    }
    // With a key, a text is shown without its terminator and with the carriage return as an
    // escape; with an application alone, its keys are listed with their sizes.
    EXPECT_EQ(Tool({"profile", "Mine", "greeting"}).out, "hello\\r\n");
    EXPECT_EQ(Tool({"profile", "Mine"}).out, "greeting  (7 bytes)\n");
    auto dump = Tool({"profile", "PM_Workplace:Location", "<WP_DESKTOP>"});
    // A value that is not text is dumped by offset, in hexadecimal and as characters, with a dot
    // for each byte that cannot be printed.
    EXPECT_EQ(dump.out, "000000  01 01 02 00                                      |....|\n");
    auto applications = Tool({"profile"});
    // The applications are not sorted by name: Objects stands before FldrContent, and the one
    // written last comes last.
    EXPECT_EQ(applications.out, "PM_Abstract:Objects\nPM_Abstract:FldrContent\nPM_Workplace:Location\nMine\n");
}

TEST_F(StateTest, DomainCheckReportsEveryFault)
{
    // The ID has 10 characters, two more than the store accepts. The rest of the file is valid
    // TOML, so the fault is found by the domain check and not by the parser.
    auto faulty = testsupport::WriteFile(home_, "faulty.toml", "[domain]\nname = \"D\"\ncontroller = \"\\\\\\\\DC\"\n"
                                                               "[applications.TOOLONGID9]\ntitle = \"x\"\n");
    auto report = testsupport::Run(Program("deskctl"), {"domain", "check", faulty.string()});
    EXPECT_EQ(report.exitCode, 1);
    EXPECT_NE(report.out.find("TOOLONGID9"), std::string::npos) << report.out;
    // The findings go to the output and their count to the error stream, with "fault" in the
    // singular for one.
    EXPECT_EQ(report.err, "deskctl: " + faulty.string() + ": 1 fault\n");
    auto sound = testsupport::Run(Program("deskctl"), {"domain", "check", domain_.string()});
    EXPECT_EQ(sound.exitCode, 0) << sound.out;
}

} // namespace
