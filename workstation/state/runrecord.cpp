// The run record: the notes a run's services make, the row the write-back adds to the runs
// table, the system log line at the end of the run, and reading the table for deskctl.
#include "state/runrecord.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include <sqlite3.h>
#include <syslog.h>

#include "state/database.h"
#include "state/sqlitehandle.h"

namespace wks {

namespace {

// Gathers what the process's run does into one shared row, stores that row in the runs table and
// reports it when the run ends. RunBegin resets the state and makes the note functions take
// effect, the notes change the row in place, RunRecordWrite completes it inside the caller's
// transaction, and RunEnd turns it into the system log's line. RunRecordWrite has to succeed
// before RunEnd, or the line says that the run was not recorded. The functions that touch the
// shared state hold its mutex while they do. RunsRead uses none of it and works from the database
// file.
struct RunState {
    std::mutex lock;
    bool active = false;
    bool pending = false; // a record waits for its commit
    bool waitRanOut = false;
    bool failureTold = false; // the failure was said on stderr where it happened
    RunOptions options;
    RunRow row;
};

RunState &TheRun()
{
    static RunState run;
    return run;
}

// This is the wall clock, so a clock set back during a run can leave endedMs below startedMs.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string Plural(uint32_t count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

void RunBegin(const RunOptions &options)
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    run.active = true;
    run.pending = true;
    run.waitRanOut = false;
    run.failureTold = false;
    run.options = options;
    // A fresh row drops the counts and the failure of a run begun earlier in this process.
    run.row = RunRow{};
    run.row.refresh = options.refresh;
    run.row.startedMs = NowMs();
}

bool RunActive()
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    return run.active;
}

std::optional<uint32_t> RunWaitSeconds()
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    return run.active ? run.options.waitSeconds : std::nullopt;
}

void RunNoteAssigned(uint32_t applications)
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    if (run.active)
        run.row.applications = applications;
}

void RunNoteObject(bool created, bool folder)
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    if (!run.active)
        return;
    // The two flags pick one of four counters by reference; created false with folder true, for
    // example, adds one to foldersRemoved.
    uint32_t &count = created ? (folder ? run.row.foldersCreated : run.row.objectsCreated)
                              : (folder ? run.row.foldersRemoved : run.row.objectsRemoved);
    ++count;
}

void RunNoteFailure(std::string_view reason, uint32_t exitCode, bool told)
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    // The first failure stands, unless a later one is what ends the run with an error.
    if (!run.active || (!run.row.failure.empty() && (run.row.exitCode != 0 || exitCode == 0)))
        return;
    // Reason, exit code and told flag change together, so that RunEnd's silence belongs to the
    // failure that stands. Noting A with 0, then B with 3, then C with 4 leaves B with 3: B
    // brought the first exit code, and C finds one already set.
    run.row.failure = reason;
    run.row.exitCode = exitCode;
    run.failureTold = told;
}

void RunNoteWaitRanOut()
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    if (!run.active)
        return;
    // The flag is set even when an earlier failure keeps its place in the row, so RunWaitRanOut
    // does not depend on which failure stands.
    run.waitRanOut = true;
    if (run.row.failure.empty()) {
        run.row.failure = "another run still held the workstation after " +
                          Plural(run.options.waitSeconds.value_or(0), "second", "seconds");
        run.row.exitCode = 1;
    }
}

bool RunWaitRanOut()
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    return run.active && run.waitRanOut;
}

bool RunRecordPending()
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    return run.active && run.pending;
}

