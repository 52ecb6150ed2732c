// Where the programs' trust ends: root given a user's home, a user's folder names file
// written as shell code, the launcher's programs and working folders in places others can
// write, scratch folders that another user made first, and Linux settings of megabytes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/programs.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileBytes;
using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// Used as owner and group alike. Giving a file to this ID needs root, so the rows that do so are
// marked and run their chown as root alone.
constexpr uid_t OTHER_USER = 65534;

// Counts line ends, so a last line without one is not counted. A check for one line of error text
// thus asks for exactly one finished line.
size_t LineCount(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The stream is a temporary: it is flushed and closed at the end of the statement, so a program
// started next reads the whole text.
void WriteText(const fs::path &file, const std::string &text) { std::ofstream(file, std::ios::binary) << text; }

// A shell script that leaves a mark when it runs.
void WriteTool(const fs::path &file, const fs::path &mark, mode_t mode = 0755)
{
    // The quotes keep a mark's path with spaces in one piece. The new file has no execute bit, and
    // chmod, unlike file creation, ignores the umask, so a mode such as 0777 arrives exactly.
    WriteText(file, "#!/bin/sh\ntouch '" + mark.string() + "'\n");
    ::chmod(file.c_str(), mode);
}

// Paths below the folder (links not followed) whose owner is not the user.
std::vector<std::string> NotOwnedBy(const fs::path &folder, uid_t user)
{
    // The paths themselves are returned rather than a count, so a failed comparison with an empty
    // list prints what was left behind. The folder itself is not among them.
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat status {};
        // lstat judges a link by its own owner. With stat, a user's link into root's folders would
        // be reported as root's file.
        if (::lstat(it->path().c_str(), &status) == 0 && status.st_uid != user)
            found.push_back(it->path().string());
    }
    return found;
}

size_t Entries(const fs::path &folder)
{
    std::error_code error;
    // On an error the iterator equals the end iterator, so a folder that does not exist counts as
    // 0, just like an empty one. The count does not go into subfolders.
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder, error), fs::directory_iterator()));
}

// A domain of the office example's head, with the applications given as TOML bodies and one
// user, alice, assigned all of them.
std::string Domain(const std::vector<std::pair<std::string, std::string>> &applications)
{
    // The name is escaped twice: eight backslashes here are four in the TOML text, which a TOML
    // reader takes as the two that start a server name.
    std::string text = "[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\OFFICEDC\"\n";
    std::string assigned;
    for (const auto &[id, body] : applications) {
        // The body follows the header of the parameters table directly and the next table follows
        // the body, so each body must end with a line end.
        text += "[applications." + id + "]\ntitle = \"" + id + "\"\n[applications." + id + ".parameters]\n" + body;
        // Builds the inside of a TOML array, with a comma before each ID but the first: APP0 and
        // APP1 give "APP0", "APP1".
        assigned += (assigned.empty() ? "\"" : ", \"") + id + "\"";
    }
    return text + "[users.alice]\napplications = [" + assigned + "]\n";
}

// ---- Root in a user's home -----------------------------------------------------------------

