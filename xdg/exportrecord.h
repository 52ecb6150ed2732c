// The desktop export's record: what the export made, below which root, kept in a folder of
// its own that is also its lock. The record is signed with a key that only this user's
// export folder holds, and so are the digests by which the export knows its files: a record
// or a file it did not write is never taken for its own.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "xdg/exportfiles.h"

namespace xdg {

// The secret of the keyed digests.
using RecordKey = std::array<uint8_t, 16>;

// The keyed digest of bytes (HMAC-SHA-256) as 64 hexadecimal digits.
std::string KeyedDigest(const RecordKey &key, std::string_view bytes);

// A file as the export last saw it, and the digest it held then: a file that still shows
// the same size, times, device and inode holds the same bytes, as any write or change of its
// mode gives it a new change time, which nobody can set back.
struct FileStamp {
    uint64_t size = 0, modifiedNs = 0, changedNs = 0, device = 0, inode = 0;
    std::string digest;
    bool operator==(const FileStamp &other) const = default;
};

// One thing the export made below a root: a folder, or a file with the digests it may hold
// (two while an export that replaces it is under way; a record of the first format holds
// that format's digests until the export has seen each file again), and how it last saw it.
struct RecordedThing {
    bool folder = false;
    std::set<std::string> digests;
    std::optional<FileStamp> stamp;
    bool operator==(const RecordedThing &other) const = default;
};

// A path below a root: the root (absolute) and the path below it ("/"-joined).
using RootPath = std::pair<std::string, std::string>;

struct ExportRecord {
    std::map<std::string, FileIdentity> roots; // each root named below, as it was when recorded
    std::map<std::string, std::string> roles;  // what a root was for ("desktop", …), where known
    std::map<RootPath, RecordedThing> made;
    std::set<RootPath> temporaries; // files an export under way may have left
    bool earlierFormat = false;     // read from a record of the first format: to be written anew
    bool operator==(const ExportRecord &other) const
    {
        return roots == other.roots && roles == other.roles && made == other.made &&
               temporaries == other.temporaries;
    }
};

// The export's own folder, locked by this process for as long as the object lives. The
// lock is on the folder itself, which holds the record: it cannot be removed while it
// holds anything, and one that was replaced while this process waited for it is noticed.
class RecordFolder {
public:
    // Makes the folder (mode 0700, and its missing parents likewise) when missing, refuses
    // one that is a link, belongs to another user or that others may write, and waits for
    // another export's lock. nullopt with *why.
    static std::optional<RecordFolder> Open(const std::filesystem::path &folder, std::string *why);

    // The folder's key, made on first use. False with *why when it can neither be read nor made;
    // *note says when a damaged key was replaced.
    bool Key(RecordKey *key, std::string *note, std::string *why);

    // The last record written with key (in either format); an empty one when there is none,
    // and also, with *note, when the file there was not written with this key or is damaged.
    // Leaves the draft a dead export left behind.
    ExportRecord Read(const RecordKey &key, std::string *note);

    // Writes the record durably (the file and the folder synced) in place of the last one.
    bool Write(const ExportRecord &record, const RecordKey &key, std::string *why);

    // Removes the record, and then the key, durably.
    bool Remove(std::string *why);

    // True while the folder's path still names the folder this object locked.
    bool StillNamed() const;

    const std::filesystem::path &Path() const { return path_; }
    // The folder, open and locked, for the files kept beside the record.
    int Descriptor() const { return fd_.get(); }

private:
    RecordFolder(std::filesystem::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    Fd fd_;
};

} // namespace xdg
