// The workstation's state directory and its checks, the module folder beside the workstation
// library, and reads of the settings: the process environment, then the site configuration.
#include "core/home.h"
#include "core/site.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wks {

namespace {

std::filesystem::path UserHomeFolder()
{
    if (std::optional<std::string> home = EnvValue("HOME"); home && !home->empty())
        return *home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
        return found->pw_dir;
    return {};
}

std::string Reason(const std::filesystem::path &path, const std::string &what)
{
    return path.string() + ": " + what;
}

// Room a home must leave below PATH_MAX for the names of the files put into it (the longest
// is a draft database's side file, "workstation.db.new-XXXXXX-journal").
constexpr size_t HOME_FILE_NAME_ROOM = 40;

// What this process resolved and made: the home as configured and its real path once its
// checks passed, and the folders that HomeEnsure created, outermost first.
struct HomeState {
    std::mutex lock;
    std::string configured;
    std::filesystem::path resolved;
    std::vector<std::filesystem::path> created;
};

HomeState &TheHomeState()
{
    static HomeState state;
    return state;
}

std::filesystem::path ConfiguredHome()
{
    if (std::optional<std::string> home = EnvValue("WKS_HOME"); home && !home->empty())
        return *home;
    if (std::optional<std::string> state = EnvValue("XDG_STATE_HOME"); state && !state->empty() && (*state)[0] == '/')
        return std::filesystem::path(*state) / "deskrefresh";
    std::filesystem::path userHome = UserHomeFolder();
    if (userHome.empty())
        return {};
    return userHome / ".local" / "state" / "deskrefresh";
}

// Removes folders that were made, innermost first; one that is not empty stays.
void RemoveFolders(const std::vector<std::filesystem::path> &made)
{
    for (auto folder = made.rbegin(); folder != made.rend(); ++folder)
        rmdir(folder->c_str());
}

// Creates the missing folders of path, each with mode 0700, and adds them to *made. True
// when path is then a folder (or something else that the caller's checks will refuse); on
// failure the folders made here are removed again.
bool CreateFolders(const std::filesystem::path &path, std::vector<std::filesystem::path> *made, std::string *why)
{
    std::filesystem::path built;
    std::vector<std::filesystem::path> madeHere;
    for (const std::filesystem::path &part : path) {
        built /= part;
        if (mkdir(built.c_str(), 0700) == 0) {
            madeHere.push_back(built);
            continue;
        }
        if (errno == EEXIST)
            continue;
        *why = Reason(built, std::string("cannot be made: ") + std::strerror(errno));
        RemoveFolders(madeHere);
        return false;
    }
    made->insert(made->end(), madeHere.begin(), madeHere.end());
    return true;
}

// Refuses a file or folder that another user owns or that its group or every user may
// write: whoever could write it could hand this user a state of their choosing.
bool OwnedAndPrivate(const std::filesystem::path &path, const struct stat &status, std::string *why)
{
    if (status.st_uid != geteuid()) {
        *why = Reason(path, "belongs to another user");
        return false;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = Reason(path, (status.st_mode & S_IWOTH) != 0 ? "is writable by every user"
                                                            : "is writable by its group");
        return false;
    }
    return true;
}

// The checks of the home folder itself; status is its lstat.
bool HomeFolderSound(const std::filesystem::path &home, const struct stat &status, std::string *why)
{
    if (S_ISLNK(status.st_mode)) {
        *why = Reason(home, "is a symbolic link; the state folder must be a real folder");
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        *why = Reason(home, "is not a folder");
        return false;
    }
    return OwnedAndPrivate(home, status, why);
}

} // namespace

std::filesystem::path HomePath()
{
    std::filesystem::path configured = ConfiguredHome();
    HomeState &state = TheHomeState();
    std::lock_guard guard(state.lock);
    if (!state.resolved.empty() && state.configured == configured.string())
        return state.resolved;
    // An existing home is known by its real path from the first look on, so every command
    // names the same files whatever links lead to it.
    struct stat status {};
    std::string ignored;
    if (configured.empty() || lstat(configured.c_str(), &status) != 0 || !HomeFolderSound(configured, status, &ignored))
        return configured;
    char real[PATH_MAX];
    if (realpath(configured.c_str(), real) == nullptr)
        return configured;
    state.configured = configured.string();
    state.resolved = real;
    return state.resolved;
}

