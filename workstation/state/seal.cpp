// The seal of the workstation database: written beside it when a session's connection has
// closed, and compared with the file, byte for byte, when the next session reads it: the
// digest is SHA-256 over a 64-bit fingerprint of each 64 KiB piece, so that the comparison at
// every open costs a pass of the fingerprint over the file (several times faster than SHA-256
// of every byte) and damage of any piece is missed only by a chance of 2^-64. The engine's full check finds damage that something other than this workstation did to
// the file's structure; a file that is exactly the bytes the last write-back left cannot hold
// such damage, and reading and hashing it costs a small part of the check. A file that kept
// the sealed size and times but not the sealed bytes was changed by something else, inside
// its records too, where the engine's check does not look.
#include "state/seal.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.h"
#include "state/enginefile.h"

namespace wks {

namespace {

constexpr char SEAL_SUFFIX[] = "-seal";
// One draft name, written under the workstation lock: a draft that a killed process left is
// the next draft, not litter.
constexpr char SEAL_DRAFT_SUFFIX[] = ".new";
constexpr char SEAL_MAGIC[] = "deskrefresh-seal 3";       // SHA-256 of the pieces' fingerprints
constexpr char SEAL_MAGIC_WHOLE[] = "deskrefresh-seal 2"; // the second format: SHA-256 of every byte at once
constexpr char SEAL_MAGIC_FIRST[] = "deskrefresh-seal 1"; // the first format: SealDigest
constexpr size_t SEAL_TEXT_MAX = 256;
constexpr size_t DIGEST_CHUNK = 64 * 1024;              // bytes read and folded at a time: one piece
constexpr uint64_t DIGEST_SEED = 0x6465736b7365616cULL; // of the first format

std::atomic<uint64_t> fullChecks{0}, skippedChecks{0};

// The formats of the seal.
enum class SealFormat {
    Pieces, // the present one: SHA-256 of the fingerprints (SealDigest) of the pieces of DIGEST_CHUNK bytes
    Whole,  // the second one (SHA-256 of every byte), read once for the upgrade
    First,  // the first one (SealDigest), read once for the upgrade
};

// What the seal says of the file.
struct SealFacts {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedSeconds = 0, modifiedNanoseconds = 0, changedSeconds = 0, changedNanoseconds = 0;

