// The workstation's state directory and its checks, the module folder beside the workstation
// library, and reads of the process environment.
#include "core/home.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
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

// Creates the missing folders of path, each with mode 0700. True when path is then a folder
// (or something else that the caller's checks will refuse).
bool CreateFolders(const std::filesystem::path &path, std::string *why)
{
    std::filesystem::path built;
    for (const std::filesystem::path &part : path) {
        built /= part;
        if (mkdir(built.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        *why = Reason(built, std::string("cannot be made: ") + std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

std::filesystem::path HomePath()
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

bool HomeEnsure(std::string *why)
{
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    std::filesystem::path home = HomePath();
    if (home.empty()) {
        *why = "no state folder: neither WKS_HOME nor a home folder is known";
        return false;
    }
    home = std::filesystem::absolute(home).lexically_normal();
    if (home.has_filename() == false && home.has_parent_path())
        home = home.parent_path();

    struct stat status {};
    if (lstat(home.c_str(), &status) != 0) {
        if (errno != ENOENT) {
            *why = Reason(home, std::string("cannot be examined: ") + std::strerror(errno));
            return false;
        }
        if (!CreateFolders(home, why))
            return false;
        if (lstat(home.c_str(), &status) != 0) {
            *why = Reason(home, std::string("cannot be examined: ") + std::strerror(errno));
            return false;
        }
    }
    if (S_ISLNK(status.st_mode)) {
        *why = Reason(home, "is a symbolic link; the state folder must be a real folder");
        return false;
    }
    if (!S_ISDIR(status.st_mode)) {
        *why = Reason(home, "is not a folder");
        return false;
    }
    if (status.st_uid != geteuid()) {
        *why = Reason(home, "belongs to another user");
        return false;
    }
    if ((status.st_mode & S_IWOTH) != 0) {
        *why = Reason(home, "is writable by every user");
        return false;
    }
    return true;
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
    return library.parent_path() / "deskrefresh";
}

std::optional<std::string> EnvValue(const char *name)
{
    if (name == nullptr)
        return std::nullopt;
    const char *value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

} // namespace wks
