// The desktop export's record and its folder: the lock, the key, the keyed digests, and the
// record as signed lines written durably in place of the last one.
#include "xdg/exportrecord.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xdg {

namespace fs = std::filesystem;

namespace {

const char KEY_NAME[] = "key";
const char KEY_DRAFT_NAME[] = "key.new";
const char RECORD_NAME[] = "record";
const char RECORD_DRAFT_NAME[] = "record.new";
const char RECORD_HEADER[] = "deskrefresh export record 1";
constexpr size_t RECORD_BYTES_MAX = 64 << 20;
constexpr int LOCK_ATTEMPTS = 8; // tries, each after the folder was replaced while this process waited

// ---- SipHash-2-4 with 128 bits of output ----------------------------------------------------

uint64_t Rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t LittleEndian64(const uint8_t *bytes)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void Round()
    {
        v0 += v1;
        v1 = Rotate(v1, 13);
        v1 ^= v0;
        v0 = Rotate(v0, 32);
        v2 += v3;
        v3 = Rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotate(v1, 17);
        v1 ^= v2;
        v2 = Rotate(v2, 32);
    }
    void Absorb(uint64_t word)
    {
        v3 ^= word;
        Round();
        Round();
        v0 ^= word;
    }
    uint64_t Squeeze(uint64_t mark)
    {
        v2 ^= mark;
        for (int i = 0; i < 4; ++i)
            Round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

std::array<uint64_t, 2> SipHash128(const RecordKey &key, std::string_view bytes)
{
    uint64_t k0 = LittleEndian64(key.data()), k1 = LittleEndian64(key.data() + 8);
    SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee, k0 ^ 0x6c7967656e657261ULL,
                   k1 ^ 0x7465646279746573ULL};
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t whole = bytes.size() - bytes.size() % 8;
    for (size_t at = 0; at < whole; at += 8)
        state.Absorb(LittleEndian64(data + at));
    uint64_t last = static_cast<uint64_t>(bytes.size()) << 56;
    for (size_t i = 0; i < bytes.size() % 8; ++i)
        last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    state.Absorb(last);
    uint64_t first = state.Squeeze(0xee);
    state.v1 ^= 0xdd;
    for (int i = 0; i < 4; ++i)
        state.Round();
    return {first, state.v0 ^ state.v1 ^ state.v2 ^ state.v3};
}

// ---- The record as text ---------------------------------------------------------------------

std::vector<std::string> Fields(const std::string &line)
{
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');)
        fields.push_back(field);
    if (!line.empty() && line.back() == '\t')
        fields.emplace_back();
    return fields;
}

std::optional<uint64_t> Number(const std::string &text)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    errno = 0;
    unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0)
        return std::nullopt;
    return static_cast<uint64_t>(value);
}

