// The exported desktop as real desktops' own clients see it: gio launch and gtk-launch (under
// Xvfb) start an entry with a file, in its working folder; GNOME's menu parser (GMenu) and
// LXDE's menu-cache-gen show the categories and the nested folder chains, with and without a
// menu prefix; dex starts the autostart entry; a failed launch reaches the session's
// notification service (a recorder on a bus of the test's own).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <fstream>
#include <span>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "xdg/desktopentry.h"
#include "xdg/trustmarks.h"
#include "support/desktopjson.h"
#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FileBytes;
using testsupport::Program;
using xdgtest::RequireTool;

const char CLOCK_EXEC[] = "LINUX_EXEC = \"watch -t -n 1 date\"";
const char MENU_CACHE_GEN[] = "/usr/lib/menu-cache/menu-cache-gen";

// A base menu as a desktop ships one: category menus, a menu for what nothing else shows,
// and the user's merged menus.
const char BASE_MENU[] = R"(<!DOCTYPE Menu PUBLIC "-//freedesktop//DTD Menu 1.0//EN"
 "http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd">
<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/><DefaultMergeDirs/>
  <Menu><Name>Utilities</Name><Include><Category>Utility</Category></Include></Menu>
  <Menu><Name>Office Programs</Name><Include><Category>Office</Category></Include></Menu>
  <Menu><Name>Other</Name><OnlyUnallocated/><Include><All/></Include></Menu>
</Menu>
)";

