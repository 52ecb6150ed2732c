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

// The domain's names at the head of a record: what the workstation information and the
// controller lookup answer with, without the applications and users behind them.
struct DomainNames {
    std::string name;                           // UTF-8
    std::string nameText;                       // the domain name, controller and logon server
    std::string controllerText;                 // in the code page; the logon server is nullopt
    std::optional<std::string> logonServerText; // when the file names none
};

// The names of a record.
DomainNames DomainNamesOf(const DomainRecord &record);

// A kept record found for a reading, read as far as its names: its whole record is read and
// decoded when first needed (DomainCacheHitRecord), from the same cache file.
struct DomainCacheHit {
    uint32_t codePage = 0;
    DomainNames names;
    size_t recordAt = 0;                      // where the record begins in the cache file
    uint64_t headDigest = 0;                  // of the bytes before it, where the digest of the whole runs on from
    uint64_t device = 0, inode = 0, size = 0; // the cache file read
    int64_t changedSeconds = 0, changedNanoseconds = 0;
};

// The hit kept for a reading of file (whose bytes were document) in codePage, or nullopt
// when none is kept for exactly those bytes, that name and that code page. A kept record that
// is damaged, cut short, of another format or byte order, not a regular file of this user, or
// writable by its group or others is no record. Cannot fail.
std::optional<DomainCacheHit> DomainCacheFindHit(const std::filesystem::path &file, std::string_view document,
                                                 uint32_t codePage);

// The whole record of a hit; nullopt when the cache file is no longer the one the hit read,
// or its bytes are not a whole, consistent record of the hit's names and code page (no
// record then). Cannot fail.
std::optional<DomainRecord> DomainCacheHitRecord(const DomainCacheHit &hit);

// The record kept for a reading, as DomainCacheFindHit finds it, decoded whole.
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
