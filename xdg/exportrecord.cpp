// The desktop export's record and its folder: the lock, the key, the keyed digests, and the
// record as signed lines written durably in place of the last one.
#include "xdg/exportrecord.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.h"
#include "core/number.h"
#include "xdg/exportupgrade.h"

namespace xdg {

namespace fs = std::filesystem;

namespace {

const char KEY_NAME[] = "key";
const char KEY_DRAFT_NAME[] = "key.new";
const char RECORD_NAME[] = "record";
const char RECORD_DRAFT_NAME[] = "record.new";
const char RECORD_HEADER[] = "deskrefresh export record 2";
const char EARLIER_RECORD_HEADER[] = "deskrefresh export record 1"; // read for the upgrade only
// 64 << 20 is 67108864 bytes, 64 MiB. Read treats a larger record as unreadable.
constexpr size_t RECORD_BYTES_MAX = 64 << 20;
constexpr int LOCK_ATTEMPTS = 8; // tries, each after the folder was replaced while this process waited

// ---- The record as text ---------------------------------------------------------------------

// The tab-separated fields of a line (an empty one after a trailing tab).
std::vector<std::string> Fields(std::string_view line)
{
    std::vector<std::string> fields;
    for (size_t start = 0;;) {
        size_t tab = line.find('\t', start);
        fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            return fields;
        start = tab + 1;
    }
}

std::optional<uint64_t> Number(const std::string &text)
{
    return wks::ParseDecimal<uint64_t>(text, 0, UINT64_MAX);
}

// A digest of either format: 64 hexadecimal digits, or the first format's 32.
bool IsDigest(const std::string &text)
{
    return (text.size() == 64 || text.size() == 32) && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A root's role as the record names it: lower-case letters and "-", or "-" for none.
bool IsRole(const std::string &text)
{
    return !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
}

// A root as a record names it: absolute, in its plain form, no tab or line break.
bool UsableRootPath(const std::string &root)
{
    // A path that normalizing would change is refused: "/home//u" becomes "/home/u" and so does
    // not pass. One spelling for a root keeps it from standing in the record twice.
    return !root.empty() && root[0] == '/' && fs::path(root).lexically_normal().string() == root &&
           root.find_first_of(std::string_view("\0\t\n", 3)) == std::string::npos;
}

std::string Body(const ExportRecord &record)
{
    std::map<std::string, size_t> index;
    std::string text = std::string(RECORD_HEADER) + "\n";
    for (const auto &[root, identity] : record.roots) {
        index[root] = index.size();
        auto role = record.roles.find(root);
        text += "R\t" + std::to_string(identity.device) + "\t" + std::to_string(identity.inode) + "\t" +
                (role != record.roles.end() ? role->second : std::string("-")) + "\t" + root + "\n";
    }
    for (const auto &[key, thing] : record.made) {
        std::string at = std::to_string(index.at(key.first)) + "\t" + key.second;
        if (thing.folder) {
            text += "D\t" + at + "\n";
            continue;
        }
        text += "F\t" + at;
        for (const std::string &digest : thing.digests)
            text += "\t" + digest;
        text += "\n";
        if (const std::optional<FileStamp> &stamp = thing.stamp)
            text += "S\t" + at + "\t" + std::to_string(stamp->size) + "\t" + std::to_string(stamp->modifiedNs) +
                    "\t" + std::to_string(stamp->changedNs) + "\t" + std::to_string(stamp->device) + "\t" +
                    std::to_string(stamp->inode) + "\t" + stamp->digest + "\n";
    }
    for (const auto &[root, path] : record.temporaries)
        text += "T\t" + std::to_string(index.at(root)) + "\t" + path + "\n";
    return text;
}

// The record the text holds (first is the format that came before roles and stamps);
// nullopt when any line is not one the export writes.
std::optional<ExportRecord> Parse(const std::string &body, bool first)
{
    ExportRecord record;
    record.earlierFormat = first;
    std::vector<std::string> roots;
    std::string_view text = body;
    size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, end) != (first ? EARLIER_RECORD_HEADER : RECORD_HEADER))
        return std::nullopt;
    const size_t rootFields = first ? 4 : 5;
    for (size_t start = end + 1; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::vector<std::string> fields = Fields(text.substr(start, end - start));
        if (fields.empty())
            return std::nullopt;
        const std::string &kind = fields[0];
        if (kind == "R") {
            std::optional<uint64_t> device = fields.size() == rootFields ? Number(fields[1]) : std::nullopt;
            std::optional<uint64_t> inode = fields.size() == rootFields ? Number(fields[2]) : std::nullopt;
            const std::string &root = fields.back();
            if (!device || !inode || !UsableRootPath(root) || record.roots.count(root) != 0 ||
                (!first && !IsRole(fields[3])))
                return std::nullopt;
            record.roots[root] = FileIdentity{*device, *inode};
            if (!first && fields[3] != "-")
                record.roles[root] = fields[3];
            roots.push_back(root);
            continue;
        }
        std::optional<uint64_t> root = fields.size() >= 3 ? Number(fields[1]) : std::nullopt;
        if (!root || *root >= roots.size() || !PathBelowRoot(fields[2]))
            return std::nullopt;
        RootPath at{roots[*root], fields[2]};
        if (kind == "D" && fields.size() == 3) {
            record.made[at] = RecordedThing{true, {}, std::nullopt};
        } else if (kind == "F" && fields.size() >= 4) {
            RecordedThing file;
            for (size_t i = 3; i < fields.size(); ++i) {
                if (!IsDigest(fields[i]))
                    return std::nullopt;
                file.digests.insert(fields[i]);
            }
            record.made[at] = std::move(file);
        } else if (kind == "S" && !first && fields.size() == 9) {
            // How the export last saw a file it recorded on the line before.
            auto file = record.made.find(at);
            FileStamp stamp;
            std::optional<uint64_t> numbers[5];
            for (size_t i = 0; i < 5; ++i)
                numbers[i] = Number(fields[3 + i]);
            if (file == record.made.end() || file->second.folder || file->second.stamp ||
                std::any_of(std::begin(numbers), std::end(numbers), [](const auto &n) { return !n; }) ||
                !IsDigest(fields[8]) || file->second.digests.count(fields[8]) == 0)
                return std::nullopt;
            file->second.stamp = FileStamp{*numbers[0], *numbers[1], *numbers[2], *numbers[3], *numbers[4], fields[8]};
        } else if (kind == "T" && fields.size() == 3) {
            record.temporaries.insert(at);
        } else {
            return std::nullopt;
        }
    }
    return record;
}

// A file of the folder that only this user may read and write, and nobody else write.
bool PrivateFile(int fd)
{
    struct stat status {};
    // Mode 0600 passes, while 0640 fails on the group's read bit. The checks run on the open
    // descriptor, so they hold for the very file that is read afterwards.
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

// Writes bytes as the file name of the folder, by a draft renamed over it, both synced.
bool WriteDurably(int folderFd, const char *name, const char *draft, std::string_view bytes, std::string *why)
{
    // A draft from a stopped run has to go first, because CreateFileAt refuses an existing name.
    // ENOENT is the usual case.
    if (::unlinkat(folderFd, draft, 0) != 0 && errno != ENOENT) {
        *why = std::string("cannot remove ") + draft + ": " + std::strerror(errno);
        return false;
    }
    bool written = CreateFileAt(folderFd, draft, bytes, 0600);
    if (written) {
        // CreateFileAt closes its descriptor, so the draft is opened again to sync it; fsync
        // accepts a descriptor opened for reading.
        Fd fd(::openat(folderFd, draft, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        written = fd.valid() && SyncFile(fd.get());
    }
    // The draft's bytes reach the disk before the rename, so a crash leaves either the old file or
    // the complete new one under the name. Syncing the folder then makes the rename itself last.
    // If just that final sync fails, false is returned although the new file already has its name.
    written = written && RenameAt(folderFd, draft, name, true) && SyncFile(folderFd);
    if (!written) {
        // Kept now because the unlinkat that follows may overwrite errno.
        int error = errno;
        ::unlinkat(folderFd, draft, 0);
        *why = std::string("cannot write ") + name + ": " + std::strerror(error);
    }
    return written;
}

// Makes the missing folders of path, each with mode 0700.
bool MakeFolders(const fs::path &path, std::string *why)
{
    fs::path built;
    for (const fs::path &part : path) {
        built /= part;
        // Goes from the root down, so for "/a/b" it tries "/", "/a" and "/a/b". Folders that exist
        // answer EEXIST and keep their mode. A file in the way answers the same, and shows up at
        // the next mkdir or when Open opens the folder.
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot make the folder " + built.string() + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

} // namespace

std::string KeyedDigest(const RecordKey &key, std::string_view bytes)
{
    std::string_view keyBytes(reinterpret_cast<const char *>(key.data()), key.size());
    return wks::HexText(wks::HmacSha256(keyBytes, bytes));
}

std::optional<RecordFolder> RecordFolder::Open(const fs::path &folder, std::string *why)
{
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // The folder and its parents are made only when missing: each export but the first
        // finds them.
        if (!fd.valid() && errno == ENOENT) {
            if (!MakeFolders(folder, why))
                return std::nullopt;
            fd = Fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!fd.valid()) {
            int error = errno;
            // With O_DIRECTORY a link is refused as "not a directory": say what stands there.
            struct stat named {};
            bool link = ::lstat(folder.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
            *why = "cannot open the export's folder " + folder.string() + ": " +
                   (link || error == ELOOP ? std::string("it is a symbolic link")
                    : error == ENOTDIR     ? std::string("it is not a folder")
                                           : std::strerror(error));
            return std::nullopt;
        }
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            *why = "the export's folder " + folder.string() + " belongs to another user or others may write it";
            return std::nullopt;
        }
        if (!FlockRetried(fd.get(), LOCK_EX)) {
            *why = "cannot lock the export's folder " + folder.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        RecordFolder opened(folder, std::move(fd));
        if (opened.StillNamed())
            return opened;
    }
    *why = "cannot lock the export's folder " + folder.string() + ": it keeps being replaced";
    return std::nullopt;
}

bool RecordFolder::StillNamed() const
{
    struct stat named {};
    std::optional<FileIdentity> held = IdentityOf(fd_.get());
    // lstat does not follow links, so a symbolic link put in the folder's place counts as a
    // replacement even when it leads to the same folder.
    return held && ::lstat(path_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
           *held == FileIdentity{static_cast<uint64_t>(named.st_dev), static_cast<uint64_t>(named.st_ino)};
}

bool RecordFolder::Key(RecordKey *key, std::string *note, std::string *why)
{
    Fd fd(::openat(fd_.get(), KEY_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // The key must be exactly 16 bytes: this read has to fill it and the next one has to find the
    // end of the file. A file of 17 bytes is treated as damaged.
    if (fd.valid() && PrivateFile(fd.get()) && ::read(fd.get(), key->data(), key->size()) == ssize_t(key->size())) {
        char more;
        if (::read(fd.get(), &more, 1) == 0)
            return true;
    }
    // A missing file is the first use and gives no note. With a new key the old record's signature
    // no longer matches, so Read returns an empty record.
    if (fd.valid() || errno != ENOENT)
        *note = "the export's key in " + path_.string() + " was damaged and is made anew; what the export "
                                                          "made before is left alone";
    if (::getrandom(key->data(), key->size(), 0) != ssize_t(key->size())) {
        *why = "cannot make the export's key: " + std::string(std::strerror(errno));
        return false;
    }
    std::string bytes(reinterpret_cast<const char *>(key->data()), key->size());
    return WriteDurably(fd_.get(), KEY_NAME, KEY_DRAFT_NAME, bytes, why);
}

ExportRecord RecordFolder::Read(const RecordKey &key, std::string *note)
{
    ::unlinkat(fd_.get(), RECORD_DRAFT_NAME, 0); // a dead export's draft: the record stands as it was
    std::optional<FileContent> file = ReadFileAt(fd_.get(), RECORD_NAME, RECORD_BYTES_MAX);
    if (!file) {
        if (errno != ENOENT)
            *note = "the export's record in " + path_.string() + " cannot be read; what it names is left alone";
        return {};
    }
    // The last line signs everything before it.
    const std::string &text = file->bytes;
    size_t end = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    std::string body = end == std::string::npos ? std::string() : text.substr(0, end + 1);
    std::string signature = end == std::string::npos ? std::string() : text.substr(end + 1);
    std::optional<ExportRecord> record;
    if (signature == "M\t" + KeyedDigest(key, body) + "\n")
        record = Parse(body, false);
    else if (signature == "M\t" + EarlierKeyedDigest(key, body) + "\n")
        record = Parse(body, true); // an earlier version's: read once, written anew by this export
    if (!record) {
        *note = "the export's record in " + path_.string() +
                " was not written by this export and is ignored; nothing it names is touched";
        return {};
    }
    return *record;
}

bool RecordFolder::Write(const ExportRecord &record, const RecordKey &key, std::string *why)
{
    // The signature covers the header and each line of the body, up to and including its last line
    // break, which is just the part Read cuts off and checks.
    std::string body = Body(record);
    return WriteDurably(fd_.get(), RECORD_NAME, RECORD_DRAFT_NAME, body + "M\t" + KeyedDigest(key, body) + "\n", why);
}

// A record or key that is already gone counts as removed, so a removal stopped halfway can be run
// again. The folder itself stays, and with it the lock, until this object is destroyed.
bool RecordFolder::Remove(std::string *why)
{
    // The key goes after the record: with no record left it signs nothing, and the next
    // export makes a new one.
    if ((!RemoveAt(fd_.get(), RECORD_NAME, false) && errno != ENOENT) ||
        (!RemoveAt(fd_.get(), KEY_NAME, false) && errno != ENOENT) || !SyncFile(fd_.get())) {
        *why = "cannot remove the export's record: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace xdg
