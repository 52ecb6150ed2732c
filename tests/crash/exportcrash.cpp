// Test support for the desktop export's crash, kill and hostile tests (see exportcrash.h).
#include "crash/exportcrash.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/bigdomain.h"

namespace exportcrash {

namespace fs = std::filesystem;

// Only builds paths and creates nothing. The data, config and state parts must match what
// EnvironmentFor hands to a started deskctl, since tests run the program with that environment and
// then look in these folders.
xdg::ExportRoots RootsIn(const fs::path &base)
{
    xdg::ExportRoots roots;
    roots.desktop = base / "desktop";
    roots.applications = base / "data" / "applications";
    roots.directories = base / "data" / "desktop-directories";
    roots.menus = base / "config" / "menus" / "applications-merged";
    roots.record = base / "state" / "deskrefresh-export";
    // The parent of the menus root above, so a walk over this folder also meets the merge folder.
    roots.userMenus = base / "config" / "menus";
    roots.userMenuNames = {"applications.menu"};
    return roots;
}

std::map<std::string, std::string> EnvironmentFor(const fs::path &base)
{
    return {{"HOME", base.string()},
            {"XDG_DATA_HOME", (base / "data").string()},
            {"XDG_CONFIG_HOME", (base / "config").string()},
            {"XDG_STATE_HOME", (base / "state").string()}};
}

// Leaves out the state folder, so the export's record and key never count as a difference. The
// three tops are not listed themselves: with every root empty, four entries remain, two below data
// and two below config.
Tree Folders(const fs::path &base)
{
    Tree tree;
    for (const char *top : {"desktop", "data", "config"}) {
        std::error_code error;
        if (!fs::exists(base / top, error))
            continue;
        for (auto it = fs::recursive_directory_iterator(base / top, error);
             !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
            std::string below = fs::relative(it->path(), base).string();
            // lstat describes a link itself, so a link put in place of a file shows up even when
            // its target holds the same bytes.
            struct stat status {};
            ::lstat(it->path().c_str(), &status);
            if (S_ISLNK(status.st_mode))
                tree[below] = "<link> " + fs::read_symlink(it->path()).string();
            else if (S_ISDIR(status.st_mode))
                tree[below] = "<folder>";
            else
                tree[below] = std::to_string(status.st_mode & 07777) + " " + testsupport::FileBytes(it->path());
        }
    }
    return tree;
}

// An empty result means equal trees. Expected {a: 1, b: 2} against found {b: 3, c: 4} gives
// "missing a", "differs b", "extra c".
std::vector<std::string> Differences(const Tree &expected, const Tree &found)
{
    std::vector<std::string> paths;
    for (const auto &[path, content] : expected)
        if (found.count(path) == 0 || found.at(path) != content)
            paths.push_back((found.count(path) == 0 ? "missing " : "differs ") + path);
    for (const auto &[path, content] : found)
        if (expected.count(path) == 0)
            paths.push_back("extra " + path);
    return paths;
}

// A folder that does not exist gives an empty list, because the error code keeps the iterator from
// throwing. The names are sorted since directory order is unspecified and callers compare with a
// fixed list.
std::vector<std::string> RecordFolderNames(const xdg::ExportRoots &roots)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(roots.record, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

testsupport::ProgramResult RunLimited(const fs::path &program, const std::vector<std::string> &words, uint64_t bytes)
{
    testsupport::ProgramResult result;
    int channel[2];
    if (pipe(channel) != 0)
        return result;
    std::vector<std::string> arguments = {program.string()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    std::vector<char *> argv;
    // These pointers reach into the strings of arguments, which must not change from here until
    // execv.
    for (std::string &word : arguments)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // Set in the child alone, so the test process keeps its own limit, and as both soft and
        // hard limit, so an unprivileged program cannot raise it again.
        rlimit limit{rlim_t(bytes), rlim_t(bytes)};
        // 125 for a failed preparation and 127 for a failed execv stay apart from the 0 and 1 that
        // the limit test accepts.
        if (dup2(channel[1], 2) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0)
            _exit(125);
        close(channel[0]);
        close(channel[1]);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The pipe reports its end only once every write end is closed, this one included. Reading
    // comes before waitpid, as a child blocked on a full pipe would never exit.
    close(channel[1]);
    result.err = testsupport::DrainPipe(channel[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child)
        result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

namespace {

// The domain of `total` applications with the user assigned those from first to last.
std::string AssignedDomain(int total, int first, int last)
{
    std::string text = testsupport::BigDomain(total);
    std::string user = std::string("[users.") + testsupport::BIG_DOMAIN_USER + "]\napplications = [";
    // Cuts the generated text where the user's section starts, then writes that section anew. Last
    // is excluded: first 3 and last 5 assign "A0003", "A0004".
    text = text.substr(0, text.find(user));
    std::string assigned;
    for (int i = first; i < last; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "A%04d", i);
        assigned += std::string(assigned.empty() ? "\"" : ", \"") + id + "\"";
    }
    return text + user + assigned + "]\n";
}

std::optional<xdg::DesktopNode> Workstation(const testsupport::TempHome &home, const std::string &name,
                                            const std::string &domain)
{
    // Stays set after the return, so the workstation built last is the one this process and its
    // children go on using.
    setenv("WKS_HOME", (home.path() / name).c_str(), 1);
    fs::path file = testsupport::WriteFile(home, name + ".toml", domain);
    std::string failed = testsupport::SetUpWorkstation(file, testsupport::BIG_DOMAIN_USER);
    testsupport::ProgramResult run = testsupport::RunProgram(testsupport::Program("deskrefresh"), {"/r"});
    std::string why;
    std::optional<xdg::DesktopNode> desktop = xdg::CommittedDesktop(nullptr, &why);
    EXPECT_EQ(failed, "");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(desktop) << why;
    return desktop;
}

} // namespace

bool ExportCase::SetUp(int applications)
{
    // A menu layout that sorts by category, so that every export also writes the user's menu file.
    fs::path layout = home_.path() / "menu-layout";
    fs::create_directories(layout / "menus");
    std::ofstream(layout / "menus" / "applications.menu")
        << "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd\">\n"
           "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/><DefaultMergeDirs/>\n"
           "  <Menu><Name>Utilities</Name><Include><Category>Utility</Category></Include></Menu>\n"
           "</Menu>\n";
    setenv("XDG_CONFIG_DIRS", layout.c_str(), 1);
    unsetenv("XDG_MENU_PREFIX");
    // SetUp(6) makes 9 applications: before holds A0000 to A0005, after A0003 to A0008. An export
    // of one over the other thus has three to remove, three to keep and three to add.
    int total = applications + applications / 2, kept = applications;
    before_ = Workstation(home_, "before", AssignedDomain(total, 0, kept));
    after_ = Workstation(home_, "after", AssignedDomain(total, total - kept, total));
    return before_ && after_;
}

// Any note fails the test, though the return value tells only whether the write succeeded. Tests
// that expect notes call ExportWrite themselves.
bool ExportCase::Export(const xdg::DesktopNode &desktop, const xdg::ExportRoots &roots) const
{
    xdg::ExportCounts counts;
    std::string why;
    bool done = xdg::ExportWrite(desktop, roots, launcher, &counts, &why);
    EXPECT_TRUE(done) << why;
    EXPECT_EQ(counts.notes, std::vector<std::string>{});
    return done;
}

} // namespace exportcrash
