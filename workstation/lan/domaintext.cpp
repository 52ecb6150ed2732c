// The text of a domain file before the parser sees it: its bytes read through one
// descriptor, and a scan that bounds how deeply it nests.
#include "lan/domaintext.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lan/domainfile.h"

namespace wks {

namespace {

// ---- Nesting bound --------------------------------------------------------------------------
//
// The parser descends once per level of a key path, inline table or array, so a document
// nested thousands deep exhausts the stack. A sound domain file never goes deeper than
// users.NAME.parameters.APP.PARAM (five levels); the scan below refuses a document deeper
// than DOMAIN_NESTING_MAX before the parser sees it. It knows just enough of the syntax
// (strings, comments, headers, keys, values) to count levels; anything it does not
// understand it passes on to the parser, which reports it.

struct NestingPlace {
    size_t line = 1;
    size_t column = 1;
};

class NestingScan {
public:
    explicit NestingScan(std::string_view text) : text_(text) {}

    // True when the document stays within the bound; otherwise false with the place of the
    // first level too deep.
    bool Within(NestingPlace *place);

private:
    enum class Context { Table,
                         InlineTable,
                         Array };
    struct Open {
        Context context;
        size_t level; // the level of the container's own entries
    };

    bool AtEnd() const { return at_ >= text_.size(); }
    char Peek(size_t ahead = 0) const { return at_ + ahead < text_.size() ? text_[at_ + ahead] : '\0'; }
    void Step();
    bool SkipBlankOrComment();
    void SkipString();
    bool Deeper(size_t level);
    bool ScanHeader();
    bool ScanKey(char c);
    bool ScanValue(char c);

