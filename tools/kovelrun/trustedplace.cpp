// Places the launcher may run a program from or in: a program found by a relative path, and
// the working folder it runs in, must lie where no other user could have put a program of
// their own (a shared folder of mode 1777, a folder of another user's, one the group may write).
#include "trustedplace.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace kovelrun {

namespace {

namespace fs = std::filesystem;

bool TrustedOwner(const struct stat &status) { return status.st_uid == ::geteuid() || status.st_uid == 0; }

std::optional<std::string> RealPath(const std::string &path, std::string *why)
{
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) == nullptr) {
        *why = "cannot resolve " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return std::string(real);
}

// The resolved folder and every folder above it.
bool ChainTrusted(const fs::path &real, std::string *why)
{
    for (fs::path folder = real;; folder = folder.parent_path()) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            *why = "the folder " + folder.string() + " changed while it was looked at";
            return false;
        }
        bool stickyRootFolder = status.st_uid == 0 && (status.st_mode & S_ISVTX) != 0;
        if (!TrustedOwner(status) || ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyRootFolder)) {
            *why = "the folder " + folder.string() + " can be written by another user";
            return false;
        }
        if (folder == folder.root_path() || folder.parent_path() == folder)
            return true;
    }
}

} // namespace

std::optional<std::string> TrustedFolder(const std::string &folder, std::string *why)
{
    std::optional<std::string> real = RealPath(folder, why);
    if (!real || !ChainTrusted(*real, why))
        return std::nullopt;
    return real;
}

std::optional<std::string> TrustedRelativeProgram(const std::string &path, std::string *why)
{
    // The folder the path names the file through: a link in it could be swapped.
    fs::path named = fs::path(path).parent_path();
    if (!TrustedFolder(named.empty() ? std::string(".") : named.string(), why))
        return std::nullopt;
    std::optional<std::string> real = RealPath(path, why);
    if (!real)
        return std::nullopt;
    struct stat status {};
    if (::stat(real->c_str(), &status) != 0) {
        *why = "cannot look at " + *real + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!TrustedOwner(status) || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        *why = "the file " + *real + " belongs to another user or can be written by one";
        return std::nullopt;
    }
    if (!ChainTrusted(fs::path(*real).parent_path(), why))
        return std::nullopt;
    return real;
}

} // namespace kovelrun
