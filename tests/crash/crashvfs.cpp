// The crash layer (see crashvfs.h): every method passes to the default file layer; the
// changing ones are counted first, and the chosen one ends the process instead.
#include "crash/crashvfs.h"

#include <cstring>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

namespace crashtest {

namespace {

// Sits between SQLite and its default VFS to number the changes the engine makes, and can rebuild
// from a recording the files an interrupted run leaves. CrashLayerInstall fills the two method
// tables and must run before connections are opened; Open then pairs each engine file with one of
// the layer below, which the I/O methods unwrap. Write, Truncate, Sync and Delete go through
// Count, then Note, then the real call. The counter, stopping point and recording are globals
// shared by all connections. CrashOperationsRead decodes what Note encoded, and CrashReplay
// applies it with plain system calls.
uint64_t operations = 0;
uint64_t crashAt = 0;
sqlite3_vfs *below = nullptr;
sqlite3_vfs layer{};
sqlite3_io_methods methods{};
bool recording = false;
std::string recorded;

// The layer's file: the file of the layer below follows it in the same allocation.
struct LayerFile {
    // Must stay the first member: the engine holds a sqlite3_file pointer to this object, and
    // PathOf and Real cast it back to LayerFile.
    sqlite3_file base;
    sqlite3_file *real;
    const char *path; // the engine keeps the name until the file is closed
};

void Append(std::string *bytes, const void *data, size_t size)
{
    bytes->append(static_cast<const char *>(data), size);
}

// Appends one entry: kind (1 byte), path length (4), path, offset (8), data length (4), data, with
// numbers in the machine's own byte order. A 3-byte write to "a.db" at 4096 takes 1 + 4 + 4 + 8 +
// 4 + 3 = 24 bytes. CrashOperationsRead takes the fields in this same order, so the two change
// together. A null path, as of a temporary file, is stored as an empty one.
void Note(char kind, const char *path, int64_t offset, const void *data, uint32_t size)
{
    if (!recording)
        return;
    uint32_t pathSize = path != nullptr ? uint32_t(std::strlen(path)) : 0;
    Append(&recorded, &kind, 1);
    Append(&recorded, &pathSize, sizeof pathSize);
    Append(&recorded, path != nullptr ? path : "", pathSize);
    Append(&recorded, &offset, sizeof offset);
    Append(&recorded, &size, sizeof size);
    Append(&recorded, data != nullptr ? data : "", data != nullptr ? size : 0);
}

const char *PathOf(sqlite3_file *file) { return reinterpret_cast<LayerFile *>(file)->path; }

sqlite3_file *Real(sqlite3_file *file) { return reinterpret_cast<LayerFile *>(file)->real; }

void Count()
{
    // The increment comes first, so numbers start at 1 and a crashAt of 0 is not met. With crashAt
    // 3, two operations reach the disk and the third ends the process. _exit runs no destructors
    // or exit handlers, so the engine gets no chance to roll back or tidy its files.
    if (++operations == crashAt)
        _exit(CRASH_EXIT_CODE);
}

int Close(sqlite3_file *file) { return Real(file)->pMethods->xClose(Real(file)); }
int Read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int Write(sqlite3_file *file, const void *buffer, int amount, sqlite3_int64 offset)
{
    Count();
    // Noted before the real call, so the entry says what the engine asked for, whatever the result
    // turns out to be.
    Note('w', PathOf(file), offset, buffer, uint32_t(amount));
    return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int Truncate(sqlite3_file *file, sqlite3_int64 size)
{
    Count();
    Note('t', PathOf(file), size, nullptr, 0);
    return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file *file, int flags)
{
    Count();
    Note('s', PathOf(file), 0, nullptr, 0);
    return Real(file)->pMethods->xSync(Real(file), flags);
}
int FileSize(sqlite3_file *file, sqlite3_int64 *size) { return Real(file)->pMethods->xFileSize(Real(file), size); }
int Lock(sqlite3_file *file, int level) { return Real(file)->pMethods->xLock(Real(file), level); }
int Unlock(sqlite3_file *file, int level) { return Real(file)->pMethods->xUnlock(Real(file), level); }
int CheckReservedLock(sqlite3_file *file, int *out)
{
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file *file, int op, void *argument)
{
    return Real(file)->pMethods->xFileControl(Real(file), op, argument);
}
int SectorSize(sqlite3_file *file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file *file)
{
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
// What the engine stores in the mapped region goes to memory without passing through Write, so it
// is neither counted nor recorded.
int ShmMap(sqlite3_file *file, int region, int size, int extend, void volatile **mapped)
{
    return Real(file)->pMethods->xShmMap(Real(file), region, size, extend, mapped);
}
int ShmLock(sqlite3_file *file, int offset, int count, int flags)
{
    return Real(file)->pMethods->xShmLock(Real(file), offset, count, flags);
}
void ShmBarrier(sqlite3_file *file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file *file, int deleteFlag) { return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag); }
int Fetch(sqlite3_file *file, sqlite3_int64 offset, int amount, void **page)
{
    return Real(file)->pMethods->xFetch(Real(file), offset, amount, page);
}
int Unfetch(sqlite3_file *file, sqlite3_int64 offset, void *page)
{
    return Real(file)->pMethods->xUnfetch(Real(file), offset, page);
}

int Open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags)
{
    auto *own = reinterpret_cast<LayerFile *>(file);
    // The engine allocates szOsFile bytes for each file, which CrashLayerInstall sized for both
    // parts, so the file below can start right after this struct.
    own->real = reinterpret_cast<sqlite3_file *>(own + 1);
    // Cleared so that the test after xOpen sees null, not leftover memory, if the layer below
    // gives up before setting it.
    own->real->pMethods = nullptr;
    own->path = name;
    // Has to be asked before xOpen, which may itself create the file; afterwards a new file could
    // not be told from an old one.
    bool existed = name != nullptr && access(name, F_OK) == 0;
    int result = below->xOpen(below, name, own->real, flags, outFlags);
    if (result == SQLITE_OK && name != nullptr && !existed)
        Note('c', name, 0, nullptr, 0);
    // A file the layer below set up is closed through the layer, even after a failure.
    own->base.pMethods = own->real->pMethods != nullptr ? &methods : nullptr;
    return result;
}
int Delete(sqlite3_vfs *, const char *name, int syncDirectory)
{
    // The deletion and the directory sync that syncDirectory may ask for count as one operation.
    Count();
    Note('d', name, 0, nullptr, 0);
    return below->xDelete(below, name, syncDirectory);
}
int Access(sqlite3_vfs *, const char *name, int flags, int *out) { return below->xAccess(below, name, flags, out); }
int FullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    return below->xFullPathname(below, name, size, out);
}
void *DlOpen(sqlite3_vfs *, const char *name) { return below->xDlOpen(below, name); }
void DlError(sqlite3_vfs *, int size, char *out) { below->xDlError(below, size, out); }
void (*DlSym(sqlite3_vfs *, void *handle, const char *symbol))(void) { return below->xDlSym(below, handle, symbol); }
void DlClose(sqlite3_vfs *, void *handle) { below->xDlClose(below, handle); }
// The same bytes in every process, so that two runs from the same files write the same bytes.
int Randomness(sqlite3_vfs *, int size, char *out)
{
    // Gives 17, 148, 23 (279 modulo 256) and so on. SQLite seeds its generator from here, and
    // journal nonces and WAL salts come from that generator.
    for (int i = 0; i < size; ++i)
        out[i] = char(i * 131 + 17);
    return size;
}
int Sleep(sqlite3_vfs *, int microseconds) { return below->xSleep(below, microseconds); }
int CurrentTime(sqlite3_vfs *, double *now) { return below->xCurrentTime(below, now); }
int GetLastError(sqlite3_vfs *, int size, char *out) { return below->xGetLastError(below, size, out); }
int CurrentTimeInt64(sqlite3_vfs *, sqlite3_int64 *now) { return below->xCurrentTimeInt64(below, now); }

} // namespace

