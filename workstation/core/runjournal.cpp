// The structured journal entry of a run or session: its fields, and sending them to the
// journal in its native datagram form, which needs no library (a run that loaded libsystemd
// for one datagram would pay for seven libraries at every start).
#include "core/runjournal.h"

#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace wks {

namespace {

// One row per outcome. The pointers refer to string literals and constant arrays that last as long
// as the process, so the views RunOutcomeMessageId and RunOutcomeName return never dangle.
struct OutcomeInfo {
    RunOutcome outcome;
    const char *name;
    const char *messageId;
    int priority;
};

// The order of the rows matters: Info falls back on a row by its index.
constexpr OutcomeInfo OUTCOMES[] = {
    {RunOutcome::Done, "done", RUN_MESSAGE_DONE, LOG_INFO},
    {RunOutcome::Offline, "offline", RUN_MESSAGE_OFFLINE, LOG_WARNING},
    {RunOutcome::Failed, "failed", RUN_MESSAGE_FAILED, LOG_ERR},
    {RunOutcome::Refused, "refused", RUN_MESSAGE_REFUSED, LOG_ERR},
};

const OutcomeInfo &Info(RunOutcome outcome)
{
    for (const OutcomeInfo &info : OUTCOMES)
        if (info.outcome == outcome)
            return info;
    // Reached when the value matches no row, such as an integer cast to RunOutcome. Index 2 is the
    // Failed row, so such a value is reported as a failure; a row inserted above it would change
    // that.
    return OUTCOMES[2];
}

// A field's value without NUL, which a field cannot carry through the journal's API.
std::string Field(std::string_view name, std::string_view value)
{
    std::string field(name);
    field += '=';
    for (char c : value)
        if (c != 0)
            field += c;
    return field;
}

} // namespace

std::string_view RunOutcomeMessageId(RunOutcome outcome) { return Info(outcome).messageId; }

std::string_view RunOutcomeName(RunOutcome outcome) { return Info(outcome).name; }

// The comparison is exact, so an ID in upper-case hex gives nullopt.
std::optional<RunOutcome> RunOutcomeFromMessageId(std::string_view messageId)
{
    for (const OutcomeInfo &info : OUTCOMES)
        if (messageId == info.messageId)
            return info.outcome;
    return std::nullopt;
}

std::vector<std::string> RunJournalFields(const RunJournalEntry &entry)
{
    const OutcomeInfo &info = Info(entry.outcome);
    std::vector<std::string> fields;
    fields.push_back(Field("MESSAGE_ID", info.messageId));
    fields.push_back(Field("MESSAGE", entry.message));
    fields.push_back(Field("PRIORITY", std::to_string(info.priority)));
    // Any kind but "session", an empty one included, is sent under "deskrefresh".
    fields.push_back(Field("SYSLOG_IDENTIFIER", entry.kind == "session" ? "deskctl" : "deskrefresh"));
    fields.push_back(Field("DESKREFRESH_KIND", entry.kind));
    fields.push_back(Field("DESKREFRESH_OUTCOME", info.name));
    fields.push_back(Field("DESKREFRESH_USER", entry.user));
    fields.push_back(Field("DESKREFRESH_HOST", entry.host));
    fields.push_back(Field("DESKREFRESH_EXIT_CODE", std::to_string(entry.exitCode)));
    fields.push_back(Field("DESKREFRESH_APPLICATIONS", std::to_string(entry.applications)));
    fields.push_back(Field("DESKREFRESH_OBJECTS_CREATED", std::to_string(entry.objectsCreated)));
    fields.push_back(Field("DESKREFRESH_FOLDERS_CREATED", std::to_string(entry.foldersCreated)));
    fields.push_back(Field("DESKREFRESH_OBJECTS_REMOVED", std::to_string(entry.objectsRemoved)));
    fields.push_back(Field("DESKREFRESH_FOLDERS_REMOVED", std::to_string(entry.foldersRemoved)));
    if (!entry.domain.empty())
        fields.push_back(Field("DESKREFRESH_DOMAIN", entry.domain));
    if (!entry.domainKind.empty())
        fields.push_back(Field("DESKREFRESH_DOMAIN_KIND", entry.domainKind));
    // Tests whether an age is present, not its value: an age of 0 is sent as "0".
    if (entry.copyAgeSeconds)
        fields.push_back(Field("DESKREFRESH_COPY_AGE", std::to_string(*entry.copyAgeSeconds)));
    // A negative duration is sent as 0.
    fields.push_back(Field("DESKREFRESH_DURATION_MS", std::to_string(entry.durationMs < 0 ? 0 : entry.durationMs)));
    if (!entry.cause.empty())
        fields.push_back(Field("DESKREFRESH_CAUSE", entry.cause));
    if (!entry.step.empty())
        fields.push_back(Field("DESKREFRESH_STEP", entry.step));
    return fields;
}

std::string RunJournalDatagram(const std::vector<std::string> &fields)
{
    std::string datagram;
    for (const std::string &field : fields) {
        // The first "=" ends the name, so a value may hold more of them: "A=b=c" is name "A" and
        // value "b=c". An entry without "=" is skipped.
        size_t equals = field.find('=');
        if (equals == std::string::npos)
            continue;
        std::string_view value = std::string_view(field).substr(equals + 1);
        if (value.find('\n') == std::string_view::npos) {
            datagram += field;
            datagram += '\n';
            continue;
        }
        // A value with a line break: the name, a line break, the value's size as 64 bits
        // little-endian, the value and a line break.
        datagram.append(field, 0, equals);
        datagram += '\n';
        // Held in 64 bits so that the shifts by up to 56 below are defined. The size leaves out
        // the closing line break: a value of 300 bytes (0x012C) is written as 2C 01 and six zero
        // bytes.
        uint64_t size = value.size();
        for (int i = 0; i < 8; ++i)
            datagram += static_cast<char>((size >> (8 * i)) & 0xFF);
        datagram += value;
        datagram += '\n';
    }
    return datagram;
}

bool RunJournalSendTo(const std::string &socketPath, const RunJournalEntry &entry)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, which leaves room for the terminating NUL. The
    // copy below does not write it; it comes from the zeroed address.
    if (socketPath.empty() || socketPath.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, socketPath.data(), socketPath.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    std::string datagram = RunJournalDatagram(RunJournalFields(entry));
    // A datagram goes out whole or not at all, so anything but the full size, -1 included, counts
    // as not sent. MSG_NOSIGNAL keeps a broken socket from raising SIGPIPE.
    bool sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&address),
                         sizeof address) == static_cast<ssize_t>(datagram.size());
    ::close(fd);
    return sent;
}

bool RunJournalSend(const RunJournalEntry &entry) { return RunJournalSendTo(RUN_JOURNAL_SOCKET, entry); }

std::string RunJournalHost()
{
    // The call is given one byte less than the array holds, so the last byte stays NUL even when a
    // long name is cut off without a terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return std::string(name, strnlen(name, sizeof name));
}

} // namespace wks
