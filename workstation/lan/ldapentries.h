// The entries of a domain in a directory as the workstation reads them (the domain, its
// applications and users), and the domain file they are written as for the domain file's
// reader to check: what the refresh and the whole-domain reads share.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lan/ldapclient.h"

namespace wks::directoryentries {

// The name of the document written from a directory, in the reader's faults.
inline constexpr const char *DOCUMENT_NAME = "directory";

struct RawDomain {
    std::string dn;
    std::optional<std::string> name, controller, logonServer;
    std::string searchBase; // where its applications and users are: the published version, or the base
    bool published = false; // searchBase is a version
};

// The versions of a published domain are below this entry of the domain's.
inline constexpr const char *VERSIONS_RDN = "ou=versions";

// Drops the entries of versions from a search below a domain not (or not yet) published:
// the first publish writes its version below the domain's entry before the pointer moves.
void KeepThisDomain(const RawDomain &domain, std::vector<DirectoryEntry> *entries);

struct RawApplication {
    DirectoryEntry entry;
    std::string id;
    std::vector<std::string> parameters; // NAME=VALUE, in order
};

struct RawUser {
    DirectoryEntry entry;
    std::string name;
    std::vector<std::string> assigned;   // IDs, in order
    std::vector<std::string> parameters; // ID NAME=VALUE, in order
};

// The entries as a search answered them; ordered values in their order, without "{n}".
RawDomain DomainOf(const DirectoryEntry &entry);
RawApplication ApplicationOf(const DirectoryEntry &entry);
RawUser UserOf(const DirectoryEntry &entry);

// A domain file and which entry each of its lines came from.
struct Document {
    std::string text;
    size_t lines = 0;
    std::vector<std::pair<size_t, std::string>> owners; // first line, DN

    void Owner(const std::string &dn) { owners.emplace_back(lines + 1, dn); }
    void Line(const std::string &line)
    {
        text += line;
        text += '\n';
        ++lines;
    }
    // The entry a fault of the reader ("directory:LINE:COLUMN: message") is in, and the
    // message; the DN is "" when the fault names no line.
    std::pair<std::string, std::string> Place(const std::string &fault) const
    {
        std::string prefix = std::string(DOCUMENT_NAME) + ":";
        if (fault.rfind(prefix, 0) != 0)
            return {"", fault};
        std::string rest = fault.substr(prefix.size());
        size_t line = std::strtoul(rest.c_str(), nullptr, 10);
        size_t separator = rest.find(": ");
        std::string message = separator == std::string::npos ? rest : rest.substr(separator + 2);
        std::string dn;
        for (const auto &[first, owner] : owners)
            if (first <= line)
                dn = owner;
        return {line == 0 ? "" : dn, message};
    }
};

// The faults of an entry that a domain file cannot even express: parameters without "=",
// user-level parameters without an ID. Empty when it has none.
std::vector<std::string> EntryFaults(const RawApplication *application, const RawUser *user);

struct WriteRules {
    bool dropUnknownAssignments = false; // a refresh leaves out what a check reports
};

// Writes the domain, the applications and the users as a domain file; values it cannot
// express are reported in *faults and left out.
Document WriteDocument(const RawDomain &domain, const std::vector<const RawApplication *> &applications,
                       const std::vector<const RawUser *> &users, const WriteRules &rules,
                       std::vector<std::string> *faults);

// (&(objectClass=CLASS)INNER)
std::string ClassFilter(const char *objectClass, const std::string &inner);

// The attributes a search asks for, of the domain's, an application's and a user's entry.
const std::vector<std::string> &DomainAttributes();
const std::vector<std::string> &ApplicationAttributes();
const std::vector<std::string> &UserAttributes();

// The domain entry at the base. Returns 0, or the search's code (LDAP_NO_SUCH_OBJECT 32
// when the base is missing, or 32 as well when it is no domain or its published version
// is not below it).
int ReadDomainEntry(DirectoryConnection &connection, const std::string &base, std::optional<RawDomain> *domain);

} // namespace wks::directoryentries