bool CrashLayerInstall(uint64_t crashAtOperation)
{
    operations = 0;
    crashAt = crashAtOperation;
    // Looked up on the first call alone: later the default VFS is this layer, and taking it as the
    // one below would make every method call itself without end.
    if (below == nullptr) {
        below = sqlite3_vfs_find(nullptr);
        // xCurrentTimeInt64, which the layer forwards, exists from version 2 of the VFS structure
        // on.
        if (below == nullptr || below->iVersion < 2)
            return false;
        // Filled by position, so the order must match sqlite3_io_methods; version 3 is the one
        // that has Fetch and Unfetch.
        methods = sqlite3_io_methods{3, Close, Read, Write, Truncate,
                                     Sync, FileSize, Lock, Unlock, CheckReservedLock,
                                     FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock,
                                     ShmBarrier, ShmUnmap, Fetch, Unfetch};
        layer.iVersion = 2;
        layer.szOsFile = int(sizeof(LayerFile)) + below->szOsFile;
        layer.mxPathname = below->mxPathname;
        layer.zName = "crash";
        layer.xOpen = Open;
        layer.xDelete = Delete;
        layer.xAccess = Access;
        layer.xFullPathname = FullPathname;
        layer.xDlOpen = DlOpen;
        layer.xDlError = DlError;
        layer.xDlSym = DlSym;
        layer.xDlClose = DlClose;
        layer.xRandomness = Randomness;
        layer.xSleep = Sleep;
        layer.xCurrentTime = CurrentTime;
        layer.xGetLastError = GetLastError;
        layer.xCurrentTimeInt64 = CurrentTimeInt64;
    }
    if (sqlite3_vfs_register(&layer, 1) != SQLITE_OK)
        return false;
    // Has to follow the registration, since the new seed is drawn from whichever VFS is then the
    // default.
    sqlite3_randomness(0, nullptr); // seeds again, from the layer
    return true;
}

