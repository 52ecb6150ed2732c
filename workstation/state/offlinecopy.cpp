// The offline copy: the copy a run notes, its row in the run's commit, its read when the
// directory does not answer, and the age a site allows it.
#include "state/offlinecopy.h"

#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include <sqlite3.h>

#include "core/home.h"
#include "core/number.h"
#include "state/database.h"
#include "state/sqlitehandle.h"
#include "state/runrecord.h"

namespace wks {

namespace {

struct PendingCopy {
    std::mutex lock;
    std::optional<OfflineCopy> copy;
};

PendingCopy &Pending()
{
    static PendingCopy pending;
    return pending;
}

} // namespace

uint32_t OfflineDaysAllowed(std::string *why)
{
    std::optional<std::string> setting = EnvValue("WKS_OFFLINE_DAYS");
    if (!setting || setting->empty())
        return OFFLINE_DAYS_DEFAULT;
    std::optional<uint32_t> days = ParseDecimal<uint32_t>(*setting, 0, OFFLINE_DAYS_MAX);
    if (!days) {
        if (why)
            *why = "WKS_OFFLINE_DAYS must be a number of days from 0 to " + std::to_string(OFFLINE_DAYS_MAX) +
                   "; the offline copy is off";
        return 0;
    }
    return *days;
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
    if (!Execute(db, OFFLINE_TABLE_SCHEMA))
        return false;
    Statement replace(db, "INSERT OR REPLACE INTO offline_copy(user, location, saved, document)"
                          " VALUES(?1, ?2, ?3, ?4)");
    if (!replace.Ready())
        return false;
    replace.BindText(1, pending.copy->user);
    replace.BindText(2, pending.copy->location);
    replace.Bind(3, pending.copy->savedMs);
    replace.BindText(4, pending.copy->document);
    if (!replace.Run())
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
    Database db(raw);
    if (opened != SQLITE_OK)
        return std::nullopt;
    Statement known(raw, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'offline_copy'");
    if (!known.Ready() || known.Step() != SQLITE_ROW)
        return std::nullopt;
    Statement row(raw, "SELECT user, location, saved, document FROM offline_copy WHERE user = ?1");
    if (!row.Ready())
        return std::nullopt;
    row.BindText(1, user);
    if (row.Step() != SQLITE_ROW || !row.IsInteger(2) || !row.IsText(3))
        return std::nullopt;
    OfflineCopy copy{row.Bytes(0), row.Bytes(1), row.Integer(2), row.Bytes(3)};
    if (copy.location != location)
        return std::nullopt;
    return copy;
}

std::string OfflineTimeText(int64_t ms)
{
    std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    char text[32] = "";
    if (gmtime_r(&seconds, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return "an unknown time";
    return text;
}

} // namespace wks
