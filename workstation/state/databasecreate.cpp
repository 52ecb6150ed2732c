// Creating the workstation database whole: made in a locked draft beside its place, put in
// place only once it is complete, and the drafts that a creation which died left cleared.
#include "state/database.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/faults.h"
#include "state/databaseopen.h"
#include "state/databaserows.h"
#include "state/sqlitehandle.h"

namespace wks {

namespace {

constexpr char DRAFT_INFIX[] = ".new-";
constexpr size_t DRAFT_UNIQUE_LENGTH = 6; // the XXXXXX of mkstemp
const char *const SIDE_FILE_SUFFIXES[] = {"-wal", "-shm", "-journal"};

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

// One step of a creation, counted through the fault service so that a test can fail the
// creation at any step: true to go on; false with *why (and errno) when a test failed it.
// A test that asked for the process to end here gets that, before the step is taken.
bool Step(const char *what, std::string *why)
{
    int64_t result = 0;
    if (!FaultCheck(DATABASE_CREATE_SERVICE, &result))
        return true;
    if (result <= 0)
        ::_exit(static_cast<int>(-result));
    errno = static_cast<int>(result);
    *why = std::string(what) + ": " + std::strerror(errno);
    return false;
}

// The draft a creation makes the file in: a unique name beside the file, locked while it is
// made, and removed with the engine's side files when it goes (once linked into place, the
// file keeps its bytes under its own name).
class Draft {
public:
    explicit Draft(const std::filesystem::path &file)
        : path_(file.string() + DRAFT_INFIX + std::string(DRAFT_UNIQUE_LENGTH, 'X'))
    {
        fd_ = ::mkstemp(path_.data()); // mode 0600
        // Held until the draft is gone: a draft nobody holds is one a dead creation left.
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX | LOCK_NB);
    }
    ~Draft()
    {
        if (fd_ < 0)
            return;
        RemoveWithSideFiles(path_);
        ::close(fd_);
    }
    Draft(const Draft &) = delete;
    Draft &operator=(const Draft &) = delete;
    bool Made() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    const std::string &Path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The engine's failure on db, in one line.
bool EngineFailed(sqlite3 *db, const char *what, std::string *why)
{
    *why = std::string(what) + ": " + (db != nullptr ? EngineMessage(db) : std::string("out of memory"));
    return false;
}

// Writes image into the draft's file as a complete database: its layout and records in one
// transaction, its log moved into the file and emptied, and the connection closed, each
// step checked. A full disk shows at the step that wanted the room.
bool WriteDraft(const Draft &draft, const StateImage &image, std::string *why)
{
    if (!Step("opening the draft", why))
        return false;
    sqlite3 *raw = nullptr;
    int opened = sqlite3_open_v2(draft.Path().c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    Database db(raw);
    if (opened != SQLITE_OK)
        return EngineFailed(raw, "opening the draft", why);
    if (!Step("choosing the log", why))
        return false;
    {
        Statement mode(raw, "PRAGMA journal_mode = WAL");
        if (!mode.Ready() || mode.Step() != SQLITE_ROW || mode.Bytes(0) != "wal")
            return EngineFailed(raw, "choosing the log", why);
    }
    if (!Execute(raw, "PRAGMA synchronous = FULL"))
        return EngineFailed(raw, "choosing the log", why);
    if (!Step("writing the tables", why))
        return false;
    if (!Execute(raw, "BEGIN") || !WriteLayout(raw))
        return EngineFailed(raw, "writing the tables", why);
    if (!Step("writing the records", why))
        return false;
    if (!WriteImage(raw, image, true))
        return EngineFailed(raw, "writing the records", why);
    if (!Step("committing", why))
        return false;
    if (!Execute(raw, "COMMIT"))
        return EngineFailed(raw, "committing", why);
    // The commit lies in the log; the file itself must hold it before it is put in place.
    if (!Step("moving the log into the file", why))
        return false;
    int logFrames = -1, movedFrames = -1;
    if (sqlite3_wal_checkpoint_v2(raw, "main", SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &movedFrames) != SQLITE_OK)
        return EngineFailed(raw, "moving the log into the file", why);
    if (!Step("closing the draft", why))
        return false;
    sqlite3 *closing = db.release();
    if (sqlite3_close(closing) != SQLITE_OK) {
        *why = "closing the draft: " + EngineMessage(closing);
        sqlite3_close_v2(closing);
        return false;
    }
    return true;
}

// Reads the closed draft as the next session would read the file: no log beside it, a
// length that its header's page count gives, the engine's full check, and every record.
bool VerifyDraft(const Draft &draft, std::string *why)
{
    if (!Step("checking the draft", why))
        return false;
    struct stat log {};
    if (::lstat((draft.Path() + "-wal").c_str(), &log) == 0 && log.st_size > 0) {
        *why = "checking the draft: its log was not moved into it";
        return false;
    }
    // Read as it lies on the disk: the engine makes nothing beside it and reads no log.
    std::string name = "file:" + UriPath(draft.Path()) + "?immutable=1";
    sqlite3 *raw = nullptr;
    int opened = sqlite3_open_v2(name.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
    Database db(raw);
    if (opened != SQLITE_OK)
        return EngineFailed(raw, "checking the draft", why);
    int64_t pages = -1, pageSize = -1;
    {
        Statement count(raw, "PRAGMA page_count");
        Statement size(raw, "PRAGMA page_size");
        if (count.Step() == SQLITE_ROW && size.Step() == SQLITE_ROW) {
            pages = count.Integer(0);
            pageSize = size.Integer(0);
        }
    }
    struct stat written {};
    if (pages <= 0 || pageSize <= 0 || ::fstat(draft.Fd(), &written) != 0 || written.st_size != pages * pageSize) {
        *why = "checking the draft: it is shorter or longer than its header says";
        return false;
    }
    std::string detail;
    int findings = 0;
    StateImage read;
    DatabaseStatus status = Execute(raw, "BEGIN") ? CheckIntegrity(raw, 1, &detail, &findings)
                                                  : EngineFailure(raw, &detail);
    Execute(raw, "COMMIT");
    if (status == DatabaseStatus::Ok)
        status = ReadTransaction(raw, Scrutiny::Records, false, &read, nullptr, &detail);
    if (status != DatabaseStatus::Ok) {
        *why = "checking the draft: " + DatabaseStatusText(status, draft.Path()) +
               (detail.empty() ? std::string() : " (" + detail + ")");
        return false;
    }
    return true;
}

// Makes the file from a draft: written, synced and verified before it is linked into place,
// and the folder synced after. False with *why, and nothing left, on any failure.
bool MakeInPlace(const std::filesystem::path &file, const StateImage &image, std::string *why)
{
    if (!Step("making the draft", why))
        return false;
    Draft draft(file);
    if (!draft.Made()) {
        *why = std::string("making the draft: ") + std::strerror(errno);
        return false;
    }
    if (!WriteDraft(draft, image, why))
        return false;
    if (!Step("syncing the draft", why))
        return false;
    if (::fsync(draft.Fd()) != 0) {
        *why = std::string("syncing the draft: ") + std::strerror(errno);
        return false;
    }
    if (!VerifyDraft(draft, why))
        return false;
    if (!Step("putting it in place", why))
        return false;
    // link() fails when the name exists, so a workstation made meanwhile is never replaced.
    if (::link(draft.Path().c_str(), file.c_str()) != 0) {
        *why = std::string("putting it in place: ") + std::strerror(errno);
        return false;
    }
    // A name that a crash could still take back is not a workstation yet: it goes again.
    bool synced = Step("syncing the folder", why);
    if (synced && !SyncFolder(file.parent_path())) {
        *why = std::string("syncing the folder: ") + std::strerror(errno);
        synced = false;
    }
    if (!synced) {
        ::unlink(file.c_str());
        return false;
    }
    return true;
}

} // namespace

bool DatabaseCreate(const std::filesystem::path &file, const StateImage &image, std::string *why)
{
    struct stat existing {};
    if (::lstat(file.c_str(), &existing) == 0) {
        *why = file.string() + " exists already";
        return false;
    }
    std::string failure;
    bool made = MakeInPlace(file, image, &failure);
    if (!made)
        *why = "the new workstation database " + file.string() + " could not be made: " + failure;
    return made;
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
        if (known && !PathPresent(side.substr(0, draftLength))) {
            std::error_code ignored;
            std::filesystem::remove(side, ignored);
        }
    }
}

} // namespace wks
