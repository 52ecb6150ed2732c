// The workstation information of the requester (level 1): who is logged on, in which
// domain, through which logon server.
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

namespace {

// What a failed query means to a person, for the run's record.
std::string FailureText(APIRET result)
{
    std::string what;
    switch (result) {
    case NERR_WkstaNotStarted: what = "no domain is set up (deskctl init --domain FILE, or WKS_DOMAIN)"; break;
    case NERR_NotLoggedOn: what = "nobody is logged on (deskctl logon)"; break;
    case NERR_DomainFileFaulty: what = "the domain file is faulty (deskctl domain check)"; break;
    case NERR_UserNotFound: what = "the logged-on user cannot be written in the code page"; break;
    default: what = "the workstation information cannot be given"; break;
    }
    return what + " (code " + std::to_string(result) + ")";
}

APIRET WkstaGetInfo(PCSZ server, ULONG level, PVOID buffer, ULONG size, ULONG *available)
{
    if (std::optional<wks::WorkstationReply> reply = wks::ReplyTakeWorkstation()) {
        if (buffer != nullptr)
            std::memcpy(buffer, reply->bytes.data(), std::min<size_t>(size, reply->bytes.size()));
        if (available)
            *available = reply->available;
        return reply->result;
    }
    if (level != 1)
        return ERROR_INVALID_LEVEL;
    uint32_t codePage = wks::ProcessCodePage();
    if (!wks::LanIsThisWorkstation(server, codePage))
        return NERR_InvalidComputer;
    if (!buffer && size != 0)
        return ERROR_INVALID_PARAMETER;

    // The requester knows the logon without asking the domain controller: when the
    // directory does not answer, the record carries the user without domain or server.
    uint32_t result = 0;
    std::optional<wks::DomainNames> domain = wks::DomainNamesInForce(codePage, &result);
    if (!domain && result != NERR_DCNotFound)
        return result;
    static const std::string noDomain;
    std::optional<std::string> logonUser = wks::StateLogonUser();
    if (!logonUser)
        return NERR_WkstaNotStarted;
    if (logonUser->empty())
        return NERR_NotLoggedOn;
    std::optional<std::string> userName = wks::Utf8ToCodePage(*logonUser, codePage);
    if (!userName || userName->find('\0') != std::string::npos)
        return NERR_UserNotFound;

    // The texts follow the record in the order user, domain, server.
    struct Text {
        size_t field;
        const std::string *text;
    };
    const Text texts[] = {
        {WKSTA_INFO_1_USERNAME, &*userName},
        {WKSTA_INFO_1_LOGON_DOMAIN, domain ? &domain->nameText : &noDomain},
        {WKSTA_INFO_1_LOGON_SERVER, domain && domain->logonServerText ? &*domain->logonServerText : nullptr},
    };
    size_t needed = WKSTA_INFO_1_SIZE;
    for (const Text &text : texts)
        if (text.text)
            needed += text.text->size() + 1;
    if (available)
        *available = static_cast<ULONG>(needed);
    if (needed > size)
        return NERR_BufTooSmall;

    auto *record = static_cast<uint8_t *>(buffer);
    std::memset(record, 0, WKSTA_INFO_1_SIZE);
    size_t offset = WKSTA_INFO_1_SIZE;
    for (const Text &text : texts) {
        if (!text.text)
            continue;
        WriteLittleEndian32(record + text.field, static_cast<uint32_t>(offset));
        std::memcpy(record + offset, text.text->c_str(), text.text->size() + 1);
        offset += text.text->size() + 1;
    }
    // The program keeps the user name in 24 bytes and the domain in 16, and ends a run whose
    // names do not fit as a failed query.
    if (userName->size() > wks::DOMAIN_USER_MAX || (domain && domain->nameText.size() > wks::DOMAIN_NAME_MAX))
        wks::RunNoteFailure("the logged-on user's or the domain's name is too long for the program",
                            ERROR_BUFFER_OVERFLOW);
    return 0;
}

} // namespace

APIRET Net32WkstaGetInfo(PCSZ server, ULONG level, PVOID buffer, ULONG size, ULONG *available)
{
    APIRET result = wks::TracedCall<APIRET>(
        "Net32WkstaGetInfo", [&] { return WkstaGetInfo(server, level, buffer, size, available); },
        [&] { return wks::LanJournalText(server, wks::ProcessCodePage()) + "," + std::to_string(level) + "," +
                     std::to_string(size); });
    if (result != 0)
        wks::RunNoteFailure(FailureText(result), static_cast<uint16_t>(result));
    return result;
}
