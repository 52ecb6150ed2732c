// The program as an administrator meets it: --help and --version touch nothing, a bad
// option is a usage error, every run is recorded with what it did (and a failed one says
// why), a layout-1 workstation is upgraded by its first run, a bounded wait ends the run,
// and the trace's lines carry a time and one handle format.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/refresh.h"
#include "platform/doscalls.h"
#include "platform/lanapi.h"
#include "state/runrecord.h"
#include "support/programs.h"
#include "support/sql.h"
#include "support/testdomain.h"

namespace {

using nlohmann::json;
using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// SetUp writes this text for each test of the fixture. The expected counts of 2 applications, 2
// objects and 1 folder further down rest on it, so a change to the domain changes them too.
const std::string DOMAIN_FILE = testsupport::TestDomain().WithoutLogonServer().WithoutEditorIcon().Text();

// Counts newlines, not pieces of text: a message of one line gives 1 only if it ends in its
// newline, and text without one gives 0.
size_t Lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The tests run deskrefresh as a process of its own and read back what it recorded through deskctl
// or the database. SetUp only writes the domain file; a test that needs a workstation calls
// SetUpWorkstation itself, so the tests of --help and of bad waits start without one.
class Record : public testing::Test {
protected:
    void SetUp() override
    {
        domainFile_ = testsupport::WriteFile(home_, "domain.toml", DOMAIN_FILE);
    }
    // An empty string from the support function means that alice's workstation is ready; other
    // text fails the assertion and shows in its message.
    void SetUpWorkstation() { ASSERT_EQ(testsupport::SetUpWorkstation(domainFile_, "alice"), ""); }
    // Appends the given words to the command, so Runs({"-n", "1"}) runs "deskctl runs --json -n
    // 1". It returns the whole document, and callers take the list from its "runs" member. Output
    // that is not JSON makes json::parse throw.
    static json Runs(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> words{"runs", "--json"};
        words.insert(words.end(), more.begin(), more.end());
        ProgramResult shown = RunProgram(Program("deskctl"), words);
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return json::parse(shown.out);
    }
    // Runs the statements on the database of the workstation in force.
    static void Sql(const std::string &statements)
    {
        // The path comes from the environment at each call, not from home_, so WKS_HOME must be
        // set: a path cannot be built from a null pointer.
        testsupport::Sql(std::filesystem::path(std::getenv("WKS_HOME")) / "workstation.db", statements);
    }

    testsupport::TempHome home_;
    std::filesystem::path domainFile_;
};

TEST_F(Record, HelpAndVersionTouchNothing)
{
    struct AskedCase {
        const char *name;
        std::vector<std::string> words;
        const char *startsWith;
    };
    // The last two rows put the question behind a refresh switch or a wait: it must still be
    // answered, and nothing else done. The version rows include the newline, so they pin the whole
    // first line.
    const AskedCase cases[] = {
        {"help", {"--help"}, "usage: deskrefresh"},
        {"short_help", {"-h"}, "usage: deskrefresh"},
        {"version", {"--version"}, "deskrefresh 0.2.0\n"},
        {"help_behind_the_switch", {"/r", "--help"}, "usage: deskrefresh"},
        {"version_behind_a_wait", {"--wait=5", "--version"}, "deskrefresh 0.2.0\n"},
    };
    // Given to the program as its home but not created here, so finding it after the run would
    // show that the program had made state.
    std::filesystem::path unmade = home_.path() / "never-made";
    for (const AskedCase &c : cases) {
        SCOPED_TRACE(c.name);
        ProgramResult result = RunProgram(Program("deskrefresh"), c.words, {{"WKS_HOME", unmade.string()}});
        EXPECT_EQ(result.exitCode, 0);
        // Searching backwards from position 0 can match only at the start, so 0 means "starts
        // with" and a match further on gives npos.
        EXPECT_EQ(result.out.rfind(c.startsWith, 0), 0u) << result.out;
        EXPECT_EQ(result.err, "");
        EXPECT_FALSE(std::filesystem::exists(unmade));
    }
}

TEST_F(Record, ABadWaitIsAUsageError)
{
    std::filesystem::path unmade = home_.path() / "never-made";
    // The four rows are a missing value, a word that is no number, a negative number and a number
    // that is too large. Each comes behind a valid "/r", so the refresh must be given up as well.
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
             {"/r", "--wait"}, {"/r", "--wait", "soon"}, {"/r", "--wait=-1"}, {"/r", "--wait=86401"}}) {
        // The last word tells the rows apart; for the row without a value it is "--wait" itself.
        SCOPED_TRACE(words.back());
        ProgramResult result = RunProgram(Program("deskrefresh"), words, {{"WKS_HOME", unmade.string()}});
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err.rfind("deskrefresh: ", 0), 0u) << result.err;
        EXPECT_EQ(Lines(result.err), 1u) << result.err;
        EXPECT_FALSE(std::filesystem::exists(unmade));
    }
}

