// The workstation database file: its header check, reading it into an image, writing an
// image's changes in one transaction and creating it whole. Every statement binds its
// values; nothing from outside becomes part of SQL text.
#include "state/database.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "platform/appstore.h"

namespace wks {

namespace {

std::atomic<uint64_t> statementCount{0};

constexpr size_t HEADER_SIZE = 100;
constexpr size_t HEADER_USER_VERSION = 60;
constexpr size_t HEADER_APPLICATION_ID = 68;
constexpr size_t HEADER_PAGE_SIZE = 16;       // 2 bytes; 1 stands for 65536
constexpr size_t HEADER_CHANGE_COUNTER = 24;
constexpr size_t HEADER_PAGE_COUNT = 28;
constexpr size_t HEADER_VALID_FOR = 92;       // the page count holds when this equals the counter
constexpr char HEADER_MAGIC[] = "SQLite format 3";  // 16 bytes with its NUL
constexpr int BUSY_TIMEOUT_MS = 30000;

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
    bool IsBytes(int column) const
    {
        int type = sqlite3_column_type(statement_.get(), column);
        return type == SQLITE_BLOB || type == SQLITE_TEXT;
    }
    int64_t Integer(int column) const { return sqlite3_column_int64(statement_.get(), column); }
    std::string Bytes(int column) const
    {
        const void *data = sqlite3_column_blob(statement_.get(), column);
        int size = sqlite3_column_bytes(statement_.get(), column);
        return data == nullptr || size <= 0 ? std::string()
                                            : std::string(static_cast<const char *>(data), size);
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

// What the file's first page says about it, read without the database engine so that a
// foreign or damaged file is never handed to it (which could write beside it).
DatabaseStatus CheckHeader(const std::filesystem::path &file, std::string *why)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return DatabaseStatus::Missing;
        *why = std::strerror(errno);
        return DatabaseStatus::Damaged;
    }
    struct stat status {};
    std::array<unsigned char, HEADER_SIZE> header{};
    ssize_t got = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        got = ::pread(fd, header.data(), header.size(), 0);
    ::close(fd);
    if (got != static_cast<ssize_t>(header.size()) ||
        std::memcmp(header.data(), HEADER_MAGIC, sizeof HEADER_MAGIC) != 0) {
        *why = "not a database";
        return DatabaseStatus::Damaged;
    }
    if (BigEndian32(&header[HEADER_APPLICATION_ID]) != STATE_APPLICATION_ID)
        return DatabaseStatus::Foreign;
    // A file shorter than its header says was cut short; the engine would open it, create
    // its side files beside it and only fail on the first missing page.
    uint32_t pageSize = (uint32_t(header[HEADER_PAGE_SIZE]) << 8) | header[HEADER_PAGE_SIZE + 1];
    if (pageSize == 1)
        pageSize = 65536;
    if (BigEndian32(&header[HEADER_VALID_FOR]) == BigEndian32(&header[HEADER_CHANGE_COUNTER]) &&
        uint64_t(BigEndian32(&header[HEADER_PAGE_COUNT])) * pageSize > uint64_t(status.st_size)) {
        *why = "cut short";
        return DatabaseStatus::Damaged;
    }
    uint32_t version = BigEndian32(&header[HEADER_USER_VERSION]);
    if (version > STATE_SCHEMA_VERSION)
        return DatabaseStatus::Newer;
    if (version != STATE_SCHEMA_VERSION) {
        *why = "no layout recorded";
        return DatabaseStatus::Damaged;
    }
    return DatabaseStatus::Ok;
}

// Opens a file that passed the header check and checks it again through the engine.
DatabaseStatus Open(const std::filesystem::path &file, bool readOnly, Database *opened,
                    std::string *why)
{
    if (!HomeDatabaseTrusted(file, why))
        return DatabaseStatus::Damaged;
    DatabaseStatus status = CheckHeader(file, why);
    if (status != DatabaseStatus::Ok)
        return status;
    sqlite3 *db = nullptr;
    int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOFOLLOW |
                SQLITE_OPEN_FULLMUTEX;
    int result = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
    Database database(db);
    if (result != SQLITE_OK) {
        *why = db != nullptr ? sqlite3_errmsg(db) : "cannot open";
        return result == SQLITE_CANTOPEN ? DatabaseStatus::Missing : DatabaseStatus::Damaged;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    Statement query(db, "SELECT (SELECT application_id FROM pragma_application_id),"
                        " (SELECT user_version FROM pragma_user_version)");
    if (!query.Ready() || query.Step() != SQLITE_ROW) {
        *why = sqlite3_errmsg(db);
        return DatabaseStatus::Damaged;
    }
    if (static_cast<uint32_t>(query.Integer(0)) != STATE_APPLICATION_ID)
        return DatabaseStatus::Foreign;
    if (query.Integer(1) > STATE_SCHEMA_VERSION)
        return DatabaseStatus::Newer;
    if (query.Integer(1) != STATE_SCHEMA_VERSION) {
        *why = "no layout recorded";
        return DatabaseStatus::Damaged;
    }
    *opened = std::move(database);
    return DatabaseStatus::Ok;
}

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

bool ReadSettings(sqlite3 *db, StateImage *image, std::string *why)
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
        auto section = image->profile.find(values.Bytes(0));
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
            values.IsBytes(0) ? StoreFind(*image, values.Bytes(0)) : nullptr;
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
            parameters.IsBytes(0) ? StoreFind(*image, parameters.Bytes(0)) : nullptr;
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

// Writes what the image's notes name (everything when whole) inside an open transaction.
bool WriteImage(sqlite3 *db, const StateImage &image, bool whole)
{
    Statement setting(db, "INSERT OR REPLACE INTO setting(name, value) VALUES(?1, ?2)");
    if (!setting.Ready())
        return false;
    const std::pair<const char *, std::string> settings[] = {
        {SETTING_DOMAIN_FILE, image.domainFile},
        {SETTING_CODE_PAGE, std::to_string(image.codePage)},
        {SETTING_LOGON_USER, image.logonUser},
        {SETTING_LAST_HANDLE, std::to_string(image.lastProfileHandle)},
        {SETTING_DOMAIN_CONTROLLER, image.domainController},
    };
    for (const auto &[name, value] : settings) {
        setting.BindText(1, name);
        setting.Bind(2, value);
        if (!setting.Run())
            return false;
    }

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

    if (whole || image.storeChanged) {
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
    }
    return true;
}

// Runs the write inside one transaction; rolls back on any failure.
bool WriteTransaction(sqlite3 *db, const StateImage &image, bool whole, std::string *why)
{
    if (!Execute(db, "BEGIN IMMEDIATE")) {
        *why = sqlite3_errmsg(db);
        return false;
    }
    if (!WriteImage(db, image, whole) || !Execute(db, "COMMIT")) {
        *why = sqlite3_errmsg(db);
        Execute(db, "ROLLBACK");
        return false;
    }
    return true;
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

} // namespace

std::string DatabaseStatusText(DatabaseStatus status, const std::filesystem::path &file)
{
    switch (status) {
    case DatabaseStatus::Ok:
        return file.string() + " is a sound workstation";
    case DatabaseStatus::Missing:
        return "no workstation is set up in " + file.parent_path().string() +
               " (run 'deskctl init')";
    case DatabaseStatus::Damaged:
        return file.string() + " is damaged";
    case DatabaseStatus::Foreign:
        return file.string() + " is not a workstation database";
    case DatabaseStatus::Newer:
        return file.string() + " was written by a newer version of the workstation";
    }
    return file.string() + " cannot be used";
}

DatabaseStatus DatabaseRead(const std::filesystem::path &file, bool settingsOnly,
                            StateImage *image, std::string *why)
{
    Database db;
    DatabaseStatus status = Open(file, true, &db, why);
    if (status != DatabaseStatus::Ok)
        return status;
    StateImage read;
    if (!Execute(db.get(), "BEGIN")) {
        *why = sqlite3_errmsg(db.get());
        return DatabaseStatus::Damaged;
    }
    bool sound = ReadSettings(db.get(), &read, why) &&
                 (settingsOnly || (ReadProfile(db.get(), &read, why) && ReadStore(db.get(), &read, why)));
    Execute(db.get(), "COMMIT");
    if (!sound)
        return DatabaseStatus::Damaged;
    *image = std::move(read);
    return DatabaseStatus::Ok;
}

bool DatabaseWriteChanges(const std::filesystem::path &file, const StateImage &image,
                          std::string *why)
{
    Database db;
    DatabaseStatus status = Open(file, false, &db, why);
    if (status != DatabaseStatus::Ok) {
        *why = DatabaseStatusText(status, file);
        return false;
    }
    if (!Execute(db.get(), "PRAGMA synchronous = FULL")) {
        *why = sqlite3_errmsg(db.get());
        return false;
    }
    return WriteTransaction(db.get(), image, false, why);
}

bool DatabaseCreate(const std::filesystem::path &file, const StateImage &image, std::string *why)
{
    struct stat existing {};
    if (::lstat(file.c_str(), &existing) == 0) {
        *why = file.string() + " exists already";
        return false;
    }
    std::string pattern = file.string() + ".new-XXXXXX";
    int fd = ::mkstemp(pattern.data());  // mode 0600
    if (fd < 0) {
        *why = std::string("cannot create a file in the workstation folder: ") + std::strerror(errno);
        return false;
    }
    ::close(fd);
    std::filesystem::path draft = pattern;
    auto discard = [&] {
        std::error_code ignored;
        for (const char *suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(draft.string() + suffix, ignored);
    };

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
    }  // closing the only connection moves the log into the file and removes it
    int draftFd = written ? ::open(draft.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (draftFd >= 0) {
        written = ::fsync(draftFd) == 0;
        ::close(draftFd);
    } else {
        written = false;
    }
    // link() fails when the name exists, so a workstation made meanwhile is never replaced.
    if (!written || ::link(draft.c_str(), file.c_str()) != 0) {
        if (written)
            *why = file.string() + ": " + std::strerror(errno);
        discard();
        return false;
    }
    discard();
    SyncFolder(file.parent_path());
    return true;
}

uint64_t DatabaseStatementCount() { return statementCount.load(); }

} // namespace wks
