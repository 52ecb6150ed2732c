// The journal: platform calls kept in memory for tests and appended to the WKS_TRACE file.
// Unwatched calls cost one relaxed atomic load in JournalActive (journal.h).
#include "core/journal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <mutex>

#include <ctime>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wks {

std::atomic<bool> journalWatched{false};

namespace {

struct JournalState {
    std::mutex lock;
    bool keeping = false;
    std::vector<JournalEntry> kept;
    int traceFd = -1;
};

JournalState &State()
{
    static JournalState state;
    return state;
}

// Both set under the journal's lock, so journalWatched follows them.
bool keepingFlag = false;
bool tracingFlag = false;

void NoteWatched() { journalWatched.store(keepingFlag || tracingFlag, std::memory_order_relaxed); }

// Opens the trace file named by WKS_TRACE (or closes it when unset); state.lock held. The
// trace is taken only as a regular file of this user reached without a symbolic link: a FIFO
// must not hang the program, and a link must not make it write to somebody else's file or
// create one where the link points. Anything else is said in one line, and the program runs
// without a trace.
void TraceOpenLocked(JournalState &state)
{
    if (state.traceFd >= 0) {
        close(state.traceFd);
        state.traceFd = -1;
    }
    const char *path = std::getenv("WKS_TRACE");
    if (path != nullptr && *path != 0) {
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        const char *refusal = nullptr;
        struct stat status {};
        if (fd < 0)
            refusal = errno == ELOOP   ? "is a symbolic link"
                      : errno == ENXIO ? "is not a regular file"
                                       : std::strerror(errno);
        else if (fstat(fd, &status) != 0)
            refusal = std::strerror(errno);
        else if (!S_ISREG(status.st_mode))
            refusal = "is not a regular file";
        else if (status.st_uid != geteuid())
            refusal = "belongs to another user";
        if (refusal != nullptr) {
            if (fd >= 0)
                close(fd);
            fd = -1;
            std::fprintf(stderr, "WKS_TRACE %s: %s; running without a trace\n", path, refusal);
        } else {
            // Writes are to block as to any file; only the open had to be safe from a FIFO.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        state.traceFd = fd;
    }
    tracingFlag = state.traceFd >= 0;
    NoteWatched();
}

// Control characters would break the one-line-per-call form of the trace.
void AppendVisible(std::string *line, std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            *line += '\\';
            *line += 'x';
            *line += digits[c >> 4];
            *line += digits[c & 15];
        } else {
            *line += static_cast<char>(c);
        }
    }
}

// Services whose result is an object handle: written in hex, as the object services'
// arguments write one, so that a handle reads the same on every line.
constexpr std::string_view OBJECT_HANDLE_RESULTS[] = {"WinCreateObject", "WinQueryObject"};

std::string ResultText(std::string_view service, int64_t result)
{
    for (std::string_view handleService : OBJECT_HANDLE_RESULTS)
        if (service == handleService && result > 0) {
            char text[24];
            std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(result));
            return text;
        }
    return std::to_string(result);
}

// "2026-12-24T01:41:20.123Z ": when the call was made, in UTC.
std::string TimeStamp()
{
    timespec now{};
    struct tm utc {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (gmtime_r(&now.tv_sec, &utc) == nullptr)
        return "? ";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.tv_nsec / 1000000);
    return text;
}

[[maybe_unused]] const bool traceOpenedAtLoad = [] {
    JournalTraceReload();
    return true;
}();

} // namespace

void JournalRecord(std::string_view service, std::string_view arguments, int64_t result)
{
    JournalState &state = State();
    std::lock_guard guard(state.lock);
    if (state.keeping) {
        try {
            state.kept.push_back(JournalEntry{std::string(service), std::string(arguments), result});
        } catch (...) {
            // A journal that cannot grow drops the entry; the call itself is not affected.
        }
    }
    if (state.traceFd < 0)
        return;
    try {
        std::string line = TimeStamp() + "[" + std::to_string(getpid()) + "] ";
        AppendVisible(&line, service);
        line += '(';
        AppendVisible(&line, arguments);
        line += ") = " + ResultText(service, result) + "\n";
        // One write per line, so that lines of processes sharing the file do not mix.
        if (write(state.traceFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            close(state.traceFd);
            state.traceFd = -1;
            tracingFlag = false;
            NoteWatched();
        }
    } catch (...) {
    }
}

std::string JournalAddress(const void *address)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", address);
    return text;
}

void JournalStart()
{
    JournalState &state = State();
    std::lock_guard guard(state.lock);
    state.kept.clear();
    state.keeping = true;
    keepingFlag = true;
    NoteWatched();
}

void JournalStop()
{
    JournalState &state = State();
    std::lock_guard guard(state.lock);
    state.keeping = false;
    keepingFlag = false;
    NoteWatched();
}

std::vector<JournalEntry> JournalTake()
{
    JournalState &state = State();
    std::lock_guard guard(state.lock);
    std::vector<JournalEntry> taken;
    taken.swap(state.kept);
    return taken;
}

void JournalTraceReload()
{
    JournalState &state = State();
    std::lock_guard guard(state.lock);
    TraceOpenLocked(state);
}

} // namespace wks
