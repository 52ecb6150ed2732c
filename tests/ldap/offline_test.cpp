// The offline copy: a directory that stops answering after a good refresh leaves the user's
// desktop and Linux entries as they were while the copy is in age; past the age the
// unreachable domain's failure path runs, and the Linux desktop follows the workstation. The
// logon session tells the user of both on screen. Also a workstation switched between a
// domain file and the directory.
#include <gtest/gtest.h>

#include <csignal>

#include <pwd.h>
#include <unistd.h>

#include "directory_fixture.h"
#include "support/notifyservice.h"
#include "support/sql.h"

namespace {

namespace fs = std::filesystem;
using ldaptest::DirectoryTest;
using nlohmann::json;
using testsupport::Program;
using testsupport::RunProgram;

class OfflineCopy : public DirectoryTest {
protected:
    void SetUp() override
    {
        DirectoryTest::SetUp();
        if (IsSkipped())
            return;
        user_ = home_->path() / "user";
        fs::create_directories(user_);
        setenv("HOME", user_.c_str(), 1);
        setenv("XDG_DATA_HOME", (user_ / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (user_ / "config").c_str(), 1);
    }
    void TearDown() override
    {
        if (own_.pid != 0)
            testsupport::SlapdStop(own_.pid);
    }

    static json Json(const std::vector<std::string> &words)
    {
        testsupport::ProgramResult shown = RunProgram(Program("deskctl"), words);
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return shown.exitCode == 0 ? json::parse(shown.out) : json();
    }
    static testsupport::ProgramResult Export() { return RunProgram(Program("deskctl"), {"export", "--xdg"}); }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(user_ / "data" / "applications", error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path user_;
    testsupport::Slapd own_; // a server of this test's own, which it may stop
};

TEST_F(OfflineCopy, AnOutageKeepsTheDesktopWhileTheCopyIsInAge)
{
    std::string why;
    std::optional<testsupport::Slapd> server = testsupport::SlapdStart(home_->path() / "slapd", {}, &why);
    ASSERT_TRUE(server) << why;
    own_ = *server;
    std::string url = own_.Url("ou=office,dc=test");
    ASSERT_EQ(Import(testsupport::Example("office.toml"), url), "");
    fs::path workstation = home_->path() / "ws";
    SetUpWorkstation(workstation, url, "alice");
    Refresh();
    std::vector<std::string> good = Refresh(); // one that replaces what the one before made
    const std::vector<std::string> programs = ProgramIds();
    ASSERT_EQ(programs.size(), 4u);
    ASSERT_EQ(Export().exitCode, 0);
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 4u);

    // The directory stops.
    ASSERT_TRUE(testsupport::SlapdStop(own_.pid));
    own_.pid = 0;
    std::vector<std::string> trace = Refresh();
    EXPECT_EQ(Results(trace, "LdapBind"), std::vector<std::string>{"-1"});
    EXPECT_EQ(Results(trace, "I_NETUSERGETALLAPPS"), std::vector<std::string>{"0"});
    EXPECT_EQ(lastNotice_.rfind("deskrefresh: from the copy of 20", 0), 0u) << lastNotice_;
    // From the copy the run takes the normal path: the same calls with the same results as
    // the good refresh had, less the directory's own (handles and addresses differ).
    auto withoutDirectory = [](std::vector<std::string> lines) {
        std::vector<std::string> calls;
        for (const std::string &line : lines) {
            size_t name = line.find("] ");
            if (name == std::string::npos || line.find("] Ldap") != std::string::npos)
                continue;
            std::string result = line.substr(line.rfind("= ") + 2);
            calls.push_back(line.substr(name + 2, line.find('(', name) - name - 2) + " = " +
                            (result.rfind("0x", 0) == 0 ? "handle" : result));
        }
        return calls;
    };
    EXPECT_EQ(withoutDirectory(trace), withoutDirectory(good));
    EXPECT_EQ(ProgramIds(), programs);
    json last = Json({"runs", "--json", "-n", "1"})["runs"][0];
    EXPECT_EQ(last["failure"].get<std::string>().rfind("from the copy of 20", 0), 0u) << last["failure"];
    EXPECT_EQ(last["exit_code"], 0);
    EXPECT_EQ(Json({"status", "--json"})["domain"]["kind"], "offline copy");
    ASSERT_EQ(Export().exitCode, 0);
    EXPECT_EQ(Entries(), entries);

    // A copy past the age (7 days unless the site says otherwise) serves no more: the
    // refresh meets the unreachable domain, and the Linux desktop follows the workstation:
    // entries kept from before would start applications the store no longer knows.
    testsupport::Sql(workstation / "workstation.db", "UPDATE offline_copy SET saved = saved - 8 * 86400000");
    trace = Refresh();
    EXPECT_EQ(Results(trace, "I_NETUSERGETALLAPPS"), std::vector<std::string>{"2453"});
    EXPECT_EQ(lastNotice_.rfind("deskrefresh: the domain could not be reached: ", 0), 0u) << lastNotice_;
    EXPECT_EQ(ProgramIds(), std::vector<std::string>{});
    last = Json({"runs", "--json", "-n", "1"})["runs"][0];
    std::string failure = last["failure"];
    EXPECT_EQ(failure.rfind("the domain could not be reached: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("is older than 7 days"), std::string::npos) << failure;
    testsupport::ProgramResult followed = Export();
    EXPECT_EQ(followed.exitCode, 0) << followed.err;
    EXPECT_EQ(Entries(), std::vector<std::string>{});

    // A longer age, as a site may allow, takes the copy again.
    Refresh({{"WKS_OFFLINE_DAYS", "30"}});
    EXPECT_EQ(ProgramIds(), programs);
}

TEST_F(OfflineCopy, DomainUseFromFileToDirectoryAndBackConverges)
{
    std::string url = Url(FreshBase("use"));
    ASSERT_EQ(Import(testsupport::Example("office.toml"), url), "");
    std::string fileText = testsupport::FileBytes(testsupport::Example("office.toml"));
    const std::string all = "applications = [\"EDITOR\", \"SHEET\", \"MAIL\", \"CLOCK\"]";
    ASSERT_NE(fileText.find(all), std::string::npos);
    fileText.replace(fileText.find(all), all.size(), "applications = [\"LEDGER\"]");
    fs::path file = testsupport::WriteFile(*home_, "office-ledger.toml", fileText);
    SetUpWorkstation(home_->path() / "ws", file, "alice");

    const std::vector<std::string> fromFile{"<ZRID_LEDGER>"};
    const std::vector<std::string> fromDirectory{"<ZRID_CLOCK>", "<ZRID_EDITOR>", "<ZRID_MAIL>", "<ZRID_SHEET>"};
    Refresh();
    EXPECT_EQ(ProgramIds(), fromFile);
    ASSERT_EQ(Export().exitCode, 0);
    for (const auto &[domain, expected] :
         std::vector<std::pair<std::string, std::vector<std::string>>>{{url, fromDirectory}, {file.string(), fromFile}}) {
        SCOPED_TRACE(domain);
        testsupport::ProgramResult use = RunProgram(Program("deskctl"), {"domain", "use", domain});
        ASSERT_EQ(use.exitCode, 0) << use.err;
        Refresh();
        EXPECT_EQ(ProgramIds(), expected);
        ASSERT_EQ(Export().exitCode, 0);
        EXPECT_EQ(Entries().size(), expected.size());
        json status = Json({"status", "--json"});
        EXPECT_EQ(status["domain"]["location"], domain);
        EXPECT_EQ(status["domain"]["kind"], domain == url ? "directory" : "file");
    }
}

// What the user is told on screen by the logon session (and the day's timer) while the
// directory is down: the copy stands in, then the copy is too old and the entries go.
TEST_F(OfflineCopy, TheSessionTellsTheUserOfTheCopyAndOfItsEnd)
{
    passwd *account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    const std::string me = account->pw_name;
    std::string why;
    std::optional<testsupport::Slapd> server = testsupport::SlapdStart(home_->path() / "slapd", {}, &why);
    ASSERT_TRUE(server) << why;
    own_ = *server;
    std::string url = own_.Url("ou=office,dc=test");
    fs::path domain = testsupport::WriteFile(*home_, "office-me.toml",
                                             testsupport::FileBytes(testsupport::Example("office.toml")) +
                                                 "\n[users." + me + "]\napplications = [\"CLOCK\", \"EDITOR\"]\n");
    ASSERT_EQ(Import(domain, url), "");
    fs::path workstation = home_->path() / "ws";
    SetUpWorkstation(workstation, url, me);
    testsupport::NotificationService notifications;
    ASSERT_EQ(notifications.Start(home_->path()), "");
    auto session = [](const std::vector<std::string> &more) {
        std::vector<std::string> words{"session"};
        words.insert(words.end(), more.begin(), more.end());
        testsupport::ProgramResult ran = RunProgram(Program("deskctl"), words);
        EXPECT_EQ(ran.exitCode, 0) << ran.out << ran.err;
    };
    session({});
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(notifications.Calls().size(), 0u) << "a good logon says nothing";

    ASSERT_TRUE(testsupport::SlapdStop(own_.pid));
    own_.pid = 0;
    session({});
    EXPECT_EQ(Entries(), entries);
    std::vector<std::string> calls = notifications.Calls();
    ASSERT_EQ(calls.size(), 1u);
    json told = json::parse(calls[0]);
    EXPECT_EQ(told["app"], "deskrefresh");
    EXPECT_EQ(told["summary"].get<std::string>().rfind("The desktop comes from the offline copy of 20", 0), 0u)
        << told["summary"];

    // Past the copy's age the entries go with the applications, and the user hears why;
    // the day's timer says it again only when it is news.
    testsupport::Sql(workstation / "workstation.db", "UPDATE offline_copy SET saved = saved - 8 * 86400000");
    session({});
    EXPECT_EQ(Entries(), std::vector<std::string>{});
    calls = notifications.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(json::parse(calls[1])["summary"], "The applications are unavailable");
    testsupport::Sql(workstation / "workstation.db",
                     "UPDATE runs SET started = started - 100 * 60000 WHERE id = (SELECT max(id) FROM runs)");
    session({"--due"});
    EXPECT_EQ(Json({"runs", "--json"})["runs"].size(), 4u) << "the timer's refresh ran";
    EXPECT_EQ(notifications.Calls().size(), 2u);
}

} // namespace
