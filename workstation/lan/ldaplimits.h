// Whether a directory server's limits, as the workstation's own identity meets them, let a
// refresh through: what 'deskctl domain check URL' and 'deskctl site check' warn about.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "lan/ldapclient.h"

namespace wks {

// The application IDs one search of a refresh asks for: a refresh of a user of N
// applications makes ceil(N / 64) such searches, besides those of the domain's and the
// user's entries.
constexpr size_t DIRECTORY_SEARCH_IDS_MAX = 64;

// Probes the server as `workstation` binds (the workstation's identity, not an
// administrator's) with the largest search a refresh of the largest assignment makes
// (largestAssignment applications; 0 when it is not known: the largest any refresh
// makes). Returns one line per limit that would cut such a refresh ("the server's size
// limit (20) for anonymous is below the 64 applications one search of a refresh asks
// for: ..."), or a search slower than half the timeout; empty when none would. nullopt
// with *why when the server cannot be asked at all.
std::optional<std::vector<std::string>> DirectoryLimitsCheck(const DirectorySettings &workstation,
                                                             size_t largestAssignment, std::string *why);

} // namespace wks
