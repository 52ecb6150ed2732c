// The structured journal entry of a refresh run and of a logon session: one entry each, with a
// fixed MESSAGE_ID per outcome and DESKREFRESH_* fields that a site filters on and that
// `deskctl fleet` reads back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wks {

// How a run or session ended, as the entry's MESSAGE_ID says it.
enum class RunOutcome {
    Done,    // ended well, from the domain itself
    Offline, // ended well, answered from the offline copy
    Failed,  // a failure, including the failure path of a domain that could not be reached
    Refused, // did not start: no usable workstation, or another run held it too long
};

// The MESSAGE_IDs, 32 lower-case hex digits each.
inline constexpr char RUN_MESSAGE_DONE[] = "c9a18ef158a245a59306fabee7fa2d25";
inline constexpr char RUN_MESSAGE_OFFLINE[] = "6c51b26deb42450e982373bf382035ec";
inline constexpr char RUN_MESSAGE_FAILED[] = "83a2342af67b4a71b664d5f2e00ed9e4";
inline constexpr char RUN_MESSAGE_REFUSED[] = "11ebf184d09c4d6ca8b035b216dc635f";

std::string_view RunOutcomeMessageId(RunOutcome outcome);
// "done", "offline", "failed", "refused".
std::string_view RunOutcomeName(RunOutcome outcome);
std::optional<RunOutcome> RunOutcomeFromMessageId(std::string_view messageId);

// What an entry says. Texts are UTF-8; a field left empty (or nullopt) is not sent.
struct RunJournalEntry {
    std::string kind = "refresh"; // "refresh" or "session"
    RunOutcome outcome = RunOutcome::Done;
    std::string message;       // the line a person reads (MESSAGE)
    std::string user;          // the logged-on user
    std::string host;          // the workstation's host name
    uint32_t exitCode = 0;     // the system's own exit code
    uint32_t applications = 0; // applications assigned
    uint32_t objectsCreated = 0;
    uint32_t foldersCreated = 0;
    uint32_t objectsRemoved = 0;
    uint32_t foldersRemoved = 0;
    std::string domain;                    // the domain's location (file path or URLs)
    std::string domainKind;                // "file", "directory" or "copy"; "" when none
    std::optional<int64_t> copyAgeSeconds; // the offline copy's age, when one was looked at
    int64_t durationMs = 0;
    std::string cause; // the failure's cause ("" for none)
    // A session: the step it ended in: "setup", "logon", "refresh" (the refresh's own entry
    // tells that run), "export" or "done".
    std::string step;
};

// The fields of the entry, each "NAME=value", in a fixed order: MESSAGE_ID, MESSAGE,
// PRIORITY, SYSLOG_IDENTIFIER, then the DESKREFRESH_* fields. A value may hold any byte but
// NUL (a NUL is dropped); the journal keeps line breaks as they are.
std::vector<std::string> RunJournalFields(const RunJournalEntry &entry);

// The journal's socket for entries in its native form.
inline constexpr char RUN_JOURNAL_SOCKET[] = "/run/systemd/journal/socket";

// The fields as one datagram of the journal's native form: "NAME=value" and a line break,
// or, for a value that holds a line break, the name, a line break, the value's size as 64
// bits little-endian, the value and a line break.
std::string RunJournalDatagram(const std::vector<std::string> &fields);

// Sends the entry as one datagram to the journal's socket at socketPath. False when nothing
// took it (no journal running, or an entry too large for one datagram); the run's syslog line
// does not depend on it.
bool RunJournalSendTo(const std::string &socketPath, const RunJournalEntry &entry);

// RunJournalSendTo the journal's own socket.
bool RunJournalSend(const RunJournalEntry &entry);

// This machine's host name, "" when it has none.
std::string RunJournalHost();

} // namespace wks