// A throwaway account, removed again at the end of the test.
class ThrowawayUser {
public:
    // The process ID keeps test runs at the same time apart. The remainder has at most five
    // digits, so the name stays within 13 characters.
    explicit ThrowawayUser(const fs::path &home) : name_("wkstrust" + std::to_string(::getpid() % 100000))
    {
        // The account gets a group of its own (-U) but no home (-M), because the home is made and
        // handed over below, inside the test's temporary folder.
        ProgramResult made = RunProgram("/usr/sbin/useradd", {"-M", "-U", "-d", home.string(), "-s", "/bin/sh", name_});
        if (made.exitCode != 0) {
            // A constructor cannot hold a gtest ASSERT, so the reason is kept for the test to
            // check. uid_ is still 0 here, which tells the destructor that there is no account to
            // remove.
            why_ = "useradd: " + made.err;
            return;
        }
        struct stat status {};
        fs::create_directories(home);
        ProgramResult id = RunProgram("/usr/bin/id", {"-u", name_});
        // stoul stops at the line end that id prints after the number.
        uid_ = static_cast<uid_t>(std::stoul(id.out));
        id = RunProgram("/usr/bin/id", {"-g", name_});
        gid_ = static_cast<gid_t>(std::stoul(id.out));
        // The home is root's until this point. Mode 0700 then closes it to other accounts, as a
        // private home would be; root still gets in.
        if (::chown(home.c_str(), uid_, gid_) != 0 || ::chmod(home.c_str(), 0700) != 0 || ::stat(home.c_str(), &status) != 0)
            why_ = "cannot give the home to " + name_;
    }
    ~ThrowawayUser()
    {
        // userdel runs without -r, so the home stays for the temporary folder's own cleanup. In
        // the test the account is declared after that folder and is therefore removed before it.
        if (uid_ != 0)
            RunProgram("/usr/sbin/userdel", {name_});
    }
    // A copy would remove the same account a second time.
    ThrowawayUser(const ThrowawayUser &) = delete;
    ThrowawayUser &operator=(const ThrowawayUser &) = delete;

    const std::string &Name() const { return name_; }
    uid_t Uid() const { return uid_; }
    gid_t Gid() const { return gid_; }
    const std::string &Why() const { return why_; } // "" when the account is usable

private:
    std::string name_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    std::string why_;
};

// Makes the folders below the user's home as the user's, as the user would have made them.
void MakeUsersFolders(const fs::path &home, const fs::path &below, const ThrowawayUser &user)
{
    // Each level is handed over as it is made: ".config/menus" gives the user .config and then
    // .config/menus. A level that already exists is kept. The home itself must be there already. A
    // failed ASSERT leaves this helper, not the calling test.
    fs::path at = home;
    for (const fs::path &part : below) {
        at /= part;
        fs::create_directory(at);
        ASSERT_EQ(::lchown(at.c_str(), user.Uid(), user.Gid()), 0);
    }
}

