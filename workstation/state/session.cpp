// The session of this process: one reference-counted image of the workstation state,
// guarded by the workstation lock file while it is open, written back once at the end.
#include "state/session.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "state/database.h"

namespace wks {

namespace {

struct Session {
    std::recursive_mutex mutex;
    int users = 0;
    uint64_t serial = 0;  // of the open session, or of the last one
    int lockFd = -1;
    bool creating = false;
    bool discard = false;
    std::filesystem::path database;  // fixed when the session opens
    std::unique_ptr<StateImage> image;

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

// Opens and locks the lock file, waiting for another holder; -1 and *why on failure.
int TakeLock(const std::filesystem::path &lockPath, std::string *why)
{
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot open the workstation lock " + lockPath.string() + ": " + std::strerror(errno);
        return -1;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        *why = lockPath.string() + " is not a lock file";
        ::close(fd);
        return -1;
    }
    int result;
    while ((result = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (result != 0) {
        *why = "cannot lock the workstation: " + std::string(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

// The opening thread keeps the lock until the session ends; session.mutex is held.
void HoldForSession(Session &session)
{
    ++session.serial;
    session.mutex.lock();
    sessionHolder.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void EndSession(Session &session)
{
    session.image.reset();
    session.creating = false;
    session.discard = false;
    if (session.lockFd >= 0)
        ::close(session.lockFd);  // lets the lock go
    session.lockFd = -1;
    sessionHolder.store(std::thread::id(), std::memory_order_relaxed);
    session.mutex.unlock();
}

bool Exists(const std::filesystem::path &path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// One line for a person on a database that cannot be used, with the detail of a damage.
std::string Unusable(DatabaseStatus status, const std::filesystem::path &database,
                     const std::string &reason)
{
    std::string why = DatabaseStatusText(status, database);
    if (!reason.empty() && status == DatabaseStatus::Damaged)
        why += " (" + reason + ")";
    return why;
}

} // namespace

std::filesystem::path StateDatabasePath() { return HomePath() / "workstation.db"; }
std::filesystem::path StateLockPath() { return HomePath() / "workstation.lock"; }

std::atomic<std::thread::id> sessionHolder{};

std::unique_lock<std::recursive_mutex> SessionLockWait()
{
    return std::unique_lock<std::recursive_mutex>(TheSession().mutex);
}

bool SessionAcquire(std::string *why)
{
    Session &session = TheSession();
    auto lock = SessionLock();
    if (session.users > 0) {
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
    // A workstation whose lock file has gone gets a new one, but only once its database
    // has shown itself sound: nothing is made beside a damaged or foreign file.
    auto image = std::make_unique<StateImage>();
    DatabaseStatus status = DatabaseStatus::Ok;
    if (!Exists(StateLockPath()))
        status = DatabaseRead(database, false, image.get(), &reason);
    int fd = status == DatabaseStatus::Ok ? TakeLock(StateLockPath(), why) : -1;
    if (status == DatabaseStatus::Ok && fd < 0)
        return false;
    if (status == DatabaseStatus::Ok) {
        *image = StateImage{};
        status = DatabaseRead(database, false, image.get(), &reason);
    }
    if (status != DatabaseStatus::Ok) {
        if (fd >= 0)
            ::close(fd);
        *why = Unusable(status, database, reason);
        return false;
    }
    session.lockFd = fd;
    session.database = database;
    session.image = std::move(image);
    session.creating = false;
    session.users = 1;
    HoldForSession(session);
    return true;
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
    bool written = true;
    if (session.discard) {
        *why = "the session's changes were given up";
        written = false;
    } else if (session.creating)
        written = DatabaseCreate(session.database, *session.image, why);
    else if (session.image->Changed())
        written = DatabaseWriteChanges(session.database, *session.image, why);
    EndSession(session);
    return written;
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
    int fd = TakeLock(StateLockPath(), why);
    if (fd < 0)
        return false;
    if (Exists(database)) {  // made meanwhile by another process
        ::close(fd);
        *why = "a workstation exists already in " + HomePath().string();
        return false;
    }
    auto image = std::make_unique<StateImage>();
    image->domainFile = settings.domainFile;
    image->codePage = settings.codePage;
    image->settingsChanged = true;
    session.lockFd = fd;
    session.database = database;
    session.image = std::move(image);
    session.creating = true;
    session.users = 1;
    HoldForSession(session);
    return true;
}

bool SessionRecordLogon(std::string_view userName)
{
    auto lock = SessionLock();
    StateImage *image = SessionImage();
    if (image == nullptr)
        return false;
    if (image->logonUser != userName) {
        image->logonUser = userName;
        image->settingsChanged = true;
    }
    return true;
}

StateImage *SessionImage() { return TheSession().image.get(); }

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
