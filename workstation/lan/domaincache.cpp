// The kept record of a sound domain file: one file in the workstation folder holding the
// name, the code page and the SHA-256 digest of the bytes of the domain file it was read
// from, the domain's names, and the record that reading gave. A hit is a file of exactly
// those bytes under that name, read in that code page, so the record is the one a new reading
// would give; anything else reads the file anew. The head (everything up to the record) is
// closed by a digest of its own, so that the names are taken from the first bytes alone; the
// whole is closed by a digest, so that a write cut short or damaged is no record.
#include "lan/domaincache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.h"
#include "core/home.h"
#include "state/seal.h"

namespace wks {

namespace {

constexpr std::string_view CACHE_MAGIC = "deskrefresh-domain-cache 2\n";
// The head is read from the first bytes of the file; a longer one (a file name of several
// kilobytes) is no hit.
constexpr size_t HEAD_READ = 16 * 1024;
constexpr uint32_t BYTE_ORDER_MARK = 0x01020304; // another machine's order reads otherwise
constexpr const char *CACHE_NAME = "domain-cache";
constexpr const char *CACHE_DRAFT_NAME = "domain-cache.new";
// The domain file at its largest, its record (whose texts are kept in two or three forms)
// and the header fit well inside this.
constexpr uint64_t CACHE_FILE_MAX = 16 * uint64_t(DOMAIN_FILE_MAX);
constexpr uint64_t DIGEST_SEED = 0x646f6d61696e6361ULL;

// ---- Writing -------------------------------------------------------------------------------

struct Writer {
    std::string bytes;

    void Number(uint64_t value) { bytes.append(reinterpret_cast<const char *>(&value), sizeof value); }
    void Number32(uint32_t value) { bytes.append(reinterpret_cast<const char *>(&value), sizeof value); }
    void Text(std::string_view text)
    {
        Number(text.size());
        bytes.append(text);
    }
    void Ucs(std::u16string_view text)
    {
        Number(text.size());
        bytes.append(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(char16_t));
    }
    void MaybeText(const std::optional<std::string> &text)
    {
        bytes.push_back(text ? 1 : 0);
        if (text)
            Text(*text);
    }
    void Parameters(const std::vector<DomainParameter> &parameters)
    {
        Number(parameters.size());
        for (const DomainParameter &parameter : parameters) {
            Text(parameter.name);
            Ucs(parameter.nameUcs);
            Ucs(parameter.valueUcs);
        }
    }
    // By name, so that one record always gives the same bytes.
    void Index(const std::unordered_map<std::string, size_t> &index)
    {
        std::vector<const std::pair<const std::string, size_t> *> entries;
        entries.reserve(index.size());
        for (const auto &entry : index)
            entries.push_back(&entry);
        std::sort(entries.begin(), entries.end(), [](auto *a, auto *b) { return a->first < b->first; });
        Number(entries.size());
        for (const auto *entry : entries) {
            Text(entry->first);
            Number(entry->second);
        }
    }
};

// ---- Reading -------------------------------------------------------------------------------

// Reads from the front of rest; after the first shortfall every read gives nothing and
// sound is false.
struct Reader {
    std::string_view rest;
    bool sound = true;

