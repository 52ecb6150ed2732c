// The offline copy: the copy a run notes, its row in the run's commit, its read when the
// directory does not answer, and the age a site allows it.
#include "state/offlinecopy.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "core/home.h"
#include "state/database.h"
#include "state/sqlitehandle.h"
#include "state/runrecord.h"

namespace wks {

namespace {

// Carries one copy from the run that notes it to the commit that stores it, and reads a stored
// copy back later. OfflineCopyNote fills a slot shared by the process, OfflineCopyWrite empties it
// into the caller's transaction, and OfflineCopyRead works from the database file without looking
// at the slot. The mutex is held for the whole of a write, so a note from another thread cannot
// change the copy while its row is being bound.
struct PendingCopy {
    std::mutex lock;
    std::optional<OfflineCopy> copy;
};

PendingCopy &Pending()
{
    static PendingCopy pending;
    return pending;
}

// SQLITE_TRANSIENT makes the engine take its own copy of the bytes, so a temporary such as the
// user string in OfflineCopyRead may be gone before the statement is stepped.
void BindText(sqlite3_stmt *statement, int index, const std::string &text)
{
    sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

} // namespace

uint32_t OfflineDaysAllowed(std::string *why)
{
    std::optional<std::string> setting = EnvValue("WKS_OFFLINE_DAYS");
    if (!setting || setting->empty())
        return OFFLINE_DAYS_DEFAULT;
    char *end = nullptr;
    unsigned long days = std::strtoul(setting->c_str(), &end, 10);
    // "7d" stops the parse at the d. A minus sign is tested apart because strtoul accepts one and
    // wraps the value, and a number too large comes back as ULONG_MAX, which fails the upper
    // bound.
    if (*end != '\0' || (*setting)[0] == '-' || days > OFFLINE_DAYS_MAX) {
        if (why)
            *why = "WKS_OFFLINE_DAYS must be a number of days from 0 to " + std::to_string(OFFLINE_DAYS_MAX) +
                   "; the offline copy is off";
        return 0;
    }
    return static_cast<uint32_t>(days);
}

void OfflineCopyNote(OfflineCopy copy)
{
    if (!RunActive())
        return;
    PendingCopy &pending = Pending();
    std::lock_guard guard(pending.lock);
    pending.copy = std::move(copy);
}

bool OfflineCopyWrite(sqlite3 *db)
{
    PendingCopy &pending = Pending();
    std::lock_guard guard(pending.lock);
    if (!pending.copy)
        return true;
    if (sqlite3_exec(db, OFFLINE_TABLE_SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    // The user alone is the key, so a copy from another location also replaces the user's row.
    Statement replace = Prepare(db, "INSERT OR REPLACE INTO offline_copy(user, location, saved, document)"
                                    " VALUES(?1, ?2, ?3, ?4)");
    if (!replace)
        return false;
    BindText(replace.get(), 1, pending.copy->user);
    BindText(replace.get(), 2, pending.copy->location);
    sqlite3_bind_int64(replace.get(), 3, pending.copy->savedMs);
    BindText(replace.get(), 4, pending.copy->document);
    if (sqlite3_step(replace.get()) != SQLITE_DONE)
        return false;
    pending.copy.reset();
    return true;
}

std::optional<OfflineCopy> OfflineCopyRead(const std::filesystem::path &database, std::string_view user,
                                           std::string_view location)
{
    // The settings read checks that the file is a sound workstation of ours before the
    // engine opens it.
    StateImage settings;
    std::string why;
    if (DatabaseRead(database, true, &settings, &why) != DatabaseStatus::Ok)
        return std::nullopt;
    sqlite3 *raw = nullptr;
    int opened = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr);
    // The engine can hand back a handle even when the open fails, so it is owned before the result
    // is tested. The statements below are declared later and so are finalized before it closes.
    std::unique_ptr<sqlite3, DatabaseCloser> db(raw);
    if (opened != SQLITE_OK)
        return std::nullopt;
    Statement known = Prepare(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'offline_copy'");
    if (!known || sqlite3_step(known.get()) != SQLITE_ROW)
        return std::nullopt;
    Statement row = Prepare(raw, "SELECT user, location, saved, document FROM offline_copy WHERE user = ?1");
    if (!row)
        return std::nullopt;
    BindText(row.get(), 1, std::string(user));
    if (sqlite3_step(row.get()) != SQLITE_ROW)
        return std::nullopt;
    sqlite3_stmt *s = row.get();
    // A declared column type does not bind what SQLite stores, and reading a text as an integer
    // would quietly give a number, so the stored types are tested first.
    if (sqlite3_column_type(s, 2) != SQLITE_INTEGER || sqlite3_column_type(s, 3) != SQLITE_TEXT)
        return std::nullopt;
    OfflineCopy copy{ColumnText(s, 0), ColumnText(s, 1), sqlite3_column_int64(s, 2), ColumnText(s, 3)};
    if (copy.location != location)
        return std::nullopt;
    return copy;
}

std::string OfflineTimeText(int64_t ms)
{
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    char text[32] = "";
    // Both calls can fail, for a year out of range or a text that does not fit. For example,
    // 86400999 ms drops to 86400 seconds and gives "1970-01-02T00:00:00Z".
    if (gmtime_r(&seconds, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return "an unknown time";
    return text;
}

} // namespace wks