bool IsDigest(const std::string &text)
{
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A root as a record names it: absolute, in its plain form, no tab or line break.
bool UsableRootPath(const std::string &root)
{
    return !root.empty() && root[0] == '/' && fs::path(root).lexically_normal().string() == root &&
           root.find_first_of(std::string_view("\0\t\n", 3)) == std::string::npos;
}

std::string Body(const ExportRecord &record)
{
    std::map<std::string, size_t> index;
    std::string text = std::string(RECORD_HEADER) + "\n";
    for (const auto &[root, identity] : record.roots) {
        index[root] = index.size();
        text += "R\t" + std::to_string(identity.device) + "\t" + std::to_string(identity.inode) + "\t" + root + "\n";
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
    }
    for (const auto &[root, path] : record.temporaries)
        text += "T\t" + std::to_string(index.at(root)) + "\t" + path + "\n";
    return text;
}

// The record the text holds; nullopt when any line is not one the export writes.
std::optional<ExportRecord> Parse(const std::string &body)
{
    ExportRecord record;
    std::vector<std::string> roots;
    std::stringstream lines(body);
    std::string line;
    if (!std::getline(lines, line) || line != RECORD_HEADER)
        return std::nullopt;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields = Fields(line);
        if (fields.empty())
            return std::nullopt;
        const std::string &kind = fields[0];
        if (kind == "R") {
            std::optional<uint64_t> device = fields.size() == 4 ? Number(fields[1]) : std::nullopt;
            std::optional<uint64_t> inode = fields.size() == 4 ? Number(fields[2]) : std::nullopt;
            if (!device || !inode || !UsableRootPath(fields[3]) || record.roots.count(fields[3]) != 0)
                return std::nullopt;
            record.roots[fields[3]] = FileIdentity{*device, *inode};
            roots.push_back(fields[3]);
            continue;
        }
        std::optional<uint64_t> root = fields.size() >= 3 ? Number(fields[1]) : std::nullopt;
        if (!root || *root >= roots.size() || !PathBelowRoot(fields[2]))
            return std::nullopt;
        RootPath at{roots[*root], fields[2]};
        if (kind == "D" && fields.size() == 3) {
            record.made[at] = RecordedThing{true, {}};
        } else if (kind == "F" && fields.size() >= 4) {
            RecordedThing file;
            for (size_t i = 3; i < fields.size(); ++i) {
                if (!IsDigest(fields[i]))
                    return std::nullopt;
                file.digests.insert(fields[i]);
            }
            record.made[at] = std::move(file);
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
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 077) == 0;
}

// Writes bytes as the file name of the folder, by a draft renamed over it, both synced.
bool WriteDurably(int folderFd, const char *name, const char *draft, std::string_view bytes, std::string *why)
{
    if (::unlinkat(folderFd, draft, 0) != 0 && errno != ENOENT) {
        *why = std::string("cannot remove ") + draft + ": " + std::strerror(errno);
        return false;
    }
    bool written = CreateFileAt(folderFd, draft, bytes, 0600);
    if (written) {
        Fd fd(::openat(folderFd, draft, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        written = fd.valid() && SyncFile(fd.get());
    }
    written = written && RenameAt(folderFd, draft, name, true) && SyncFile(folderFd);
    if (!written) {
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
    std::array<uint64_t, 2> hash = SipHash128(key, bytes);
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(hash[0]),
                  static_cast<unsigned long long>(hash[1]));
    return text;
}

bool ExportRecord::operator==(const ExportRecord &other) const
{
    auto same = [](const RecordedThing &a, const RecordedThing &b) {
        return a.folder == b.folder && a.digests == b.digests;
    };
    return roots == other.roots && temporaries == other.temporaries &&
           std::equal(made.begin(), made.end(), other.made.begin(), other.made.end(),
                      [&](const auto &a, const auto &b) { return a.first == b.first && same(a.second, b.second); });
}

std::optional<RecordFolder> RecordFolder::Open(const fs::path &folder, std::string *why)
{
    if (!MakeFolders(folder, why))
        return std::nullopt;
    for (int attempt = 0; attempt < LOCK_ATTEMPTS; ++attempt) {
        Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
    return held && ::lstat(path_.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
           *held == FileIdentity{static_cast<uint64_t>(named.st_dev), static_cast<uint64_t>(named.st_ino)};
}

bool RecordFolder::Key(RecordKey *key, std::string *note, std::string *why)
{
    Fd fd(::openat(fd_.get(), KEY_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (fd.valid() && PrivateFile(fd.get()) && ::read(fd.get(), key->data(), key->size()) == ssize_t(key->size())) {
        char more;
        if (::read(fd.get(), &more, 1) == 0)
            return true;
    }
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
        record = Parse(body);
    if (!record) {
        *note = "the export's record in " + path_.string() +
                " was not written by this export and is ignored; nothing it names is touched";
        return {};
    }
    return *record;
}

bool RecordFolder::Write(const ExportRecord &record, const RecordKey &key, std::string *why)
{
    std::string body = Body(record);
    return WriteDurably(fd_.get(), RECORD_NAME, RECORD_DRAFT_NAME, body + "M\t" + KeyedDigest(key, body) + "\n", why);
}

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