    bool Take(void *into, size_t size)
    {
        if (!sound || rest.size() < size) {
            sound = false;
            return false;
        }
        std::memcpy(into, rest.data(), size);
        rest.remove_prefix(size);
        return true;
    }
    uint64_t Number()
    {
        uint64_t value = 0;
        Take(&value, sizeof value);
        return value;
    }
    uint32_t Number32()
    {
        uint32_t value = 0;
        Take(&value, sizeof value);
        return value;
    }
    // A count of elements of at least each bytes apiece: no more than what is left can hold.
    size_t Count(size_t each)
    {
        uint64_t count = Number();
        if (!sound || count > rest.size() / each) {
            sound = false;
            return 0;
        }
        return static_cast<size_t>(count);
    }
    std::string_view Bytes(uint64_t size)
    {
        if (!sound || size > rest.size()) {
            sound = false;
            return {};
        }
        std::string_view bytes = rest.substr(0, static_cast<size_t>(size));
        rest.remove_prefix(static_cast<size_t>(size));
        return bytes;
    }
    std::string Text() { return std::string(Bytes(Count(1))); }
    std::u16string Ucs()
    {
        size_t count = Count(sizeof(char16_t));
        std::u16string text(count, u'\0');
        Take(text.data(), count * sizeof(char16_t));
        return text;
    }
    std::optional<std::string> MaybeText()
    {
        uint8_t present = 0;
        Take(&present, 1);
        if (present > 1)
            sound = false;
        if (present != 1)
            return std::nullopt;
        return Text();
    }
    std::vector<DomainParameter> Parameters()
    {
        std::vector<DomainParameter> parameters(Count(3 * sizeof(uint64_t)));
        for (DomainParameter &parameter : parameters) {
            parameter.name = Text();
            parameter.nameUcs = Ucs();
            parameter.valueUcs = Ucs();
        }
        return parameters;
    }
    // An index whose every entry names one of limit elements.
    std::unordered_map<std::string, size_t> Index(size_t limit)
    {
        std::unordered_map<std::string, size_t> index;
        for (size_t count = Count(2 * sizeof(uint64_t)); sound && count > 0; --count) {
            std::string name = Text();
            uint64_t at = Number();
            if (at >= limit || !index.emplace(std::move(name), static_cast<size_t>(at)).second)
                sound = false;
        }
        return index;
    }
};

// What identifies the cache file that a reading took bytes from.
struct CacheIdentity {
    uint64_t device = 0, inode = 0, size = 0;
    int64_t changedSeconds = 0, changedNanoseconds = 0;
    bool operator==(const CacheIdentity &) const = default;
};

// Bytes of the cache file from offset on, at most limit of them (all when there are fewer),
// or nullopt when it is missing or not one to trust: a regular file of this user that neither
// its group nor others may write, of a size it could have, and (when given) still the file
// *identity names; *identity gets the file's.
std::optional<std::string> ReadCacheFile(const std::filesystem::path &path, uint64_t offset, uint64_t limit,
                                         CacheIdentity *identity, bool sameFile)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && status.st_size > 0 &&
        static_cast<uint64_t>(status.st_size) <= CACHE_FILE_MAX && static_cast<uint64_t>(status.st_size) >= offset) {
        CacheIdentity found{uint64_t(status.st_dev), uint64_t(status.st_ino), uint64_t(status.st_size),
                            status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
        if (!sameFile || found == *identity) {
            *identity = found;
            std::string bytes(static_cast<size_t>(std::min(limit, found.size - offset)), '\0');
            size_t filled = 0;
            while (filled < bytes.size()) {
                ssize_t got = ::pread(fd, bytes.data() + filled, bytes.size() - filled, off_t(offset + filled));
                if (got < 0 && errno == EINTR)
                    continue;
                if (got <= 0)
                    break;
                filled += static_cast<size_t>(got);
            }
            if (filled == bytes.size())
                text = std::move(bytes);
        }
    }
    ::close(fd);
    return text;
}

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(put));
    }
    return true;
}

} // namespace

std::string DomainRecordEncode(const DomainRecord &record)
{
    Writer out;
    out.Number32(record.codePage);
    out.Text(record.name);
    out.Text(record.nameText);
    out.Text(record.controllerText);
    out.MaybeText(record.logonServerText);
    out.Text(record.controller);
    out.MaybeText(record.logonServer);
    out.Number(record.applications.size());
    for (const DomainApplicationRecord &application : record.applications) {
        out.Text(application.id);
        out.Text(application.idText);
        out.Text(application.title);
        out.Text(application.icon);
        out.Parameters(application.parameters);
    }
    out.Number(record.users.size());
    for (const DomainUserRecord &user : record.users) {
        out.Text(user.name);
        out.Number(user.applications.size());
        for (size_t application : user.applications)
            out.Number(application);
        std::vector<size_t> withParameters;
        withParameters.reserve(user.parameters.size());
        for (const auto &entry : user.parameters)
            withParameters.push_back(entry.first);
        std::sort(withParameters.begin(), withParameters.end());
        out.Number(withParameters.size());
        for (size_t application : withParameters) {
            out.Number(application);
            out.Parameters(user.parameters.at(application));
        }
        out.Number(user.limitNotes.size());
        for (const std::string &note : user.limitNotes)
            out.Text(note);
    }
    out.Index(record.applicationIndex);
    out.Index(record.userIndex);
    return std::move(out.bytes);
}

