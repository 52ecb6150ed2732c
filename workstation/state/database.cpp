// The workstation database file: telling whether a file is ours and sound (the engine
// decides, after replaying its log), reading it into an image, writing an image's changes
// in one transaction, creating it whole, and clearing drafts a dead creation left. Every
// statement binds its values; nothing from outside becomes part of SQL text.
#include "state/database.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "platform/appstore.h"
#include "state/enginefile.h"
#include "state/offlinecopy.h"
#include "state/runrecord.h"
#include "state/seal.h"

namespace wks {

namespace {

std::atomic<uint64_t> statementCount{0};

constexpr size_t HEADER_SIZE = 100;
constexpr size_t HEADER_USER_VERSION = 60;
constexpr size_t HEADER_APPLICATION_ID = 68;
constexpr char HEADER_MAGIC[] = "SQLite format 3"; // 16 bytes with its NUL
constexpr int BUSY_TIMEOUT_MS = 30000;
constexpr int CHECK_FINDINGS_SHOWN = 100; // findings `deskctl check` counts
constexpr char DRAFT_INFIX[] = ".new-";
constexpr size_t DRAFT_UNIQUE_LENGTH = 6; // the XXXXXX of mkstemp
const char *const SIDE_FILE_SUFFIXES[] = {"-wal", "-shm", "-journal"};

const char *const SCHEMA[] = {
    "CREATE TABLE setting(name TEXT PRIMARY KEY NOT NULL, value BLOB NOT NULL)",
    "CREATE TABLE profile_application(application BLOB PRIMARY KEY NOT NULL,"
    " position INTEGER NOT NULL UNIQUE)",
    "CREATE TABLE profile_value(application BLOB NOT NULL, key BLOB NOT NULL,"
    " position INTEGER NOT NULL UNIQUE, value BLOB NOT NULL, PRIMARY KEY(application, key))",
    "CREATE TABLE store_application(id BLOB PRIMARY KEY NOT NULL, position INTEGER NOT NULL)",
    "CREATE TABLE store_value(id BLOB NOT NULL, name BLOB NOT NULL, position INTEGER NOT NULL,"
    " value BLOB NOT NULL, PRIMARY KEY(id, name))",
    "CREATE TABLE store_parameter(id BLOB NOT NULL, level INTEGER NOT NULL,"
    " position INTEGER NOT NULL, name TEXT NOT NULL, value TEXT NOT NULL)",
    RUNS_TABLE_SCHEMA,
};

const char SETTING_DOMAIN_FILE[] = "domain_file";
const char SETTING_CODE_PAGE[] = "code_page";
const char SETTING_LOGON_USER[] = "logon_user";
const char SETTING_LAST_HANDLE[] = "last_profile_handle";
const char SETTING_DOMAIN_CONTROLLER[] = "domain_controller";

struct DatabaseCloser {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};

// One prepared statement with bound values.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql)
    {
        sqlite3_stmt *prepared = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &prepared, nullptr) == SQLITE_OK)
            statement_.reset(prepared);
    }
    bool Ready() const { return statement_ != nullptr; }
    void Bind(int index, std::string_view bytes)
    {
        sqlite3_bind_blob64(statement_.get(), index, bytes.empty() ? "" : bytes.data(),
                            bytes.size(), SQLITE_TRANSIENT);
    }
    void BindText(int index, std::string_view text)
    {
        sqlite3_bind_text64(statement_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8);
    }
    void Bind(int index, int64_t number) { sqlite3_bind_int64(statement_.get(), index, number); }
    // SQLITE_ROW, SQLITE_DONE or an error.
    int Step()
    {
        ++statementCount;
        return sqlite3_step(statement_.get());
    }
    // Runs a statement that returns no rows, then makes it ready for new values.
    bool Run()
    {
        int result = Step();
        sqlite3_reset(statement_.get());
        sqlite3_clear_bindings(statement_.get());
        return result == SQLITE_DONE;
    }
    bool IsInteger(int column) const
    {
        return sqlite3_column_type(statement_.get(), column) == SQLITE_INTEGER;
    }
    bool IsText(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_TEXT; }
    bool IsBlob(int column) const { return sqlite3_column_type(statement_.get(), column) == SQLITE_BLOB; }
    bool IsBytes(int column) const
    {
        int type = sqlite3_column_type(statement_.get(), column);
        return type == SQLITE_BLOB || type == SQLITE_TEXT;
    }
    int64_t Integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }
    std::string Bytes(int column) const { return std::string(View(column)); }
    // The column's bytes where the statement holds them, valid until its next step.
    std::string_view View(int column) const
    {
        const void *data = sqlite3_column_blob(statement_.get(), column);
        int size = sqlite3_column_bytes(statement_.get(), column);
        return data == nullptr || size <= 0 ? std::string_view()
                                            : std::string_view(static_cast<const char *>(data), static_cast<size_t>(size));
    }

