// The record of a refresh run: what the run did, noted by the services as it goes, added to
// the workstation's runs table in the commit that makes the run's changes durable, told to
// the system log when the run ends, and read back for deskctl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runjournal.h"
#include "state/image.h"

struct sqlite3;

namespace wks {

// The runs table; a workstation database of layout 1 gets it with its first recorded run.
inline constexpr char RUNS_TABLE_SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " started INTEGER NOT NULL, ended INTEGER NOT NULL, user TEXT NOT NULL,"
    " refresh INTEGER NOT NULL, exit_code INTEGER NOT NULL, applications INTEGER NOT NULL,"
    " objects_created INTEGER NOT NULL, folders_created INTEGER NOT NULL,"
    " objects_removed INTEGER NOT NULL, folders_removed INTEGER NOT NULL,"
    " failure TEXT NOT NULL)";

// How a run's failure begins when the directory of its domain did not answer: with no
// usable offline copy the run met the failure path; with one it ran from the copy.
inline constexpr char RUN_DOMAIN_UNREACHABLE[] = "the domain could not be reached";
inline constexpr char RUN_FROM_OFFLINE_COPY[] = "from the copy of";

// Older runs than this many are dropped when a run is recorded.
inline constexpr int64_t RUNS_KEPT = 1000;

// One run as recorded.
struct RunRow {
    int64_t id = 0;              // increasing; 0 before it is recorded
    int64_t startedMs = 0;       // milliseconds since 1970-01-01 UTC
    int64_t endedMs = 0;         // when its changes were committed
    std::string user;            // the logged-on user (UTF-8), "" for nobody
    bool refresh = false;        // the refresh switch was given
    uint32_t exitCode = 0;       // the exit code the system returns
    uint32_t applications = 0;   // applications the requester assigned
    uint32_t objectsCreated = 0; // program objects and other leaves
    uint32_t foldersCreated = 0;
    uint32_t objectsRemoved = 0; // destroyed by the run (a folder's contents not counted)
    uint32_t foldersRemoved = 0;
    std::string failure; // the first failure of the run, "" for none
};

// How this process runs: set by the program's entry before the system starts.
struct RunOptions {
    bool refresh = false;
    std::optional<uint32_t> waitSeconds; // bound on waiting for another run; none: no bound
};

// Makes this process a run: from now on the services note what it does. Cannot fail.
void RunBegin(const RunOptions &options);

// True between RunBegin and the end of the process.
bool RunActive();

// The bound on a wait without a time-out in this run; nullopt when none (or no run).
std::optional<uint32_t> RunWaitSeconds();

// ---- Notes of the services (nothing outside a run) -----------------------------------------

void RunNoteAssigned(uint32_t applications);
void RunNoteObject(bool created, bool folder);
// Keeps the first failure (one that sets an exit code replaces one that did not); exitCode
// is the exit code it gives the run (0: none of its own); told: the person has been told
// already, so the end of the run does not say it again.
void RunNoteFailure(std::string_view reason, uint32_t exitCode = 0, bool told = false);
// The run could not take the workstation (none usable): it did nothing.
void RunNoteRefused();
// The offline copy of this time (milliseconds since 1970-01-01 UTC) was looked at: served
// from, or found too old.
void RunNoteOfflineCopy(int64_t savedMs);
// The domain the run used: its location and whether it names a directory. Without it the
// record's write-back notes WKS_DOMAIN, else the workstation's recorded domain.
void RunNoteDomain(const std::string &location, bool directory);
// The wait for another run ran out: the run does not start.
void RunNoteWaitRanOut();
bool RunWaitRanOut();

// ---- The write-back ---------------------------------------------------------------------------

// True while the run has a record that no commit holds yet.
bool RunRecordPending();

// Adds the pending record (if any) to the transaction open on db, creating the runs table
// where a database of layout 1 has none, and drops the runs beyond RUNS_KEPT. False when a
// statement failed (the caller rolls back); the record stays pending then.
bool RunRecordWrite(sqlite3 *db, const StateImage &image);

// ---- The end --------------------------------------------------------------------------------

// What the end of a run knows beyond its row, for its journal entry.
struct RunEndContext {
    bool refused = false;
    std::optional<int64_t> copySavedMs;
    std::string domain;
    bool directory = false;
    int64_t nowMs = 0;
    std::string host;
    std::string summary; // the system log's line; "" for RunSummary's
};

// How the run ended, as its journal entry says: refused when it could not take the
// workstation, failed for a non-zero exit code and for a domain that could not be reached
// without a usable offline copy, offline when answered from the copy, else done.
RunOutcome RunOutcomeOf(const RunRow &run, bool refused);

// The journal entry of a run (duration from startedMs to endedMs).
RunJournalEntry RunJournalEntryOf(const RunRow &run, const RunEndContext &context);

// The run is over with this exit code: sends one line to the system log and one structured
// entry to the journal (core/runjournal.h), and returns one
// line for a person saying why a non-zero exit happened ("" for exit 0, and when the
// failure was told already).
std::string RunEnd(uint32_t exitCode);

// True when the run could not reach its domain and had no offline copy to answer from: what
// it left is no picture of the user's assignment.
bool RunDomainUnreached(const RunRow &run);
// True when the run was answered from the offline copy.
bool RunFromOfflineCopy(const RunRow &run);

// What a person should hear of a run that ended with 0 although its domain did not answer
// (it ran from the offline copy, or could not reach the domain at all): its failure line;
// "" otherwise.
std::string RunDomainNotice();

// The line the system log gets for a run.
std::string RunSummary(const RunRow &run);

// The newest runs recorded in the workstation database, newest first, at most limit.
// nullopt, with *why, when there is no usable workstation.
std::optional<std::vector<RunRow>> RunsRead(const std::filesystem::path &database, size_t limit,
                                            std::string *why);

} // namespace wks
