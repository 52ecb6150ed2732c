// The domain in force for the LAN services: the domain file that WKS_DOMAIN or the recorded
// settings name, read once per process and again only when the file changes, or the
// directory server they name.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lan/domaincache.h"
#include "lan/domainfile.h"

namespace wks {

// What a caller is about to look up in the domain (UTF-8, "" for nothing): a directory
// loads only what is asked for; a domain file holds everything anyway.
struct DomainWanted {
    std::string user;        // the user and the applications assigned to them
    std::string application; // the application (and the logged-on user's applications)
};

// The domain in force, read for the code page, holding at least what is wanted. Returns
// the record (it never changes; hold the pointer for as long as it is used) and sets
// *result to 0; or returns null with *result NERR_WkstaNotStarted when no domain is in
// force, NERR_DomainFileFaulty when the file is missing, unreadable or faulty (or the
// directory's domain entry is), NERR_DCNotFound when no directory server answers or the
// bind is refused.
std::shared_ptr<const DomainRecord> DomainInForce(uint32_t codePage, uint32_t *result,
                                                  const DomainWanted &wanted = {});

// The names of the domain in force (its name, controller and logon server), as DomainInForce
// would give them with the same *result, without decoding the applications and users of a
// record kept from an earlier run: what the workstation information and the controller
// lookup need. A later DomainInForce of the session decodes the bytes this one read.
std::optional<DomainNames> DomainNamesInForce(uint32_t codePage, uint32_t *result);

} // namespace wks
