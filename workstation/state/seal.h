// The seal: a record beside the workstation database of the bytes that this workstation's
// last write-back left in it, so that the next session can tell, without the engine's full
// check, that nothing has touched the file since, and can tell damage that kept the file's
// size and times (which the engine's check cannot see inside a record) from a write of ours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct sqlite3;

namespace wks {

// Records the database as it stands now: its device, inode, size, modification and change
// times and the SHA-256 digest of the fingerprints of its pieces of 64 KiB. Called when the
// session's connection is closed, so that the engine has moved its log into the file.
// Nothing is recorded when a log with content is left beside it (another connection still
// reads it); any older seal is removed then. Cannot fail: a seal that cannot be written is removed, and the next session
// checks the file in full.
void SealRecord(const std::filesystem::path &database);

// The seal's digest of the database (lower-case hex, the present format's), taken on trust
// without opening the database, for a reader that needs only to know whether the committed
// state changed: given when the seal is this user's own and writable by nobody else, the log
// beside the file is empty or missing, and the file's device, inode, size and times are the
// sealed ones. A seal is written only once a session's connection has closed and removed
// before any write of ours, and a write by anything else moves the file's change time, which
// nobody can set back: equal digests then mean equal committed states. nullopt in every other
// case (no seal, one of an earlier format, another file, a log with content): the reader must
// read the state itself. Never writes anything.
std::optional<std::string> SealPeekDigest(const std::filesystem::path &database);

// Removes the seal of database, before a write of ours changes the file. Cannot fail.
void SealRemove(const std::filesystem::path &database);

// What the seal says of the file that a connection reads.
enum class SealVerdict {
    Holds,  // the file is byte for byte what the seal describes: the engine's check may be skipped
    Absent, // no seal that applies (none, not trusted, another file, other times or size, a log
            // with content): the engine checks the file in full
    Broken, // the file's size and times are the sealed ones but its bytes are not: they were
            // changed without a write of ours, in a way the engine's check may not see
};

// Compares database, read through the connection db holds open inside a read transaction,
// with its seal: the same inode, size and times, an empty log, and the same digest of every
// byte. A seal that is missing, damaged, not this user's own or writable by others is
// Absent. A seal of an older format (a 64-bit digest of its own, or SHA-256 of every byte at
// once) is compared by that digest; the session's end then records the file in the present
// format.
SealVerdict SealCompare(sqlite3 *db, const std::filesystem::path &database);

// The detail of a file whose seal is Broken, for the line that refuses it.
inline constexpr char SEAL_BROKEN_DETAIL[] =
    "its bytes changed since this workstation last wrote it; to start afresh, see the README";

// The 64-bit digest of the first seal format, read for the upgrade, and the fingerprint of
// each piece of the present one (not a defence against a person who can write the file, who
// could write the seal too, but against damage that was not ours). Also the digest of the
// domain cache's own format.
uint64_t SealDigest(const void *bytes, size_t size, uint64_t state);

// Sessions of this process whose database the engine checked in full, and those whose seal
// held in its place; tests watch them.
uint64_t SealFullChecks();
uint64_t SealSkippedChecks();
void SealNoteFullCheck();

} // namespace wks
