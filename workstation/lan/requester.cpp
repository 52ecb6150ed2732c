// The requester's assigned-application list: the entries of a user's applications as the
// domain file assigns them, or the crafted reply a test queued.
#include "lan/requester.h"

#include <algorithm>
#include <cstring>

#include "core/codepage.h"
#include "core/journal.h"
#include "core/traced.h"
#include "lan/arguments.h"
#include "lan/inforce.h"
#include "lan/records.h"
#include "lan/replies.h"
#include "platform/lanapi.h"
#include "state/recorded.h"
#include "state/runrecord.h"

namespace wks {

namespace {

uint16_t GetAllApps(const char *server, const char *userName, uint8_t *buffer, uint16_t *count)
{
    if (!buffer || !count)
        return ERROR_INVALID_PARAMETER;
    if (std::optional<RequesterReply> crafted = ReplyTakeRequester()) {
        std::copy_n(crafted->bytes.begin(), std::min(crafted->bytes.size(), REQUESTER_BUFFER_SIZE), buffer);
        *count = crafted->count;
        return crafted->result;
    }

    uint32_t result = 0;
    uint32_t codePage = ProcessCodePage();
    std::optional<std::string> name = LanTextUtf8(userName, codePage);
    std::shared_ptr<const DomainRecord> domain = DomainInForce(codePage, &result, {name.value_or(""), ""});
    if (!domain)
        return static_cast<uint16_t>(result);
    if (server && !LanIsDomainServer(*domain, server, true))
        return NERR_InvalidComputer;
    const DomainUserRecord *user = name ? DomainFindUser(*domain, *name) : nullptr;
    if (!user)
        return NERR_UserNotFound;
    // What this user's refresh meets at the limits goes into the run's record and the
    // journal: an assignment too large for the reply (the requester then fails for this user
    // alone), a folder definition the refresh cuts.
    for (const std::string &note : user->limitNotes) {
        RunNoteFailure(note);
        if (JournalActive())
            JournalRecord("DomainLimit", note, 0);
    }
    if (user->applications.size() > REQUESTER_MAX_ENTRIES)
        return NERR_BufTooSmall;

    uint8_t *entry = buffer;
    for (size_t index : user->applications) {
        const std::string &id = domain->applications[index].idText;
        std::memset(entry, 0, REQUESTER_ENTRY_SIZE);
        std::memcpy(entry, id.data(), std::min(id.size(), REQUESTER_ID_FIELD - 1));
        WriteLittleEndian16(entry + REQUESTER_ID_FIELD, REQUESTER_ENTRY_SIZE);
        entry += REQUESTER_ENTRY_SIZE;
    }
    *count = static_cast<uint16_t>(user->applications.size());
    return 0;
}

} // namespace

uint16_t RequesterGetAllApps(const char *server, const char *userName, uint8_t *buffer, uint16_t *count)
{
    uint16_t result = TracedCall<uint16_t>(
        "I_NETUSERGETALLAPPS", [&] { return GetAllApps(server, userName, buffer, count); },
        [&] {
            uint32_t codePage = ProcessCodePage();
            return LanJournalText(server, codePage) + "," + LanJournalText(userName, codePage);
        });
    if (result == 0 && count != nullptr)
        RunNoteAssigned(*count);
    else if (result != 0)
        RunNoteFailure("the requester refused the assigned applications (code " + std::to_string(result) + ")");
    return result;
}

} // namespace wks