// Waits up to 10 s for a file to hold something.
bool WaitForContent(const fs::path &file)
{
    for (int tries = 0; tries < 200; ++tries) {
        std::error_code error;
        if (fs::file_size(file, error) > 0 && !error)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// A started program that is ended (SIGTERM) and waited for when the test is done with it.
struct Started {
    pid_t pid = -1;
    ~Started()
    {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            testsupport::Wait(pid);
        }
    }
};

class ClientsTest : public xdgtest::XdgTest {
protected:
    void TearDown() override
    {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
    }

    // The office example with the clock's command replaced by a script that writes its working
    // folder and its arguments into the marker, and STARTUPDIR set to the work folder.
    void SetUpRecordingClock(const std::string &command = "")
    {
        fs::create_directories(Work());
        fs::path script = Scratch() / "record.sh";
        std::ofstream(script) << "#!/bin/sh\n{ pwd; for a in \"$@\"; do echo \"arg:$a\"; done; } > '"
                              << Marker().string() << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        SetUpWorkstation("office.toml", "alice");
        EditDomain(CLOCK_EXEC, "ZRC_SETUP_POST = \"STARTUPDIR=" + Work().string() + "\"\nLINUX_EXEC = '" +
                                   (command.empty() ? "\"" + script.string() + "\" --files %F" : command) + "'");
        EditDomain("LINUX_TERMINAL = \"yes\"\nLINUX_ICON = \"x-office-calendar\"", "LINUX_ICON = \"x-office-calendar\"");
        Refresh();
    }

    fs::path Work() const { return Scratch() / "work folder"; }
    fs::path Marker() const { return Scratch() / "marker"; }
    fs::path Desktop() const { return Scratch() / "desktop"; }

    testsupport::ProgramResult Export(const std::map<std::string, std::string> &environment = {})
    {
        return testsupport::RunProgram(Program("deskctl"), {"export", "--xdg", "--desktop-dir", Desktop().string()},
                                       environment);
    }

    // Every desktop entry and folder description below the folders passes the validator silently.
    void ExpectAllValid(const std::vector<fs::path> &folders)
    {
        fs::path validator = RequireTool("desktop-file-validate", "desktop-file-utils");
        size_t checked = 0;
        for (const fs::path &folder : folders)
            for (const auto &entry : fs::recursive_directory_iterator(folder)) {
                std::string extension = entry.path().extension().string();
                if (!entry.is_regular_file() || (extension != ".desktop" && extension != ".directory"))
                    continue;
                auto run = testsupport::RunProgram(validator, {entry.path().string()});
                EXPECT_EQ(run.exitCode, 0) << entry.path() << ": " << run.out << run.err;
                EXPECT_EQ(run.out + run.err, "") << entry.path();
                ++checked;
            }
        EXPECT_GT(checked, 0u);
    }

    // The lines the recording script wrote: its working folder, then "arg:" and each argument.
    std::vector<std::string> Recorded()
    {
        EXPECT_TRUE(WaitForContent(Marker())) << "the command did not run";
        std::vector<std::string> lines = testsupport::ReadLines(Marker());
        fs::remove(Marker());
        return lines;
    }

    // Base menus for applications.menu and lxde-applications.menu in a configuration folder of
    // the test's own; the environment that makes the menu clients read them and nothing else.
    std::map<std::string, std::string> MenuEnvironment(const std::string &prefix)
    {
        fs::path menus = Scratch() / "etc-xdg" / "menus";
        fs::create_directories(menus);
        for (const char *name : {"applications.menu", "lxde-applications.menu"})
            std::ofstream(menus / name) << BASE_MENU;
        return {{"XDG_CONFIG_DIRS", (Scratch() / "etc-xdg").string()},
                {"XDG_DATA_DIRS", (Scratch() / "no-system-data").string()},
                {"XDG_MENU_PREFIX", prefix}};
    }
};

// ---- Launching --------------------------------------------------------------------------------

TEST_F(ClientsTest, GioAndGtkLaunchPassAFileAndRunInTheStartupFolder)
{
    SetUpRecordingClock();
    auto exported = Export();
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    ExpectAllValid({Desktop(), DataHome()});
    fs::path file = testsupport::WriteFile(home_, "a letter; to open.txt", "Dear ...\n");
    const std::vector<std::string> expected = {Work().string(), "arg:--files", "arg:" + file.string()};

    fs::path gio = RequireTool("gio", "libglib2.0-bin");
    ASSERT_FALSE(gio.empty());
    auto launched = testsupport::RunProgram(gio, {"launch", (Desktop() / "Clock.desktop").string(), file.string()});
    EXPECT_EQ(launched.exitCode, 0) << launched.err;
    EXPECT_EQ(Recorded(), expected) << "gio launch";

    // gtk-launch finds the menu's entry by its ID, as a desktop's menu does.
    fs::path xvfb = RequireTool("xvfb-run", "xvfb and xauth");
    fs::path gtkLaunch = RequireTool("gtk-launch", "libgtk-3-bin");
    ASSERT_FALSE(xvfb.empty() || gtkLaunch.empty());
    launched = testsupport::RunProgram(xvfb, {"-a", gtkLaunch.string(), "deskrefresh-CLOCK", file.string()});
    EXPECT_EQ(launched.exitCode, 0) << launched.err;
    EXPECT_EQ(Recorded(), expected) << "gtk-launch";
}

TEST_F(ClientsTest, DexStartsTheAutostartEntry)
{
    fs::path dex = RequireTool("dex", "dex");
    ASSERT_FALSE(dex.empty());
    SetUpWorkstation("office.toml", "alice");
    // The entry logs on the user it runs as, whom the domain assigns the clock.
    passwd *me = getpwuid(geteuid());
    ASSERT_TRUE(me != nullptr && me->pw_name != nullptr);
    EditDomain("[users.alice]", "[users." + std::string(me->pw_name) + "]\napplications = [\"CLOCK\"]\n\n[users.alice]");
    // The autostart entry of the build tree, its programs taken from the build's own folder.
    fs::path built = fs::path(std::getenv("WKS_TEST_BIN")).parent_path() / "packaging" / "deskrefresh.desktop";
    std::string entry = FileBytes(built);
    ASSERT_NE(entry, "") << built;
    size_t exec = entry.find("\nExec=");
    ASSERT_NE(exec, std::string::npos);
    std::string program = entry.substr(exec + 6, entry.find_first_of(" \n", exec + 6) - exec - 6);
    std::string installed = fs::path(program).parent_path().string() + "/";
    for (size_t at; (at = entry.find(installed)) != std::string::npos;)
        entry.replace(at, installed.size(), Program("").string());
    fs::path autostart = testsupport::WriteFile(home_, "deskrefresh.desktop", entry);
    ExpectAllValid({autostart.parent_path()});

    auto run = testsupport::RunProgram(dex, {"--wait", autostart.string()});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    json objects = testsupport::DesktopObjects();
    bool clock = false;
    for (const json &object : objects)
        clock = clock || object["object_id"] == "<ZRID_CLOCK>";
    EXPECT_TRUE(clock) << "the autostart entry refreshed the desktop: " << objects.dump();
}

// ---- Menus ----------------------------------------------------------------------------------------

// One menu as the test compares it: its shown name, its entries' names, its submenus.
json Menu(const std::string &name, std::vector<std::string> entries, std::vector<json> menus = {})
{
    return json{{"name", name}, {"entries", entries}, {"menus", menus}};
}

// The menu the export makes of alice's office desktop as both clients show it: the folder
// chains from the merged menu and each application once. The category menus of the base menu
// hold none of ours (the user's menu file excludes them there), and the clients leave an
// empty menu out.
json OfficeMenu()
{
    return Menu("Applications", {"Clock", "Mail"},
                {Menu("Office", {}, {Menu("Calculation", {}, {Menu("Spreadsheets", {"Spreadsheet"})})}),
                 Menu("Tools", {}, {Menu("Editors", {"Text Editor"})})});
}

// GMenu's tree reduced to names.
json Names(const json &tree)
{
    std::vector<std::string> entries;
    for (const json &entry : tree["entries"])
        entries.push_back(entry["name"]);
    std::vector<json> menus;
    for (const json &menu : tree["menus"])
        menus.push_back(Names(menu));
    return Menu(tree["name"], entries, menus);
}

// A menu-cache file read back into the same form: after the header (version, menu file, a count
// and that many lines) each item is "+ID" with five lines for a menu, whose items follow up to
// an empty line, or "-ID" with nine lines for an entry; the second line of each is its name.
json ReadMenuCache(const std::vector<std::string> &lines)
{
    size_t at = 2;
    size_t headerLines = at < lines.size() ? std::stoul(lines[at]) : 0;
    at += 1 + headerLines;
    while (at < lines.size() && lines[at].empty())
        ++at;
    std::function<json()> menu = [&]() {
        // A menu without a description file is shown by its ID.
        std::string name = at + 1 < lines.size() && !lines[at + 1].empty() ? lines[at + 1] : lines[at].substr(1);
        at += 6;
        std::vector<std::string> entries;
        std::vector<json> menus;
        while (at < lines.size() && !lines[at].empty()) {
            if (lines[at][0] == '+') {
                menus.push_back(menu());
            } else {
                entries.push_back(at + 1 < lines.size() ? lines[at + 1] : "");
                at += 10;
            }
        }
        ++at;
        std::sort(entries.begin(), entries.end());
        std::sort(menus.begin(), menus.end(), [](const json &a, const json &b) { return a["name"] < b["name"]; });
        return Menu(name, entries, menus);
    };
    return at < lines.size() ? menu() : json();
}

TEST_F(ClientsTest, GmenuAndMenuCacheShowEachApplicationOnceWithAndWithoutPrefix)
{
    fs::path python = RequireTool(xdgtest::SYSTEM_PYTHON, "python3-gi");
    fs::path menuCache = RequireTool(MENU_CACHE_GEN, "libmenu-cache-bin");
    ASSERT_FALSE(python.empty() || menuCache.empty());
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    auto exported = Export(MenuEnvironment("lxde-"));
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    fs::path merged = ConfigHome() / "menus" / "applications-merged" / "deskrefresh.menu";
    fs::path prefixed = ConfigHome() / "menus" / "lxde-applications-merged" / "deskrefresh.menu";
    ASSERT_TRUE(fs::is_regular_file(prefixed)) << "the merged menu of the session's prefix";
    EXPECT_EQ(FileBytes(prefixed), FileBytes(merged));

    fs::path script = fs::path(std::getenv("WKS_SOURCE_DIR")) / "tests" / "xdg" / "gmenu_tree.py";
    for (const char *prefix : {"", "lxde-"}) {
        SCOPED_TRACE(std::string("XDG_MENU_PREFIX=") + prefix);
        std::map<std::string, std::string> environment = MenuEnvironment(prefix);
        auto gmenu = testsupport::RunProgram(python, {script.string()}, environment);
        ASSERT_EQ(gmenu.exitCode, 0) << gmenu.err;
        json tree = json::parse(gmenu.out);
        EXPECT_EQ(Names(tree), OfficeMenu()) << tree.dump();
        EXPECT_EQ(tree["menus"][1]["menus"][0]["entries"][0]["categories"], "Utility;TextEditor;") << tree.dump();

        fs::path cache = Scratch() / "menu.cache";
        // Given applications.menu, menu-cache-gen reads the one behind the prefix, as LXDE does.
        std::string menuFile = std::string(prefix) + "applications.menu";
        auto generated =
            testsupport::RunProgram(menuCache, {"-i", "applications.menu", "-o", cache.string()}, environment);
        ASSERT_EQ(generated.exitCode, 0) << generated.err;
        std::vector<std::string> lines = testsupport::ReadLines(cache);
        ASSERT_GT(lines.size(), 2u);
        EXPECT_EQ(lines[1], menuFile) << "menu-cache read the prefixed menu";
        EXPECT_EQ(ReadMenuCache(lines), OfficeMenu()) << FileBytes(cache);
    }
}

// Where each entry shows in a menu tree: its name, and the shown names of the menus above it.
std::multimap<std::string, std::string> Places(const json &tree, const std::string &above = "")
{
    std::multimap<std::string, std::string> places;
    for (const json &entry : tree["entries"])
        places.emplace(entry.is_string() ? entry.get<std::string>() : entry["name"].get<std::string>(), above);
    for (const json &menu : tree["menus"])
        places.merge(Places(menu, above + "/" + menu["name"].get<std::string>()));
    return places;
}

// The desktops' own menu layouts, read through GMenu and menu-cache: each of the office
// desktop's applications shows exactly once, in its folder chain where it has one, and its
// entry keeps its categories. A menu file the user or a menu editor made stays theirs.
TEST_F(ClientsTest, EachApplicationShowsOnceInTheDesktopsOwnMenuLayouts)
{
    fs::path python = RequireTool(xdgtest::SYSTEM_PYTHON, "python3-gi");
    fs::path menuCache = RequireTool(MENU_CACHE_GEN, "libmenu-cache-bin");
    ASSERT_FALSE(python.empty() || menuCache.empty());
    for (const auto &[file, package] : {std::pair{"gnome-applications.menu", "gnome-menus"},
                                        std::pair{"lxde-applications.menu", "lxmenu-data"}})
        ASSERT_TRUE(fs::is_regular_file(fs::path("/etc/xdg/menus") / file))
            << "the test needs /etc/xdg/menus/" << file << ": install the Debian package " << package
            << " (scripts/install-deps does)";
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    fs::path plain = Scratch() / "plain-xdg";
    fs::create_directories(plain / "menus");
    std::ofstream(plain / "menus" / "applications.menu")
        << "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd\">\n"
           "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/><DefaultMergeDirs/></Menu>\n";
    const std::multimap<std::string, std::string> expected = {{"Clock", ""},
                                                              {"Mail", ""},
                                                              {"Spreadsheet", "/Office/Calculation/Spreadsheets"},
                                                              {"Text Editor", "/Tools/Editors"}};
    struct Layout {
        const char *name;
        std::string prefix, configDirs;
    };
    fs::path script = fs::path(std::getenv("WKS_SOURCE_DIR")) / "tests" / "xdg" / "gmenu_tree.py";
    for (const Layout &layout : {Layout{"GNOME", "gnome-", "/etc/xdg"}, Layout{"LXDE", "lxde-", "/etc/xdg"},
                                 Layout{"the plain layout", "", plain.string()}}) {
        SCOPED_TRACE(layout.name);
        std::map<std::string, std::string> environment = {{"XDG_CONFIG_DIRS", layout.configDirs},
                                                          {"XDG_DATA_DIRS", (Scratch() / "no-system-data").string()},
                                                          {"XDG_MENU_PREFIX", layout.prefix}};
        auto exported = Export(environment);
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        EXPECT_EQ(exported.err, "");
        auto gmenu = testsupport::RunProgram(python, {script.string()}, environment);
        ASSERT_EQ(gmenu.exitCode, 0) << gmenu.err;
        json tree = json::parse(gmenu.out);
        EXPECT_EQ(Places(tree), expected) << tree.dump();
        EXPECT_EQ(tree["menus"].size(), 2u) << "the layout's category menus hold none of ours: " << tree.dump();
        fs::path cache = Scratch() / "menu.cache";
        auto generated =
            testsupport::RunProgram(menuCache, {"-i", "applications.menu", "-o", cache.string()}, environment);
        ASSERT_EQ(generated.exitCode, 0) << generated.err;
        EXPECT_EQ(Places(ReadMenuCache(testsupport::ReadLines(cache))), expected) << FileBytes(cache);
    }
    EXPECT_NE(FileBytes(DataHome() / "applications" / "deskrefresh-EDITOR.desktop").find("\nCategories=Utility;TextEditor;\n"),
              std::string::npos);

    // The session's menu file goes with a session of another desktop, and comes back with
    // GNOME's. A menu editor's change makes it the user's: left as it is, said in one line.
    fs::path userMenu = ConfigHome() / "menus" / "gnome-applications.menu";
    EXPECT_FALSE(fs::exists(userMenu));
    ASSERT_EQ(Export({{"XDG_CONFIG_DIRS", "/etc/xdg"}, {"XDG_MENU_PREFIX", "gnome-"}}).exitCode, 0);
    ASSERT_TRUE(fs::is_regular_file(userMenu));
    std::ofstream(userMenu, std::ios::app) << "<!-- edited -->\n";
    std::string edited = FileBytes(userMenu);
    for (int round = 0; round < 2; ++round) {
        auto again = Export({{"XDG_CONFIG_DIRS", "/etc/xdg"}, {"XDG_MENU_PREFIX", "gnome-"}});
        ASSERT_EQ(again.exitCode, 0) << again.err;
        EXPECT_EQ(again.err, "deskctl: left the menu file " + userMenu.string() +
                                 " as it is the user's: applications of the export may show twice in that menu\n");
        EXPECT_EQ(FileBytes(userMenu), edited);
    }
}

// ---- A failed launch ------------------------------------------------------------------------------

TEST_F(ClientsTest, AFailedLaunchReachesTheNotificationService)
{
    fs::path daemon = RequireTool("dbus-daemon", "dbus");
    fs::path python = RequireTool(xdgtest::SYSTEM_PYTHON, "python3-gi");
    fs::path gio = RequireTool("gio", "libglib2.0-bin");
    ASSERT_FALSE(daemon.empty() || python.empty() || gio.empty());
    SetUpRecordingClock("/nonexistent/program %F");
    ASSERT_EQ(Export().exitCode, 0);

    fs::path socket = Scratch() / "bus", record = Scratch() / "notifications", ready = Scratch() / "recorder ready";
    Started bus{testsupport::Start(daemon, {"--session", "--nofork", "--address=unix:path=" + socket.string()})};
    ASSERT_TRUE(testsupport::WaitForFile(socket, bus.pid)) << "dbus-daemon did not start";
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    fs::path recorderScript = fs::path(std::getenv("WKS_SOURCE_DIR")) / "tests" / "xdg" / "notify_recorder.py";
    Started recorder{testsupport::Start(python, {recorderScript.string(), record.string(), ready.string()})};
    ASSERT_TRUE(testsupport::WaitForFile(ready, recorder.pid)) << "the recorder did not take the name";

    // The user's click: gio starts the launcher and reports success; the launcher tells the user.
    auto launched = testsupport::RunProgram(gio, {"launch", (Desktop() / "Clock.desktop").string()});
    EXPECT_EQ(launched.exitCode, 0) << launched.err;
    ASSERT_TRUE(WaitForContent(record)) << "no notification";
    std::vector<std::string> calls = testsupport::ReadLines(record);
    ASSERT_EQ(calls.size(), 1u);
    json call = json::parse(calls[0]);
    EXPECT_EQ(call["app"], "kovelrun");
    EXPECT_EQ(call["summary"], "Clock cannot be started");
    EXPECT_EQ(call["body"], "cannot run /nonexistent/program: No such file or directory");

    // Launchers on the desktop are marked trusted in the session's metadata store (GVfs's),
    // with the checksum sha256sum gives; a pass over unchanged entries writes nothing, an
    // entry changed since is marked again, and a record of the last pass cut short only makes
    // the next pass ask the store again.
    fs::path clock = Desktop() / "Clock.desktop";
    auto marksOf = [&](const fs::path &file) {
        return testsupport::RunProgram(gio, {"info", "-a", "metadata::trusted,metadata::xfce-exe-checksum", file.string()}).out;
    };
    auto checksumOf = [](const fs::path &file) {
        std::string out = testsupport::RunProgram("/usr/bin/sha256sum", {"--", file.string()}).out;
        return out.substr(0, out.find(' '));
    };
    xdg::TrustMarks marks;
    std::string why;
    ASSERT_TRUE(xdg::TrustLaunchers(Desktop(), Program("kovelrun"), &marks, &why)) << why;
    // Without GVfs the session keeps no metadata: nothing to mark, and nothing to report.
    EXPECT_EQ(marks.marked, marks.store ? 4u : 0u) << "the first logon marks every launcher";
    EXPECT_EQ(marks.kept, 0u);
    fs::path marksRecord = fs::path(std::getenv("WKS_HOME")) / "launcher-marks";
    struct Pass {
        const char *what;
        bool changeClock, cutRecord;
        size_t marked, kept;
    };
    const Pass passes[] = {
        {"a logon that changed nothing", false, false, 0, 4},
        {"the clock's entry changed by someone else", true, false, 1, 3},
        {"the record of the last pass cut short", false, true, 0, 4},
    };
    for (const Pass &pass : marks.store ? std::span<const Pass>(passes) : std::span<const Pass>{}) {
        SCOPED_TRACE(pass.what);
        if (pass.changeClock)
            std::ofstream(clock, std::ios::app) << "X-Changed=yes\n";
        if (pass.cutRecord)
            fs::resize_file(marksRecord, fs::file_size(marksRecord) / 2);
        ASSERT_TRUE(xdg::TrustLaunchers(Desktop(), Program("kovelrun"), &marks, &why)) << why;
        EXPECT_TRUE(marks.store);
        EXPECT_EQ(marks.marked, pass.marked);
        EXPECT_EQ(marks.kept, pass.kept);
        std::string info = marksOf(clock);
        EXPECT_NE(info.find("metadata::trusted: true"), std::string::npos) << info;
        EXPECT_NE(info.find("metadata::xfce-exe-checksum: " + checksumOf(clock)), std::string::npos) << info;
        EXPECT_NE(FileBytes(marksRecord).find(checksumOf(clock) + " " + clock.string() + "\n"), std::string::npos);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("XDG_RUNTIME_DIR", (Scratch() / "no runtime folder").c_str(), 1);
    EXPECT_TRUE(xdg::TrustLaunchers(Desktop(), Program("kovelrun"), &marks, &why)) << "no session bus: nothing to do";
    EXPECT_FALSE(marks.store);
    EXPECT_EQ(marks.marked, 0u);
}

} // namespace