TEST(RootInAUsersHome, DoesItsWorkAsTheHomesOwnerOrRefuses)
{
    // Adding an account and giving files away need root as well, so without it the test is
    // skipped, not failed.
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root can run a command against another user's home";
    testsupport::TempHome temp;
    const fs::path base = temp.path();
    ::chmod(base.c_str(), 0755); // the account must reach its home and the site's files
    const fs::path home = base / "user";
    ThrowawayUser user(home);
    ASSERT_EQ(user.Why(), "");
    // The site: root's files, readable by everyone.
    const fs::path site = base / "site";
    fs::create_directories(site);
    std::string domain = FileBytes(testsupport::Example("office.toml"));
    // The new tables go in front of an existing header, so they split no other table. The position
    // is checked first because insert throws on npos.
    size_t bob = domain.find("[users.bob]");
    ASSERT_NE(bob, std::string::npos);
    // Root is known too, so that a command that stayed root would set up and export for it.
    domain.insert(bob, "[users." + user.Name() + "]\napplications = [\"CLOCK\", \"MAIL\"]\n\n" +
                           "[users.root]\napplications = [\"CLOCK\"]\n\n");
    WriteText(site / "domain.toml", domain);
    WriteText(site / "site.toml", "domain = '" + (site / "domain.toml").string() + "'\n");
    // What root must never write into: stand-ins for /etc/xdg/autostart and the system's merged menus.
    const fs::path victims = base / "victims";
    fs::create_directories(victims / "autostart");
    fs::create_directories(victims / "applications-merged");
    // This path lies in root's folder of mode 0755, where the user cannot create files. A mark
    // here therefore shows that the code ran as root, not merely that it ran.
    const fs::path mark = base / "shell code ran";

    // The user's plants: shell code in the folder names, links from the menu's folders into
    // root's folders.
    MakeUsersFolders(home, ".config/menus", user);
    MakeUsersFolders(home, ".local/share", user);
    // The line starts with a proper assignment and goes on with a command. The later export must
    // still take Desk from the first part, while nothing may run the second. Root writes the file,
    // so it is handed to the user next, or the ownership check would report it.
    WriteText(home / ".config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"; touch '" + mark.string() + "'\n");
    ASSERT_EQ(::chown((home / ".config/user-dirs.dirs").c_str(), user.Uid(), user.Gid()), 0);
    // The links are made by root and then given away with lchown. A chown that follows links would
    // hand over the victim folders instead, and the test would prove nothing.
    fs::create_directory_symlink(victims / "autostart", home / ".local/share/applications");
    fs::create_directory_symlink(victims / "applications-merged", home / ".config/menus/applications-merged");
    for (const char *link : {".local/share/applications", ".config/menus/applications-merged"})
        ASSERT_EQ(::lchown((home / link).c_str(), user.Uid(), user.Gid()), 0);

    // The empty values replace whatever the test's own environment holds, so that the places to
    // write follow from HOME. By the XDG rules an empty variable counts as unset.
    const std::map<std::string, std::string> asRoot = {{"HOME", home.string()},
                                                       {"WKS_HOME", ""},
                                                       {"WKS_SITE_CONFIG", (site / "site.toml").string()},
                                                       {"XDG_RUNTIME_DIR", ""},
                                                       {"XDG_DATA_HOME", ""},
                                                       {"XDG_CONFIG_HOME", ""},
                                                       {"XDG_STATE_HOME", ""}};
    struct Row {
        const char *name;
        std::vector<std::string> command;
        bool removeLinksFirst;
        int exitCode;
    };
    // The rows run in this order on one home, and each finds what the earlier ones left. The last
    // three thus also show that the refused commands did not spoil the home for later work.
    const Row rows[] = {
        {"session, the menu's folders linked into root's", {"session"}, false, 1},
        {"export --xdg, the links still there", {"export", "--xdg"}, false, 1},
        {"export --remove, the links still there", {"export", "--remove"}, false, 0},
        {"session once the links are gone", {"session"}, true, 0},
        {"export --xdg", {"export", "--xdg"}, false, 0},
        {"export --remove", {"export", "--remove"}, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.removeLinksFirst) {
            // fs::remove takes away the link itself, not the folder it points to, so the victim
            // folders can still be counted below.
            fs::remove(home / ".local/share/applications");
            fs::remove(home / ".config/menus/applications-merged");
        }
        ProgramResult run = RunProgram(Program("deskctl"), row.command, asRoot);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        // These checks follow refused and successful commands alike: a command that ends with 1
        // must not have written anything on its way there either.
        EXPECT_FALSE(fs::exists(mark)) << "the user's shell code ran as root";
        EXPECT_EQ(Entries(victims / "autostart"), 0u) << "root wrote through the user's link";
        EXPECT_EQ(Entries(victims / "applications-merged"), 0u) << "root wrote through the user's link";
        EXPECT_EQ(NotOwnedBy(home, user.Uid()), std::vector<std::string>{}) << "root left its own files in the home";
    }
    // An exit code of 0 alone could also come from a session that did nothing.
    EXPECT_TRUE(fs::is_directory(home / ".local/state/deskrefresh")) << "the session set the workstation up";
    // The user's own export works afterwards.
    ProgramResult own = RunProgram("/usr/sbin/runuser", {"-u", user.Name(), "--", "/usr/bin/env", "HOME=" + home.string(), "WKS_SITE_CONFIG=" + (site / "site.toml").string(), Program("deskctl").string(), "export", "--xdg"},
                                   {{"WKS_HOME", ""}, {"XDG_RUNTIME_DIR", ""}});
    // Had root's runs left something in the home that the user may not change, this export could
    // fail on it.
    EXPECT_EQ(own.exitCode, 0) << own.err;
    // Desk is the name from the planted user-dirs.dirs, so its assignment was read although a
    // command follows it.
    EXPECT_TRUE(fs::is_regular_file(home / "Desk" / "Clock.desktop")) << own.out << own.err;

    // Root in a home of root's, told to write into the user's folders, or with a folder of
    // the user's below it: refused, nothing made.
    fs::remove_all(home / ".local/share/applications");
    // Both homes belong to root. The first stays empty and the variable alone leads into the
    // user's folders; in the second, the user owns .config.
    const fs::path rootHome = base / "root", sharedHome = base / "shared";
    fs::create_directories(rootHome);
    fs::create_directories(sharedHome);
    MakeUsersFolders(sharedHome, ".config", user);
    struct Refusal {
        const char *name;
        std::map<std::string, std::string> environment;
    };
    // Both start as copies of the earlier environment, so each differs from it just in the
    // variables set here.
    std::map<std::string, std::string> pointed = asRoot, shared = asRoot;
    pointed["HOME"] = rootHome.string();
    pointed["XDG_DATA_HOME"] = (home / ".local/share").string();
    shared["HOME"] = sharedHome.string();
    const Refusal refusals[] = {{"XDG_DATA_HOME naming the user's folder", pointed},
                                {"a folder of the user's in root's home", shared}};
    for (const Refusal &row : refusals) {
        SCOPED_TRACE(row.name);
        ProgramResult refused = RunProgram(Program("deskctl"), {"export", "--xdg"}, row.environment);
        EXPECT_EQ(refused.exitCode, 1) << refused.out;
        EXPECT_EQ(LineCount(refused.err), 1u) << refused.err;
        EXPECT_NE(refused.err.find("belongs to " + user.Name()), std::string::npos) << refused.err;
        EXPECT_FALSE(fs::exists(home / ".local/share/applications"));
        // Root's own home must stay empty too, so the refusal has to come before the first write,
        // not halfway through the export.
        EXPECT_EQ(Entries(rootHome), 0u);
        EXPECT_EQ(Entries(sharedHome), 1u) << "only the user's own folder";
    }
}

// ---- The launcher's programs and working folders ---------------------------------------------

TEST(LauncherPlaces, ProgramsAndFoldersOthersCanWriteAreRefused)
{
    testsupport::TempHome temp;
    const fs::path at = temp.path();
    const bool root = ::geteuid() == 0;
    // create_directories is subject to the umask: with 022 a folder meant to be 0777 would come
    // out as 0755 and be no test at all. The chmod sets the exact mode.
    auto folder = [&](const std::string &name, mode_t mode) {
        fs::path made = at / name;
        fs::create_directories(made);
        ::chmod(made.c_str(), mode);
        return made;
    };
    // Root's sticky folder: the user's own file in it is the user's alone.
    char shared[] = "/tmp/wks-own-tool-XXXXXX";
    // mkstemp puts the real name into the array, which the table below uses both as the tool's
    // path and for its command. The file lies in /tmp itself because the folders made above belong
    // to whoever runs the test.
    int sharedFd = ::mkstemp(shared);
    ASSERT_GE(sharedFd, 0);
    ::close(sharedFd);
    struct Row {
        const char *name;
        std::string startupDir; // "" for none
        std::string exec;
        fs::path tool; // written with a mark of its own; "" for none
        mode_t toolMode;
        bool toolOfAnother; // needs root
        int exitCode;
        // Looked for when the run must fail. The first row's "another user" is also part of the
        // longer "can be written by another user", so it fits a refusal over the owner as well as
        // one over the folder.
        const char *says;
    };
    const fs::path open = folder("open", 0777), sticky = folder("sticky", 01777), group = folder("group", 0775),
                   own = folder("own", 0755);
    fs::create_directory_symlink(open, at / "link-to-open");
    fs::create_directory_symlink(own, at / "link-to-own");
    // This link dangles until the loop below writes the tool through its target's path. The
    // command's own folder is private, so the row fails unless the link's target is judged too.
    fs::create_symlink(open / "linked", own / "linked");
    // Exit code 126 is the shell's custom for a command that was found but cannot be run. Rows
    // without a command expect 1 instead.
    const Row rows[] = {
        {"another user's program in a folder of mode 1777", sticky.string(), "./theirs", sticky / "theirs", 0755,
         true, 126, "another user"},
        {"a program in a folder everybody may write", open.string(), "./tool", open / "tool", 0755, false, 126,
         "can be written by another user"},
        {"a program in a folder the group may write", group.string(), "./tool", group / "tool", 0755, false, 126,
         "can be written by another user"},
        {"a relative path into an open folder", own.string(), "../open/tool2", open / "tool2", 0755, false, 126,
         "can be written by another user"},
        {"a link to a program in an open folder", own.string(), "./linked", open / "linked", 0755, false, 126,
         "can be written by another user"},
        {"a program others may write", own.string(), "./loose", own / "loose", 0777, false, 126,
         "can be written by one"},
        {"a STARTUPDIR that others may write, an absolute command", open.string(), "/bin/true", {}, 0, false, 126, "will not run"},
        {"a STARTUPDIR that is a link to an open folder", (at / "link-to-open").string(), "/bin/true", {}, 0, false, 126, "can be written by another user"},
        {"a STARTUPDIR that is a link to a private folder", (at / "link-to-own").string(), "./mine", own / "mine",
         0755, false, 0, ""},
        {"the user's own program in root's sticky folder", "/tmp", "./" + fs::path(shared).filename().string(), shared,
         0755, false, 0, ""},
        {"an empty command", own.string(), "\"\"", {}, 0, false, 1, "names no command"},
        {"no command at all", own.string(), "", {}, 0, false, 1, "names no command"},
    };
    std::vector<std::pair<std::string, std::string>> applications;
    for (size_t i = 0; i < std::size(rows); ++i) {
        // TOML's single quotes take the text as it stands, so the row with two double quotes stays
        // distinct from the row with nothing at all.
        std::string body = "LINUX_EXEC = '" + rows[i].exec + "'\n";
        if (!rows[i].startupDir.empty())
            body += "ZRC_SETUP_POST = 'STARTUPDIR=" + rows[i].startupDir + "'\n";
        applications.emplace_back("APP" + std::to_string(i), body);
        // Row i belongs to application APPi and to the mark file ran followed by i, so a mark
        // tells which tool ran. Rows with /bin/true have no tool and leave no mark.
        if (!rows[i].tool.empty())
            WriteTool(rows[i].tool, at / ("ran" + std::to_string(i)), rows[i].toolMode);
    }
    fs::path domain = testsupport::WriteFile(temp, "domain.toml", Domain(applications));
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, "alice"), "");
    ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"});
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row &row = rows[i];
        SCOPED_TRACE(row.name);
        // Without root the folder of mode 1777 is the user's own, open to all: refused all the same.
        if (row.toolOfAnother && root) {
            // The owner changes after deskrefresh has run, so the launcher has to look at the file
            // as it is at launch.
            ASSERT_EQ(::chown(row.tool.c_str(), OTHER_USER, OTHER_USER), 0);
        }
        // The empty address keeps the launcher off the session bus of the person who runs the
        // tests.
        ProgramResult run = RunProgram(Program("kovelrun"), {"APP" + std::to_string(i)}, {{"DBUS_SESSION_BUS_ADDRESS", ""}});
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
        // The mark is checked both ways: a refused tool must not have run, and an accepted one
        // must really have run, not just ended with 0.
        EXPECT_EQ(fs::exists(at / ("ran" + std::to_string(i))), row.exitCode == 0 && !row.tool.empty()) << run.err;
        if (row.exitCode != 0) {
            EXPECT_EQ(LineCount(run.err), 1u) << run.err;
            EXPECT_NE(run.err.find(row.says), std::string::npos) << run.err;
        }
    }
    // This file lies outside the temporary folder, so nothing else in the test removes it.
    fs::remove(shared);
}

