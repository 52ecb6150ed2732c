// The session of this process: one reference-counted image of the workstation state,
// guarded by the workstation's lock while it is open, written back once at the end.
#include "state/session.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "core/journal.h"
#include "state/database.h"
#include "state/runrecord.h"
#include "state/seal.h"

namespace wks {

namespace {

// Tries to lock the folder, each time after it was replaced while this process waited.
constexpr int LOCK_ATTEMPTS = 8;

struct Session {
    std::recursive_mutex mutex;
    int users = 0;
    uint64_t serial = 0; // of the open session, or of the last one
    int lockFd = -1;
    bool creating = false;
    bool discard = false;
    bool recordsUnread = false; // the read of the records the open left failed
    std::string discardCause;
    std::filesystem::path database; // fixed when the session opens
    std::unique_ptr<StateImage> image;
    std::unique_ptr<StateDatabase> file; // the connection the image was read through

    ~Session()
    {
        if (lockFd >= 0)
            ::close(lockFd);
    }
};

Session &TheSession()
{
    static Session session;
    return session;
}

// Locks the workstation folder, waiting for another holder. A folder cannot be swapped
// under its holder the way a lock file can be removed and made again; one renamed away
// while this process waited is found by comparing it with what the path names now.
// -1 and *why on failure.
int TakeLock(const std::filesystem::path &folder, std::string *why)
{
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            *why = "cannot open the workstation folder " + folder.string() + ": " + std::strerror(errno);
            return -1;
        }
        int result = ::flock(fd, LOCK_EX | LOCK_NB);
        if (result != 0 && errno == EWOULDBLOCK) {
            // The holder's session ends while this process waits: it should then be the
            // file's last user, which moves the log into the file and seals it.
            DatabaseCloseKept();
            while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
            }
        }
        if (result != 0) {
            *why = "cannot lock the workstation: " + std::string(std::strerror(errno));
            ::close(fd);
            return -1;
        }
        struct stat locked {
        }, named{};
        if (::fstat(fd, &locked) == 0 && ::stat(folder.c_str(), &named) == 0 &&
            locked.st_dev == named.st_dev && locked.st_ino == named.st_ino)
            return fd;
        ::close(fd);
    }
    *why = "cannot lock the workstation: its folder " + folder.string() + " keeps being replaced";
    return -1;
}

