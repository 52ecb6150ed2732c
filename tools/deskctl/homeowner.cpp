// The user a command works as: root given another user's HOME (a logon script that runs as
// root) becomes that user before the command reads or writes anything, so that nothing the
// user controls (links, folders, files) is followed or written with root's rights and
// nothing of root's is left in the user's home.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "deskctl.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

// The folders a command may write below, besides HOME, that the environment can name.
const char *const WRITTEN_FOLDER_VARIABLES[] = {"WKS_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"};
// The folders below HOME that commands write below when the environment names no other.
const char *const HOME_WRITTEN_FOLDERS[] = {".local/state", ".local/share", ".config", "Desktop"};

// The owner of the path, or of its nearest folder that exists; nullopt when none can be read.
std::optional<uid_t> NearestOwner(fs::path path)
{
    for (;;) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0)
            return status.st_uid;
        if (errno != ENOENT && errno != ENOTDIR)
            return std::nullopt;
        if (path == path.root_path() || path.parent_path() == path)
            return std::nullopt;
        path = path.parent_path();
    }
}

std::string UserName(uid_t uid)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return "UID " + std::to_string(uid);
    return found->pw_name;
}

// Takes the user's groups, group and ID for good; false with *why.
bool BecomeUser(uid_t uid, std::string *why)
{
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        *why = "no account has the UID " + std::to_string(uid);
        return false;
    }
    int count = 64;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
            *why = "cannot read the groups of " + std::string(found->pw_name);
            return false;
        }
    }
    groups.resize(static_cast<size_t>(count));
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(found->pw_gid) != 0 || ::setuid(uid) != 0) {
        *why = "cannot become " + std::string(found->pw_name) + ": " + std::strerror(errno);
        return false;
    }
    if (::setuid(0) == 0 || ::geteuid() != uid || ::getegid() != found->pw_gid) {
        *why = "cannot give up root's rights to become " + std::string(found->pw_name);
        return false;
    }
    return true;
}

} // namespace

std::optional<int> WorkAsHomeOwner()
{
    if (::geteuid() != 0)
        return std::nullopt;
    std::optional<std::string> home = wks::EnvValue("HOME");
    std::optional<uid_t> owner = home && !home->empty() && (*home)[0] == '/' ? NearestOwner(*home) : std::nullopt;
    if (owner && *owner != 0) {
        std::string why;
        if (!BecomeUser(*owner, &why))
            return Fail("HOME " + *home + " belongs to " + UserName(*owner) + ", and " + why +
                        "; nothing was done");
        // Root's runtime folder is not the user's; the user's own commands find their own.
        if (std::optional<std::string> runtime = wks::EnvValue("XDG_RUNTIME_DIR");
            runtime && NearestOwner(*runtime) != *owner)
            ::unsetenv("XDG_RUNTIME_DIR");
        return std::nullopt;
    }
    // Root in root's home: a folder of another user that the environment names, or one
    // below the home that another user was given, would have root follow that user's links.
    std::vector<std::pair<std::string, std::string>> written; // what names it, the folder
    for (const char *variable : WRITTEN_FOLDER_VARIABLES)
        if (std::optional<std::string> value = wks::EnvValue(variable); value && !value->empty() && (*value)[0] == '/')
            written.emplace_back(variable, *value);
    if (owner)
        for (const char *below : HOME_WRITTEN_FOLDERS)
            written.emplace_back("the folder", (fs::path(*home) / below).string());
    for (const auto &[named, folder] : written)
        if (std::optional<uid_t> theirs = NearestOwner(folder); theirs && *theirs != 0)
            return Fail(named + " " + folder + " belongs to " + UserName(*theirs) + ", not to root; run deskctl as " +
                        UserName(*theirs) + " (nothing was done)");
    return std::nullopt;
}

} // namespace deskctl