// ---- Scratch folders that another user made first ---------------------------------------------

TEST(ScratchFolders, AFolderAnotherUserMadeFirstStopsNoPlan)
{
    testsupport::TempHome temp;
    const bool root = ::geteuid() == 0;
    fs::path domain = testsupport::WriteFile(temp, "office.toml", FileBytes(testsupport::Example("office.toml")));
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, "alice"), "");
    ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"});
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
    // For user 1000 this is "deskrefresh-plan-1000". The rows of the new form add a hyphen and six
    // characters to it.
    const std::string oldName = "deskrefresh-plan-" + std::to_string(::geteuid());
    struct Row {
        const char *name;
        bool needsRoot;
        std::function<void(const fs::path &tmp)> plant;
    };
    const Row rows[] = {
        {"another user's folder under the name of old", true,
         [&](const fs::path &tmp) {
             fs::create_directory(tmp / oldName);
             ASSERT_EQ(::chown((tmp / oldName).c_str(), OTHER_USER, OTHER_USER), 0);
         }},
        {"a link under the name of old", false,
         [&](const fs::path &tmp) { fs::create_directory_symlink("/", tmp / oldName); }},
        {"a file under the name of old", false, [&](const fs::path &tmp) { WriteText(tmp / oldName, ""); }},
        {"a FIFO under the name of old", false, [&](const fs::path &tmp) { ::mkfifo((tmp / oldName).c_str(), 0600); }},
        {"another user's folder of the new form", true,
         [&](const fs::path &tmp) {
             // The mode is the one a private scratch folder would have, so the owner is all that
             // sets this one apart.
             fs::create_directory(tmp / (oldName + "-aaaaaa"));
             ::chmod((tmp / (oldName + "-aaaaaa")).c_str(), 0700);
             ASSERT_EQ(::chown((tmp / (oldName + "-aaaaaa")).c_str(), OTHER_USER, OTHER_USER), 0);
         }},
        {"a link of the new form to a private folder", false,
         [&](const fs::path &tmp) {
             // The target is private and belongs to the caller, so a check that followed the link
             // would find nothing wrong with it. The folder must still be empty after the
             // commands.
             fs::create_directory(tmp / "elsewhere");
             ::chmod((tmp / "elsewhere").c_str(), 0700);
             fs::create_directory_symlink(tmp / "elsewhere", tmp / (oldName + "-aaaaaa"));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && !root)
            continue;
        // The row's index names its folder, tmp-0 and so on, so no row meets what another one
        // planted.
        fs::path tmp = temp.path() / ("tmp-" + std::to_string(&row - rows));
        fs::create_directories(tmp);
        row.plant(tmp);
        // A runtime folder from the surroundings could draw the scratch work away from TMPDIR,
        // where the plant lies, and the row would pass without testing it.
        std::map<std::string, std::string> environment = {{"TMPDIR", tmp.string()}, {"XDG_RUNTIME_DIR", ""}};
        ProgramResult plan = RunProgram(Program("deskctl"), {"plan"}, environment);
        EXPECT_EQ(plan.exitCode, 0) << plan.err;
        ProgramResult preview = RunProgram(Program("deskctl"), {"preview", "bob", "--domain", domain.string()}, environment);
        EXPECT_EQ(preview.exitCode, 0) << preview.err;
        // The domain is compared with itself, so no difference can account for an exit code other
        // than 0.
        ProgramResult diff = RunProgram(Program("deskctl"), {"domain", "diff", domain.string(), domain.string()}, environment);
        EXPECT_EQ(diff.exitCode, 0) << diff.err;
        // Just the last row makes this folder; for the others there is nothing to look into.
        if (fs::exists(tmp / "elsewhere")) {
            EXPECT_EQ(Entries(tmp / "elsewhere"), 0u) << "a plan worked through the link";
        }
    }
}