TEST_F(Record, EveryRunRecordsWhatItDid)
{
    SetUpWorkstation();
    ASSERT_EQ(RunProgram(Program("deskrefresh"), {"/r"}).exitCode, 0);
    ASSERT_EQ(RunProgram(Program("deskrefresh"), {"-R"}).exitCode, 0);
    ASSERT_EQ(RunProgram(Program("deskrefresh"), {}).exitCode, 0);

    json runs = Runs()["runs"];
    ASSERT_EQ(runs.size(), 3u) << runs.dump();
    // The numbers follow the order of these fields: {true, 2, 2, 1, 2, 1} is a refresh with 2
    // applications that created 2 objects and 1 folder, and removed 2 objects and 1 folder.
    struct Expected {
        bool refresh;
        int applications, objectsCreated, foldersCreated, objectsRemoved, foldersRemoved;
    };
    // Newest first: the run without the switch, the second refresh (which removed what the
    // first made), the first refresh.
    const Expected expected[] = {{false, 0, 0, 0, 0, 0}, {true, 2, 2, 1, 2, 1}, {true, 2, 2, 1, 0, 0}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const json &run = runs[i];
        // Ids rise from 1 in the order of the runs while the list starts with the newest, so index
        // 0 has id 3 and index 2 has id 1.
        EXPECT_EQ(run["id"], 3 - i);
        EXPECT_EQ(run["user"], "alice");
        EXPECT_EQ(run["exit_code"], 0);
        EXPECT_EQ(run["failure"], "");
        EXPECT_EQ(run["refresh"], expected[i].refresh);
        EXPECT_EQ(run["applications"], expected[i].applications);
        EXPECT_EQ(run["objects_created"], expected[i].objectsCreated);
        EXPECT_EQ(run["folders_created"], expected[i].foldersCreated);
        EXPECT_EQ(run["objects_removed"], expected[i].objectsRemoved);
        EXPECT_EQ(run["folders_removed"], expected[i].foldersRemoved);
        // This compares text, which gives the order in time as long as both stamps share one
        // fixed-width layout with the year first. Equal stamps are allowed for a very short run.
        EXPECT_LE(run["started"].get<std::string>(), run["ended"].get<std::string>());
    }
    // Three runs are recorded, so limits of 1 and 2 both have something to cut off; the two calls
    // also cover the short and the long spelling.
    EXPECT_EQ(Runs({"-n", "1"})["runs"].size(), 1u);
    EXPECT_EQ(Runs({"--count=2"})["runs"].size(), 2u);

    ProgramResult status = RunProgram(Program("deskctl"), {"status", "--json"});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    json shown = json::parse(status.out);
    EXPECT_EQ(shown["version"], 1);
    EXPECT_EQ(shown["logon_user"], "alice");
    EXPECT_EQ(shown["last_run"]["id"], 3);
}

