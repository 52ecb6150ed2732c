// Named mutex semaphores shared by the processes of the workstation. Each name has two
// files in WKS_HOME/semaphores: "<name>.open", on which every process that has the
// semaphore open holds a shared lock (so the name exists exactly while a live process has
// it open), and "<name>.lock", on which the owner holds an exclusive lock. Both locks are
// flock locks, so a process that ends, however it ends, gives up what it held.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "core/textcase.h"
#include "core/traced.h"
#include "platform/doscalls.h"
#include "state/runrecord.h"

namespace {

constexpr std::string_view NAME_PREFIX = "\\SEM32\\";
constexpr size_t NAME_MAX_LENGTH = 255;
constexpr size_t FILE_NAME_MAX = 250; // below NAME_MAX, with room for the suffixes
constexpr size_t HANDLES_MAX = 65535;
constexpr ULONG REQUESTS_MAX = 65535;
const char *const FOLDER_NAME = "semaphores";
const char *const GUARD_NAME = "guard";

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Retries flock when a signal interrupts it.
int Flock(int fd, int operation)
{
    int result;
    do {
        result = flock(fd, operation);
    } while (result != 0 && errno == EINTR);
    return result;
}

struct Semaphore {
    std::string key; // the workstation home and the file name: the table's key
    HMTX handle = 0;
    UniqueFd presence; // shared lock held while this process has it open
    UniqueFd lock;     // exclusive lock held while this process owns it
    ULONG opens = 0;   // guarded by the table's lock

