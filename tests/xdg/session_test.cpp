// What a logon runs (deskctl session) from nothing but a site configuration, the users it
// passes over, switching a workstation's domain, and withdrawing the desktop export.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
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

// A logon on a session bus marks the desktop's launchers trusted where the desktop keeps file
// metadata (GVfs), and says nothing where it keeps none (KDE, LXQt; GIO_USE_VFS=local stands
// in for a session without GVfs): those desktops read no such mark.
TEST_F(LogonSession, ALogonOnASessionBusMarksTheLaunchersOrSaysNothing)
{
    fs::path daemon = xdgtest::RequireTool("dbus-daemon", "dbus");
    fs::path gio = xdgtest::RequireTool("gio", "libglib2.0-bin");
    ASSERT_FALSE(daemon.empty() || gio.empty());
    Site("domain = \"site-domain.toml\"\n");
    DomainForMe();
    fs::path socket = Scratch() / "bus";
    struct Bus {
        pid_t pid;
        ~Bus()
        {
            ::kill(pid, SIGTERM);
            testsupport::Wait(pid);
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            unsetenv("GIO_USE_VFS");
        }
    } bus{testsupport::Start(daemon, {"--session", "--nofork", "--address=unix:path=" + socket.string()})};
    ASSERT_TRUE(testsupport::WaitForFile(socket, bus.pid)) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    fs::path clock = User() / "Desktop" / "Clock.desktop";
    struct Case {
        const char *what;
        bool metadata; // the session's file metadata is there to mark
    };
    for (const Case &logon : {Case{"no metadata store", false}, Case{"GVfs's store", true}, Case{"again", true}}) {
        SCOPED_TRACE(logon.what);
        if (logon.metadata)
            unsetenv("GIO_USE_VFS");
        else
            setenv("GIO_USE_VFS", "local", 1);
        testsupport::ProgramResult session = Deskctl({"session"});
        ASSERT_EQ(session.exitCode, 0) << session.out << session.err;
        EXPECT_EQ(session.err, "");
        std::string writable = testsupport::RunProgram(gio, {"info", "-w", clock.string()}).out;
        bool store = writable.find("\n metadata (") != std::string::npos;
        std::string info = testsupport::RunProgram(gio, {"info", "-a", "metadata::trusted", clock.string()}).out;
        EXPECT_EQ(info.find("metadata::trusted: true") != std::string::npos, logon.metadata && store) << info;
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
