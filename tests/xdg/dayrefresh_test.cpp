// The session through the day: a session that changes nothing writes no file of the export
// and tells the user nothing; the day's timer refreshes only once the interval has passed and
// names the applications a refresh added or removed in one notification.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/dbcontent.h"
#include "support/notifyservice.h"
#include "support/sql.h"
#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FileBytes;

std::string RunningUser()
{
    passwd *entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

// Each file below a folder with its inode and times: a file written again, in place or by
// a rename, shows as changed even with the same bytes.
std::map<std::string, std::string> FileStamps(const fs::path &folder)
{
    std::map<std::string, std::string> stamps;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) != 0)
            continue;
        stamps[fs::relative(it->path(), folder).string()] =
            std::to_string(status.st_ino) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
            std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) + "." +
            std::to_string(status.st_ctim.tv_nsec);
    }
    return stamps;
}

class DayRefresh : public xdgtest::XdgTest {
protected:
    void SetUp() override
    {
        XdgTest::SetUp();
        std::string text = FileBytes(testsupport::Example("office.toml"));
        text += "\n[users." + RunningUser() + "]\napplications = [\"CLOCK\", \"EDITOR\"]\n";
        testsupport::WriteFile(home_, "site-domain.toml", text);
        fs::path site = testsupport::WriteFile(home_, "site.toml", "domain = \"site-domain.toml\"\n");
        setenv("WKS_SITE_CONFIG", site.c_str(), 1);
    }
    void TearDown() override { unsetenv("WKS_REFRESH_INTERVAL"); }

    // A session bus of the test's own with the recording notification service on it.
    void StartNotificationService() { ASSERT_EQ(notifications_.Start(Scratch()), ""); }
    std::vector<json> Notifications() const
    {
        std::vector<json> calls;
        for (const std::string &line : notifications_.Calls())
            calls.push_back(json::parse(line));
        return calls;
    }
    fs::path Database() const { return fs::path(std::getenv("WKS_HOME")) / "workstation.db"; }
    // The workstation's content but its runs.
    std::string StateButRuns() const
    {
        return testsupport::DatabaseContent(Database(), {{"runs", "SELECT 1 WHERE 0"}});
    }
    // The last run as if it had started minutes ago.
    void AgeLastRun(int minutes)
    {
        testsupport::Sql(Database(), "UPDATE runs SET started = started - " + std::to_string(minutes) +
                                         " * 60000, ended = ended - " + std::to_string(minutes) + " * 60000");
    }

    testsupport::NotificationService notifications_;
};

TEST_F(DayRefresh, ASessionThatChangesNothingWritesNoFileAndSaysNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartNotificationService());
    testsupport::ProgramResult first = Deskctl({"session"});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    ASSERT_TRUE(fs::exists(User() / "Desktop" / "Clock.desktop"));
    std::map<std::string, std::string> files = FileStamps(User());
    size_t runs = json::parse(Deskctl({"runs", "--json"}).out)["runs"].size();

    for (const char *how : {"a second logon", "the day's timer"}) {
        SCOPED_TRACE(how);
        std::vector<std::string> words{"session"};
        if (std::string(how) == "the day's timer") {
            AgeLastRun(91);
            words.push_back("--due");
        }
        testsupport::ProgramResult again = Deskctl(words);
        ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
        EXPECT_NE(again.out.find("the Linux desktop is unchanged"), std::string::npos) << again.out;
        EXPECT_EQ(FileStamps(User()), files) << "a file of the export was written";
        EXPECT_EQ(json::parse(Deskctl({"runs", "--json"}).out)["runs"].size(), ++runs);
    }
    EXPECT_EQ(Notifications().size(), 0u);
}

