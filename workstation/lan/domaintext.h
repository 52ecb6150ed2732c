// The text of a domain file before the parser sees it: its bytes, read through one
// descriptor, and the bound on how deeply it nests.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wks {

// True when the document nests keys, tables and arrays at most DOMAIN_NESTING_MAX levels
// deep; otherwise false with the line and column of the first level too deep.
bool DomainNestingWithin(std::string_view document, size_t *line, size_t *column);

// The bytes of the domain file target as a publish compares them: nullopt when it does not
// exist. False with the reason in *why when it cannot be read or is no regular file.
bool DomainFileLive(const std::filesystem::path &target, std::optional<std::string> *bytes, std::string *why);

// Replaces the domain file target by the document, whole or not at all for every reader,
// provided it still holds `live` (its bytes as the administrator's diff read them, nullopt:
// it did not exist). Under the exclusive lock of ".NAME.lock" beside it, held until the
// rename: target is compared with `live` (else *conflict, the one-line reason in *why, and
// nothing written), the new files killed publishes left are removed, and the bytes go into
// a new file of this publish's own (".NAME.publishing.XXXXXX", mode and owner as target's
// when it exists, else 0644), which is synced and renamed over target, and the folder
// synced. A lock file removed while it was held refuses the rename (another publish may
// hold the new one). A kill at any step leaves target as it was or as it becomes, and
// nothing a later publish trips on. False with the reason in *why.
bool DomainFilePublish(std::string_view document, const std::filesystem::path &target,
                       const std::optional<std::string> &live, bool *conflict, std::string *why);

} // namespace wks
