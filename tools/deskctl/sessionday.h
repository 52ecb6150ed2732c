// The session through the day (deskctl session, at logon and from the day's timer): whether a
// refresh is due, the Linux desktop before and after the refresh, what the user is told on
// screen, and the session's journal entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/runrecord.h"
#include "xdg/export.h"

namespace deskctl {

inline constexpr uint32_t REFRESH_INTERVAL_DEFAULT_MINUTES = 90;

// The minutes between the day's refreshes: WKS_REFRESH_INTERVAL (the site's
// refresh_interval), else 90; 0 turns them off. nullopt with *why for a value out of range.
std::optional<uint32_t> RefreshIntervalMinutes(std::string *why);

// Why the day's timer has no refresh to run now (the interval is off or faulty, no
// workstation is set up, the last run is younger than the interval); nullopt when one is due.
std::optional<std::string> SessionNotDue();

// What the Linux desktop shows of the committed workstation.
struct SessionPicture {
    std::optional<wks::RunRow> lastRun;
    std::optional<xdg::ExportRoots> roots;                         // the folders the export writes into
    bool exported = false;                                         // the export's record is there
    std::optional<std::string> text;                               // the exported entries and folders; nullopt: unreadable
    std::vector<std::pair<std::string, std::string>> applications; // ID, title of each entry
};
// With entries false only the last run is looked at (what a logon's notices need of the
// picture before its refresh; the entries are compared only for the day's refreshes).
SessionPicture SessionLook(const std::optional<std::filesystem::path> &desktopDir, bool entries = true);

// True when an export after the refresh would write nothing: the export's record is there,
// what the Linux desktop would show is what the last complete export of a session showed,
// and the folders it wrote into are as that export left them (none removed, replaced, or
// with a file added or taken away at its top).
bool SessionUnchanged(const SessionPicture &after);

// A session's export begins: what the last one showed is forgotten first, so that an export
// stopped half-way is never taken for a complete one.
void SessionExportBegins();

// A session's export is complete: keeps the digest of what it shows (kept in a file beside
// the database, replaced whole; a session that cannot keep it exports in full next time).
void SessionShown(const SessionPicture &after);

// Tells the user, in one notification at most: the desktop comes from the offline copy; the
// copy is too old and the applications are unavailable; (due: from the day's timer) the
// refresh added or removed applications. From the timer the copy's two are told only when
// the run before said otherwise.
void SessionTell(const SessionPicture &before, const SessionPicture &after, bool due);

// The step the session is in ("setup", "logon", "refresh", "export"), for its journal entry.
void SessionStep(const char *step);

// The session is over: sends its journal entry (none for a session that did nothing).
void SessionEnd(int exitCode, const std::string &cause);

} // namespace deskctl