    std::string_view text_;
    size_t at_ = 0;
    NestingPlace now_;
    NestingPlace deepest_; // where the bound was passed
    std::vector<Open> open_{{Context::Table, 1}};
    bool expectKey_ = true; // a key (or, at the top, a header) may start here
    bool inKey_ = false;    // between a key's first part and its '='
    size_t keyLevel_ = 0;   // the level of the key part being read
};

void NestingScan::Step()
{
    unsigned char c = static_cast<unsigned char>(text_[at_++]);
    if (c == '\n') {
        ++now_.line;
        now_.column = 1;
    } else if ((c & 0xC0) != 0x80) { // columns count characters, not UTF-8 continuation bytes
        ++now_.column;
    }
}

// Steps over blanks, a comment or a line end; true when it did.
bool NestingScan::SkipBlankOrComment()
{
    char c = Peek();
    if (c == '#') {
        while (!AtEnd() && Peek() != '\n')
            Step();
        return true;
    }
    if (c == '\n' && open_.size() == 1) {
        expectKey_ = true;
        inKey_ = false;
    }
    if (c == '\n' || c == ' ' || c == '\t' || c == '\r') {
        Step();
        return true;
    }
    return false;
}

// Steps over a basic, literal or multi-line string that starts at the current byte.
void NestingScan::SkipString()
{
    char quote = Peek();
    bool multiLine = Peek(1) == quote && Peek(2) == quote;
    size_t opening = multiLine ? 3 : 1;
    for (size_t i = 0; i < opening; ++i)
        Step();
    while (!AtEnd()) {
        char c = Peek();
        if (c == '\\' && quote == '"') {
            Step();
            if (!AtEnd())
                Step();
            continue;
        }
        if (c == '\n' && !multiLine)
            return; // unterminated: the parser says so
        if (c == quote && (!multiLine || (Peek(1) == quote && Peek(2) == quote))) {
            for (size_t i = 0; i < opening; ++i)
                Step();
            return;
        }
        Step();
    }
}

bool NestingScan::Deeper(size_t level)
{
    if (level <= DOMAIN_NESTING_MAX)
        return false;
    deepest_ = now_;
    return true;
}

// A table header: its parts set the level of the keys below it. False when it is too deep.
bool NestingScan::ScanHeader()
{
    size_t parts = 1;
    NestingPlace start = now_;
    while (!AtEnd() && Peek() != '\n' && Peek() != ']') {
        if (Peek() == '"' || Peek() == '\'') {
            SkipString();
            continue;
        }
        if (Peek() == '.' && Deeper(++parts)) {
            deepest_ = start;
            return false;
        }
        Step();
    }
    open_.back().level = parts + 1;
    expectKey_ = false;
    return true;
}

// One byte of a key, up to its '='. False when a part of it is too deep.
bool NestingScan::ScanKey(char c)
{
    if (c == '"' || c == '\'') {
        SkipString();
        return true;
    }
    if (c == '=') {
        inKey_ = false;
        expectKey_ = false;
    } else if (c == '.') {
        if (Deeper(++keyLevel_))
            return false;
    } else if (c == '}' && open_.back().context == Context::InlineTable) {
        inKey_ = false; // an empty inline table, or one ending in ','
        open_.pop_back();
        expectKey_ = false;
    }
    Step();
    return true;
}

// One byte of a value: inline tables and arrays open a level below the key's last part
// (or the array's entries). False when one is too deep.
bool NestingScan::ScanValue(char c)
{
    if (c == '"' || c == '\'') {
        SkipString();
        return true;
    }
    if (c == '{' || c == '[') {
        size_t inner = (open_.back().context == Context::Array ? open_.back().level : keyLevel_) + 1;
        if (Deeper(inner))
            return false;
        open_.push_back({c == '{' ? Context::InlineTable : Context::Array, inner});
        expectKey_ = c == '{';
    } else if ((c == '}' || c == ']') && open_.size() > 1) {
        open_.pop_back();
        expectKey_ = false;
    } else if (c == ',' && open_.back().context == Context::InlineTable) {
        expectKey_ = true;
    }
    Step();
    return true;
}

bool NestingScan::Within(NestingPlace *place)
{
    bool within = true;
    while (within && !AtEnd()) {
        if (SkipBlankOrComment())
            continue;
        char c = Peek();
        if (expectKey_ && !inKey_ && c == '[' && open_.size() == 1) {
            within = ScanHeader();
            continue;
        }
        if (expectKey_ && !inKey_ && open_.back().context != Context::Array) {
            inKey_ = true;
            keyLevel_ = open_.back().level;
            if (Deeper(keyLevel_)) {
                within = false;
                continue;
            }
        }
        within = inKey_ ? ScanKey(c) : ScanValue(c);
    }
    if (!within)
        *place = deepest_;
    return within;
}

} // namespace

bool DomainNestingWithin(std::string_view document, size_t *line, size_t *column)
{
    NestingPlace deep;
    if (NestingScan(document).Within(&deep))
        return true;
    *line = deep.line;
    *column = deep.column;
    return false;
}

// Reads the whole file through one descriptor: a FIFO does not block the open, anything but
// a regular file is refused, and a read error (as from /proc/self/mem) is a refusal.
bool DomainFileBytes(const std::filesystem::path &file, std::string *document, std::string *refusal)
{
    document->clear();
    refusal->clear();
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *refusal = std::string("cannot be read: ") + std::strerror(errno);
        return false;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        *refusal = std::string("cannot be read: ") + std::strerror(errno);
    } else if (!S_ISREG(status.st_mode)) {
        *refusal = "is not a regular file";
    } else if (static_cast<uintmax_t>(status.st_size) > DOMAIN_FILE_MAX) {
        *refusal = "is larger than " + std::to_string(DOMAIN_FILE_MAX) + " bytes";
    } else {
        // Room for the size the file has, so that its bytes are not copied as the text grows.
        document->reserve(static_cast<size_t>(status.st_size));
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                *refusal = std::string("cannot be read: ") + std::strerror(errno);
                break;
            }
            if (got == 0)
                break;
            document->append(buffer, static_cast<size_t>(got));
            if (document->size() > DOMAIN_FILE_MAX) { // a file that grows while it is read
                *refusal = "is larger than " + std::to_string(DOMAIN_FILE_MAX) + " bytes";
                break;
            }
        }
    }
    ::close(fd);
    if (!refusal->empty())
        document->clear();
    return refusal->empty();
}

bool DomainFileLive(const std::filesystem::path &target, std::optional<std::string> *bytes, std::string *why)
{
    bytes->reset();
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0) {
        if (errno == ENOENT)
            return true;
        *why = target.string() + " cannot be read: " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *why = target.string() + " is not a regular file";
        return false;
    }
    std::string document, refusal;
    if (!DomainFileBytes(target, &document, &refusal)) {
        *why = target.string() + " " + refusal;
        return false;
    }
    *bytes = std::move(document);
    return true;
}