// The opening thread keeps the lock until the session ends; session.mutex is held.
void HoldForSession(Session &session)
{
    ++session.serial;
    session.mutex.lock();
    sessionHolder.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

// written: the session ended with the file as its write-back (or its check) left it, so
// that a seal of the file may stand in for the next session's full check; a session that
// could not write, or was given up, leaves no seal (a read-only file is left alone).
void EndSession(Session &session, bool written)
{
    bool writable = session.creating || (session.file != nullptr && !session.file->ReadOnly());
    session.image.reset();
    sessionImage = sessionSettingsImage = nullptr;
    session.recordsUnread = false;
    session.file.reset(); // the connection closes before the lock goes
    if (writable && written)
        SealRecord(session.database);
    else if (writable)
        SealRemove(session.database);
    session.creating = false;
    session.discard = false;
    session.discardCause.clear();
    if (session.lockFd >= 0)
        ::close(session.lockFd); // lets the lock go
    session.lockFd = -1;
    sessionHolder.store(std::thread::id(), std::memory_order_relaxed);
    session.mutex.unlock();
}

bool Exists(const std::filesystem::path &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// One line for a person on a database that cannot be used, with the detail the open gave.
std::string Unusable(DatabaseStatus status, const std::filesystem::path &database,
                     const std::string &reason)
{
    return DatabaseStatusLine(status, database, reason);
}

// Ends the session with the last user gone: writes or creates, or gives the changes up.
bool WriteBack(Session &session, std::string *why)
{
    bool changed = session.creating || session.image->Changed();
    if (session.discard) {
        *why = session.discardCause.empty() ? "the session's changes were given up"
                                            : session.discardCause;
        return !changed;
    }
    if (session.creating)
        return DatabaseCreate(session.database, *session.image, why);
    // A run records itself even when it changed nothing, where the workstation can be written.
    if (changed || (RunRecordPending() && !session.file->ReadOnly()))
        return session.file->WriteChanges(*session.image, why);
    return true;
}

} // namespace

std::filesystem::path StateDatabasePath() { return HomePath() / "workstation.db"; }

std::atomic<std::thread::id> sessionHolder{};

StateImage *sessionImage = nullptr;
StateImage *sessionSettingsImage = nullptr;

std::unique_lock<std::recursive_mutex> SessionLockWait()
{
    return std::unique_lock<std::recursive_mutex>(TheSession().mutex);
}

bool SessionAcquire(std::string *why, bool recordsWhenAsked)
{
    Session &session = TheSession();
    auto lock = SessionLock();
    if (session.users > 0) {
        if (!recordsWhenAsked && SessionImage() == nullptr) {
            *why = session.discardCause;
            return false;
        }
        ++session.users;
        return true;
    }
    std::filesystem::path database = StateDatabasePath();
    // Nothing is created for a workstation that was never set up.
    if (!Exists(database)) {
        *why = DatabaseStatusText(DatabaseStatus::Missing, database);
        return false;
    }
    std::string reason;
    if (!HomeEnsure(&reason)) {
        *why = "the workstation folder cannot be used: " + reason;
        return false;
    }
    int fd = TakeLock(database.parent_path(), why);
    if (fd < 0)
        return false;
    DatabaseClearDrafts(database);
    auto image = std::make_unique<StateImage>();
    std::unique_ptr<StateDatabase> file;
    DatabaseStatus status = StateDatabase::Open(database, image.get(), &file, &reason);
    if (status == DatabaseStatus::Ok && !recordsWhenAsked)
        status = file->ReadRecords(image.get(), &reason);
    if (status != DatabaseStatus::Ok) {
        ::close(fd);
        *why = Unusable(status, database, reason);
        return false;
    }
    session.lockFd = fd;
    session.database = database;
    session.image = std::move(image);
    sessionSettingsImage = session.image.get();
    sessionImage = file->RecordsLeft() ? nullptr : session.image.get();
    session.file = std::move(file);
    session.creating = false;
    session.users = 1;
    HoldForSession(session);
    return true;
}

StateImage *SessionImageRead()
{
    Session &session = TheSession();
    auto lock = SessionLock();
    if (sessionImage != nullptr || session.users == 0 || session.recordsUnread || session.file == nullptr)
        return sessionImage;
    std::string reason;
    DatabaseStatus status = session.file->ReadRecords(session.image.get(), &reason);
    if (status == DatabaseStatus::Ok) {
        sessionImage = session.image.get();
        return sessionImage;
    }
    // What the open would have refused, found when first asked for: nothing this session
    // does may reach the file, and the run says why.
    session.recordsUnread = true;
    std::string line = Unusable(status, session.database, reason);
    if (!session.discard) {
        session.discard = true;
        session.discardCause = line;
    }
    if (JournalActive())
        JournalRecord("StateRead", line, 0);
    std::cerr << program_invocation_short_name << ": " << line << std::endl;
    RunNoteFailure(line, 1, true);
    return nullptr;
}

bool SessionRelease(std::string *why, bool discard)
{
    Session &session = TheSession();
    auto lock = SessionLock();
    if (session.users == 0) {
        *why = "no session is open";
        return false;
    }
    session.discard = session.discard || discard;
    if (--session.users > 0)
        return true;
    bool written = WriteBack(session, why);
    // A file whose records could not be read is not sealed as it stands.
    EndSession(session, written && !session.recordsUnread);
    return written;
}

bool SessionReleaseForRun(std::string_view discardCause)
{
    Session &session = TheSession();
    auto lock = SessionLock();
    if (!discardCause.empty() && session.users > 0 && !session.discard)
        session.discardCause = discardCause;
    std::filesystem::path database = session.database;
    bool last = session.users == 1;
    std::string why;
    if (SessionRelease(&why, !discardCause.empty()) || !last)
        return true;
    if (JournalActive())
        JournalRecord("StateWriteBack", why, 0);
    std::cerr << program_invocation_short_name << ": " << database.string()
              << ": could not save the run: " << why << std::endl;
    RunNoteFailure("could not save the run: " + why, 1, true);
    return false;
}

bool SessionBeginCreate(const RecordedSettings &settings, std::string *why)
{
    Session &session = TheSession();
    auto lock = SessionLock();
    if (session.users > 0) {
        *why = "the workstation is in use by this process";
        return false;
    }
    std::string reason;
    if (!HomeEnsure(&reason)) {
        *why = "the workstation folder cannot be used: " + reason;
        return false;
    }
    std::filesystem::path database = StateDatabasePath();
    if (Exists(database)) {
        *why = "a workstation exists already in " + HomePath().string();
        return false;
    }
    int fd = TakeLock(database.parent_path(), why);
    if (fd < 0)
        return false;
    if (Exists(database)) { // made meanwhile by another process
        ::close(fd);
        *why = "a workstation exists already in " + HomePath().string();
        return false;
    }
    DatabaseClearDrafts(database);
    auto image = std::make_unique<StateImage>();
    image->domainFile = settings.domainFile;
    image->codePage = settings.codePage;
    image->settingsChanged = true;
    session.lockFd = fd;
    session.database = database;
    session.image = std::move(image);
    sessionImage = sessionSettingsImage = session.image.get();
    session.creating = true;
    session.users = 1;
    HoldForSession(session);
    return true;
}

bool SessionRecordLogon(std::string_view userName)
{
    auto lock = SessionLock();
    StateImage *image = SessionSettings();
    if (image == nullptr)
        return false;
    if (image->logonUser != userName) {
        image->logonUser = userName;
        image->settingsChanged = true;
    }
    return true;
}

uint64_t SessionSerial()
{
    Session &session = TheSession();
    auto lock = SessionLock();
    return session.users > 0 ? session.serial : 0;
}

std::optional<StateImage> StateReadCommitted(bool settingsOnly, std::string *why)
{
    std::filesystem::path database = StateDatabasePath();
    StateImage image;
    std::string reason;
    DatabaseStatus status = DatabaseRead(database, settingsOnly, &image, &reason);
    if (status != DatabaseStatus::Ok) {
        *why = Unusable(status, database, reason);
        return std::nullopt;
    }
    return image;
}

} // namespace wks
