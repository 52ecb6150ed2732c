// A file read through the database engine's own file layer, whose close (unlike a plain
// close()) never drops a lock that a connection of this process holds on the file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include <sqlite3.h>

namespace wks {

// Opens file read-only as a main database through the default file layer, calls
// read(sqlite3_file *) on the open handle and closes it. Returns read's result code, the
// engine's code when the open fails, or SQLITE_NOMEM when no file layer or name is had.
template <typename Read> int ReadThroughEngine(const std::filesystem::path &file, Read read)
{
    sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    sqlite3_filename name = sqlite3_create_filename(file.c_str(), "", "", 0, nullptr);
    if (vfs == nullptr || name == nullptr) {
        sqlite3_free_filename(name);
        return SQLITE_NOMEM;
    }
    std::vector<std::max_align_t> space(size_t(vfs->szOsFile) / sizeof(std::max_align_t) + 1);
    auto *handle = reinterpret_cast<sqlite3_file *>(space.data());
    int flags = 0;
    int result = vfs->xOpen(vfs, name, handle, SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READONLY, &flags);
    if (result == SQLITE_OK)
        result = read(handle);
    if (handle->pMethods != nullptr)
        handle->pMethods->xClose(handle);
    sqlite3_free_filename(name);
    return result;
}

} // namespace wks