TEST_F(Record, TheSwitchCountsOnlyAsTheFirstArgument)
{
    SetUpWorkstation();
    // The same three words are given in both orders, so position alone decides. Behind the wait,
    // "/r" is no error: the run ends with 0, says so on the error stream and is recorded without a
    // refresh.
    ProgramResult behind = RunProgram(Program("deskrefresh"), {"--wait", "5", "/r"});
    EXPECT_EQ(behind.exitCode, 0);
    EXPECT_EQ(behind.err, "deskrefresh: '/r' is not the first argument, so this run does not refresh\n");
    EXPECT_EQ(Runs()["runs"][0]["refresh"], false);
    ProgramResult first = RunProgram(Program("deskrefresh"), {"/r", "--wait", "5"});
    EXPECT_EQ(first.exitCode, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(Runs()["runs"][0]["refresh"], true);
}

TEST_F(Record, ADamagedRunRecordIsRefused)
{
    SetUpWorkstation();
    ASSERT_EQ(RunProgram(Program("deskrefresh"), {"/r"}).exitCode, 0);
    // Leaves the row in place but puts text where a number is expected. The listing must then
    // refuse with one line and exit code 1 instead of showing a made-up code.
    Sql("UPDATE runs SET exit_code = 'zero'");
    ProgramResult shown = RunProgram(Program("deskctl"), {"runs"});
    EXPECT_EQ(shown.exitCode, 1);
    EXPECT_NE(shown.err.find("a damaged run record"), std::string::npos) << shown.err;
    EXPECT_EQ(Lines(shown.err), 1u);
}

TEST_F(Record, AFailedRunSaysWhyAndIsRecorded)
{
    SetUpWorkstation();
    // Logging off leaves the workstation and its database in place, which is why this failure can
    // be recorded while the one after the directory is removed cannot.
    ASSERT_EQ(RunProgram(Program("deskctl"), {"logoff"}).exitCode, 0);
    ProgramResult failed = RunProgram(Program("deskrefresh"), {"/r"});
    EXPECT_EQ(failed.exitCode, 255); // NERR_NotLoggedOn does not fit a process status
    EXPECT_EQ(failed.err, "deskrefresh: nobody is logged on (deskctl logon) (code 2139)\n");
    json run = Runs()["runs"][0];
    // The record keeps the full code, 2139, which the process status could only show as 255.
    EXPECT_EQ(run["exit_code"], NERR_NotLoggedOn);
    EXPECT_EQ(run["user"], "");
    // This is the line from the error stream without its "deskrefresh: " prefix and its newline.
    EXPECT_EQ(run["failure"], "nobody is logged on (deskctl logon) (code 2139)");

    // Without a workstation nothing can be recorded, but the reason is still told.
    std::filesystem::remove_all(std::filesystem::path(std::getenv("WKS_HOME")));
    ProgramResult unset = RunProgram(Program("deskrefresh"), {"/r"});
    EXPECT_EQ(unset.exitCode, 1);
    EXPECT_EQ(unset.err.rfind("deskrefresh: no workstation is set up", 0), 0u) << unset.err;
    EXPECT_EQ(Lines(unset.err), 1u) << unset.err;
}

TEST_F(Record, ALayoutOneWorkstationIsUpgradedByItsFirstRun)
{
    SetUpWorkstation();
    // Takes the database back to layout 1: the runs table goes, and SQLite's user_version, a
    // number left to the application, is set to 1.
    Sql("DROP TABLE runs; PRAGMA user_version = 1");
    // Listing must cope with the older layout: it reports that there are no runs and succeeds,
    // although the table was dropped.
    ProgramResult none = RunProgram(Program("deskctl"), {"runs"});
    EXPECT_EQ(none.exitCode, 0) << none.err;
    EXPECT_EQ(none.out, "(no run is recorded)\n");
    ASSERT_EQ(RunProgram(Program("deskrefresh"), {"/r"}).exitCode, 0);
    // One row shows that the upgrading run could already record itself; the desktop check below
    // shows that it did its refresh too.
    EXPECT_EQ(Runs()["runs"].size(), 1u);
    ProgramResult desktop = RunProgram(Program("deskctl"), {"desktop"});
    EXPECT_EQ(desktop.exitCode, 0) << desktop.err;
    EXPECT_NE(desktop.out.find("<ZRID_EDITOR>"), std::string::npos);
}

TEST_F(Record, ABoundedWaitForAnotherRunEndsTheRun)
{
    SetUpWorkstation();
    HMTX mutex = 0;
    APIRET created = DosCreateMutexSem(REFRESH_MUTEX_NAME, &mutex, 0, FALSE);
    // Both results are accepted because the name may already exist; what counts is that the
    // request on the next line succeeds. The test process then owns the mutex, so the separate
    // deskrefresh process has to wait.
    ASSERT_TRUE(created == NO_ERROR || created == ERROR_DUPLICATE_NAME);
    ASSERT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);

    // The mutex is held until the run has ended, so it waits out its whole bound.
    ProgramResult waited = RunProgram(Program("deskrefresh"), {"/r", "--wait", "2"});
    EXPECT_EQ(waited.exitCode, 1);
    // The first line is told before the wait and the second after it, so an administrator can see
    // why the program seems to stand still.
    EXPECT_EQ(waited.err, "deskrefresh: waiting for another run to finish (at most 2 s)\n"
                          "deskrefresh: another run still held the workstation after 2 seconds\n");
    ASSERT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    DosCloseMutexSem(mutex);

    EXPECT_EQ(Runs()["runs"].size(), 0u); // it never started
    ProgramResult desktop = RunProgram(Program("deskctl"), {"desktop"});
    EXPECT_EQ(desktop.out.find("<ZRID_EDITOR>"), std::string::npos);
    // With the mutex free the same bound does no harm. This run also covers the "--wait=2"
    // spelling.
    EXPECT_EQ(RunProgram(Program("deskrefresh"), {"/r", "--wait=2"}).exitCode, 0);
}