uint64_t CrashLayerOperations() { return operations; }

// Does not reset the operation count. Replay numbers start at the first recorded operation, so
// they agree with the layer's only if nothing was counted between the install and this call.
void CrashLayerRecord()
{
    recording = true;
    recorded.clear();
}

std::string CrashLayerRecorded() { return recorded; }

// Returns an empty list for input cut off inside an entry, dropping the entries already read;
// empty input gives the same result.
std::vector<CrashOperation> CrashOperationsRead(const std::string &bytes)
{
    std::vector<CrashOperation> read;
    size_t at = 0;
    auto take = [&](void *target, size_t size) {
        if (at + size > bytes.size())
            return false;
        // Copied rather than cast, because fields follow variable-length paths and may be
        // unaligned: in the 24-byte entry above the offset starts at byte 9.
        std::memcpy(target, bytes.data() + at, size);
        at += size;
        return true;
    };
    while (at < bytes.size()) {
        CrashOperation operation;
        uint32_t pathSize = 0, dataSize = 0;
        // The length is checked here because substr would silently shorten a path that runs past
        // the end.
        if (!take(&operation.kind, 1) || !take(&pathSize, sizeof pathSize) || at + pathSize > bytes.size())
            return {};
        operation.path = bytes.substr(at, pathSize);
        at += pathSize;
        if (!take(&operation.offset, sizeof operation.offset) || !take(&dataSize, sizeof dataSize) ||
            at + dataSize > bytes.size())
            return {};
        operation.data = bytes.substr(at, dataSize);
        at += dataSize;
        read.push_back(std::move(operation));
    }
    return read;
}

bool CrashReplay(const std::vector<CrashOperation> &recordedOperations, uint64_t crashAt)
{
    uint64_t counted = 0;
    for (const CrashOperation &operation : recordedOperations) {
        // Creations are applied without being numbered. For c, w, w, s and crashAt 3, the creation
        // and both writes are done and the sync stops the loop. Unlike in the layer, a crashAt of
        // 0 stops at the first numbered operation; one beyond the last replays everything.
        if (operation.kind != 'c' && ++counted >= crashAt)
            break;
        // Stays true for a sync, which takes a number but changes no file content here.
        bool done = true;
        if (operation.kind == 'c' || operation.kind == 'w') {
            // Opened without O_TRUNC, so bytes outside the written range survive. The recorded
            // path is used as it stands, so the starting files must lie where the recorded run had
            // them.
            int fd = open(operation.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            done = fd >= 0 && (operation.kind == 'c' ||
                               pwrite(fd, operation.data.data(), operation.data.size(), operation.offset) ==
                                   ssize_t(operation.data.size()));
            if (fd >= 0)
                close(fd);
        } else if (operation.kind == 't') {
            done = truncate(operation.path.c_str(), operation.offset) == 0;
        } else if (operation.kind == 'd') {
            done = unlink(operation.path.c_str()) == 0;
        }
        // Stops at the first failure, a short write included, and leaves the earlier changes in
        // place.
        if (!done)
            return false;
    }
    return true;
}

} // namespace crashtest
