// The record of a sound domain file kept between runs in the workstation folder, so that a
// run whose domain file has not changed takes the record without parsing and checking the
// file again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lan/domainfile.h"

namespace wks {

// The record kept for a reading of file (whose bytes were document) in codePage, or nullopt
// when none is kept for exactly those bytes, that name and that code page. A kept record that
// is damaged, cut short, of another format or byte order, not a regular file of this user, or
// writable by its group or others is no record. Cannot fail.
std::optional<DomainRecord> DomainCacheFind(const std::filesystem::path &file, std::string_view document,
                                            uint32_t codePage);

// Keeps the record of a sound reading for the next run, replacing the one kept before. Kept
// only where the workstation folder exists; a record that cannot be written is not kept (the
// next run reads the file). Cannot fail.
void DomainCacheKeep(const std::filesystem::path &file, std::string_view document, uint32_t codePage,
                     const DomainRecord &record);

// The record as bytes, and back; nullopt for bytes that are not a whole, consistent record.
// Every count and index is checked against what is left to read.
std::string DomainRecordEncode(const DomainRecord &record);
std::optional<DomainRecord> DomainRecordDecode(std::string_view bytes);

// Where the kept record lies.
std::filesystem::path DomainCachePath();

} // namespace wks