// ---- Linux settings of megabytes ---------------------------------------------------------------

TEST(LinuxSettings, AValuePastItsBoundIsWarnedOfAndLeftOutOfTheEntry)
{
    testsupport::TempHome temp;
    const fs::path desktop = temp.path() / "desktop";
    struct Row {
        const char *name;
        std::string parameter;
        size_t bytes;
        const char *key; // the entry's key that goes without it
    };
    const Row rows[] = {
        {"a comment of 1 MiB", "LINUX_COMMENT", 1 << 20, "Comment="},
        {"an icon of 1 MiB", "LINUX_ICON", 1 << 20, "Icon="},
        {"MIME types past their bound", "LINUX_MIMETYPES", 16385, "MimeType="},
    };
    std::vector<std::pair<std::string, std::string>> applications;
    for (size_t i = 0; i < std::size(rows); ++i) {
        std::string value = rows[i].parameter == "LINUX_MIMETYPES" ? "text/plain;" : "";
        // The filler makes up the rest, so the value has exactly the row's size: 11 bytes of
        // "text/plain;" and 16374 of filler give 16385. Starting with a proper type leaves the
        // length as the fault.
        value += std::string(rows[i].bytes - value.size(), 'x');
        applications.emplace_back("BIG" + std::to_string(i), "LINUX_EXEC = '/bin/true'\n" + rows[i].parameter + " = '" + value + "'\n");
    }
    fs::path domain = testsupport::WriteFile(temp, "domain.toml", Domain(applications));
    ProgramResult check = RunProgram(Program("deskctl"), {"domain", "check", domain.string()});
    // The check ends with 3 for this domain, yet the same file is set up and refreshed below with
    // 0: the finding is reported but stops nothing.
    EXPECT_EQ(check.exitCode, 3) << check.out << check.err;
    for (const Row &row : rows)
        EXPECT_NE(check.out.find(row.parameter), std::string::npos) << row.name << ": " << check.out;
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, "alice"), "");
    ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"});
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
    // The exports and the removal share these places and the desktop folder, so the removal looks
    // where the exports wrote.
    const std::map<std::string, std::string> environment = {{"HOME", temp.path().string()},
                                                            {"XDG_DATA_HOME", (temp.path() / "data").string()},
                                                            {"XDG_CONFIG_HOME", (temp.path() / "config").string()},
                                                            {"XDG_STATE_HOME", (temp.path() / "state").string()}};
    for (int round = 0; round < 3; ++round) {
        ProgramResult exported =
            RunProgram(Program("deskctl"), {"export", "--xdg", "--desktop-dir", desktop.string()}, environment);
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
    }
    // Three exports of three applications must leave 3 files; an export that added instead of
    // replacing would leave more.
    EXPECT_EQ(Entries(desktop), std::size(rows)) << "each export added copies";
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        std::string entry = FileBytes(desktop / ("BIG" + std::to_string(i) + ".desktop"));
        // The smallest of the values has 16385 bytes, so an entry below 4096 cannot hold any of
        // them whole, under whatever key.
        EXPECT_LT(entry.size(), 4096u);
        // The line end in front ties the key to the start of a line, so a longer key that ends in
        // the same letters does not match. The message shows 300 bytes, as a failed entry could be
        // a megabyte long.
        EXPECT_EQ(entry.find(std::string("\n") + rows[i].key), std::string::npos) << entry.substr(0, 300);
    }
    ProgramResult removed = RunProgram(Program("deskctl"), {"export", "--remove", "--desktop-dir", desktop.string()}, environment);
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(Entries(desktop), 0u) << "the removal left entries behind";
}

} // namespace
