// Whether a directory server's limits let a refresh through: one search as large as the
// largest a refresh makes, asked as the workstation binds.
#include "lan/ldaplimits.h"

#include <algorithm>
#include <chrono>

#include "lan/ldapdomain.h"

namespace wks {

std::optional<std::vector<std::string>> DirectoryLimitsCheck(const DirectorySettings &workstation,
                                                             size_t largestAssignment, std::string *why)
{
    const size_t wanted = std::min(largestAssignment == 0 ? DIRECTORY_SEARCH_IDS_MAX : largestAssignment,
                                   DIRECTORY_SEARCH_IDS_MAX);
    // A bound of exactly the entries wanted: an answer that reaches it was not cut by the
    // server, one that the server ends with its size limit before it was.
    DirectorySettings probing = workstation;
    probing.maxEntries = wanted;
    int code = 0;
    std::unique_ptr<DirectoryConnection> connection = DirectoryConnection::Open(probing, &code, why);
    if (!connection)
        return std::nullopt;
    const std::string identity = workstation.bindDn.empty() ? "anonymous" : workstation.bindDn;
    std::vector<DirectoryEntry> entries;
    code = connection->Search(workstation.baseDn, "base", "(objectClass=*)", {LDAP_PUBLISHED}, &entries);
    if (code != 0) {
        *why = "the domain entry " + workstation.baseDn + " cannot be read as " + identity + ": " +
               connection->LastError();
        return std::nullopt;
    }
    const std::string *published = entries.empty() ? nullptr : entries.front().First(DomainFold(LDAP_PUBLISHED));
    const std::string base = published ? *published : workstation.baseDn;
    auto start = std::chrono::steady_clock::now();
    code = connection->Search(base, "sub", "(objectClass=" + std::string(LDAP_CLASS_APPLICATION) + ")",
                              {LDAP_APP_ID}, &entries);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::string> warnings;
    const std::string asked = "one search of " + std::to_string(wanted) + " applications, the largest a refresh" +
                              (largestAssignment == 0 ? "" : " of the largest assignment") + " makes";
    if (code == DIRECTORY_REFUSED)
        warnings.push_back(connection->LastError() + " (as " + identity + ", for " + asked + ")");
    else if (code != 0 && code != DIRECTORY_TOO_LARGE)
        warnings.push_back("the server did not answer " + asked + " as " + identity + ": " + connection->LastError());
    if (seconds > workstation.timeoutSeconds / 2.0)
        warnings.push_back(asked + " took " + std::to_string(static_cast<int>(seconds)) + " s of the " +
                           std::to_string(workstation.timeoutSeconds) + " s timeout (is zrAppId indexed? " +
                           DIRECTORY_LIMITS_SEE + ")");
    return warnings;
}

} // namespace wks
