// Opening the workstation database: the header read without the engine, so that a file that
// is not ours is never handed to it; a connection shared through the engine's index, or
// taken alone on a full disk; and the connection kept from a settings read for the session.
#include "state/databaseopen.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "state/enginefile.h"

namespace wks {

namespace {

constexpr size_t HEADER_SIZE = 100;
constexpr size_t HEADER_USER_VERSION = 60;
constexpr size_t HEADER_APPLICATION_ID = 68;
constexpr char HEADER_MAGIC[] = "SQLite format 3"; // 16 bytes with its NUL
constexpr int BUSY_TIMEOUT_MS = 30000;

uint32_t BigEndian32(const unsigned char *bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           uint32_t(bytes[3]);
}

// Reads the file's first bytes through the engine's own file layer (whose close, unlike a
// plain close(), never drops a lock that a connection of this process holds on the file).
bool ReadHeader(const std::filesystem::path &file, std::array<unsigned char, HEADER_SIZE> *header,
                std::string *why)
{
    int result = ReadThroughEngine(file, [&](sqlite3_file *handle) {
        return handle->pMethods->xRead(handle, header->data(), int(header->size()), 0);
    });
    if (result == SQLITE_IOERR_SHORT_READ) {
        *why = "not a database";
        return false;
    }
    if (result != SQLITE_OK) {
        *why = sqlite3_errstr(result);
        return false;
    }
    return true;
}

// What the file's first page says of it, read without the database engine, so that a
// file that is not ours is never handed to it (it could make its side files beside it).
// Whether a file of ours is sound is the engine's to say, once it has read its log.
DatabaseStatus CheckHeader(const std::filesystem::path &file, std::string *why)
{
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return DatabaseStatus::Missing;
        *why = std::strerror(errno);
        return DatabaseStatus::Unreadable;
    }
    if (!S_ISREG(status.st_mode)) {
        *why = S_ISLNK(status.st_mode) ? "a symbolic link" : "not a file";
        return DatabaseStatus::Damaged;
    }
    std::array<unsigned char, HEADER_SIZE> header{};
    if (!ReadHeader(file, &header, why))
        return *why == "not a database" ? DatabaseStatus::Damaged : DatabaseStatus::Unreadable;
    if (std::memcmp(header.data(), HEADER_MAGIC, sizeof HEADER_MAGIC) != 0) {
        *why = "not a database";
        return DatabaseStatus::Damaged;
    }
    if (BigEndian32(&header[HEADER_APPLICATION_ID]) != STATE_APPLICATION_ID)
        return DatabaseStatus::Foreign;
    // The log may hold a newer first page; the engine looks again once it has read it.
    if (BigEndian32(&header[HEADER_USER_VERSION]) > STATE_SCHEMA_VERSION)
        return DatabaseStatus::Newer;
    return DatabaseStatus::Ok;
}

// The engine's code of the last failure EngineFailure met in this thread (a read ends its
// transaction after a failure, which clears the connection's own).
thread_local int lastFailureCode = SQLITE_OK;

// ---- The connection kept for the session -------------------------------------------------

// A run reads its recorded settings before it opens the workstation (its code page is
// needed first); the connection of that read is kept for the session that follows, so that
// a run opens the file, makes the engine's log and index beside it and reads its layout
// once. Only a shared connection that may write is kept; the session takes it, or closes
// it and opens its own.
struct KeptConnection {
    std::mutex lock;
    Database db;
    std::string file;

    ~KeptConnection() { Close(std::move(db)); }

    // The kept connection and the file it was kept for, leaving none kept.
    std::pair<Database, std::string> Take()
    {
        std::lock_guard guard(lock);
        return {std::move(db), std::exchange(file, std::string())};
    }