// A session whose export did not end leaves nothing that the next session takes for a
// complete export: nothing changed, and still the next one exports in full.
TEST_F(DayRefresh, AnExportThatFailedIsMadeAgainByTheNextSession)
{
    ASSERT_EQ(Deskctl({"session"}).exitCode, 0);
    fs::path desktop = User() / "Desktop";
    fs::remove_all(desktop);
    testsupport::WriteFile(home_, "not a folder", "");
    fs::rename(Scratch() / "not a folder", desktop);
    testsupport::ProgramResult failed = Deskctl({"session"});
    EXPECT_NE(failed.exitCode, 0) << failed.out << failed.err;
    fs::remove(desktop);
    fs::create_directory(desktop);
    testsupport::ProgramResult again = Deskctl({"session"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    EXPECT_TRUE(fs::exists(desktop / "Clock.desktop")) << again.out;
}

TEST_F(DayRefresh, TheTimerRunsOnlyWhenDueAndNamesWhatTheRefreshChanged)
{
    ASSERT_NO_FATAL_FAILURE(StartNotificationService());
    ASSERT_EQ(Deskctl({"session"}).exitCode, 0);
    std::string state = StateButRuns();

    struct Case {
        const char *name;
        const char *interval; // WKS_REFRESH_INTERVAL, nullptr: unset (90 minutes)
        int agedMinutes;      // how long ago the last run started
        const char *said;     // a part of the one line it prints
    };
    const Case notDue[] = {
        {"the default interval has not passed", nullptr, 60, "younger than 90 minutes"},
        {"a site's shorter interval has not passed", "30", 20, "younger than 30 minutes"},
        {"the refresh through the day is off", "0", 600, "is off"},
        {"an interval out of range", "20000", 600, "from 0 to 10080"},
    };
    for (const Case &c : notDue) {
        SCOPED_TRACE(c.name);
        if (c.interval)
            setenv("WKS_REFRESH_INTERVAL", c.interval, 1);
        else
            unsetenv("WKS_REFRESH_INTERVAL");
        AgeLastRun(c.agedMinutes);
        size_t runs = json::parse(Deskctl({"runs", "--json"}).out)["runs"].size();
        testsupport::ProgramResult timer = Deskctl({"session", "--due"});
        EXPECT_EQ(timer.exitCode, 0) << timer.err;
        EXPECT_NE(timer.out.find(c.said), std::string::npos) << timer.out;
        EXPECT_EQ(json::parse(Deskctl({"runs", "--json"}).out)["runs"].size(), runs) << "a run was made";
        AgeLastRun(-c.agedMinutes);
    }
    unsetenv("WKS_REFRESH_INTERVAL");
    EXPECT_EQ(StateButRuns(), state);

    // The site publishes a change: the editor goes, the spreadsheet comes.
    fs::path domain = Scratch() / "site-domain.toml";
    std::string text = FileBytes(domain);
    text.replace(text.rfind("[\"CLOCK\", \"EDITOR\"]"), 19, "[\"CLOCK\", \"SHEET\"]");
    testsupport::WriteFile(home_, "site-domain.toml", text);
    AgeLastRun(95);
    testsupport::ProgramResult timer = Deskctl({"session", "--due"});
    ASSERT_EQ(timer.exitCode, 0) << timer.out << timer.err;
    EXPECT_TRUE(fs::exists(DataHome() / "applications" / "deskrefresh-SHEET.desktop"));
    EXPECT_FALSE(fs::exists(DataHome() / "applications" / "deskrefresh-EDITOR.desktop"));
    std::vector<json> told = Notifications();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]["app"], "deskrefresh");
    EXPECT_EQ(told[0]["summary"], "Your applications changed");
    EXPECT_EQ(told[0]["body"], "New: Spreadsheet. Gone: Text Editor.");

    // At logon the same change is no news on screen: the desktop shows it.
    text.replace(text.rfind("[\"CLOCK\", \"SHEET\"]"), 18, "[\"CLOCK\"]");
    testsupport::WriteFile(home_, "site-domain.toml", text);
    ASSERT_EQ(Deskctl({"session"}).exitCode, 0);
    EXPECT_EQ(Notifications().size(), 1u);
}

} // namespace
