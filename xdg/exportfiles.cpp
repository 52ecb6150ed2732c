// The desktop export's operations on files, each counted through the fault service so that
// tests can stop the export between any two of them.
#include "xdg/exportfiles.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/faults.h"

namespace xdg {

namespace {

// Counts an operation; false (errno set) when a test made it fail. A test that asked for
// the process to end here gets that, before anything of the operation is done.
bool Operation()
{
    int64_t result = 0;
    if (!wks::FaultCheck(EXPORT_FILE_SERVICE, &result))
        return true;
    // Leaving through _exit runs no destructors and no exit handlers, so half-made files stay
    // behind just as they would after a kill. An armed -3 ends the process with code 3.
    if (result <= 0)
        ::_exit(static_cast<int>(-result));
    errno = static_cast<int>(result);
    return false;
}

// The process's umask as /proc/self/status gives it, read once (umask(2) would have to change
// it to read it); nullopt when it cannot be read.
std::optional<mode_t> ProcessUmask()
{
    static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("Umask:", 0) == 0) {
                size_t at = line.find_first_not_of(" \t", 6);
                mode_t value = 0;
                size_t digits = 0;
                for (; at != std::string::npos && at < line.size() && line[at] >= '0' && line[at] <= '7'; ++at, ++digits)
                    value = value * 8 + static_cast<mode_t>(line[at] - '0');
                if (digits == 0 || digits > 4 || at != line.size() || value > 0777)
                    return std::nullopt;
                return value;
            }
        return std::nullopt;
    }();
    return mask;
}

} // namespace

// A moved-from Fd holds -1 and closes nothing, so a descriptor handed on is closed once, by its
// last holder.
Fd::~Fd()
{
    if (fd_ >= 0)
        ::close(fd_);
}

bool FlockRetried(int fd, int operation)
{
    int result;
    // A blocking flock returns EINTR when a signal handler runs, which says nothing about the
    // lock, so the call is repeated. Other errors end the loop with errno kept for the caller.
    while ((result = ::flock(fd, operation)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

std::optional<FileIdentity> IdentityOf(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool PathBelowRoot(std::string_view path)
{
    if (path.empty())
        return false;
    size_t start = 0;
    // The <= lets a trailing slash be seen: for "a/" start reaches 2, the size, and the empty last
    // name is refused.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view name = path.substr(start, end - start);
        // The length 3 is given because the list begins with NUL, which would otherwise end it.
        // Tab and line break must stay out since the record uses them to separate fields and
        // lines.
        if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("\0\t\n", 3)) != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

Fd OpenFolderAt(int dirFd, const std::string &name)
{
    return Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Fd OpenBelow(int rootFd, const std::string &path)
{
    // The walk starts from a duplicate, so closing it on the way down leaves the caller's rootFd
    // open.
    Fd folder(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
    if (path.empty())
        return folder;
    if (!PathBelowRoot(path)) {
        errno = EINVAL;
        return Fd();
    }
    size_t start = 0;
    while (folder.valid() && start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // The move assignment swaps, so the parent's descriptor goes to the temporary and is
        // closed once the child is open. A failed open leaves folder invalid, which ends the loop.
        folder = OpenFolderAt(folder.get(), path.substr(start, end - start));
        start = end + 1;
    }
    return folder;
}

std::optional<FileContent> ReadFileAt(int dirFd, const std::string &name, size_t limit)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test then
    // turns it away.
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) > limit)
        return std::nullopt;
    FileContent content;
    content.identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    char buffer[8192];
    ssize_t got;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) {
        content.bytes.append(buffer, static_cast<size_t>(got));
        // Checked again while reading, because the file can grow after fstat gave its size.
        if (content.bytes.size() > limit)
            return std::nullopt;
    }
    if (got < 0)
        return std::nullopt;
    return content;
}

bool MakeFolderAt(int dirFd, const std::string &name, mode_t mode)
{
    return Operation() && ::mkdirat(dirFd, name.c_str(), mode) == 0;
}

bool CreateFileAt(int dirFd, const std::string &name, std::string_view bytes, mode_t mode)
{
    if (!Operation())
        return false;
    Fd fd(::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid())
        return false;
    if (!Operation())
        return false;
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return false;
        if (put == 0) {
            errno = EIO;
            return false;
        }
        written += static_cast<size_t>(put);
    }
    // The mode is set again only where the umask took bits away that the file is to have.
    std::optional<mode_t> mask = ProcessUmask();
    return (mask && (mode & *mask) == 0) || ::fchmod(fd.get(), mode) == 0;
}

bool RenameAt(int dirFd, const std::string &from, const std::string &to, bool replace)
{
    if (!Operation())
        return false;
    if (::renameat2(dirFd, from.c_str(), dirFd, to.c_str(), replace ? 0 : RENAME_NOREPLACE) == 0)
        return true;
    // Only these two errors lead to the fallback; EEXIST, for one, must reach the caller as the
    // answer that the name is taken.
    if (replace || (errno != EINVAL && errno != ENOSYS))
        return false;
    // A file system without the no-replace rename: a hard link fails on an existing name too.
    if (::linkat(dirFd, from.c_str(), dirFd, to.c_str(), 0) != 0)
        return false;
    ::unlinkat(dirFd, from.c_str(), 0);
    return true;
}

bool RemoveAt(int dirFd, const std::string &name, bool folder)
{
    return Operation() && ::unlinkat(dirFd, name.c_str(), folder ? AT_REMOVEDIR : 0) == 0;
}

bool SyncFileSystemOf(int fd) { return Operation() && ::syncfs(fd) == 0; }

bool SyncFile(int fd) { return Operation() && ::fsync(fd) == 0; }

} // namespace xdg
