// The domain controller lookup of the requester: the controller the domain file names.
#include <cstring>

#include "core/codepage.h"
#include "core/journal.h"
#include "core/traced.h"
#include "lan/arguments.h"
#include "lan/inforce.h"
#include "platform/lanapi.h"
#include "state/recorded.h"

namespace {

// Checks run in the order server, buffer, domain, name, size, and the buffer is written only once
// all have passed, so a failing call leaves it untouched.
APIRET GetDCName(PCSZ server, PCSZ domainName, PVOID buffer, ULONG size)
{
    uint32_t codePage = wks::ProcessCodePage();
    if (!wks::LanIsThisWorkstation(server, codePage))
        return NERR_InvalidComputer;
    if (!buffer)
        return ERROR_INVALID_PARAMETER;

    uint32_t result = 0;
    // The names are enough here, so a record kept from an earlier run can stay undecoded.
    std::optional<wks::DomainNames> domain = wks::DomainNamesInForce(codePage, &result);
    if (!domain)
        return result;
    // Null or "" accepts whichever domain is in force; a name that does not convert counts as not
    // found.
    if (domainName && domainName[0] != '\0') {
        std::optional<std::string> name = wks::LanTextUtf8(domainName, codePage);
        if (!name || wks::DomainFold(*name) != wks::DomainFold(domain->name))
            return NERR_DCNotFound;
    }
    const std::string &controller = domain->controllerText;
    // The terminating NUL counts too: a 5-byte name needs a size of 6.
    if (controller.size() + 1 > size)
        return NERR_BufTooSmall;
    std::memcpy(buffer, controller.c_str(), controller.size() + 1);
    return 0;
}

} // namespace

APIRET Net32GetDCName(PCSZ server, PCSZ domain, PVOID buffer, ULONG size)
{
    // An injected fault replaces the whole lookup, so the buffer then stays unwritten.
    return wks::TracedCall<APIRET>(
        "Net32GetDCName", [&] { return GetDCName(server, domain, buffer, size); },
        [&] {
            uint32_t codePage = wks::ProcessCodePage();
            return wks::LanJournalText(server, codePage) + "," + wks::LanJournalText(domain, codePage) + "," +
                   std::to_string(size);
        });
}
