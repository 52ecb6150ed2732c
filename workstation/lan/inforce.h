// The domain in force for the LAN services: the domain file that WKS_DOMAIN or the recorded
// settings name, read once per process and again only when the file changes.
#pragma once

#include <cstdint>
#include <memory>

#include "lan/domainfile.h"

namespace wks {

// The domain in force, read for the code page. Returns the record (it never changes; hold
// the pointer for as long as it is used) and sets *result to 0; or returns null with
// *result NERR_WkstaNotStarted when no domain file is in force, NERR_DomainFileFaulty when
// the file is missing, unreadable or faulty.
std::shared_ptr<const DomainRecord> DomainInForce(uint32_t codePage, uint32_t *result);

} // namespace wks
