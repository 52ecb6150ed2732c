// A read-only look at the seal beside the workstation database: what a reader that needs
// only to know whether the committed state changed may learn without opening the database.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wks {

// The SHA-256 digest (lower-case hex) of the database's bytes as its seal records them, when
// the seal applies to the file as it stands now: a seal of the present format, this user's
// own and writable by nobody else, naming the file's device, inode, size and times, and an
// empty or missing log beside the file. Equal digests then mean equal committed states.
// nullopt in every other case (no seal, another file, a log with content): the reader must
// read the state itself. Never writes anything.
std::optional<std::string> SealPeekDigest(const std::filesystem::path &database);

} // namespace wks