private:
    std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement_;
};

bool Execute(sqlite3 *db, const char *sql)
{
    Statement statement(db, sql);
    if (!statement.Ready())
        return false;
    int result;
    while ((result = statement.Step()) == SQLITE_ROW) {
    }
    return result == SQLITE_DONE;
}

uint32_t BigEndian32(const unsigned char *bytes)
{
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) |
           uint32_t(bytes[3]);
}

bool Exists(const std::string &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// ---- Opening ------------------------------------------------------------------------------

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

// Whether this process may write the file and make the engine's side files beside it.
bool Writable(const std::filesystem::path &file)
{
    return ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) == 0 &&
           ::faccessat(AT_FDCWD, file.parent_path().c_str(), W_OK, AT_EACCESS) == 0;
}

// The file's path as a URI path: every byte but the unreserved ones and '/' escaped.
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

// The engine's code of the last failure EngineFailure met in this thread (a read ends its
// transaction after a failure, which clears the connection's own).
thread_local int lastFailureCode = SQLITE_OK;

// What an engine failure means: the file's content is unsound, or it cannot be read here.
DatabaseStatus EngineFailure(sqlite3 *db, std::string *why)
{
    lastFailureCode = db != nullptr ? sqlite3_errcode(db) : SQLITE_NOMEM;
    *why = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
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

// How a connection shares the file with others.
enum class Sharing {
    Shared, // through the engine's shared-memory index beside the file, as every connection does
    // Without that index, which a full disk has no room for: the connection takes the file
    // for itself, and is only opened while no session can write (see ReadAlone).
    Alone,
};

// Opens a file that passed the header check through the engine: for reading and writing
// where this process may write, else for reading alone.
DatabaseStatus OpenEngine(const std::filesystem::path &file, Database *opened, bool *readOnly,
                          std::string *why, Sharing sharing = Sharing::Shared)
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
        name = "file:" + UriPath(file) + (Exists(name + "-wal") ? "" : "?immutable=1");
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

// True when a read of a file this process may write failed for want of room for the
// engine's shared-memory index beside it: a full disk (or one that failed).
bool WantsRoom()
{
    int primary = lastFailureCode & 0xff;
    return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
}

// A shared lock on the workstation folder, against the exclusive one that every session
// holds: while it is held no session runs, so a connection may take the file alone. Taken
// within the engine's busy time-out (a session of this very process would never let go).
class FolderShare {
public:
    explicit FolderShare(const std::filesystem::path &folder)
        : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
    {
        for (int waited = 0; fd_ >= 0 && !held_ && waited <= BUSY_TIMEOUT_MS; waited += 10) {
            held_ = ::flock(fd_, LOCK_SH | LOCK_NB) == 0;
            if (!held_)
                ::usleep(10000);
        }
    }
    ~FolderShare()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FolderShare(const FolderShare &) = delete;
    FolderShare &operator=(const FolderShare &) = delete;
    bool Held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// The layout the engine sees, once it has read its log; inside the read transaction.
DatabaseStatus CheckLayout(sqlite3 *db, std::string *why)
{
    // The plain pragmas read the header alone; their table forms would load the schema and
    // make a table of each pragma first.
    Statement application(db, "PRAGMA application_id");
    Statement version(db, "PRAGMA user_version");
    if (!application.Ready() || !version.Ready() || application.Step() != SQLITE_ROW ||
        version.Step() != SQLITE_ROW)
        return EngineFailure(db, why);
    if (static_cast<uint32_t>(application.Integer(0)) != STATE_APPLICATION_ID)
        return DatabaseStatus::Foreign;
    if (version.Integer(0) > STATE_SCHEMA_VERSION)
        return DatabaseStatus::Newer;
    if (version.Integer(0) < STATE_SCHEMA_OLDEST) {
        *why = "no layout recorded";
        return DatabaseStatus::Damaged;
    }
    return DatabaseStatus::Ok;
}

// The engine's check of every page, record and index (an index that lacks a row would
// let a write add a second row for one key). "ok", or its first finding in *why and the
// number of findings (up to limit) in *findings.
DatabaseStatus CheckIntegrity(sqlite3 *db, int limit, std::string *why, int *findings)
{
    std::string sql = "PRAGMA integrity_check(" + std::to_string(limit) + ")";
    Statement check(db, sql.c_str());
    if (!check.Ready())
        return EngineFailure(db, why);
    int result;
    *findings = 0;
    while ((result = check.Step()) == SQLITE_ROW) {
        std::string line = check.Bytes(0);
        if (line == "ok")
            continue;
        if (++*findings == 1)
            *why = line;
    }
    if (result != SQLITE_DONE)
        return EngineFailure(db, why);
    return *findings == 0 ? DatabaseStatus::Ok : DatabaseStatus::Damaged;
}

// The engine's message on the last failure, with the system's reason where there was one
// ("disk I/O error (File too large)").
std::string EngineMessage(sqlite3 *db)
{
    std::string message = sqlite3_errmsg(db);
    if (int error = sqlite3_system_errno(db); error != 0)
        message += std::string(" (") + std::strerror(error) + ")";
    return message;
}

bool DataVersion(sqlite3 *db, int64_t *version)
{
    Statement query(db, "PRAGMA data_version");
    if (!query.Ready() || query.Step() != SQLITE_ROW || !query.IsInteger(0))
        return false;
    *version = query.Integer(0);
    return true;
}

bool SameFile(const std::filesystem::path &file, uint64_t device, uint64_t inode)
{
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0 && uint64_t(status.st_dev) == device &&
           uint64_t(status.st_ino) == inode;
}

// ---- Reading ------------------------------------------------------------------------------

bool ParseNumber(const std::string &text, uint64_t limit, uint64_t *number)
{
    if (text.empty() || text.size() > 20)
        return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + uint64_t(c - '0');
        if (value > limit)
            return false;
    }
    *number = value;
    return true;
}

// The settings rows as the write-back writes them: the name as text, the value as bytes.
SettingRows SettingsOf(const StateImage &image)
{
    return {
        {SETTING_DOMAIN_FILE, image.domainFile},
        {SETTING_CODE_PAGE, std::to_string(image.codePage)},
        {SETTING_LOGON_USER, image.logonUser},
        {SETTING_LAST_HANDLE, std::to_string(image.lastProfileHandle)},
        {SETTING_DOMAIN_CONTROLLER, image.domainController},
    };
}

// Reads the settings into *image; *stored, when given, gets the rows held exactly as the
// write-back would write them.
bool ReadSettings(sqlite3 *db, StateImage *image, std::string *why, SettingRows *stored = nullptr)
{
    Statement rows(db, "SELECT name, value FROM setting");
    if (!rows.Ready()) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    int result;
    while ((result = rows.Step()) == SQLITE_ROW) {
        if (!rows.IsBytes(0) || !rows.IsBytes(1)) {
            *why = "a damaged setting";
            return false;
        }
        std::string name = rows.Bytes(0);
        std::string value = rows.Bytes(1);
        if (stored != nullptr && rows.IsText(0) && rows.IsBlob(1))
            stored->emplace_back(name, value);
        uint64_t number = 0;
        if (name == SETTING_DOMAIN_FILE) {
            image->domainFile = value;
        } else if (name == SETTING_LOGON_USER) {
            image->logonUser = value;
        } else if (name == SETTING_DOMAIN_CONTROLLER) {
            image->domainController = value;
        } else if (name == SETTING_CODE_PAGE) {
            if (!ParseNumber(value, UINT32_MAX, &number)) {
                *why = "a damaged code page setting";
                return false;
            }
            image->codePage = static_cast<uint32_t>(number);
        } else if (name == SETTING_LAST_HANDLE) {
            if (!ParseNumber(value, UINT16_MAX, &number)) {
                *why = "a damaged handle setting";
                return false;
            }
            image->lastProfileHandle = static_cast<uint16_t>(number);
        }
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

bool ReadProfile(sqlite3 *db, StateImage *image, std::string *why)
{
    uint64_t highest = 0;
    Statement applications(db, "SELECT application, position FROM profile_application");
    Statement values(db, "SELECT application, key, position, value FROM profile_value");
    if (!applications.Ready() || !values.Ready()) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    int result;
    while ((result = applications.Step()) == SQLITE_ROW) {
        if (!applications.IsBytes(0) || !applications.IsInteger(1) || applications.Integer(1) <= 0) {
            *why = "a damaged profile application";
            return false;
        }
        std::string app = applications.Bytes(0);
        uint64_t position = static_cast<uint64_t>(applications.Integer(1));
        ProfileSection section;
        section.position = position;
        if (!image->applicationOrder.emplace(position, app).second ||
            !image->profile.emplace(app, std::move(section)).second) {
            *why = "a damaged profile application";
            return false;
        }
        highest = std::max(highest, position);
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    while ((result = values.Step()) == SQLITE_ROW) {
        if (!values.IsBytes(0) || !values.IsBytes(1) || !values.IsInteger(2) ||
            values.Integer(2) <= 0 || !values.IsBytes(3)) {
            *why = "a damaged profile value";
            return false;
        }
        auto section = image->profile.find(values.View(0));
        uint64_t position = static_cast<uint64_t>(values.Integer(2));
        if (section == image->profile.end()) {
            *why = "a profile value without its application";
            return false;
        }
        std::string key = values.Bytes(1);
        if (!section->second.order.emplace(position, key).second ||
            !section->second.entries.emplace(key, ProfileSection::Entry{position, values.Bytes(3)})
                 .second) {
            *why = "a damaged profile value";
            return false;
        }
        highest = std::max(highest, position);
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    for (const auto &[app, section] : image->profile)
        if (section.entries.empty()) {
            *why = "a profile application without keys";
            return false;
        }
    image->nextPosition = highest + 1;
    return true;
}

bool ReadStore(sqlite3 *db, StateImage *image, std::string *why)
{
    Statement applications(db, "SELECT id FROM store_application ORDER BY position");
    Statement values(db, "SELECT id, name, value FROM store_value ORDER BY position");
    Statement parameters(db,
                         "SELECT id, level, name, value FROM store_parameter ORDER BY position");
    if (!applications.Ready() || !values.Ready() || !parameters.Ready()) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    int result;
    while ((result = applications.Step()) == SQLITE_ROW) {
        std::string id = applications.IsBytes(0) ? applications.Bytes(0) : std::string();
        if (id.empty() || id.size() > STORE_ID_MAX || id.find('\0') != std::string::npos ||
            StoreFind(*image, id) != nullptr) {
            *why = "a damaged store application";
            return false;
        }
        image->store.push_back(StoreApplication{id, {}, {}});
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    while ((result = values.Step()) == SQLITE_ROW) {
        StoreApplication *application =
            values.IsBytes(0) ? StoreFind(*image, values.View(0)) : nullptr;
        if (application == nullptr || !values.IsBytes(1) || !values.IsBytes(2)) {
            *why = "a damaged store value";
            return false;
        }
        application->values.push_back(StoreValue{values.Bytes(1), values.Bytes(2)});
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    while ((result = parameters.Step()) == SQLITE_ROW) {
        StoreApplication *application =
            parameters.IsBytes(0) ? StoreFind(*image, parameters.View(0)) : nullptr;
        if (application == nullptr || !parameters.IsInteger(1) || parameters.Integer(1) < 0 ||
            parameters.Integer(1) > 1 || !parameters.IsBytes(2) || !parameters.IsBytes(3)) {
            *why = "a damaged store parameter";
            return false;
        }
        application->parameters.push_back(StoreParameter{
            static_cast<uint32_t>(parameters.Integer(1)), parameters.Bytes(2), parameters.Bytes(3)});
    }
    if (result != SQLITE_DONE) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    return true;
}

// Writes the settings row by row inside an open transaction.
bool WriteSettings(sqlite3 *db, const StateImage &image)
{
    Statement setting(db, "INSERT OR REPLACE INTO setting(name, value) VALUES(?1, ?2)");
    if (!setting.Ready())
        return false;
    for (const auto &[name, value] : SettingsOf(image)) {
        setting.BindText(1, name);
        setting.Bind(2, value);
        if (!setting.Run())
            return false;
    }
    return true;
}

// Writes the profile applications and values that the image's notes name (all of them when
// whole) inside an open transaction; one that the image no longer holds is deleted.
bool WriteProfile(sqlite3 *db, const StateImage &image, bool whole)
{
    Statement putApplication(db, "INSERT OR REPLACE INTO profile_application(application, position)"
                                 " VALUES(?1, ?2)");
    Statement dropApplication(db, "DELETE FROM profile_application WHERE application = ?1");
    Statement putValue(db, "INSERT OR REPLACE INTO profile_value(application, key, position, value)"
                           " VALUES(?1, ?2, ?3, ?4)");
    Statement dropValue(db, "DELETE FROM profile_value WHERE application = ?1 AND key = ?2");
    if (!putApplication.Ready() || !dropApplication.Ready() || !putValue.Ready() ||
        !dropValue.Ready())
        return false;

    auto writeApplication = [&](const std::string &app) {
        auto section = image.profile.find(app);
        if (section == image.profile.end()) {
            dropApplication.Bind(1, app);
            return dropApplication.Run();
        }
        putApplication.Bind(1, app);
        putApplication.Bind(2, static_cast<int64_t>(section->second.position));
        return putApplication.Run();
    };
    auto writeValue = [&](const std::string &app, const std::string &key) {
        auto section = image.profile.find(app);
        const ProfileSection::Entry *entry = nullptr;
        if (section != image.profile.end()) {
            auto found = section->second.entries.find(key);
            if (found != section->second.entries.end())
                entry = &found->second;
        }
        if (entry == nullptr) {
            dropValue.Bind(1, app);
            dropValue.Bind(2, key);
            return dropValue.Run();
        }
        putValue.Bind(1, app);
        putValue.Bind(2, key);
        putValue.Bind(3, static_cast<int64_t>(entry->position));
        putValue.Bind(4, entry->value);
        return putValue.Run();
    };

    if (whole) {
        for (const auto &[position, app] : image.applicationOrder) {
            if (!writeApplication(app))
                return false;
            for (const auto &[keyPosition, key] : image.profile.at(app).order)
                if (!writeValue(app, key))
                    return false;
        }
    } else {
        // Values before applications, so that a key removed with its application and one
        // re-made under the same names come out as the image holds them.
        for (const auto &[app, key] : image.profileChanged)
            if (!writeValue(app, key))
                return false;
        for (const auto &app : image.applicationChanged)
            if (!writeApplication(app))
                return false;
    }
    return true;
}

// Writes the whole application store in place of the one in the file, inside an open
// transaction: the store is small and its order is its positions, so it is written anew.
bool WriteStore(sqlite3 *db, const StateImage &image)
{
    if (!Execute(db, "DELETE FROM store_parameter") || !Execute(db, "DELETE FROM store_value") ||
        !Execute(db, "DELETE FROM store_application"))
        return false;
    Statement putId(db, "INSERT INTO store_application(id, position) VALUES(?1, ?2)");
    Statement putStoreValue(db, "INSERT INTO store_value(id, name, position, value)"
                                " VALUES(?1, ?2, ?3, ?4)");
    Statement putParameter(db, "INSERT INTO store_parameter(id, level, position, name, value)"
                               " VALUES(?1, ?2, ?3, ?4, ?5)");
    if (!putId.Ready() || !putStoreValue.Ready() || !putParameter.Ready())
        return false;
    int64_t position = 0;
    for (const auto &application : image.store) {
        putId.Bind(1, application.id);
        putId.Bind(2, ++position);
        if (!putId.Run())
            return false;
        for (const auto &value : application.values) {
            putStoreValue.Bind(1, application.id);
            putStoreValue.Bind(2, value.name);
            putStoreValue.Bind(3, ++position);
            putStoreValue.Bind(4, value.data);
            if (!putStoreValue.Run())
                return false;
        }
        for (const auto &parameter : application.parameters) {
            putParameter.Bind(1, application.id);
            putParameter.Bind(2, static_cast<int64_t>(parameter.level));
            putParameter.Bind(3, ++position);
            putParameter.BindText(4, parameter.name);
            putParameter.BindText(5, parameter.value);
            if (!putParameter.Run())
                return false;
        }
    }
    return true;
}

// Writes what the image's notes name (everything when whole) inside an open transaction;
// the settings unless the file holds them as they would be written (stored, as read).
// On failure the transaction holds part of the image and must be rolled back.
bool WriteImage(sqlite3 *db, const StateImage &image, bool whole, const SettingRows *stored = nullptr)
{
    bool settingsHeld = false;
    if (!whole && stored != nullptr) {
        settingsHeld = true;
        for (const auto &row : SettingsOf(image))
            settingsHeld = settingsHeld && std::find(stored->begin(), stored->end(), row) != stored->end();
    }
    return (settingsHeld || WriteSettings(db, image)) && WriteProfile(db, image, whole) &&
           (!(whole || image.storeChanged) || WriteStore(db, image));
}

// How closely a read looks at the file before it reads the records.
enum class Scrutiny {
    Records,    // the records alone, as a view needs them
    Everything, // the engine's full check first, as before a write
};

// Reads the image inside one read transaction, so that it is one committed state: the
// layout, the engine's check when asked, the records, and the engine's count of commits.
// sealed (with Everything): the file whose seal may stand in for the engine's check, when
// the file is byte for byte what the seal recorded.
DatabaseStatus ReadTransaction(sqlite3 *db, Scrutiny scrutiny, bool settingsOnly, StateImage *image,
                               int64_t *dataVersion, std::string *why,
                               const std::filesystem::path *sealed = nullptr, SettingRows *stored = nullptr)
{
    if (!Execute(db, "BEGIN"))
        return EngineFailure(db, why);
    DatabaseStatus status = CheckLayout(db, why);
    int findings = 0;
    if (status == DatabaseStatus::Ok && scrutiny == Scrutiny::Everything &&
        (sealed == nullptr || !SealHolds(db, *sealed))) {
        SealNoteFullCheck();
        status = CheckIntegrity(db, 1, why, &findings);
    }
    StateImage read;
    SettingRows rows;
    if (status == DatabaseStatus::Ok) {
        bool sound = ReadSettings(db, &read, why, stored != nullptr ? &rows : nullptr) &&
                     (settingsOnly || (ReadProfile(db, &read, why) && ReadStore(db, &read, why)));
        // A record that does not say what it should is damage; an engine failure is
        // whatever the engine says it is.
        int code = sqlite3_errcode(db);
        if (!sound && code != SQLITE_ROW && code != SQLITE_DONE && code != SQLITE_OK)
            status = EngineFailure(db, why);
        else if (!sound)
            status = DatabaseStatus::Damaged;
    }
    if (status == DatabaseStatus::Ok && dataVersion != nullptr && !DataVersion(db, dataVersion))
        status = EngineFailure(db, why);
    Execute(db, "COMMIT");
    if (status == DatabaseStatus::Ok) {
        *image = std::move(read);
        if (stored != nullptr)
            *stored = std::move(rows);
    }
    return status;
}

bool SyncFolder(const std::filesystem::path &folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

void RemoveWithSideFiles(const std::string &path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    for (const char *suffix : SIDE_FILE_SUFFIXES)
        std::filesystem::remove(path + suffix, ignored);
}

// Opens the file for a view: shared, else, when a full disk leaves no room for the engine's
// shared-memory index, alone while *share keeps the sessions out. The read is tried
// through the connection (read returns the status): what a view reads never depends on
// whether there was room.
DatabaseStatus OpenForView(const std::filesystem::path &file, Database *db, std::unique_ptr<FolderShare> *share,
                           const std::function<DatabaseStatus(sqlite3 *)> &read, std::string *why)
{
    bool readOnly = false;
    DatabaseStatus status = OpenEngine(file, db, &readOnly, why);
    if (status != DatabaseStatus::Ok)
        return status;
    lastFailureCode = SQLITE_OK;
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

} // namespace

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

// Keeps db, the connection a settings read of file used, in place of any kept before.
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

// The session's connection to file: the kept one when it may serve (the file and its side
// files are still trusted and may still be written), else a new one as OpenEngine opens it.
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

// ---- The public operations ----------------------------------------------------------------

std::string DatabaseStatusText(DatabaseStatus status, const std::filesystem::path &file)
{
    switch (status) {
    case DatabaseStatus::Ok:
        return file.string() + " is sound";
    case DatabaseStatus::Missing:
        return "no workstation is set up in " + file.parent_path().string() +
               " (run 'deskctl init')";
    case DatabaseStatus::Damaged:
        return file.string() + " is damaged";
    case DatabaseStatus::Foreign:
        return file.string() + " is not a workstation database";
    case DatabaseStatus::Newer:
        return file.string() + " was written by a newer version of the workstation";
    case DatabaseStatus::Unreadable:
        return file.string() + " cannot be read";
    case DatabaseStatus::Untrusted:
        return file.string() + " is not trusted";
    }
    return file.string() + " cannot be used";
}

std::string DatabaseStatusLine(DatabaseStatus status, const std::filesystem::path &file,
                               const std::string &detail)
{
    std::string line = DatabaseStatusText(status, file);
    bool hasDetail = status == DatabaseStatus::Damaged || status == DatabaseStatus::Unreadable ||
                     status == DatabaseStatus::Untrusted;
    if (hasDetail && !detail.empty())
        line += " (" + detail + ")";
    return line;
}

DatabaseStatus DatabaseRead(const std::filesystem::path &file, bool settingsOnly,
                            StateImage *image, std::string *why)
{
    Database db;
    std::unique_ptr<FolderShare> share;
    bool writable = false;
    DatabaseStatus status = OpenForView(
        file, &db, &share,
        [&](sqlite3 *opened) {
            writable = sqlite3_db_readonly(opened, "main") == 0;
            return ReadTransaction(opened, Scrutiny::Records, settingsOnly, image, nullptr, why);
        },
        why);
    // The settings are what a run reads before its session: the session may go on with the
    // connection. One opened alone (a full disk) goes with the folder's share.
    if (status == DatabaseStatus::Ok && settingsOnly && share == nullptr && writable)
        KeepConnection(file, std::move(db));
    return status;
}

DatabaseStatus DatabaseViewRead(const std::filesystem::path &file, const std::function<bool(sqlite3 *)> &read,
                                std::string *why)
{
    Database db;
    std::unique_ptr<FolderShare> share;
    return OpenForView(
        file, &db, &share,
        [&](sqlite3 *connection) {
            if (read(connection))
                return DatabaseStatus::Ok;
            return EngineFailure(connection, why);
        },
        why);
}

DatabaseStatus DatabaseCheck(const std::filesystem::path &file, std::string *why)
{
    Database db;
    std::unique_ptr<FolderShare> share;
    // A full disk is told by the first read; the check itself runs on the connection that worked.
    StateImage settings;
    DatabaseStatus status = OpenForView(
        file, &db, &share,
        [&](sqlite3 *opened) {
            return ReadTransaction(opened, Scrutiny::Records, true, &settings,
                                   nullptr, why);
        },
        why);
    if (status != DatabaseStatus::Ok)
        return status;
    if (!Execute(db.get(), "BEGIN"))
        return EngineFailure(db.get(), why);
    int findings = 0;
    status = CheckLayout(db.get(), why);
    if (status == DatabaseStatus::Ok)
        status = CheckIntegrity(db.get(), CHECK_FINDINGS_SHOWN, why, &findings);
    Execute(db.get(), "COMMIT");
    if (findings > 1)
        *why += " (and " + std::to_string(findings - 1) +
                (findings == CHECK_FINDINGS_SHOWN ? " or more" : " more") + ")";
    if (status != DatabaseStatus::Ok)
        return status;
    StateImage image;
    return ReadTransaction(db.get(), Scrutiny::Records, false, &image, nullptr, why);
}

struct StateDatabase::Connection {
    Database db;
};

StateDatabase::~StateDatabase() = default;

DatabaseStatus StateDatabase::Open(const std::filesystem::path &file, StateImage *image,
                                   std::unique_ptr<StateDatabase> *opened, std::string *why)
{
    std::unique_ptr<StateDatabase> state(new StateDatabase());
    state->connection_ = std::make_unique<Connection>();
    state->file_ = file;
    sqlite3 *db = nullptr;
    lastFailureCode = SQLITE_OK;
    DatabaseStatus status = OpenForSession(file, &state->connection_->db, &state->readOnly_, why);
    if (status == DatabaseStatus::Ok) {
        db = state->connection_->db.get();
        if (!state->readOnly_ && !Execute(db, "PRAGMA synchronous = FULL"))
            status = EngineFailure(db, why);
    }
    struct stat identity {};
    if (status == DatabaseStatus::Ok && ::stat(file.c_str(), &identity) != 0) {
        *why = std::strerror(errno);
        status = DatabaseStatus::Unreadable;
    }
    StateImage read;
    if (status == DatabaseStatus::Ok)
        status = ReadTransaction(db, Scrutiny::Everything, false, &read, &state->dataVersion_, why,
                                 state->readOnly_ ? nullptr : &file, &state->settingsRead_);
    if (status == DatabaseStatus::Unreadable && db != nullptr && !state->readOnly_ && WantsRoom()) {
        // A full disk: the session holds the workstation, so its connection may take the
        // file alone; it reads, and its write-back is refused for want of room.
        std::string detail;
        state->connection_->db.reset();
        if (OpenEngine(file, &state->connection_->db, &state->readOnly_, &detail, Sharing::Alone) ==
            DatabaseStatus::Ok) {
            db = state->connection_->db.get();
            state->readOnly_ = state->noRoom_ = true;
            ::stat(file.c_str(), &identity);
            status = ReadTransaction(db, Scrutiny::Everything, false, &read, &state->dataVersion_, why, nullptr);
        }
    }
    if (status != DatabaseStatus::Ok)
        return status;
    state->device_ = uint64_t(identity.st_dev);
    state->inode_ = uint64_t(identity.st_ino);
    *image = std::move(read);
    *opened = std::move(state);
    return DatabaseStatus::Ok;
}

bool StateDatabase::WriteChanges(const StateImage &image, std::string *why)
{
    if (readOnly_) {
        *why = file_.string() + (noRoom_ ? " cannot be written: its disk is full" : " is read-only");
        return false;
    }
    if (!SameFile(file_, device_, inode_)) {
        *why = file_.string() + " was removed or replaced since it was read";
        return false;
    }
    sqlite3 *db = connection_->db.get();
    if (!Execute(db, "BEGIN IMMEDIATE")) {
        *why = EngineMessage(db);
        return false;
    }
    // Another writer that ignored the workstation's lock (an older program, the engine's
    // own shell) has committed since the read: writing the image would undo its change.
    int64_t version = 0;
    if (!DataVersion(db, &version) || version != dataVersion_) {
        *why = file_.string() + " was changed by another program since it was read";
        Execute(db, "ROLLBACK");
        return false;
    }
    if (!WriteImage(db, image, false, &settingsRead_) || !RunRecordWrite(db, image) || !OfflineCopyWrite(db) ||
        !Execute(db, "COMMIT")) {
        *why = EngineMessage(db);
        Execute(db, "ROLLBACK");
        return false;
    }
    if (!SameFile(file_, device_, inode_)) {
        *why = file_.string() + " was removed or replaced while it was written";
        return false;
    }
    return true;
}

bool DatabaseCreate(const std::filesystem::path &file, const StateImage &image, std::string *why)
{
    struct stat existing {};
    if (::lstat(file.c_str(), &existing) == 0) {
        *why = file.string() + " exists already";
        return false;
    }
    std::string pattern = file.string() + DRAFT_INFIX + std::string(DRAFT_UNIQUE_LENGTH, 'X');
    int draftFd = ::mkstemp(pattern.data()); // mode 0600
    if (draftFd < 0) {
        *why = std::string("cannot create a file in the workstation folder: ") + std::strerror(errno);
        return false;
    }
    // Held until the draft is gone: a draft nobody holds is one a dead creation left.
    ::flock(draftFd, LOCK_EX | LOCK_NB);
    std::filesystem::path draft = pattern;

    bool written = false;
    {
        sqlite3 *raw = nullptr;
        int result = sqlite3_open_v2(draft.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                                     nullptr);
        Database db(raw);
        if (result == SQLITE_OK) {
            const std::string layout =
                "PRAGMA application_id = " + std::to_string(STATE_APPLICATION_ID) +
                "; PRAGMA user_version = " + std::to_string(STATE_SCHEMA_VERSION);
            written = sqlite3_exec(raw, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) ==
                          SQLITE_OK &&
                      sqlite3_exec(raw, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) ==
                          SQLITE_OK &&
                      sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
            for (const char *table : SCHEMA)
                written = written && Execute(raw, table);
            written = written && sqlite3_exec(raw, layout.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
            written = written && WriteImage(raw, image, true) && Execute(raw, "COMMIT");
            if (!written)
                *why = sqlite3_errmsg(raw);
        } else {
            *why = raw != nullptr ? sqlite3_errmsg(raw) : "cannot open";
        }
    } // closing the only connection moves the log into the file and removes it
    if (written && ::fsync(draftFd) != 0) {
        *why = std::string("cannot write the new workstation: ") + std::strerror(errno);
        written = false;
    }
    // link() fails when the name exists, so a workstation made meanwhile is never replaced.
    if (written && ::link(draft.c_str(), file.c_str()) != 0) {
        *why = file.string() + ": " + std::strerror(errno);
        written = false;
    }
    RemoveWithSideFiles(draft.string());
    ::close(draftFd);
    if (written)
        SyncFolder(file.parent_path());
    return written;
}

void DatabaseClearDrafts(const std::filesystem::path &file)
{
    const std::string prefix = file.filename().string() + DRAFT_INFIX;
    std::error_code error;
    std::vector<std::string> drafts, sideFiles;
    for (const auto &entry : std::filesystem::directory_iterator(file.parent_path(), error)) {
        std::string name = entry.path().filename().string();
        if (name.size() < prefix.size() + DRAFT_UNIQUE_LENGTH || name.compare(0, prefix.size(), prefix) != 0)
            continue;
        (name.size() == prefix.size() + DRAFT_UNIQUE_LENGTH ? drafts : sideFiles)
            .push_back(entry.path().string());
    }
    for (const std::string &draft : drafts) {
        int fd = ::open(draft.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            continue;
        struct stat status {};
        if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            RemoveWithSideFiles(draft);
        ::close(fd);
    }
    // Logs whose draft is gone belong to nobody.
    const size_t draftLength = (file.parent_path() / prefix).string().size() + DRAFT_UNIQUE_LENGTH;
    for (const std::string &side : sideFiles) {
        std::string suffix = side.substr(draftLength);
        bool known = false;
        for (const char *candidate : SIDE_FILE_SUFFIXES)
            known = known || suffix == candidate;
        if (known && !Exists(side.substr(0, draftLength))) {
            std::error_code ignored;
            std::filesystem::remove(side, ignored);
        }
    }
}

void DatabaseCloseKept() { KeptConnection::Close(Kept().Take().first); }

uint64_t DatabaseStatementCount() { return statementCount.load(); }

} // namespace wks
