// The seal: a record beside the workstation database of the bytes that this workstation's
// last write-back left in it, so that the next session can tell, without the engine's full
// check, that nothing has touched the file since.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

struct sqlite3;

namespace wks {

// Records the database as it stands now: its device, inode, size, modification and change
// times and a digest of every byte. Called when the session's connection is closed, so that
// the engine has moved its log into the file. Nothing is recorded when a log with content
// is left beside it (another connection still reads it); any older seal is removed then.
// Cannot fail: a seal that cannot be written is removed, and the next session checks the
// file in full.
void SealRecord(const std::filesystem::path &database);

// Removes the seal of database. Cannot fail.
void SealRemove(const std::filesystem::path &database);

// True when database, read through the connection db holds open inside a read transaction,
// is byte for byte what its seal describes, is still the file the seal names (the same
// inode, size and times), and its log holds nothing. A seal that is missing, damaged, not
// this user's own or writable by others never holds.
bool SealHolds(sqlite3 *db, const std::filesystem::path &database);

// The digest the seal keeps of a file's bytes (64 bits; not a defence against a person who
// can write the file, who could write the seal too, but against damage that was not ours).
uint64_t SealDigest(const void *bytes, size_t size, uint64_t state);

// Sessions of this process whose database the engine checked in full, and those whose seal
// held in its place; tests watch them.
uint64_t SealFullChecks();
uint64_t SealSkippedChecks();
void SealNoteFullCheck();

} // namespace wks