bool RunRecordWrite(sqlite3 *db, const StateImage &image)
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    // Having nothing to add counts as success, so the caller's transaction can go on, and a later
    // commit of the same run adds no second row.
    if (!run.active || !run.pending)
        return true;
    if (!Execute(db, RUNS_TABLE_SCHEMA))
        return false;
    // A database of layout 1 takes the runs table as its only change of layout.
    const std::string layout = "PRAGMA user_version = " + std::to_string(STATE_SCHEMA_VERSION);
    if (sqlite3_exec(db, layout.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    Statement insert(db, "INSERT INTO runs(started, ended, user, refresh, exit_code, applications, objects_created,"
                         " folders_created, objects_removed, folders_removed, failure)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    if (!insert.Ready())
        return false;
    // The work is done on a copy, so a statement that fails leaves the shared row as the services
    // noted it, still pending and ready for another attempt.
    RunRow row = run.row;
    row.user = image.logonUser;
    row.endedMs = NowMs();
    insert.Bind(1, row.startedMs);
    insert.Bind(2, row.endedMs);
    insert.BindText(3, row.user);
    insert.Bind(4, int64_t(row.refresh ? 1 : 0));
    // This is the exit code noted up to this commit; the one passed to RunEnd goes to the log line
    // and not to this row.
    insert.Bind(5, int64_t(row.exitCode));
    insert.Bind(6, int64_t(row.applications));
    insert.Bind(7, int64_t(row.objectsCreated));
    insert.Bind(8, int64_t(row.foldersCreated));
    insert.Bind(9, int64_t(row.objectsRemoved));
    insert.Bind(10, int64_t(row.foldersRemoved));
    insert.BindText(11, row.failure);
    if (!insert.Run())
        return false;
    row.id = sqlite3_last_insert_rowid(db);
    Statement trim(db, "DELETE FROM runs WHERE id <= ?1");
    if (!trim.Ready())
        return false;
    // With 1000 runs kept, a new id of 1005 removes ids up to 5 and leaves 6 to 1005. Up to id
    // 1000 the bound is zero or less and nothing is removed.
    trim.Bind(1, row.id - RUNS_KEPT);
    if (!trim.Run())
        return false;
    run.row = row;
    run.pending = false;
    return true;
}

bool RunDomainUnreached(const RunRow &run)
{
    // Searching backwards from position 0 tests the start of the text alone. The wording of the
    // failure is what marks the case, so whoever notes it must begin with this constant.
    return run.refresh && run.failure.rfind(RUN_DOMAIN_UNREACHABLE, 0) == 0;
}

bool RunFromOfflineCopy(const RunRow &run)
{
    return run.failure.rfind(RUN_FROM_OFFLINE_COPY, 0) == 0;
}

std::string RunDomainNotice()
{
    RunState &run = TheRun();
    std::lock_guard guard(run.lock);
    // A non-zero exit is left out here because RunEnd returns the line for it.
    if (!run.active || run.row.exitCode != 0 || (!RunDomainUnreached(run.row) && !RunFromOfflineCopy(run.row)))
        return "";
    return run.row.failure;
}

std::string RunSummary(const RunRow &run)
{
    // A refresh that noted nothing reads "refresh for nobody: exit 0, 0 applications assigned,
    // created 0 objects and 0 folders, removed 0 objects and 0 folders".
    std::string line = run.refresh ? "refresh" : "run without refresh";
    line += " for " + (run.user.empty() ? std::string("nobody") : run.user);
    line += ": exit " + std::to_string(run.exitCode);
    if (run.refresh)
        line += ", " + Plural(run.applications, "application", "applications") + " assigned, created " +
                Plural(run.objectsCreated, "object", "objects") + " and " +
                Plural(run.foldersCreated, "folder", "folders") + ", removed " +
                Plural(run.objectsRemoved, "object", "objects") + " and " +
                Plural(run.foldersRemoved, "folder", "folders");
    if (!run.failure.empty())
        line += "; " + run.failure;
    return line;
}

std::string RunEnd(uint32_t exitCode)
{
    RunRow row;
    bool recorded = false, told = false;
    {
        // The row is copied out in this block so that the lock is free again before the system log
        // is called.
        RunState &run = TheRun();
        std::lock_guard guard(run.lock);
        row = run.row;
        recorded = run.active && !run.pending;
        told = run.failureTold;
    }
    row.exitCode = exitCode;
    std::string line = RunSummary(row);
    if (!recorded)
        line += " (not recorded in the workstation)";
    openlog("deskrefresh", LOG_PID, LOG_USER);
    // The line goes through "%s" because a user name or failure text may hold percent signs, which
    // would otherwise be read as a format.
    syslog(exitCode == 0 ? LOG_INFO : LOG_ERR, "%s", line.c_str());
    closelog();
    if (exitCode == 0 || told)
        return "";
    if (!row.failure.empty())
        return row.failure;
    return "the run ended with exit code " + std::to_string(exitCode);
}

// The caller must pass a why that is not null, since the failure paths write through it. A
// workstation without a runs table gives an empty list, not nullopt.
std::optional<std::vector<RunRow>> RunsRead(const std::filesystem::path &database, size_t limit,
                                            std::string *why)
{
    // The settings read checks that the file is a sound workstation before the engine
    // opens it here.
    StateImage settings;
    DatabaseStatus status = DatabaseRead(database, true, &settings, why);
    if (status != DatabaseStatus::Ok) {
        *why = DatabaseStatusLine(status, database, *why);
        return std::nullopt;
    }
    // Opened as every view opens the file, so that a read-only medium or a full disk reads too.
    std::vector<RunRow> runs;
    std::string damage;
    auto read = [&](sqlite3 *raw) {
        // Starting from an empty list keeps out rows of an earlier call, should the reader be
        // called again.
        runs.clear();
        Statement known(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runs'");
        if (!known.Ready())
            return false;
        int found = known.Step();
        if (found == SQLITE_DONE)
            return true; // a workstation of layout 1 that no run has recorded itself in yet
        if (found != SQLITE_ROW)
            return false;
        Statement rows(raw, "SELECT id, started, ended, user, refresh, exit_code, applications,"
                            " objects_created, folders_created, objects_removed, folders_removed,"
                            " failure FROM runs ORDER BY id DESC LIMIT ?1");
        if (!rows.Ready())
            return false;
        // SQLite takes a negative LIMIT as no limit, so a size above the signed range is capped
        // before the cast.
        rows.Bind(1, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
        int result;
        while ((result = rows.Step()) == SQLITE_ROW) {
            // A row is taken only as the write-back writes it: numbers, and texts for the user
            // and the failure.
            bool sound = true;
            for (int column = 0; column < 12; ++column)
                sound = sound && (column == 3 || column == 11 ? rows.IsText(column) : rows.IsInteger(column));
            if (!sound || rows.Integer(1) < 0 || rows.Integer(2) < 0) {
                // The engine's read itself went well, so the reader returns true and passes the
                // damage out through this text, which is looked at after the status.
                damage = "a damaged run record";
                return true;
            }
            RunRow row;
            row.id = rows.Integer(0);
            row.startedMs = rows.Integer(1);
            row.endedMs = rows.Integer(2);
            row.user = rows.Bytes(3);
            row.refresh = rows.Integer(4) != 0;
            row.exitCode = static_cast<uint32_t>(rows.Integer(5));
            row.applications = static_cast<uint32_t>(rows.Integer(6));
            row.objectsCreated = static_cast<uint32_t>(rows.Integer(7));
            row.foldersCreated = static_cast<uint32_t>(rows.Integer(8));
            row.objectsRemoved = static_cast<uint32_t>(rows.Integer(9));
            row.foldersRemoved = static_cast<uint32_t>(rows.Integer(10));
            row.failure = rows.Bytes(11);
            runs.push_back(std::move(row));
        }
        // The loop also ends on an engine error; only SQLITE_DONE means that the list is whole, so
        // a partial one is not returned.
        return result == SQLITE_DONE;
    };
    std::string detail;
    status = DatabaseViewRead(database, read, &detail);
    if (status != DatabaseStatus::Ok) {
        *why = DatabaseStatusLine(status, database, detail);
        return std::nullopt;
    }
    if (!damage.empty()) {
        *why = database.string() + " is damaged (" + damage + ")";
        return std::nullopt;
    }
    return runs;
}

} // namespace wks