bool HomeEnsure(std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    std::filesystem::path home = ConfiguredHome();
    if (home.empty()) {
        *why = "no state folder: neither WKS_HOME nor a home folder is known";
        return false;
    }
    home = std::filesystem::absolute(home).lexically_normal();
    if (home.has_filename() == false && home.has_parent_path())
        home = home.parent_path();
    if (home.string().size() + HOME_FILE_NAME_ROOM >= PATH_MAX) {
        *why = "the state folder's name is too long (" + std::to_string(home.string().size()) + " bytes)";
        return false;
    }

    HomeState &state = TheHomeState();
    struct stat status {};
    if (lstat(home.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            *why = Reason(home, std::string("cannot be examined: ") + std::strerror(errno));
            return false;
        }
        std::lock_guard guard(state.lock);
        if (!CreateFolders(home, &state.created, why))
            return false;
        if (lstat(home.c_str(), &status) != 0) {
            *why = Reason(home, std::string("cannot be examined: ") + std::strerror(errno));
            return false;
        }
    }
    if (!HomeFolderSound(home, status, why))
        return false;
    std::filesystem::path resolved = HomePath();
    if (resolved.string().size() + HOME_FILE_NAME_ROOM >= PATH_MAX) {
        *why = Reason(resolved, "is too long a name for the state folder");
        return false;
    }
    return true;
}

bool HomeDatabaseTrusted(const std::filesystem::path &database, std::string *why)
{
    std::filesystem::path folder = database.parent_path();
    struct stat status {};
    if (lstat(folder.empty() ? "." : folder.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return true; // nothing there to trust: the database is missing
        *why = Reason(folder, std::string("cannot be examined: ") + std::strerror(errno));
        return false;
    }
    if (!HomeFolderSound(folder, status, why))
        return false;
    const std::filesystem::path files[] = {database, database.string() + "-wal", database.string() + "-shm",
                                           database.string() + "-journal"};
    for (const std::filesystem::path &file : files) {
        if (lstat(file.c_str(), &status) != 0) {
            if (errno == ENOENT)
                continue;
            *why = Reason(file, std::string("cannot be examined: ") + std::strerror(errno));
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            *why = Reason(file, "is not a regular file");
            return false;
        }
        if (!OwnedAndPrivate(file, status, why))
            return false;
    }
    return true;
}

void HomeUndoCreate()
{
    HomeState &state = TheHomeState();
    std::lock_guard guard(state.lock);
    if (state.created.empty())
        return;
    RemoveFolders(state.created);
    state.created.clear();
    state.resolved.clear();
    state.configured.clear();
}

std::filesystem::path ModuleFolder()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&ModuleFolder), &info) == 0 || info.dli_fname == nullptr ||
        *info.dli_fname == 0)
        return {};
    std::error_code error;
    std::filesystem::path library = std::filesystem::canonical(info.dli_fname, error);
    if (error)
        library = std::filesystem::absolute(info.dli_fname, error);
    if (error)
        return {};
    // The library lies in a private folder of its own (<libdir>/deskrefresh), installed and in
    // the build tree alike, with its modules in modules/ inside it; a library found elsewhere
    // looks for them in deskrefresh/ beside it.
    std::filesystem::path folder = library.parent_path();
    if (folder.filename() == "deskrefresh")
        return folder / "modules";
    return folder / "deskrefresh";
}

std::optional<std::string> EnvValue(const char *name)
{
    if (name == nullptr)
        return std::nullopt;
    const char *value = std::getenv(name);
    if (value == nullptr)
        return SiteSettingValue(name); // the environment wins; the site configuration stands in
    return std::string(value);
}

} // namespace wks
