// The workstation database file: telling whether a file is ours and sound (the engine
// decides, after replaying its log), reading it into an image for a view or a check, and the
// session's connection from its read to its write-back in one transaction. Opening, rows
// and creation live in databaseopen.cpp, databaserows.cpp and databasecreate.cpp.
#include "state/database.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "state/databaseopen.h"
#include "state/databaserows.h"
#include "state/offlinecopy.h"
#include "state/runrecord.h"
#include "state/seal.h"
#include "state/sqlitehandle.h"

namespace wks {

namespace {

constexpr int CHECK_FINDINGS_SHOWN = 100; // findings `deskctl check` counts

bool SameFile(const std::filesystem::path &file, uint64_t device, uint64_t inode)
{
    struct stat status {};
    return ::lstat(file.c_str(), &status) == 0 && uint64_t(status.st_dev) == device &&
           uint64_t(status.st_ino) == inode;
}

} // namespace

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
        line += " (" + EngineText(detail) + ")";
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
    // Damage inside a record that kept the file's shape: only the seal can tell it.
    if (status == DatabaseStatus::Ok && SealCompare(db.get(), file) == SealVerdict::Broken) {
        *why = SEAL_BROKEN_DETAIL;
        status = DatabaseStatus::Damaged;
    }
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
    EngineFailureReset();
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
                                 state->readOnly_ ? nullptr : &file, &state->settingsRead_, &state->recordsLeft_);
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

DatabaseStatus StateDatabase::ReadRecords(StateImage *image, std::string *why)
{
    if (!recordsLeft_)
        return DatabaseStatus::Ok;
    DatabaseStatus status = wks::ReadRecords(connection_->db.get(), dataVersion_, image, why);
    if (status == DatabaseStatus::Ok)
        recordsLeft_ = false;
    return status;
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
    // From here on the file's bytes may change: its seal no longer describes it, and must not
    // stand for it should this process die before it seals the file anew.
    SealRemove(file_);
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

} // namespace wks
