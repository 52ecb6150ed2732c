// The shared set-up of the desktop export tests.
#include "xdg/xdg_fixture.h"

#include <cstdlib>
#include <sstream>

#include <unistd.h>

namespace xdgtest {

namespace fs = std::filesystem;
using testsupport::FileBytes;

// Returns the first executable match in the order of PATH, or an empty path if there is none or
// PATH is unset. Empty parts are skipped: "/usr/bin::/bin" searches /usr/bin and /bin only, not
// the current folder.
fs::path FindOnPath(const std::string &name)
{
    const char *path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// A name with a slash is taken as a path and is returned even if it cannot be run; other names are
// looked up on PATH. The failure added here does not end the test, so callers check the result.
fs::path RequireTool(const std::string &name, const std::string &package)
{
    fs::path tool = name.find('/') != std::string::npos ? fs::path(name) : FindOnPath(name);
    if (tool.empty() || ::access(tool.c_str(), X_OK) != 0)
        ADD_FAILURE() << "the test needs " << name << ": install the Debian package " << package
                      << " (scripts/install-deps does)";
    return tool;
}

Snapshot TakeSnapshot(const fs::path &folder)
{
    Snapshot snapshot;
    std::error_code error;
    if (!fs::exists(folder, error))
        return snapshot;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string below = fs::relative(it->path(), folder).string();
        // Links come first because is_directory follows them: a link to a folder would otherwise
        // be recorded as a folder.
        if (it->is_symlink())
            snapshot[below] = "<link> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            snapshot[below] = "<folder>";
        else
            snapshot[below] = FileBytes(it->path());
    }
    return snapshot;
}

// Lists the changed and vanished paths first, then the new ones; an empty list means equal
// snapshots.
std::vector<std::string> Differences(const Snapshot &before, const Snapshot &after)
{
    std::vector<std::string> paths;
    for (const auto &[path, content] : before)
        if (after.count(path) == 0 || after.at(path) != content)
            paths.push_back(path);
    for (const auto &[path, content] : after)
        if (before.count(path) == 0)
            paths.push_back(path);
    return paths;
}

// Replaces the first occurrence only. A text that is not found fails the test, so that an edit
// cannot silently do nothing once the example changes.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << "the example holds no '" << from << "'";
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

void XdgTest::SetUp()
{
    user_ = home_.path() / "user";
    fs::create_directories(user_);
    // Set for the whole process, so that the programs the tests start inherit them and keep out of
    // the real home.
    setenv("HOME", user_.c_str(), 1);
    setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
    setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
}

void XdgTest::SetUpWorkstation(const std::string &example, const std::string &user,
                               const std::string &codePage)
{
    domainFile_ = testsupport::WriteFile(home_, "domain.toml", FileBytes(testsupport::Example(example)));
    // A failed assertion here leaves only this method; the calling test runs on, already marked as
    // failed.
    ASSERT_EQ(testsupport::SetUpWorkstation(domainFile_, user, codePage), "");
}

void XdgTest::EditDomain(const std::string &from, const std::string &to)
{
    // Overwrites the copy under its own name, so the next run reads the edit; SetUpWorkstation
    // must have set domainFile_ before.
    testsupport::WriteFile(home_, "domain.toml", Replace(FileBytes(domainFile_), from, to));
}

// Demands exit code 0; a test that needs the code itself runs deskrefresh directly.
void XdgTest::Refresh()
{
    testsupport::ProgramResult run = testsupport::Run(testsupport::Program("deskrefresh"), {"/r"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
}

testsupport::ProgramResult XdgTest::Deskctl(const std::vector<std::string> &arguments)
{
    return testsupport::Run(testsupport::Program("deskctl"), arguments);
}

} // namespace xdgtest
