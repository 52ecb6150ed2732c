// What a logon runs (deskctl session) from nothing but a site configuration, the users it
// passes over, following the site's domain, switching a workstation's domain, the switches
// that turn the session off, and withdrawing the desktop export.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FileBytes;
using xdgtest::Snapshot;
using xdgtest::TakeSnapshot;

// The account name of the effective user ID, or an empty string if the ID has no entry in the user
// database. The name is copied, since getpwuid returns storage that later calls may overwrite.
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
    // A logon file of the build tree (packaging/NAME), its programs taken from the build's
    // own folder in place of the installed one, and the command line its key gives.
    std::string BuiltLogonLine(const std::string &name, const std::string &key, fs::path *rewritten = nullptr)
    {
        fs::path built = fs::path(std::getenv("WKS_TEST_BIN")).parent_path() / "packaging" / name;
        std::string text = FileBytes(built);
        size_t at = text.find("\n" + key + "=");
        EXPECT_NE(at, std::string::npos) << built;
        if (at == std::string::npos)
            return "";
        std::string program = text.substr(at + key.size() + 2, text.find_first_of(" \n", at + key.size() + 2) - at - key.size() - 2);
        std::string installed = fs::path(program).parent_path().string() + "/";
        for (size_t found; (found = text.find(installed)) != std::string::npos;)
            text.replace(found, installed.size(), testsupport::Program("").string());
        if (rewritten) {
            fs::create_directories(Scratch() / "xdg" / "autostart");
            *rewritten = testsupport::WriteFile(home_, "xdg/autostart/" + name, text);
        }
        at = text.find("\n" + key + "=");
        return text.substr(at + key.size() + 2, text.find('\n', at + 1) - at - key.size() - 2);
    }
    // Runs a command line (no quoting in it) as a logon would.
    testsupport::ProgramResult RunLine(const std::string &line)
    {
        std::istringstream split(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(split), std::istream_iterator<std::string>()};
        if (words.empty())
            return {};
        return testsupport::RunProgram(words[0], std::vector<std::string>(words.begin() + 1, words.end()));
    }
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
    // Set up from the site, the workstation records no domain of its own: it follows the site's.
    EXPECT_EQ(status["domain"]["source"], "site configuration");
    EXPECT_EQ(status["domain_file"], "");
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

