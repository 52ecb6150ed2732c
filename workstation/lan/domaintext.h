// The text of a domain file before the parser sees it: its bytes, read through one
// descriptor, and the bound on how deeply it nests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace wks {

// True when the document nests keys, tables and arrays at most DOMAIN_NESTING_MAX levels
// deep; otherwise false with the line and column of the first level too deep.
bool DomainNestingWithin(std::string_view document, size_t *line, size_t *column);

// Replaces the domain file target by the document, whole or not at all for every reader: the
// bytes go into a new file beside it (".NAME.publishing", mode and owner as target's when
// it exists, else 0644), which is synced and renamed over target, and the folder synced. A
// kill at any step leaves target as it was or as it becomes; the next publish removes what
// a kill left. False with the reason in *why.
bool DomainFilePublish(std::string_view document, const std::filesystem::path &target, std::string *why);

} // namespace wks