namespace {

// The exclusive lock of a target's lock file (".NAME.lock" beside it), which every publish
// of the target holds from before it writes its new file until the rename, and gives up
// however it ends. A lock file removed or replaced while it was waited for is taken again.
class PublishLock {
public:
    ~PublishLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Take(const std::filesystem::path &file, std::string *why)
    {
        for (int attempt = 0; attempt < 64; ++attempt) {
            fd_ = ::open(file.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd_ < 0) {
                *why = "cannot open the lock file " + file.string() + ": " + std::strerror(errno);
                return false;
            }
            struct stat held {};
            if (::fstat(fd_, &held) != 0 || !S_ISREG(held.st_mode)) {
                *why = "the lock file " + file.string() + " is not a regular file";
                return false;
            }
            int result;
            while ((result = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
            }
            if (result != 0) {
                *why = "cannot lock " + file.string() + ": " + std::strerror(errno);
                return false;
            }
            file_ = file;
            if (Held())
                return true;
            ::close(fd_);
            fd_ = -1;
        }
        *why = "the lock file " + file.string() + " keeps being replaced";
        return false;
    }

    // True while the lock file's name still names the file locked: one removed meanwhile
    // lets another publish lock a new one.
    bool Held() const
    {
        struct stat held {
        }, named{};
        return fd_ >= 0 && ::fstat(fd_, &held) == 0 && ::lstat(file_.c_str(), &named) == 0 &&
               named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    }

private:
    int fd_ = -1;
    std::filesystem::path file_;
};

// Removes the new files of publishes that were killed before their rename: under the lock
// no other publish is writing one.
void RemoveLeftScratch(const std::filesystem::path &folder, const std::string &prefix)
{
    DIR *listing = ::opendir(folder.c_str());
    if (!listing)
        return;
    std::vector<std::string> left;
    while (const dirent *entry = ::readdir(listing)) {
        std::string_view name(entry->d_name);
        if (name.size() >= prefix.size() && name.substr(0, prefix.size()) == prefix)
            left.emplace_back(name);
    }
    ::closedir(listing);
    for (const std::string &name : left)
        ::unlink((folder / name).c_str());
}

} // namespace

bool DomainFilePublish(std::string_view document, const std::filesystem::path &target,
                       const std::optional<std::string> &live, bool *conflict, std::string *why)
{
    *conflict = false;
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    const std::string hidden = "." + target.filename().string();
    auto failed = [&](const std::string &what) {
        *why = what + ": " + std::strerror(errno);
        return false;
    };
    PublishLock lock;
    if (!lock.Take(folder / (hidden + ".lock"), why))
        return false;
    std::optional<std::string> now;
    if (!DomainFileLive(target, &now, why))
        return false;
    if (now != live) {
        *conflict = true;
        *why = "another publish changed " + target.string() +
               " since this one read it: nothing was published; look at the change again and publish once more";
        return false;
    }
    // A scratch name of its own, so that no other publish can rename this one's half-written
    // file or unlink it; ".NAME.publishing" alone is what an earlier release left.
    const std::string scratchPrefix = hidden + ".publishing";
    RemoveLeftScratch(folder, scratchPrefix);
    mode_t mode = 0644;
    struct stat status {};
    const bool exists = live.has_value() && ::lstat(target.c_str(), &status) == 0;
    if (exists)
        mode = status.st_mode & 0777;
    std::string scratchName = (folder / (scratchPrefix + ".XXXXXX")).string();
    int fd = ::mkostemp(scratchName.data(), O_CLOEXEC);
    if (fd < 0)
        return failed("cannot write a new file in " + folder.string());
    const std::filesystem::path scratch = scratchName;
    size_t written = 0;
    bool sound = true;
    while (sound && written < document.size()) {
        ssize_t put = ::write(fd, document.data() + written, document.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        sound = put > 0;
        if (sound)
            written += static_cast<size_t>(put);
    }
    if (sound && exists && ::geteuid() == 0)
        sound = ::fchown(fd, status.st_uid, status.st_gid) == 0;
    sound = sound && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int savedErrno = errno;
    ::close(fd);
    if (!sound) {
        ::unlink(scratch.c_str());
        errno = savedErrno;
        return failed("cannot write " + scratch.string());
    }
    if (!lock.Held()) {
        ::unlink(scratch.c_str());
        *why = "the lock file of " + target.string() + " was removed while this publish held it: nothing was published; "
                                                       "publish once more";
        return false;
    }
    if (::rename(scratch.c_str(), target.c_str()) != 0) {
        savedErrno = errno;
        ::unlink(scratch.c_str());
        errno = savedErrno;
        return failed("cannot replace " + target.string());
    }
    int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return true;
}

} // namespace wks
