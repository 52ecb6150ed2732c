// The structured journal entry of a run or session: its fields, and sending them.
#include "core/runjournal.h"

#include <cstring>

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace wks {

namespace {

struct OutcomeInfo {
    RunOutcome outcome;
    const char *name;
    const char *messageId;
    int priority;
};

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
    if (entry.copyAgeSeconds)
        fields.push_back(Field("DESKREFRESH_COPY_AGE", std::to_string(*entry.copyAgeSeconds)));
    fields.push_back(Field("DESKREFRESH_DURATION_MS", std::to_string(entry.durationMs < 0 ? 0 : entry.durationMs)));
    if (!entry.cause.empty())
        fields.push_back(Field("DESKREFRESH_CAUSE", entry.cause));
    if (!entry.step.empty())
        fields.push_back(Field("DESKREFRESH_STEP", entry.step));
    return fields;
}

bool RunJournalSend(const RunJournalEntry &entry)
{
    std::vector<std::string> fields = RunJournalFields(entry);
    std::vector<iovec> vectors;
    vectors.reserve(fields.size());
    for (std::string &field : fields)
        vectors.push_back(iovec{field.data(), field.size()});
    return sd_journal_sendv(vectors.data(), static_cast<int>(vectors.size())) >= 0;
}

std::string RunJournalHost()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "";
    return std::string(name, strnlen(name, sizeof name));
}

} // namespace wks