    // Closes a connection. One whose file is no longer the one its path names (removed or
    // replaced) closes without moving its log into the file: the engine would then remove
    // the log and index by name, and those now belong to the file the path names.
    static void Close(Database connection)
    {
        if (connection == nullptr)
            return;
        int moved = 1;
        if (sqlite3_file_control(connection.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
            moved != 0)
            sqlite3_db_config(connection.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        connection.reset();
    }
};

KeptConnection &Kept()
{
    static KeptConnection kept;
    return kept;
}

// The kept connection, when it is one to file and the path still names the file it has
// open; any other kept connection is closed. Null when there is none to take.
Database TakeKeptConnection(const std::filesystem::path &file)
{
    auto [taken, keptFile] = Kept().Take();
    int moved = 1;
    if (taken != nullptr && (keptFile != file.string() ||
                             sqlite3_file_control(taken.get(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
                             moved != 0)) {
        KeptConnection::Close(std::move(taken));
        return nullptr;
    }
    return std::move(taken); // a structured binding is not moved from by itself
}

} // namespace

std::string UriPath(const std::filesystem::path &file)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string uri;
    for (char c : file.string()) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += c;
        } else {
            uri += '%';
            uri += digits[byte >> 4];
            uri += digits[byte & 15];
        }
    }
    return uri;
}

bool PathPresent(const std::string &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

bool Writable(const std::filesystem::path &file)
{
    return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 &&
           ::faccessat(AT_FDCWD, file.parent_path().c_str(), W_OK, AT_EACCESS) == 0;
}

DatabaseStatus EngineFailure(sqlite3 *db, std::string *why)
{
    lastFailureCode = db != nullptr ? sqlite3_errcode(db) : SQLITE_NOMEM;
    *why = db != nullptr ? EngineText(sqlite3_errmsg(db)) : "out of memory";
    switch (db != nullptr ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM) {
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_ERROR:
    case SQLITE_FORMAT:
    case SQLITE_MISMATCH:
    case SQLITE_CONSTRAINT:
        return DatabaseStatus::Damaged;
    default:
        return DatabaseStatus::Unreadable;
    }
}

void EngineFailureReset() { lastFailureCode = SQLITE_OK; }

DatabaseStatus OpenEngine(const std::filesystem::path &file, Database *opened, bool *readOnly,
                          std::string *why, Sharing sharing)
{
    if (!HomeDatabaseTrusted(file, why))
        return DatabaseStatus::Untrusted;
    DatabaseStatus status = CheckHeader(file, why);
    if (status != DatabaseStatus::Ok)
        return status;
    *readOnly = !Writable(file);
    std::string name = file.string();
    // A connection is used by one thread at a time (the session's under the session's lock,
    // any other by the call that opened it): the engine need not lock it on every call.
    int flags = SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
    if (!*readOnly) {
        flags |= SQLITE_OPEN_READWRITE;
    } else {
        // Nobody writes a file that cannot be written, and the engine could not make the
        // shared-memory file it would coordinate with writers through: without a log to
        // read, it reads the file as it stands.
        flags |= SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
        name = "file:" + UriPath(file) + (PathPresent(name + "-wal") ? "" : "?immutable=1");
    }
    sqlite3 *db = nullptr;
    int result = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
    Database database(db);
    if (result != SQLITE_OK)
        return EngineFailure(db, why) == DatabaseStatus::Damaged ? DatabaseStatus::Damaged
                                                                 : DatabaseStatus::Unreadable;
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    if (sharing == Sharing::Alone && (*readOnly || !Execute(db, "PRAGMA locking_mode = EXCLUSIVE"))) {
        *why = *readOnly ? "the file cannot be written" : sqlite3_errmsg(db);
        return DatabaseStatus::Unreadable;
    }
    *opened = std::move(database);
    return DatabaseStatus::Ok;
}

bool WantsRoom()
{
    int primary = lastFailureCode & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
}

FolderShare::FolderShare(const std::filesystem::path &folder)
    : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
{
    for (int waited = 0; fd_ >= 0 && !held_ && waited <= BUSY_TIMEOUT_MS; waited += 10) {
        held_ = ::flock(fd_, LOCK_SH | LOCK_NB) == 0;
        if (!held_)
            ::usleep(10000);
    }
}

FolderShare::~FolderShare()
{
    if (fd_ >= 0)
        ::close(fd_);
}

DatabaseStatus OpenForView(const std::filesystem::path &file, Database *db, std::unique_ptr<FolderShare> *share,
                           const std::function<DatabaseStatus(sqlite3 *)> &read, std::string *why)
{
    bool readOnly = false;
    DatabaseStatus status = OpenEngine(file, db, &readOnly, why);
    if (status != DatabaseStatus::Ok)
        return status;
    EngineFailureReset();
    status = read(db->get());
    if (status != DatabaseStatus::Unreadable || readOnly || !WantsRoom())
        return status;
    db->reset();
    *share = std::make_unique<FolderShare>(file.parent_path());
    std::string detail;
    if (!(*share)->Held() || OpenEngine(file, db, &readOnly, &detail, Sharing::Alone) != DatabaseStatus::Ok)
        return status; // the first failure says more
    return read(db->get());
}

void KeepConnection(const std::filesystem::path &file, Database db)
{
    KeptConnection &kept = Kept();
    Database previous;
    {
        std::lock_guard guard(kept.lock);
        previous = std::move(kept.db);
        kept.db = std::move(db);
        kept.file = file.string();
    }
    KeptConnection::Close(std::move(previous));
}

DatabaseStatus OpenForSession(const std::filesystem::path &file, Database *opened, bool *readOnly, std::string *why)
{
    Database kept = TakeKeptConnection(file);
    if (kept != nullptr) {
        if (!HomeDatabaseTrusted(file, why)) {
            KeptConnection::Close(std::move(kept));
            return DatabaseStatus::Untrusted;
        }
        if (Writable(file)) {
            // Pages read before the lock are read again: what the session checks and reads
            // is the file as it stands, even where something wrote to it outside the engine.
            sqlite3_db_release_memory(kept.get());
            *readOnly = false;
            *opened = std::move(kept);
            return DatabaseStatus::Ok;
        }
        KeptConnection::Close(std::move(kept));
    }
    return OpenEngine(file, opened, readOnly, why);
}

void DatabaseCloseKept() { KeptConnection::Close(Kept().Take().first); }

} // namespace wks
