// The seal looked at without the database: its text compared with the file's stamp and the
// log's size, the digest taken on trust. A seal is written only once a session's connection
// has closed, and removed before any write of ours, so a seal whose stamp the file still
// shows describes the committed state; a write by anything else moves the file's change
// time, which nobody can set back.
#include "state/sealpeek.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wks {

namespace {

constexpr char SEAL_SUFFIX[] = "-seal";
constexpr char SEAL_MAGIC[] = "deskrefresh-seal 2";
constexpr size_t SEAL_TEXT_MAX = 256;
constexpr size_t DIGEST_HEX = 64;

} // namespace

std::optional<std::string> SealPeekDigest(const std::filesystem::path &database)
{
    std::string sealPath = database.string() + SEAL_SUFFIX;
    int fd = ::open(sealPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat status {};
    char text[SEAL_TEXT_MAX + 1];
    ssize_t length = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        length = ::read(fd, text, SEAL_TEXT_MAX);
    ::close(fd);
    if (length <= 0 || size_t(length) >= SEAL_TEXT_MAX)
        return std::nullopt;
    text[length] = 0;
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified = 0, modifiedNs = 0, changed = 0, changedNs = 0;
    char magic[32] = {0};
    char digest[DIGEST_HEX + 1] = {0};
    int consumed = 0;
    if (std::sscanf(text, "%31[^\n]\n%llu %llu %llu %lld %lld %lld %lld %64[0-9a-f]\n%n", magic, &device, &inode,
                    &size, &modified, &modifiedNs, &changed, &changedNs, digest, &consumed) != 9 ||
        consumed != length || std::strcmp(magic, SEAL_MAGIC) != 0 || std::strlen(digest) != DIGEST_HEX)
        return std::nullopt;
    // The log first: a commit lands there before it reaches the file.
    struct stat log {};
    std::string logPath = database.string() + "-wal";
    if (::lstat(logPath.c_str(), &log) == 0 ? !S_ISREG(log.st_mode) || log.st_size != 0 : errno != ENOENT)
        return std::nullopt;
    struct stat file {};
    if (::lstat(database.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || uint64_t(file.st_dev) != device ||
        uint64_t(file.st_ino) != inode || uint64_t(file.st_size) != size || file.st_mtim.tv_sec != modified ||
        file.st_mtim.tv_nsec != modifiedNs || file.st_ctim.tv_sec != changed || file.st_ctim.tv_nsec != changedNs)
        return std::nullopt;
    return std::string(digest);
}

} // namespace wks