// A workstation set up from the site follows the site's domain at every session, with no
// command in the home; one switched by hand keeps its own until domain use --site.
TEST_F(LogonSession, AWorkstationSetUpFromTheSiteFollowsItsDomain)
{
    DomainForMe();
    std::string clockOnly = FileBytes(testsupport::Example("office.toml")) + "\n[users." + RunningUser() +
                            "]\napplications = [\"CLOCK\"]\n";
    fs::path moved = testsupport::WriteFile(home_, "moved.toml", clockOnly);
    const std::vector<std::string> both = {"deskrefresh-CLOCK.desktop", "deskrefresh-EDITOR.desktop"};
    const std::vector<std::string> clock = {"deskrefresh-CLOCK.desktop"};
    struct Step {
        const char *name;
        const char *site;                 // the site's domain at this session
        std::vector<std::string> command; // run before the session (empty: none)
        std::vector<std::string> entries; // what the session's export leaves
        const char *source;               // deskctl status: where the domain comes from
    };
    const Step steps[] = {
        {"set up from the site", "site-domain.toml", {}, both, "site configuration"},
        {"the site moves", "moved.toml", {}, clock, "site configuration"},
        {"switched by hand", "moved.toml", {"domain", "use", (Scratch() / "site-domain.toml").string()}, both, "workstation"},
        {"the site moves back and forth", "moved.toml", {}, both, "workstation"},
        {"following the site again", "moved.toml", {"domain", "use", "--site"}, clock, "site configuration"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        Site(std::string("domain = \"") + step.site + "\"\n");
        if (!step.command.empty()) {
            testsupport::ProgramResult ran = Deskctl(step.command);
            ASSERT_EQ(ran.exitCode, 0) << ran.err;
        }
        testsupport::ProgramResult session = Deskctl({"session"});
        ASSERT_EQ(session.exitCode, 0) << session.out << session.err;
        EXPECT_EQ(Entries(), step.entries);
        json status = json::parse(Deskctl({"status", "--json"}).out);
        EXPECT_EQ(status["domain"]["source"], step.source);
    }
    EXPECT_NE(Deskctl({"status"}).out.find(moved.string() + " (file, from the site configuration)"), std::string::npos);
    // Following a site that names no domain is refused, and nothing changes.
    Site("offline_days = 2\n");
    EXPECT_EQ(Deskctl({"domain", "use", "--site"}).exitCode, 1);
    EXPECT_EQ(Deskctl({"domain", "use", "--site", moved.string()}).exitCode, 2);
}

// A workstation that an earlier version's session set up from the site recorded the site's
// domain: the next session makes it follow the site, so that the site's next move reaches it.
// One that records another domain keeps its own.
TEST_F(LogonSession, AWorkstationThatRecordsTheSitesDomainFollowsTheSiteFromThen)
{
    fs::path first = DomainForMe();
    std::string clockOnly = FileBytes(testsupport::Example("office.toml")) + "\n[users." + RunningUser() +
                            "]\napplications = [\"CLOCK\"]\n";
    fs::path own = testsupport::WriteFile(home_, "own.toml", clockOnly);
    testsupport::WriteFile(home_, "moved.toml", clockOnly);
    struct Case {
        const char *name;
        fs::path recorded;  // what the earlier set-up recorded
        bool follows;       // the session makes it follow the site
        const char *source; // deskctl status once the site has moved
    };
    const Case cases[] = {
        {"recorded the site's domain", first, true, "site configuration"},
        {"recorded a domain of its own", own, false, "workstation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code error;
        fs::remove_all(WorkstationFolder(), error);
        Site("domain = \"site-domain.toml\"\n");
        ASSERT_EQ(Deskctl({"init", "--domain", c.recorded.string()}).exitCode, 0);
        testsupport::ProgramResult session = Deskctl({"session"});
        ASSERT_EQ(session.exitCode, 0) << session.out << session.err;
        EXPECT_EQ(session.out.find("follows the site's domain from now on") != std::string::npos, c.follows)
            << session.out;
        Site("domain = \"moved.toml\"\n");
        ASSERT_EQ(Deskctl({"session"}).exitCode, 0);
        EXPECT_EQ(Entries(), std::vector<std::string>{"deskrefresh-CLOCK.desktop"});
        json status = json::parse(Deskctl({"status", "--json"}).out);
        EXPECT_EQ(status["domain"]["source"], c.source);
        EXPECT_EQ(status["domain"]["location"], (Scratch() / (c.follows ? "moved.toml" : "own.toml")).string());
    }
}

// The site's switch (at_logon = false) and a user's own (session --off) turn off both ways a
// logon starts the session: the autostart entry as dex -a runs it, and the user unit's
// ExecStart line. --on undoes the user's switch, and nothing else of theirs.
TEST_F(LogonSession, TheSwitchesTurnTheSessionOffForEveryoneOrForOneUser)
{
    fs::path dex = xdgtest::RequireTool("dex", "dex");
    fs::path analyze = xdgtest::RequireTool("systemd-analyze", "systemd");
    ASSERT_FALSE(dex.empty() || analyze.empty());
    DomainForMe();
    fs::path autostart;
    BuiltLogonLine("deskrefresh.desktop", "Exec", &autostart);
    std::string unitLine = BuiltLogonLine("deskrefresh.service", "ExecStart");
    ASSERT_FALSE(autostart.empty() || unitLine.empty());
    auto dexAutostart = [&] {
        return testsupport::RunProgram(dex, {"-a", "-w"}, {{"XDG_CONFIG_DIRS", autostart.parent_path().parent_path().string()}});
    };
    struct Case {
        const char *name;
        const char *site;
        bool userOff;
        const char *said; // what deskctl session says it did not do ("" : it ran)
    };
    const Case cases[] = {
        {"off for everyone", "domain = \"site-domain.toml\"\nat_logon = false\n", false, "at_logon = false in"},
        {"off for this user", "domain = \"site-domain.toml\"\n", true, "turned off for this user"},
        {"on", "domain = \"site-domain.toml\"\nat_logon = true\n", false, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Site(c.site);
        ASSERT_EQ(Deskctl({c.userOff ? "--off" : "--on"}).exitCode, 2); // a session's option, not the program's
        testsupport::ProgramResult switched = Deskctl({"session", c.userOff ? "--off" : "--on"});
        ASSERT_EQ(switched.exitCode, 0) << switched.err;
        fs::path hidden = ConfigHome() / "autostart" / "deskrefresh.desktop";
        fs::path mask = ConfigHome() / "systemd" / "user" / "deskrefresh.service";
        EXPECT_EQ(fs::exists(hidden), c.userOff);
        EXPECT_EQ(fs::is_symlink(fs::symlink_status(mask)), c.userOff);
        if (c.userOff) {
            // systemd reads the user's own unit folder before the site's and the package's:
            // the link to /dev/null there masks the unit.
            EXPECT_EQ(fs::read_symlink(mask), "/dev/null");
            testsupport::ProgramResult paths = testsupport::RunProgram(
                analyze, {"--user", "unit-paths"}, {{"XDG_RUNTIME_DIR", Scratch().string()}});
            size_t own = paths.out.find(mask.parent_path().string() + "\n");
            EXPECT_NE(own, std::string::npos) << paths.out;
            EXPECT_LT(own, paths.out.find("/etc/systemd/user\n")) << paths.out;
            EXPECT_LT(own, paths.out.find("/usr/lib/systemd/user\n")) << paths.out;
        }
        // dex starts nothing of a hidden entry; the site's switch makes the session say why.
        testsupport::ProgramResult started = dexAutostart();
        EXPECT_EQ(started.exitCode, 0) << started.out << started.err;
        EXPECT_EQ(fs::exists(WorkstationFolder()), *c.said == 0) << started.out << started.err;
        if (!c.userOff && *c.said != 0) {
            EXPECT_NE(started.out.find(c.said), std::string::npos) << started.out;
        }
        testsupport::ProgramResult unit = RunLine(unitLine);
        EXPECT_EQ(unit.exitCode, 0) << unit.err;
        if (*c.said != 0) {
            EXPECT_NE(unit.out.find(c.said), std::string::npos) << unit.out;
            EXPECT_FALSE(fs::exists(WorkstationFolder()));
        } else {
            EXPECT_EQ(Entries(), (std::vector<std::string>{"deskrefresh-CLOCK.desktop", "deskrefresh-EDITOR.desktop"}));
        }
    }
    // --on takes away only what --off made: a user's own entry of that name stays.
    std::ofstream(ConfigHome() / "autostart" / "deskrefresh.desktop") << "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n";
    ASSERT_EQ(Deskctl({"session", "--on"}).exitCode, 0);
    EXPECT_TRUE(fs::exists(ConfigHome() / "autostart" / "deskrefresh.desktop"));
    EXPECT_EQ(Deskctl({"session", "--on", "--wait", "3"}).exitCode, 2);

    // Root with another user's configuration folder switches nothing there: it would leave
    // files of root's that the user cannot change (deskctl refuses before any command runs).
    const passwd *nobody = getpwnam("nobody");
    if (geteuid() == 0 && nobody != nullptr) {
        fs::path theirs = Scratch() / "their-config";
        fs::create_directory(theirs);
        ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        testsupport::ProgramResult refused = testsupport::RunProgram(
            testsupport::Program("deskctl"), {"session", "--off"}, {{"XDG_CONFIG_HOME", theirs.string()}});
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("belongs to nobody, not to root"), std::string::npos) << refused.err;
        EXPECT_TRUE(fs::is_empty(theirs));
    }
}

// deskctl site check: the site file, the domain it names and the settings, each finding with
// its severity and place, and what a logon does; exit codes as domain check's.
TEST_F(LogonSession, SiteCheckReportsEveryFindingAndWhatALogonDoes)
{
    fs::path domain = DomainForMe();
    fs::path faultyDomain = testsupport::WriteFile(home_, "faulty-domain.toml", "[domain\n");
    struct Case {
        const char *name;
        std::string site; // "" : no site file
        mode_t mode;
        std::map<std::string, std::string> environment;
        int exitCode;
        const char *kind; // the domain's kind, null for none
        bool followed;
        const char *where;   // the first finding's place: a part of it, null for none
        const char *message; // the first finding's message, a part of it
        const char *logon;   // a part of one logon line
    };
    const std::string me = RunningUser();
    const Case cases[] = {
        {"sound", "domain = \"site-domain.toml\"\n", 0644, {}, 0, "file", true, nullptr, "", "gets one set up from"},
        {"writable by every user", "domain = \"site-domain.toml\"\n", 0666, {}, 1, nullptr, false, "site.toml", "is writable by every user", "is passed over: the site file is not used"},
        {"an unknown key", "\ndomian = 1\n", 0644, {}, 1, nullptr, false, "site.toml:2:1", "unknown key 'domian'", ""},
        {"a faulty domain file", "domain = \"faulty-domain.toml\"\n", 0644, {}, 1, "file", true, "faulty-domain.toml", "", ""},
        {"a directory that does not answer", "domain = \"ldap://127.0.0.1:1/dc=example\"\nldap_timeout = 1\n", 0644, {}, 1, "directory", true, nullptr, "", "offline copy"},
        {"a setting of the environment out of range", "domain = \"site-domain.toml\"\n", 0644, {{"WKS_OFFLINE_DAYS", "0x7"}}, 1, "file", true, "WKS_OFFLINE_DAYS", "must be a number from 0 to 3650", ""},
        {"turned off for everyone", "domain = \"site-domain.toml\"\nat_logon = false\n", 0644, {}, 0, "file", true, nullptr, "", "a logon does nothing for any user"},
        {"no site file", "", 0644, {}, 1, nullptr, false, "missing.toml", "there is no site file", "is passed over"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path site = Scratch() / "missing.toml";
        if (!c.site.empty()) {
            site = testsupport::WriteFile(home_, "site.toml", c.site);
            ASSERT_EQ(::chmod(site.c_str(), c.mode), 0);
        }
        std::vector<std::string> arguments = {"site", "check", "--site", site.string(), "--user", me, "--json"};
        testsupport::ProgramResult checked = testsupport::RunProgram(testsupport::Program("deskctl"), arguments, c.environment);
        EXPECT_EQ(checked.exitCode, c.exitCode) << checked.out << checked.err;
        EXPECT_EQ(checked.err, "");
        json report = json::parse(checked.out);
        EXPECT_EQ(report["site_file"].is_null(), c.site.empty());
        EXPECT_EQ(report["sound"], c.exitCode != 1);
        EXPECT_EQ(report["domain"]["kind"].is_null(), c.kind == nullptr);
        if (c.kind) {
            EXPECT_EQ(report["domain"]["kind"], c.kind);
        }
        EXPECT_EQ(report["domain"]["followed"], c.followed);
        ASSERT_EQ(report["findings"].empty(), c.where == nullptr && c.exitCode == 0) << report.dump();
        if (c.exitCode != 0) {
            const json &first = report["findings"][0];
            EXPECT_EQ(first["severity"], "error");
            if (c.where) {
                EXPECT_NE(first["where"].get<std::string>().find(c.where), std::string::npos) << first.dump();
            }
            EXPECT_NE(first["message"].get<std::string>().find(c.message), std::string::npos) << first.dump();
        }
        std::string lines;
        for (const json &line : report["logon"])
            lines += line.get<std::string>() + "\n";
        EXPECT_NE(lines.find(c.logon), std::string::npos) << lines;
        if (std::string(c.name) == "sound") {
            EXPECT_NE(lines.find(me + ": the site's domain knows this user"), std::string::npos) << lines;
            // The lines say the same, and exit the same.
            testsupport::ProgramResult plain =
                testsupport::RunProgram(testsupport::Program("deskctl"), {"site", "check", "--site", site.string()});
            EXPECT_EQ(plain.exitCode, 0);
            EXPECT_NE(plain.out.find(site.string() + ": sound\n"), std::string::npos) << plain.out;
        }
    }
    EXPECT_EQ(Deskctl({"site", "check", "--user", "no-such-user-here"}).exitCode, 2);
    EXPECT_EQ(Deskctl({"site", "verify"}).exitCode, 2);
}

// A faulty site file is said once per session, though the refresh it runs reads it too.
TEST_F(LogonSession, AFaultySiteFileIsSaidOnce)
{
    ASSERT_EQ(Deskctl({"init", "--domain", DomainForMe().string()}).exitCode, 0);
    fs::path site = Site("domain = [\n");
    testsupport::ProgramResult session = Deskctl({"session"});
    EXPECT_EQ(session.exitCode, 0) << session.err;
    EXPECT_EQ(Entries(), (std::vector<std::string>{"deskrefresh-CLOCK.desktop", "deskrefresh-EDITOR.desktop"}));
    std::string line = site.string() + ":1:";
    size_t first = session.err.find(line);
    ASSERT_NE(first, std::string::npos) << session.err;
    EXPECT_EQ(session.err.find(line, first + 1), std::string::npos) << session.err;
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
    // One site configuration and what a logon must make of it: exit code 0 where the user is
    // passed over, 1 where the configuration is faulty.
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
    // The example goes in unaltered, without the table that DomainForMe adds for the running user.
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
        // Counts the lines of both streams: none where the case expects silence, one where a user
        // is passed over with a reason (exit code 0), two for a faulty configuration (exit code
        // 1).
        EXPECT_EQ(std::count(session.out.begin(), session.out.end(), '\n') +
                      std::count(session.err.begin(), session.err.end(), '\n'),
                  c.out.empty() && c.err.empty() ? 0 : (c.exitCode == 0 ? 1 : 2));
        // Nothing is cleared between the cases, so a folder made in one would fail the later ones
        // as well.
        EXPECT_FALSE(fs::exists(WorkstationFolder())) << "a folder was made for the user";
        EXPECT_FALSE(fs::exists(DataHome()));
    }
}

TEST_F(LogonSession, DomainUseKeepsTheExportAndTheNextRefreshConverges)
{
    SetUpWorkstation("office.toml", "alice");
    // Alice keeps the editor, gains the ledger and loses the other three, so the second export has
    // to keep, add and remove entries.
    fs::path other = testsupport::WriteFile(
        home_, "other.toml",
        xdgtest::Replace(FileBytes(testsupport::Example("office.toml")), "applications = [\"EDITOR\", \"SHEET\", \"MAIL\", \"CLOCK\"]",
                         "applications = [\"LEDGER\", \"EDITOR\"]"));
    Refresh();
    ASSERT_EQ(Deskctl({"export", "--xdg"}).exitCode, 0);
    std::vector<std::string> first = Entries();
    // Taken before the switch, to show below that the workstation's history outlives it.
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
    // One refresh lies between the two counts, so the switch itself must not be recorded as a run,
    // nor may it drop earlier ones.
    EXPECT_EQ(json::parse(Deskctl({"runs", "--json"}).out)["runs"].size(), runsBefore + 1);

    // Back on the first domain the entries must equal the first list, with nothing left of the
    // ledger.
    ASSERT_EQ(Deskctl({"domain", "use", domainFile_.string()}).exitCode, 0);
    Refresh();
    ASSERT_EQ(Deskctl({"export", "--xdg"}).exitCode, 0);
    EXPECT_EQ(Entries(), first);

    // A faulty file is refused and nothing changes.
    fs::path faulty = testsupport::WriteFile(home_, "faulty.toml", "[domain\n");
    testsupport::ProgramResult refused = Deskctl({"domain", "use", faulty.string()});
    EXPECT_EQ(refused.exitCode, 1);
    // The refused file must not have replaced the domain set before it.
    EXPECT_EQ(json::parse(Deskctl({"status", "--json"}).out)["domain_file"], domainFile_.string());
}

TEST_F(LogonSession, ExportRemoveLeavesNoFileOfTheExport)
{
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    // The folder and the file are made before the snapshot, so that they count as the user's own
    // and not as something the export left.
    fs::create_directories(User() / "Desktop");
    std::ofstream(User() / "Desktop" / "mine.txt") << "a file of the user's own\n";
    Snapshot before = TakeSnapshot(User());
    ASSERT_EQ(Deskctl({"export", "--xdg"}).exitCode, 0);
    // Makes sure the export wrote something; otherwise the removal would have nothing to prove.
    ASSERT_NE(TakeSnapshot(User()), before);
    testsupport::ProgramResult removed = Deskctl({"export", "--remove"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    Snapshot after = TakeSnapshot(User());
    // What remains are the folders the export wrote below (they were there, or are the
    // desktop's own), and the user's file.
    for (const auto &[path, content] : after) {
        // Only paths that are new since the first snapshot are judged here, and only folders may
        // be among them.
        if (before.count(path) == 0) {
            EXPECT_EQ(content, "<folder>") << path;
        }
    }
    // at() throws if the file is gone, so its loss fails the test just as changed content does.
    EXPECT_EQ(after.at("Desktop/mine.txt"), before.at("Desktop/mine.txt"));
    EXPECT_FALSE(fs::exists(WorkstationFolder() / "xdg-export.manifest"));
    EXPECT_EQ(Entries(), std::vector<std::string>{});
    // Asked again, there is nothing to remove.
    EXPECT_EQ(Deskctl({"export", "--remove"}).exitCode, 0);
}

} // namespace
