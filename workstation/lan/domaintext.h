// The text of a domain file before the parser sees it: its bytes, read through one
// descriptor, and the bound on how deeply it nests.
#pragma once

#include <cstddef>
#include <string_view>

namespace wks {

// True when the document nests keys, tables and arrays at most DOMAIN_NESTING_MAX levels
// deep; otherwise false with the line and column of the first level too deep.
bool DomainNestingWithin(std::string_view document, size_t *line, size_t *column);

} // namespace wks
