// The plan's looks at files outside the export, each made once and kept.
#include "xdg/planfacts.h"

#include <cerrno>

#include <sys/stat.h>

namespace xdg {

namespace {

uint64_t Nanoseconds(const struct timespec &time)
{
    return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
}

PathKind KindOf(const struct stat &status)
{
    return S_ISREG(status.st_mode) ? PathKind::Regular : S_ISDIR(status.st_mode) ? PathKind::Folder
                                                                                 : PathKind::Other;
}

} // namespace

std::optional<FolderStamp> FolderStampOf(const std::string &path, bool follow)
{
    struct stat status {};
    if ((follow ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status)) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    return FolderStamp{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                       Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim)};
}

PathKind PathKindOf(const std::string &path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? KindOf(status) : PathKind::Missing;
}

PathKind PlanFacts::Kind(const std::string &path)
{
    if (auto known = kinds_.find(path); known != kinds_.end())
        return known->second;
    if (auto missing = missingIn_.find(path); missing != missingIn_.end())
        return PathKind::Missing;
    // The folder first (once for all the names looked up in it), then the name itself
    // without following it: a missing name is answered by the folder from then on.
    size_t slash = path.rfind('/');
    std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    std::optional<FolderStamp> parent;
    if (slash != std::string::npos && slash + 1 < path.size()) {
        auto looked = looked_.find(folder);
        if (looked == looked_.end())
            looked = looked_.emplace(folder, FolderStampOf(folder, true)).first;
        parent = looked->second;
    }
    struct stat status {};
    if (parent) {
        if (::lstat(path.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                parents_[folder] = *parent;
                missingIn_[path] = folder;
                return PathKind::Missing;
            }
        } else if (!S_ISLNK(status.st_mode)) {
            return kinds_[path] = KindOf(status);
        }
    }
    return kinds_[path] = PathKindOf(path);
}

} // namespace xdg
