// What a logon runs (deskctl session) from nothing but a site configuration, the users it
// passes over, switching a workstation's domain, and withdrawing the desktop export.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FileBytes;
using xdgtest::Snapshot;
using xdgtest::TakeSnapshot;

std::string RunningUser()
{
    passwd *entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

class LogonSession : public xdgtest::XdgTest {
protected:
    // The office example with the running user assigned the clock and the editor.
    fs::path DomainForMe(const std::string &name = "site-domain.toml")
    {
        std::string text = FileBytes(testsupport::Example("office.toml"));
        text += "\n[users." + RunningUser() + "]\napplications = [\"CLOCK\", \"EDITOR\"]\n";
        return testsupport::WriteFile(home_, name, text);
    }
    fs::path Site(const std::string &text)
    {
        fs::path site = testsupport::WriteFile(home_, "site.toml", text);
        setenv("WKS_SITE_CONFIG", site.c_str(), 1);
        return site;
    }
    fs::path WorkstationFolder() const { return fs::path(std::getenv("WKS_HOME")); }
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(DataHome() / "applications", error))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(LogonSession, AFreshAccountGetsItsDesktopFromTheSiteConfigurationAlone)
{
    ASSERT_FALSE(RunningUser().empty());
    Site("domain = \"site-domain.toml\"   # beside this file\n");
    DomainForMe();
    for (int logon = 1; logon <= 2; ++logon) {
        SCOPED_TRACE("logon " + std::to_string(logon));
        testsupport::ProgramResult session = Deskctl({"session"});
        ASSERT_EQ(session.exitCode, 0) << session.out << session.err;
        EXPECT_EQ(session.err, "");
        EXPECT_EQ(Entries(), (std::vector<std::string>{"deskrefresh-CLOCK.desktop", "deskrefresh-EDITOR.desktop"}));
        EXPECT_TRUE(fs::exists(User() / "Desktop" / "Clock.desktop"));
    }
    json status = json::parse(Deskctl({"status", "--json"}).out);
    EXPECT_EQ(status["logon_user"], RunningUser());
    EXPECT_EQ(status["domain"]["kind"], "file");
    EXPECT_EQ(status["domain"]["source"], "workstation");
    EXPECT_EQ(status["domain"]["location"], (Scratch() / "site-domain.toml").string());
}

// Two sessions of one user started together (a systemd unit and an autostart entry, two
// quick logons): the later one waits for the earlier one's set-up, logon, refresh and export
// and converges on the same desktop; both exit 0, at the first logon and at a later one.
TEST_F(LogonSession, TwoSessionsAtOnceBothConverge)
{
    ASSERT_FALSE(RunningUser().empty());
    Site("domain = \"site-domain.toml\"\n");
    DomainForMe();
    struct Case {
        const char *name;
        bool firstLogon; // no workstation yet: both sessions would set one up
        int delayMicros; // between the two starts
    };
    const Case cases[] = {
        {"first logon, started together", true, 0},
        {"first logon, 1 ms apart", true, 1000},
        {"first logon, 5 ms apart", true, 5000},
        {"first logon, 20 ms apart", true, 20000},
        {"first logon, 80 ms apart", true, 80000},
        {"later logon, started together", false, 0},
        {"later logon, 5 ms apart", false, 5000},
    };
    const std::vector<std::string> entries{"deskrefresh-CLOCK.desktop", "deskrefresh-EDITOR.desktop"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        fs::remove_all(WorkstationFolder(), error);
        fs::remove_all(DataHome(), error);
        fs::remove_all(User() / "Desktop", error);
        fs::remove_all(User() / ".local", error);
        if (!c.firstLogon) {
            testsupport::ProgramResult first = Deskctl({"session"});
            ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
        }
        size_t runsBefore = c.firstLogon ? 0 : json::parse(Deskctl({"runs", "--json"}).out)["runs"].size();
        pid_t one = testsupport::Start(testsupport::Program("deskctl"), {"session"});
        if (c.delayMicros > 0)
            usleep(static_cast<useconds_t>(c.delayMicros));
        pid_t two = testsupport::Start(testsupport::Program("deskctl"), {"session"});
        EXPECT_EQ(testsupport::Wait(one), 0);
        EXPECT_EQ(testsupport::Wait(two), 0);
        EXPECT_EQ(Entries(), entries);
        EXPECT_TRUE(fs::exists(User() / "Desktop" / "Clock.desktop"));
        EXPECT_FALSE(fs::exists(User() / "Desktop" / "Clock (2).desktop"));
        json runs = json::parse(Deskctl({"runs", "--json"}).out)["runs"];
        ASSERT_EQ(runs.size(), runsBefore + 2);
        for (const json &run : runs)
            EXPECT_EQ(run["exit_code"], 0) << run.dump();
        EXPECT_EQ(json::parse(Deskctl({"status", "--json"}).out)["logon_user"], RunningUser());
        EXPECT_EQ(Deskctl({"check"}).exitCode, 0);
    }
}

TEST_F(LogonSession, UsersItCannotServeArePassedOverWithoutAFolder)
{
    struct Case {
        const char *name;
        std::optional<std::string> site; // nullopt: no site configuration
        int exitCode;
        std::string err; // a part of standard error ("" for none at all)
        std::string out; // a part of standard output ("" for none at all)
    };
    const Case cases[] = {
        {"no site configuration", std::nullopt, 0, "", ""},
        {"a site configuration without a domain", "offline_days = 2\n", 0, "", "names no domain"},
        {"a domain that does not know the user", "domain = \"office.toml\"\n", 0, "", "does not know the user"},
        {"a faulty site configuration", "domain = [\n", 1, "site.toml:1:", ""},
        {"an unknown key", "domian = \"x.toml\"\n", 1, "site.toml:1:1: unknown key 'domian'", ""},
    };
    testsupport::WriteFile(home_, "office.toml", FileBytes(testsupport::Example("office.toml")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.site)
            Site(*c.site);
        else
            setenv("WKS_SITE_CONFIG", (Scratch() / "missing.toml").c_str(), 1);
        testsupport::ProgramResult session = Deskctl({"session"});
        EXPECT_EQ(session.exitCode, c.exitCode);
        if (c.err.empty())
            EXPECT_EQ(session.err, "");
        else
            EXPECT_NE(session.err.find(c.err), std::string::npos) << session.err;
        if (c.out.empty())
            EXPECT_EQ(session.out, "");
        else
            EXPECT_NE(session.out.find(c.out), std::string::npos) << session.out;
        EXPECT_EQ(std::count(session.out.begin(), session.out.end(), '\n') +
                      std::count(session.err.begin(), session.err.end(), '\n'),
                  c.out.empty() && c.err.empty() ? 0 : (c.exitCode == 0 ? 1 : 2));
        EXPECT_FALSE(fs::exists(WorkstationFolder())) << "a folder was made for the user";
        EXPECT_FALSE(fs::exists(DataHome()));
    }
}

TEST_F(LogonSession, DomainUseKeepsTheExportAndTheNextRefreshConverges)
{
    SetUpWorkstation("office.toml", "alice");
    fs::path other = testsupport::WriteFile(
        home_, "other.toml",
        xdgtest::Replace(FileBytes(testsupport::Example("office.toml")), "applications = [\"EDITOR\", \"SHEET\", \"MAIL\", \"CLOCK\"]",
                         "applications = [\"LEDGER\", \"EDITOR\"]"));
    Refresh();
    ASSERT_EQ(Deskctl({"export", "--xdg"}).exitCode, 0);
    std::vector<std::string> first = Entries();
    size_t runsBefore = json::parse(Deskctl({"runs", "--json"}).out)["runs"].size();

    testsupport::ProgramResult use = Deskctl({"domain", "use", other.string()});
    ASSERT_EQ(use.exitCode, 0) << use.err;
    Refresh();
    ASSERT_EQ(Deskctl({"export", "--xdg"}).exitCode, 0);
    std::vector<std::string> second = Entries();
    EXPECT_EQ(second, (std::vector<std::string>{"deskrefresh-EDITOR.desktop", "deskrefresh-LEDGER.desktop"}));
    // No entry was written twice: the export replaced its own files through its manifest.
    for (const std::string &name : second)
        EXPECT_EQ(name.find(" (2)"), std::string::npos) << name;
    EXPECT_EQ(json::parse(Deskctl({"runs", "--json"}).out)["runs"].size(), runsBefore + 1);

    ASSERT_EQ(Deskctl({"domain", "use", domainFile_.string()}).exitCode, 0);
    Refresh();
    ASSERT_EQ(Deskctl({"export", "--xdg"}).exitCode, 0);
    EXPECT_EQ(Entries(), first);

    // A faulty file is refused and nothing changes.
    fs::path faulty = testsupport::WriteFile(home_, "faulty.toml", "[domain\n");
    testsupport::ProgramResult refused = Deskctl({"domain", "use", faulty.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(json::parse(Deskctl({"status", "--json"}).out)["domain_file"], domainFile_.string());
}

TEST_F(LogonSession, ExportRemoveLeavesNoFileOfTheExport)
{
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    fs::create_directories(User() / "Desktop");
    std::ofstream(User() / "Desktop" / "mine.txt") << "a file of the user's own\n";
    Snapshot before = TakeSnapshot(User());
    ASSERT_EQ(Deskctl({"export", "--xdg"}).exitCode, 0);
    ASSERT_NE(TakeSnapshot(User()), before);
    testsupport::ProgramResult removed = Deskctl({"export", "--remove"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    Snapshot after = TakeSnapshot(User());
    // What remains are the folders the export wrote below (they were there, or are the
    // desktop's own), and the user's file.
    for (const auto &[path, content] : after) {
        if (before.count(path) == 0) {
            EXPECT_EQ(content, "<folder>") << path;
        }
    }
    EXPECT_EQ(after.at("Desktop/mine.txt"), before.at("Desktop/mine.txt"));
    EXPECT_FALSE(fs::exists(WorkstationFolder() / "xdg-export.manifest"));
    EXPECT_EQ(Entries(), std::vector<std::string>{});
    // Asked again, there is nothing to remove.
    EXPECT_EQ(Deskctl({"export", "--remove"}).exitCode, 0);
}

} // namespace
