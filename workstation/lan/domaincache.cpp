// The kept record of a sound domain file: one file in the workstation folder holding the
// name, the code page and the very bytes of the domain file it was read from, and the record
// that reading gave. A hit is a file of exactly those bytes under that name, read in that
// code page, so the record is the one a new reading would give; anything else reads the
// file anew. The whole is closed by a digest, so that a write cut short or damaged is no hit.
#include "lan/domaincache.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "state/seal.h"

namespace wks {

namespace {

constexpr std::string_view CACHE_MAGIC = "deskrefresh-domain-cache 1\n";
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

// The cache file's whole text, or nullopt when it is missing or not one to trust: a regular
// file of this user that neither its group nor others may write, of a size it could have.
std::optional<std::string> ReadCacheFile(const std::filesystem::path &path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<std::string> text;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && status.st_size > 0 &&
        static_cast<uint64_t>(status.st_size) <= CACHE_FILE_MAX) {
        std::string bytes(static_cast<size_t>(status.st_size), '\0');
        size_t filled = 0;
        while (filled < bytes.size()) {
            ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            filled += static_cast<size_t>(got);
        }
        if (filled == bytes.size())
            text = std::move(bytes);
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
        std::optional<std::string> text = ReadCacheFile(DomainCachePath());
        if (!text || text->size() < CACHE_MAGIC.size() + sizeof(uint64_t) ||
            std::string_view(*text).substr(0, CACHE_MAGIC.size()) != CACHE_MAGIC)
            return std::nullopt;
        size_t body = text->size() - sizeof(uint64_t);
        uint64_t digest = 0;
        std::memcpy(&digest, text->data() + body, sizeof digest);
        if (SealDigest(text->data(), body, DIGEST_SEED) != digest)
            return std::nullopt;
        Reader in{std::string_view(*text).substr(CACHE_MAGIC.size(), body - CACHE_MAGIC.size())};
        if (in.Number32() != BYTE_ORDER_MARK || in.Number32() != codePage)
            return std::nullopt;
        std::string_view name = in.Bytes(in.Number());
        std::string_view kept = in.Bytes(in.Number());
        if (!in.sound || name != file.native() || kept != document)
            return std::nullopt;
        DomainCacheHit hit;
        hit.documentAt = size_t(kept.data() - text->data());
        hit.documentSize = kept.size();
        hit.recordAt = size_t(in.rest.data() - text->data());
        hit.codePage = codePage;
        // The names lead the record, in the order DomainRecordEncode writes them.
        if (in.Number32() != codePage)
            return std::nullopt;
        hit.names.name = in.Text();
        hit.names.nameText = in.Text();
        hit.names.controllerText = in.Text();
        hit.names.logonServerText = in.MaybeText();
        if (!in.sound)
            return std::nullopt;
        hit.text = std::move(*text);
        return hit;
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<DomainRecord> DomainCacheHitRecord(const DomainCacheHit &hit)
{
    if (hit.recordAt > hit.text.size() || hit.text.size() - hit.recordAt < sizeof(uint64_t))
        return std::nullopt;
    std::string_view record(hit.text.data() + hit.recordAt, hit.text.size() - hit.recordAt - sizeof(uint64_t));
    std::optional<DomainRecord> decoded = DomainRecordDecode(record);
    if (decoded && decoded->codePage != hit.codePage)
        return std::nullopt;
    return decoded;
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
        out.Text(document);
        out.bytes += DomainRecordEncode(record);
        out.Number(SealDigest(out.bytes.data(), out.bytes.size(), DIGEST_SEED));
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
