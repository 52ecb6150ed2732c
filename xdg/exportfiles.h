// The desktop export's operations on files: every change it makes goes through here, inside
// a folder opened from its root's descriptor and never through a symbolic link, and each one
// is counted, so that a test can end or fail the export at any one of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

namespace xdg {

// The fault service every counted operation consults (create, write, rename, unlink, mkdir,
// rmdir, sync). An armed result above 0 makes that operation fail with that errno; a result
// of 0 or below ends the process before the operation with the exit code -result, as a kill
// at that moment would. Only tests arm it.
inline constexpr char EXPORT_FILE_SERVICE[] = "XdgExportFile";

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// Takes an flock (operation as flock(2) takes it) on fd, retrying when a signal interrupts;
// true when held, else false with errno saying why.
bool FlockRetried(int fd, int operation);

// A file or folder as the system knows it: its device and inode.
struct FileIdentity {
    uint64_t device = 0, inode = 0;
    bool operator==(const FileIdentity &other) const = default;
};

// The identity of an open descriptor; nullopt when fstat fails.
std::optional<FileIdentity> IdentityOf(int fd);

// True when path is a relative path the export may name below a root: "/"-separated names,
// none empty, "." or "..", and no NUL, tab or line break.
bool PathBelowRoot(std::string_view path);

// Opens a folder inside dirFd, refusing a symbolic link (not counted: it changes nothing).
Fd OpenFolderAt(int dirFd, const std::string &name);

// Opens the folder path (as PathBelowRoot allows, or "" for the root itself) below the root
// descriptor, one name at a time, never through a link.
Fd OpenBelow(int rootFd, const std::string &path);

// The bytes of a regular file inside dirFd (not through a link), with its identity; nullopt
// when it is no such file or larger than limit.
struct FileContent {
    std::string bytes;
    FileIdentity identity;
};
std::optional<FileContent> ReadFileAt(int dirFd, const std::string &name, size_t limit);

// Counted operations: true when done; false with errno set.
bool MakeFolderAt(int dirFd, const std::string &name, mode_t mode);           // mkdir
bool CreateFileAt(int dirFd, const std::string &name, std::string_view bytes, // create, write
                  mode_t mode);
bool RenameAt(int dirFd, const std::string &from, const std::string &to, bool replace); // rename
bool RemoveAt(int dirFd, const std::string &name, bool folder);                         // unlink, rmdir
bool SyncFileSystemOf(int fd);                                                          // sync
bool SyncFile(int fd);                                                                  // sync

} // namespace xdg
