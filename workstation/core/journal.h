// The journal: every platform call can be recorded (service, identifying arguments, result),
// in memory for tests and, when WKS_TRACE names a file, appended to it one line a call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wks {

struct JournalEntry {
    std::string service;   // "WinCreateObject"
    std::string arguments; // the arguments that identify the call, e.g. "WPFolder,<ZR_TOOLS>,2"
    int64_t result = 0;    // the call's result as the caller sees it (handle, BOOL, code)
};

// True while entries are kept in memory or a trace file is open; set by the journal alone.
extern std::atomic<bool> journalWatched;

// True when a call would be recorded anywhere; services check it before they format
// their arguments, so an unwatched call costs one relaxed load and a branch.
inline bool JournalActive() { return journalWatched.load(std::memory_order_relaxed); }

// Records one call. Cannot fail; a trace file that cannot be written is given up silently.
void JournalRecord(std::string_view service, std::string_view arguments, int64_t result);

// An address as journal arguments show it (a handle that is a pointer, a heap block).
std::string JournalAddress(const void *address);

// Tests: start keeping entries in memory (clears what was kept), stop, and take them.
void JournalStart();
void JournalStop();
std::vector<JournalEntry> JournalTake();

// Reads WKS_TRACE again and opens (or stops) the trace file it names. The library reads it
// once when it is loaded; a process that changes WKS_TRACE afterwards calls this. Lines look
// like "2026-12-24T01:41:20.123Z [pid] service(arguments) = result" (UTC; an object handle,
// in arguments or as the result, in hex as 0x20101), control characters written as \xNN.
void JournalTraceReload();

} // namespace wks