TEST_F(Record, TraceLinesCarryATimeAndOneHandleFormat)
{
    SetUpWorkstation();
    std::filesystem::path trace = home_.path() / "trace.log";
    ASSERT_EQ(RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_TRACE", trace.string()}}).exitCode, 0);
    ASSERT_EQ(RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_TRACE", trace.string()}}).exitCode, 0);
    // The whole line must match: a UTC time with milliseconds, the process id in brackets, the
    // call, and a result in decimal or upper-case hexadecimal, as in "[41] WinTerminate() = 1"
    // behind the time.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[\d+\] \w+\(.*\) = (-?\d+|0x[0-9A-F]+))");
    // Captures the handle of a created program object. Folders do not match because the class must
    // be WPProgram, and a failed creation with result 0 does not match either.
    const std::regex created(R"(.* WinCreateObject\(WPProgram,[^)]*\) = (0x2[0-9A-F]{4})$)");
    std::vector<std::string> madeHandles, destroyedArguments;
    for (const std::string &text : testsupport::ReadLines(trace)) {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
        std::smatch match;
        if (std::regex_match(text, match, created))
            madeHandles.push_back(match[1]);
        // Takes the text between the first pair of parentheses, so "WinDestroyObject(0x20001)"
        // gives "0x20001". It is compared as text with the creation results, which is how a second
        // handle format would be noticed.
        if (text.find("WinDestroyObject(") != std::string::npos)
            destroyedArguments.push_back(text.substr(text.find('(') + 1, text.find(')') - text.find('(') - 1));
    }
    // The second run destroys what the first made, and names each handle as it was given.
    ASSERT_EQ(madeHandles.size(), 4u);
    // The trace is in order of time, so the first two handles are those of the first run.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_NE(std::find(destroyedArguments.begin(), destroyedArguments.end(), madeHandles[i]),
                  destroyedArguments.end())
            << madeHandles[i];
}

TEST(RunSummary, SaysWhatTheRunDid)
{
    // Counts of 1, 2 and 0 in one row cover both word forms: "1 object", "2 folders" and "0
    // objects".
    wks::RunRow refresh;
    refresh.refresh = true;
    refresh.user = "alice";
    refresh.applications = 1;
    refresh.objectsCreated = 1;
    refresh.foldersCreated = 2;
    EXPECT_EQ(wks::RunSummary(refresh), "refresh for alice: exit 0, 1 application assigned, created 1 object "
                                        "and 2 folders, removed 0 objects and 0 folders");
    // With no user set the text says "nobody", and the failure stands where the counts would be.
    // The code is given in full, not cut to a process status.
    wks::RunRow failed;
    failed.exitCode = 2139;
    failed.failure = "nobody is logged on";
    EXPECT_EQ(wks::RunSummary(failed), "run without refresh for nobody: exit 2139; nobody is logged on");
}

} // namespace