std::optional<DomainRecord> DomainRecordDecode(std::string_view bytes)
{
    try {
        Reader in{bytes};
        DomainRecord record;
        record.codePage = in.Number32();
        record.name = in.Text();
        record.nameText = in.Text();
        record.controllerText = in.Text();
        record.logonServerText = in.MaybeText();
        record.controller = in.Text();
        record.logonServer = in.MaybeText();
        // Every application holds at least four texts and a parameter count.
        record.applications.resize(in.Count(5 * sizeof(uint64_t)));
        for (DomainApplicationRecord &application : record.applications) {
            application.id = in.Text();
            application.idText = in.Text();
            application.title = in.Text();
            application.icon = in.Text();
            application.parameters = in.Parameters();
        }
        size_t applications = record.applications.size();
        record.users.resize(in.Count(4 * sizeof(uint64_t)));
        for (DomainUserRecord &user : record.users) {
            user.name = in.Text();
            user.applications.resize(in.Count(sizeof(uint64_t)));
            for (size_t &application : user.applications) {
                uint64_t at = in.Number();
                if (at >= applications)
                    in.sound = false;
                application = static_cast<size_t>(at);
            }
            for (size_t count = in.Count(2 * sizeof(uint64_t)); in.sound && count > 0; --count) {
                uint64_t application = in.Number();
                std::vector<DomainParameter> parameters = in.Parameters();
                if (application >= applications ||
                    !user.parameters.emplace(static_cast<size_t>(application), std::move(parameters)).second)
                    in.sound = false;
            }
            user.limitNotes.resize(in.Count(sizeof(uint64_t)));
            for (std::string &note : user.limitNotes)
                note = in.Text();
        }
        record.applicationIndex = in.Index(applications);
        record.userIndex = in.Index(record.users.size());
        if (!in.sound || !in.rest.empty())
            return std::nullopt;
        return record;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::filesystem::path DomainCachePath() { return HomePath() / CACHE_NAME; }

DomainNames DomainNamesOf(const DomainRecord &record)
{
    return DomainNames{record.name, record.nameText, record.controllerText, record.logonServerText};
}

std::optional<DomainCacheHit> DomainCacheFindHit(const std::filesystem::path &file, std::string_view document,
                                                 uint32_t codePage)
{
    try {
        CacheIdentity identity;
        std::optional<std::string> head = ReadCacheFile(DomainCachePath(), 0, HEAD_READ, &identity, false);
        if (!head || std::string_view(*head).substr(0, CACHE_MAGIC.size()) != CACHE_MAGIC)
            return std::nullopt;
        Reader in{std::string_view(*head).substr(CACHE_MAGIC.size())};
        if (in.Number32() != BYTE_ORDER_MARK || in.Number32() != codePage)
            return std::nullopt;
        std::string_view name = in.Bytes(in.Number());
        uint64_t documentSize = in.Number();
        std::string_view documentDigest = in.Bytes(SHA256_BYTES);
        DomainCacheHit hit;
        hit.codePage = codePage;
        hit.names.name = in.Text();
        hit.names.nameText = in.Text();
        hit.names.controllerText = in.Text();
        hit.names.logonServerText = in.MaybeText();
        uint64_t recordSize = in.Number();
        size_t headSize = head->size() - in.rest.size();
        uint64_t headDigest = in.Number();
        if (!in.sound || SealDigest(head->data(), headSize, DIGEST_SEED) != headDigest || name != file.native() ||
            documentSize != document.size() || identity.size != headSize + sizeof(uint64_t) + recordSize + sizeof(uint64_t))
            return std::nullopt;
        Sha256Sum digest = Sha256Of(document);
        if (documentDigest != std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()))
            return std::nullopt;
        hit.recordAt = headSize + sizeof(uint64_t);
        hit.headDigest = headDigest;
        hit.device = identity.device;
        hit.inode = identity.inode;
        hit.size = identity.size;
        hit.changedSeconds = identity.changedSeconds;
        hit.changedNanoseconds = identity.changedNanoseconds;
        return hit;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<DomainRecord> DomainCacheHitRecord(const DomainCacheHit &hit)
{
    try {
        // The rest of the very file the head came from, closed by the digest of the whole.
        CacheIdentity identity{hit.device, hit.inode, hit.size, hit.changedSeconds, hit.changedNanoseconds};
        std::optional<std::string> rest =
            ReadCacheFile(DomainCachePath(), hit.recordAt, CACHE_FILE_MAX, &identity, true);
        if (!rest || rest->size() < sizeof(uint64_t))
            return std::nullopt;
        size_t recordSize = rest->size() - sizeof(uint64_t);
        uint64_t digest = 0;
        std::memcpy(&digest, rest->data() + recordSize, sizeof digest);
        // The whole digest runs on from the head's: the head's bytes need not be read again.
        uint64_t headDigest = hit.headDigest;
        if (SealDigest(rest->data(), recordSize, headDigest) != digest)
            return std::nullopt;
        std::optional<DomainRecord> decoded = DomainRecordDecode(std::string_view(rest->data(), recordSize));
        if (!decoded || decoded->codePage != hit.codePage || decoded->name != hit.names.name ||
            decoded->nameText != hit.names.nameText || decoded->controllerText != hit.names.controllerText ||
            decoded->logonServerText != hit.names.logonServerText)
            return std::nullopt;
        return decoded;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<DomainRecord> DomainCacheFind(const std::filesystem::path &file, std::string_view document,
                                            uint32_t codePage)
{
    std::optional<DomainCacheHit> hit = DomainCacheFindHit(file, document, codePage);
    return hit ? DomainCacheHitRecord(*hit) : std::nullopt;
}

void DomainCacheKeep(const std::filesystem::path &file, std::string_view document, uint32_t codePage,
                     const DomainRecord &record)
{
    std::filesystem::path home = HomePath();
    std::string text;
    try {
        Writer out;
        out.bytes.append(CACHE_MAGIC);
        out.Number32(BYTE_ORDER_MARK);
        out.Number32(codePage);
        out.Text(file.native());
        out.Number(document.size());
        Sha256Sum digest = Sha256Of(document);
        out.bytes.append(reinterpret_cast<const char *>(digest.data()), digest.size());
        out.Text(record.name);
        out.Text(record.nameText);
        out.Text(record.controllerText);
        out.MaybeText(record.logonServerText);
        std::string encoded = DomainRecordEncode(record);
        out.Number(encoded.size());
        uint64_t headDigest = SealDigest(out.bytes.data(), out.bytes.size(), DIGEST_SEED);
        out.Number(headDigest);
        out.bytes += encoded;
        out.Number(SealDigest(encoded.data(), encoded.size(), headDigest));
        text = std::move(out.bytes);
    } catch (const std::bad_alloc &) {
        return;
    }
    if (text.size() > CACHE_FILE_MAX)
        return;
    // A cache needs no sync: one cut short by a power cut fails its digest and is read anew.
    std::filesystem::path draft = home / CACHE_DRAFT_NAME;
    int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat status {};
    bool written = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                   ::fchmod(fd, 0600) == 0 && WriteAll(fd, text);
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(draft.c_str(), (home / CACHE_NAME).c_str()) != 0)
        ::unlink(draft.c_str());
}

} // namespace wks