    std::mutex stateLock; // guards the fields below
    std::condition_variable released;
    bool claimed = false; // a thread owns it or is acquiring the file lock
    std::thread::id owner;
    ULONG requests = 0;
    ULONG waiters = 0;   // threads of this process waiting for another one to release it
    bool closed = false; // the handle is closed; a thread that looked it up before gets no share
};

struct SemaphoreTable {
    std::mutex lock;
    std::map<HMTX, std::shared_ptr<Semaphore>> byHandle;
    std::map<std::string, HMTX> byName; // by key: one workstation home's names apart from another's
    HMTX nextHandle = 1;
};

SemaphoreTable &Table()
{
    static SemaphoreTable table;
    return table;
}

// ---- Names and files ------------------------------------------------------------------

// The file name for a semaphore name: the part after the prefix, upper case, with every
// byte other than a letter, digit, '_' or '-' written as %XX; so a name can never reach
// outside the folder. nullopt for a name that is not a valid semaphore name.
std::optional<std::string> FileNameOf(PCSZ name)
{
    if (name == nullptr)
        return std::nullopt;
    std::string_view text(name);
    if (text.size() <= NAME_PREFIX.size() || text.size() > NAME_MAX_LENGTH)
        return std::nullopt;
    if (!wks::StartsWithNoCase(text, NAME_PREFIX))
        return std::nullopt;
    std::string_view rest = text.substr(NAME_PREFIX.size());
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    size_t componentStart = 0;
    for (size_t i = 0; i <= rest.size(); i++) {
        if (i == rest.size() || rest[i] == '\\') {
            std::string_view component = rest.substr(componentStart, i - componentStart);
            if (component.empty() || component.find_first_not_of('.') == std::string_view::npos)
                return std::nullopt;
            componentStart = i + 1;
            if (i == rest.size())
                break;
        }
        unsigned char c = static_cast<unsigned char>(rest[i]);
        if (c < 0x20 || c == 0x7f || std::strchr("<>|\":*?/", c) != nullptr)
            return std::nullopt;
        c = static_cast<unsigned char>(wks::UpperAscii(static_cast<char>(c)));
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    if (encoded.size() > FILE_NAME_MAX)
        return std::nullopt;
    return encoded;
}

// Opens WKS_HOME/semaphores, making it when missing; refuses a folder that is a link,
// belongs to another user or can be written by every user.
APIRET OpenFolder(UniqueFd *folder)
{
    std::string why;
    if (!wks::HomeEnsure(&why))
        return ERROR_ACCESS_DENIED;
    UniqueFd home(open(wks::HomePath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!home.valid())
        return ERROR_ACCESS_DENIED;
    if (mkdirat(home.get(), FOLDER_NAME, 0700) != 0 && errno != EEXIST)
        return ERROR_ACCESS_DENIED;
    UniqueFd opened(openat(home.get(), FOLDER_NAME, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!opened.valid() || fstat(opened.get(), &status) != 0 || status.st_uid != geteuid() ||
        (status.st_mode & S_IWOTH) != 0)
        return ERROR_ACCESS_DENIED;
    *folder = std::move(opened);
    return NO_ERROR;
}

APIRET OpenFile(const UniqueFd &folder, const std::string &name, UniqueFd *file)
{
    UniqueFd opened(openat(folder.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat status {};
    if (!opened.valid() || fstat(opened.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return ERROR_ACCESS_DENIED;
    *file = std::move(opened);
    return NO_ERROR;
}

// Makes this process's semaphore entry for fileName: holds the guard while it decides
// whether the name exists. mustExist false: create (the name must not exist); true: open.
APIRET Attach(const std::string &fileName, bool mustExist, std::shared_ptr<Semaphore> *attached)
{
    UniqueFd folder;
    if (APIRET result = OpenFolder(&folder); result != NO_ERROR)
        return result;
    // The guard makes "does anybody have it open" and "now I have it open" one step.
    UniqueFd guard;
    if (APIRET result = OpenFile(folder, GUARD_NAME, &guard); result != NO_ERROR)
        return result;
    if (Flock(guard.get(), LOCK_EX) != 0)
        return ERROR_ACCESS_DENIED;

    auto semaphore = std::make_shared<Semaphore>();
    if (APIRET result = OpenFile(folder, fileName + ".open", &semaphore->presence); result != NO_ERROR)
        return result;
    bool nobodyHasItOpen = Flock(semaphore->presence.get(), LOCK_EX | LOCK_NB) == 0;
    if (!nobodyHasItOpen && errno != EWOULDBLOCK)
        return ERROR_ACCESS_DENIED;
    if (mustExist && nobodyHasItOpen)
        return ERROR_SEM_NOT_FOUND;
    if (!mustExist && !nobodyHasItOpen)
        return ERROR_DUPLICATE_NAME;
    // Under the guard nobody else can take the exclusive lock between these two steps.
    if (Flock(semaphore->presence.get(), LOCK_SH) != 0)
        return ERROR_ACCESS_DENIED;
    if (APIRET result = OpenFile(folder, fileName + ".lock", &semaphore->lock); result != NO_ERROR)
        return result;
    *attached = std::move(semaphore);
    return NO_ERROR;
}

// Adds an attached semaphore to the table; the table's lock is held.
APIRET Register(SemaphoreTable &table, std::shared_ptr<Semaphore> semaphore, HMTX *mutex)
{
    if (table.byHandle.size() >= HANDLES_MAX)
        return ERROR_TOO_MANY_HANDLES;
    semaphore->handle = table.nextHandle++;
    semaphore->opens = 1;
    table.byName[semaphore->key] = semaphore->handle;
    table.byHandle[semaphore->handle] = semaphore;
    *mutex = semaphore->handle;
    return NO_ERROR;
}

std::shared_ptr<Semaphore> Lookup(HMTX mutex)
{
    SemaphoreTable &table = Table();
    std::lock_guard guard(table.lock);
    auto found = table.byHandle.find(mutex);
    return found == table.byHandle.end() ? nullptr : found->second;
}

// The table key of a name: a process that moves to another workstation home (tests do)
// meets that home's semaphores, not the ones it has open in the old one.
std::string KeyOf(const std::string &fileName)
{
    return wks::HomePath().lexically_normal().string() + '\n' + fileName;
}

// ---- Ownership --------------------------------------------------------------------------

// A run that waits without a time-out says so once, after this long.
constexpr auto RUN_WAIT_NOTICE = std::chrono::seconds(1);

// Takes the exclusive file lock: without limit, or polling until the deadline (at least once).
// A run's wait without a time-out is polled too: it says once on stderr that it waits, and
// the run's bound, when it has one, ends it.
bool LockFile(int fd, bool indefinite, std::chrono::steady_clock::time_point deadline)
{
    std::optional<uint32_t> runBound;
    bool runWaits = indefinite && wks::RunActive();
    if (runWaits)
        runBound = wks::RunWaitSeconds();
    if (indefinite && !runWaits)
        return Flock(fd, LOCK_EX) == 0;
    auto start = std::chrono::steady_clock::now();
    if (runBound)
        deadline = start + std::chrono::seconds(*runBound);
    bool told = false;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (Flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK)
            return false;
        auto now = std::chrono::steady_clock::now();
        if (runWaits && !told && now - start >= RUN_WAIT_NOTICE) {
            std::fprintf(stderr, "deskrefresh: waiting for another run to finish%s\n",
                         runBound ? (" (at most " + std::to_string(*runBound) + " s)").c_str() : "");
            told = true;
        }
        if ((!runWaits || runBound) && now >= deadline) {
            if (runWaits)
                wks::RunNoteWaitRanOut();
            return false;
        }
        if (runWaits && !runBound)
            deadline = now + pause;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(25));
    }
}

APIRET Request(Semaphore &semaphore, ULONG timeoutMs)
{
    std::unique_lock state(semaphore.stateLock);
    if (semaphore.closed)
        return ERROR_INVALID_HANDLE;
    std::thread::id self = std::this_thread::get_id();
    if (semaphore.claimed && semaphore.owner == self && semaphore.requests > 0) {
        if (semaphore.requests >= REQUESTS_MAX)
            return ERROR_TOO_MANY_SEM_REQUESTS;
        semaphore.requests++;
        return NO_ERROR;
    }
    // Another thread of this process owns it: wait for it here, not on the file. A waiter
    // keeps the handle from being closed under it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    semaphore.waiters++;
    while (semaphore.claimed && !timedOut) {
        if (timeoutMs == SEM_INDEFINITE_WAIT)
            semaphore.released.wait(state);
        else
            timedOut = semaphore.released.wait_until(state, deadline) == std::cv_status::timeout && semaphore.claimed;
    }
    semaphore.waiters--;
    if (timedOut)
        return ERROR_TIMEOUT;
    semaphore.claimed = true;
    semaphore.owner = self;
    semaphore.requests = 0;
    state.unlock();

    bool locked = LockFile(semaphore.lock.get(), timeoutMs == SEM_INDEFINITE_WAIT, deadline);

    state.lock();
    if (locked) {
        semaphore.requests = 1;
        return NO_ERROR;
    }
    semaphore.claimed = false;
    semaphore.released.notify_all();
    return ERROR_TIMEOUT;
}

APIRET Release(Semaphore &semaphore)
{
    std::lock_guard state(semaphore.stateLock);
    if (semaphore.closed)
        return ERROR_INVALID_HANDLE;
    if (!semaphore.claimed || semaphore.owner != std::this_thread::get_id() || semaphore.requests == 0)
        return ERROR_NOT_OWNER;
    if (--semaphore.requests > 0)
        return NO_ERROR;
    Flock(semaphore.lock.get(), LOCK_UN);
    semaphore.claimed = false;
    semaphore.released.notify_all();
    return NO_ERROR;
}

// ---- Services ---------------------------------------------------------------------------

APIRET CreateMutex(PCSZ name, HMTX *mutex, ULONG attributes, BOOL owned)
{
    if (mutex == nullptr || (attributes & ~DC_SEM_SHARED) != 0)
        return ERROR_INVALID_PARAMETER;
    std::optional<std::string> fileName = FileNameOf(name);
    if (!fileName)
        return ERROR_INVALID_NAME;
    std::string key = KeyOf(*fileName);
    SemaphoreTable &table = Table();
    std::lock_guard guard(table.lock);
    if (table.byName.count(key) != 0)
        return ERROR_DUPLICATE_NAME;
    std::shared_ptr<Semaphore> semaphore;
    if (APIRET result = Attach(*fileName, false, &semaphore); result != NO_ERROR)
        return result;
    semaphore->key = key;
    if (owned) {
        // Nobody else has it open, so nobody else can own it.
        if (Flock(semaphore->lock.get(), LOCK_EX | LOCK_NB) != 0)
            return ERROR_SEM_BUSY;
        semaphore->claimed = true;
        semaphore->owner = std::this_thread::get_id();
        semaphore->requests = 1;
    }
    return Register(table, std::move(semaphore), mutex);
}

APIRET OpenMutex(PCSZ name, HMTX *mutex)
{
    if (mutex == nullptr)
        return ERROR_INVALID_PARAMETER;
    SemaphoreTable &table = Table();
    std::lock_guard guard(table.lock);
    if (name == nullptr) {
        // Opening again by handle.
        auto found = table.byHandle.find(*mutex);
        if (found == table.byHandle.end())
            return ERROR_INVALID_HANDLE;
        found->second->opens++;
        return NO_ERROR;
    }
    std::optional<std::string> fileName = FileNameOf(name);
    if (!fileName)
        return ERROR_INVALID_NAME;
    std::string key = KeyOf(*fileName);
    if (auto known = table.byName.find(key); known != table.byName.end()) {
        table.byHandle[known->second]->opens++;
        *mutex = known->second;
        return NO_ERROR;
    }
    std::shared_ptr<Semaphore> semaphore;
    if (APIRET result = Attach(*fileName, true, &semaphore); result != NO_ERROR)
        return result;
    semaphore->key = key;
    return Register(table, std::move(semaphore), mutex);
}

APIRET CloseMutex(HMTX mutex)
{
    SemaphoreTable &table = Table();
    std::lock_guard guard(table.lock);
    auto found = table.byHandle.find(mutex);
    if (found == table.byHandle.end())
        return ERROR_INVALID_HANDLE;
    Semaphore &semaphore = *found->second;
    if (semaphore.opens > 1) {
        semaphore.opens--;
        return NO_ERROR;
    }
    {
        // Owned, or waited for by another thread: closing would hand that thread a handle
        // that no longer excludes anybody.
        std::lock_guard state(semaphore.stateLock);
        if (semaphore.claimed || semaphore.waiters > 0)
            return ERROR_SEM_BUSY;
        semaphore.closed = true;
    }
    table.byName.erase(semaphore.key);
    table.byHandle.erase(found); // the files close with the last reference
    return NO_ERROR;
}

std::string Describe(PCSZ name)
{
    return name != nullptr ? std::string(name) : std::string("null");
}

} // namespace

APIRET DosCreateMutexSem(PCSZ name, HMTX *mutex, ULONG attributes, BOOL owned)
{
    return wks::TracedCall<APIRET>(
        "DosCreateMutexSem", [&] { return CreateMutex(name, mutex, attributes, owned); },
        [&] { return Describe(name) + "," + std::to_string(attributes) + "," + std::to_string(owned); });
}

APIRET DosOpenMutexSem(PCSZ name, HMTX *mutex)
{
    return wks::TracedCall<APIRET>(
        "DosOpenMutexSem", [&] { return OpenMutex(name, mutex); },
        [&] { return Describe(name); });
}

APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs)
{
    return wks::TracedCall<APIRET>(
        "DosRequestMutexSem",
        [&] {
            std::shared_ptr<Semaphore> semaphore = Lookup(mutex);
            return semaphore ? Request(*semaphore, timeoutMs) : APIRET(ERROR_INVALID_HANDLE);
        },
        [&] { return std::to_string(mutex) + "," + std::to_string(timeoutMs); });
}

APIRET DosReleaseMutexSem(HMTX mutex)
{
    return wks::TracedCall<APIRET>(
        "DosReleaseMutexSem",
        [&] {
            std::shared_ptr<Semaphore> semaphore = Lookup(mutex);
            return semaphore ? Release(*semaphore) : APIRET(ERROR_INVALID_HANDLE);
        },
        [&] { return std::to_string(mutex); });
}

APIRET DosCloseMutexSem(HMTX mutex)
{
    return wks::TracedCall<APIRET>(
        "DosCloseMutexSem", [&] { return CloseMutex(mutex); },
        [&] { return std::to_string(mutex); });
}