    bool operator==(const SealFacts &) const = default;
};

// A seal as read: the facts, and the digest in the format's spelling (lower-case hex).
struct Seal {
    SealFacts facts;
    SealFormat format = SealFormat::Pieces;
    std::string digest;
};

std::string SealPath(const std::filesystem::path &database) { return database.string() + SEAL_SUFFIX; }

// The facts of the file that the path names now, digest apart; false when it is not a
// regular file.
bool StatFacts(const std::filesystem::path &database, SealFacts *facts)
{
    struct stat status {};
    if (::lstat(database.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
        return false;
    facts->device = uint64_t(status.st_dev);
    facts->inode = uint64_t(status.st_ino);
    facts->size = uint64_t(status.st_size);
    facts->modifiedSeconds = status.st_mtim.tv_sec;
    facts->modifiedNanoseconds = status.st_mtim.tv_nsec;
    facts->changedSeconds = status.st_ctim.tv_sec;
    facts->changedNanoseconds = status.st_ctim.tv_nsec;
    return true;
}

// True when the log beside the database is missing or empty: the file alone is the state.
bool LogEmpty(const std::filesystem::path &database)
{
    struct stat status {};
    std::string log = database.string() + "-wal";
    if (::lstat(log.c_str(), &status) != 0)
        return errno == ENOENT;
    return S_ISREG(status.st_mode) && status.st_size == 0;
}

// The digest in format of size bytes read through the engine's file layer (whose close never
// drops a lock that a connection of this process holds on the file); false when a read or
// the hash fails.
bool DigestThrough(sqlite3_file *file, uint64_t size, SealFormat format, std::string *digest)
{
    std::vector<unsigned char> chunk(DIGEST_CHUNK);
    Sha256 hash;
    uint64_t state = DIGEST_SEED ^ size;
    bool read = true;
    for (uint64_t offset = 0; read && offset < size;) {
        size_t length = size - offset < DIGEST_CHUNK ? size_t(size - offset) : DIGEST_CHUNK;
        read = file->pMethods->xRead(file, chunk.data(), int(length), sqlite3_int64(offset)) == SQLITE_OK;
        if (read && format == SealFormat::Pieces) {
            // Each fingerprint in little-endian order, so that every machine names one file alike.
            uint64_t value = SealDigest(chunk.data(), length, DIGEST_SEED);
            unsigned char fingerprint[sizeof value];
            for (size_t i = 0; i < sizeof value; ++i)
                fingerprint[i] = static_cast<unsigned char>(value >> (8 * i));
            hash.Add(fingerprint, sizeof fingerprint);
        } else if (read && format == SealFormat::Whole) {
            hash.Add(chunk.data(), length);
        } else if (read) {
            state = SealDigest(chunk.data(), length, state);
        }
        offset += length;
    }
    if (!read)
        return false;
    if (format == SealFormat::First) {
        char text[17];
        std::snprintf(text, sizeof text, "%016" PRIx64, state);
        *digest = text;
    } else {
        *digest = HexText(hash.Finish());
    }
    return true;
}

// The digest of the file as a fresh handle of the engine's file layer reads it.
bool DigestFile(const std::filesystem::path &database, uint64_t size, std::string *digest)
{
    return ReadThroughEngine(database, [&](sqlite3_file *handle) {
               return DigestThrough(handle, size, SealFormat::Pieces, digest) ? SQLITE_OK
                                                                              : SQLITE_IOERR_READ;
           }) == SQLITE_OK;
}

std::string SealText(const SealFacts &facts, SealFormat format, const std::string &digest)
{
    char text[SEAL_TEXT_MAX];
    std::snprintf(text, sizeof text,
                  "%s\n%" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 " %s\n",
                  format == SealFormat::Pieces  ? SEAL_MAGIC
                  : format == SealFormat::Whole ? SEAL_MAGIC_WHOLE
                                                : SEAL_MAGIC_FIRST,
                  facts.device, facts.inode,
                  facts.size, facts.modifiedSeconds, facts.modifiedNanoseconds, facts.changedSeconds,
                  facts.changedNanoseconds, digest.c_str());
    return text;
}

// Reads the seal: a regular file of this user that nobody else may write, reached without
// a link, holding exactly what SealText writes in either format.
bool ReadSeal(const std::filesystem::path &database, Seal *seal)
{
    int fd = ::open(SealPath(database).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat status {};
    char text[SEAL_TEXT_MAX + 1];
    ssize_t length = -1;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        length = ::read(fd, text, SEAL_TEXT_MAX);
    ::close(fd);
    if (length <= 0 || size_t(length) >= SEAL_TEXT_MAX)
        return false;
    text[length] = 0;
    Seal read;
    unsigned long long device = 0, inode = 0, size = 0;
    long long modified = 0, modifiedNs = 0, changed = 0, changedNs = 0;
    char magic[32] = {0};
    char digest[2 * SHA256_BYTES + 1] = {0};
    int consumed = 0;
    if (std::sscanf(text, "%31[^\n]\n%llu %llu %llu %lld %lld %lld %lld %64[0-9a-f]\n%n", magic, &device, &inode,
                    &size, &modified, &modifiedNs, &changed, &changedNs, digest, &consumed) != 9 ||
        consumed != length)
        return false;
    if (std::strcmp(magic, SEAL_MAGIC) == 0 && std::strlen(digest) == 2 * SHA256_BYTES)
        read.format = SealFormat::Pieces;
    else if (std::strcmp(magic, SEAL_MAGIC_WHOLE) == 0 && std::strlen(digest) == 2 * SHA256_BYTES)
        read.format = SealFormat::Whole;
    else if (std::strcmp(magic, SEAL_MAGIC_FIRST) == 0 && std::strlen(digest) == 16)
        read.format = SealFormat::First;
    else
        return false;
    read.facts.device = device;
    read.facts.inode = inode;
    read.facts.size = size;
    read.facts.modifiedSeconds = modified;
    read.facts.modifiedNanoseconds = modifiedNs;
    read.facts.changedSeconds = changed;
    read.facts.changedNanoseconds = changedNs;
    read.digest = digest;
    // What SealText makes of these facts must be what was read: no other spelling passes.
    if (SealText(read.facts, read.format, read.digest) != std::string(text, size_t(length)))
        return false;
    *seal = read;
    return true;
}

uint64_t Mix(uint64_t value)
{
    value ^= value >> 32;
    value *= 0xd6e8feb86659fd93ULL;
    value ^= value >> 32;
    return value;
}

} // namespace

uint64_t SealDigest(const void *bytes, size_t size, uint64_t state)
{
    // Four independent lanes over 8-byte words, so that the multiplications overlap.
    constexpr uint64_t PRIME = 0x9E3779B97F4A7C15ULL;
    const auto *at = static_cast<const unsigned char *>(bytes);
    uint64_t lanes[4] = {state ^ 1, state ^ 2, state ^ 3, state ^ 4};
    size_t offset = 0;
    for (; offset + 32 <= size; offset += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            uint64_t word;
            std::memcpy(&word, at + offset + size_t(lane) * 8, sizeof word);
            lanes[lane] = (lanes[lane] ^ word) * PRIME;
            lanes[lane] ^= lanes[lane] >> 29;
        }
    }
    uint64_t tail = size;
    for (; offset < size; ++offset)
        tail = (tail ^ at[offset]) * PRIME;
    uint64_t folded = state;
    for (uint64_t lane : lanes)
        folded = Mix(folded ^ lane) * PRIME;
    return Mix(folded ^ tail);
}

void SealRemove(const std::filesystem::path &database) { ::unlink(SealPath(database).c_str()); }

std::optional<std::string> SealPeekDigest(const std::filesystem::path &database)
{
    Seal seal;
    SealFacts now;
    // The log first: a commit lands there before it reaches the file.
    if (!ReadSeal(database, &seal) || seal.format != SealFormat::Pieces || !LogEmpty(database) ||
        !StatFacts(database, &now) || !(now == seal.facts))
        return std::nullopt;
    return seal.digest;
}

void SealRecord(const std::filesystem::path &database)
{
    SealFacts facts, after;
    std::string digest;
    if (!LogEmpty(database) || !StatFacts(database, &facts) || !DigestFile(database, facts.size, &digest) ||
        !StatFacts(database, &after) || after.inode != facts.inode || after.size != facts.size ||
        after.changedSeconds != facts.changedSeconds || after.changedNanoseconds != facts.changedNanoseconds) {
        SealRemove(database);
        return;
    }
    std::string draft = SealPath(database) + SEAL_DRAFT_SUFFIX;
    int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        SealRemove(database);
        return;
    }
    std::string text = SealText(facts, SealFormat::Pieces, digest);
    bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(draft.c_str(), SealPath(database).c_str()) != 0) {
        ::unlink(draft.c_str());
        SealRemove(database);
    }
}

SealVerdict SealCompare(sqlite3 *db, const std::filesystem::path &database)
{
    Seal seal;
    SealFacts before, after;
    sqlite3_file *file = nullptr;
    if (!ReadSeal(database, &seal) || !LogEmpty(database) || !StatFacts(database, &before) || !(before == seal.facts))
        return SealVerdict::Absent;
    sqlite3_int64 size = 0;
    std::string digest;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->xFileSize(file, &size) != SQLITE_OK ||
        uint64_t(size) != seal.facts.size || !DigestThrough(file, seal.facts.size, seal.format, &digest))
        return SealVerdict::Absent;
    // The path still names the file read, untouched while it was read: a write of ours
    // meanwhile would have moved its times on.
    if (!StatFacts(database, &after) || !(after == seal.facts))
        return SealVerdict::Absent;
    if (digest != seal.digest)
        return SealVerdict::Broken;
    skippedChecks.fetch_add(1, std::memory_order_relaxed);
    return SealVerdict::Holds;
}

uint64_t SealFullChecks() { return fullChecks.load(std::memory_order_relaxed); }
uint64_t SealSkippedChecks() { return skippedChecks.load(std::memory_order_relaxed); }
void SealNoteFullCheck() { fullChecks.fetch_add(1, std::memory_order_relaxed); }

} // namespace wks
