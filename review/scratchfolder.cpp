// Temporary folders through mkdtemp, so that no other process can have made one first; a
// kept one is known by its owner and mode, never by a name another user could take.
#include "review/scratchfolder.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xdg {

namespace fs = std::filesystem;

namespace {

constexpr size_t UNIQUE_PART_BYTES = 6; // the XXXXXX that mkdtemp fills

// The folder, opened without following a link, when it is this user's and private.
Fd PrivateFolderAt(const fs::path &folder)
{
    Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 077) != 0)
        return Fd();
    return fd;
}

} // namespace

Fd PrivateTempFolder(std::string_view prefix, fs::path *path, std::string *why)
{
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) {
        *why = "no temporary folder: " + error.message();
        return Fd();
    }
    std::string start = std::string(prefix) + "-";
    std::vector<std::string> names;
    for (auto it = fs::directory_iterator(temporary, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.size() == start.size() + UNIQUE_PART_BYTES && name.rfind(start, 0) == 0)
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        if (Fd fd = PrivateFolderAt(temporary / name); fd.valid()) {
            *path = temporary / name;
            return fd;
        }
    std::string pattern = (temporary / (start + std::string(UNIQUE_PART_BYTES, 'X'))).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        *why = "cannot make a folder in " + temporary.string() + ": " + std::strerror(errno);
        return Fd();
    }
    *path = pattern;
    Fd fd = PrivateFolderAt(*path);
    if (!fd.valid())
        *why = "the folder " + pattern + " is not a private folder of this user";
    return fd;
}

ScratchFolder::ScratchFolder(std::string_view prefix)
{
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) != nullptr)
        path_ = pattern;
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    if (!path_.empty())
        fs::remove_all(path_, ignored);
}

} // namespace xdg
