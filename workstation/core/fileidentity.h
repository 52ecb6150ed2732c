// The identity of one reading of a file by its name: a file replaced, rewritten or touched
// gives another identity.
#pragma once

#include <cstdint>
#include <string>

#include <sys/stat.h>

namespace wks {

struct FileIdentity {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    int64_t size = 0;
    bool operator==(const FileIdentity &) const = default;
};

// The identity of path as stat(2) found it in status.
inline FileIdentity FileIdentityOf(const std::string &path, const struct stat &status)
{
    return FileIdentity{path,
                        status.st_dev,
                        status.st_ino,
                        static_cast<int64_t>(status.st_mtim.tv_sec),
                        static_cast<int64_t>(status.st_mtim.tv_nsec),
                        static_cast<int64_t>(status.st_size)};
}

} // namespace wks
