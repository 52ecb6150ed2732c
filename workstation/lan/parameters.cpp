// The network extension library's application parameter query: the parameters of one
// application at domain level or for one user, as records with their UCS-2 texts.
#include <algorithm>

#include "core/codepage.h"
#include "core/journal.h"
#include "core/traced.h"
#include "lan/arguments.h"
#include "lan/inforce.h"
#include "lan/records.h"
#include "lan/replies.h"
#include "platform/lanapi.h"
#include "state/recorded.h"

namespace {

// What the first out-value carries: the level the records belong to.
constexpr ULONG REFERENCE_DOMAIN_LEVEL = 0;
constexpr ULONG REFERENCE_USER_LEVEL = 1;

// Checks run in a fixed order that decides which error a caller sees: arguments, a queued crafted
// reply, the domain, the server, the application, then the user. On the ordinary path all three
// out-values are written only on success; a short buffer sets just the size.
APIRET QueryAppParameters(PCSZ server, ULONG *reference, const UniChar *appId, const UniChar *userName,
                          ULONG one, ULONG fields, PVOID buffer, ULONG size, ULONG *recordCount,
                          ULONG *sizeNeeded, ULONG zero)
{
    if (one != NETZR_QUERY_ONE || fields != NETZR_QUERY_FIELDS || zero != NETZR_QUERY_ZERO || !reference || !recordCount || !sizeNeeded ||
        (!buffer && size != 0))
        return ERROR_INVALID_PARAMETER;
    // Taking a reply removes it from its queue, so it answers one call only, and the domain is not
    // consulted for that call.
    if (std::optional<wks::ParameterReply> crafted = wks::ReplyTakeParameterQuery()) {
        if (buffer)
            std::copy_n(crafted->bytes.begin(), std::min<size_t>(crafted->bytes.size(), size),
                        static_cast<uint8_t *>(buffer));
        *recordCount = crafted->recordCount;
        *reference = crafted->reference;
        // Count and reference are stored whatever the crafted result is, but the size only with
        // success or a short buffer; with other results the caller's value stays.
        if (crafted->result == 0 || crafted->result == NERR_BufTooSmall)
            *sizeNeeded = crafted->sizeNeeded;
        return crafted->result;
    }

    uint32_t result = 0;
    std::optional<std::string> id = wks::LanUcsUtf8(appId);
    // An empty optional means either no user name or one that did not convert, so the later
    // branches test userName itself; a failed conversion ends as NERR_UserNotFound instead of a
    // domain-level answer.
    std::optional<std::string> user = userName ? wks::LanUcsUtf8(userName) : std::nullopt;
    std::shared_ptr<const wks::DomainRecord> domain =
        wks::DomainInForce(wks::ProcessCodePage(), &result, {user.value_or(""), id.value_or("")});
    if (!domain)
        return result;
    if (!wks::LanIsDomainServer(*domain, server, false))
        return NERR_InvalidComputer;
    const wks::DomainApplicationRecord *application = id ? wks::DomainFindApplication(*domain, *id) : nullptr;
    if (!application)
        return NERR_AppNotFound;

    static const std::vector<wks::DomainParameter> none;
    const std::vector<wks::DomainParameter> *parameters = &application->parameters;
    if (userName) {
        const wks::DomainUserRecord *record = user ? wks::DomainFindUser(*domain, *user) : nullptr;
        if (!record)
            return NERR_UserNotFound;
        // A user's parameters are keyed by the application's position in the domain's list, so the
        // third application has index 2. The pointer must point into that same vector.
        size_t index = static_cast<size_t>(application - domain->applications.data());
        auto found = record->parameters.find(index);
        // A user without parameters for this application gets an empty, successful answer; the
        // domain-level ones are not substituted.
        parameters = found == record->parameters.end() ? &none : &found->second;
    }

    // The records only borrow the texts, which the domain pointer keeps alive until the image is
    // written.
    std::vector<wks::ParameterRecordTexts> records;
    records.reserve(parameters->size());
    for (const wks::DomainParameter &parameter : *parameters)
        records.push_back({&parameter.nameUcs, &parameter.valueUcs});
    // One record with name "AB" and value "C" needs 28 + 6 + 4 = 38 bytes.
    size_t needed = wks::ParameterRecordsSize(records);
    if (needed > UINT32_MAX)
        return ERROR_INVALID_PARAMETER;
    if (needed > size) {
        *sizeNeeded = static_cast<ULONG>(needed);
        return NERR_BufTooSmall;
    }
    // A null buffer gets here only with size 0, hence with nothing to write.
    if (needed != 0)
        wks::ParameterRecordsWrite(records, static_cast<uint8_t *>(buffer));
    *recordCount = static_cast<ULONG>(records.size());
    *reference = userName ? REFERENCE_USER_LEVEL : REFERENCE_DOMAIN_LEVEL;
    *sizeNeeded = static_cast<ULONG>(needed);
    return 0;
}

} // namespace

APIRET NetZrQueryAppParameters(PCSZ server, ULONG *reference, const UniChar *appId, const UniChar *userName,
                               ULONG one, ULONG fields, PVOID buffer, ULONG size, ULONG *recordCount,
                               ULONG *reserved, ULONG *sizeNeeded, ULONG zero)
{
    (void)reserved; // the caller's to clear; the query leaves it as it is
    return wks::TracedCall<APIRET>(
        "NetZrQueryAppParameters",
        [&] {
            return QueryAppParameters(server, reference, appId, userName, one, fields, buffer, size, recordCount,
                                      sizeNeeded, zero);
        },
        [&] {
            return wks::LanJournalText(server, wks::ProcessCodePage()) + "," + wks::LanJournalUcs(userName) + "," +
                   wks::LanJournalUcs(appId);
        });
}
