// The offline copy: per user, what the directory last answered for the user's refresh (the
// domain's entry, the user's assignment and the assigned applications with their titles,
// icons and parameters), kept in the workstation in the commit of the run that read it, so
// that the LAN stand-ins can answer from it while no directory server does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace wks {

// The table of copies; made by the first run that keeps one.
inline constexpr char OFFLINE_TABLE_SCHEMA[] =
    "CREATE TABLE IF NOT EXISTS offline_copy(user TEXT PRIMARY KEY NOT NULL,"
    " location TEXT NOT NULL, saved INTEGER NOT NULL, document TEXT NOT NULL)";

// How many days a copy serves when the environment and the site configuration say nothing.
inline constexpr uint32_t OFFLINE_DAYS_DEFAULT = 7;
inline constexpr uint32_t OFFLINE_DAYS_MAX = 3650;

struct OfflineCopy {
    std::string user;     // UTF-8, as the directory's answer named the user (folded)
    std::string location; // the domain's entry (base DN) the answer came from
    int64_t savedMs = 0;  // when it was read, milliseconds since 1970-01-01 UTC
    std::string document; // the answer as a domain file (TOML)
};

// The copy's age limit in days: WKS_OFFLINE_DAYS (or the site's offline_days); 0 turns the
// copy off. A value that is not a number from 0 to OFFLINE_DAYS_MAX counts as 0 and says so
// in *why when not null.
uint32_t OfflineDaysAllowed(std::string *why = nullptr);

// Keeps a copy for the run's commit, in place of one kept before in the same run. Does
// nothing outside a refresh run.
void OfflineCopyNote(OfflineCopy copy);

// Adds the pending copy (if any) to the transaction open on db, replacing the user's old
// one. False when a statement failed (the caller rolls back); the copy stays pending then.
bool OfflineCopyWrite(sqlite3 *db);

// The user's copy of the last committed state when it came from the domain at location; nullopt when there
// is none, or no usable workstation. Takes no lock; never writes.
std::optional<OfflineCopy> OfflineCopyRead(const std::filesystem::path &database, std::string_view user,
                                           std::string_view location);

// "2026-12-24T01:41:20Z" for a time in milliseconds since 1970-01-01 UTC.
std::string OfflineTimeText(int64_t ms);

} // namespace wks
