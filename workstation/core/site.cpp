// The site configuration: reads the site's TOML file (toml++) once per process, checks its
// owner and mode and every key against the table of settings it may hold, gives each value in
// the form of the environment variable it stands in for, and reads the whole-number settings
// (environment, then site file, then default) with the one range each has.
#include "core/site.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "core/codepage.h"
#include "core/fileidentity.h"
#include "core/number.h"
#include "core/textcase.h"

namespace wks {

namespace {

const char SITE_DEFAULT_PATH[] = "/etc/deskrefresh/site.toml";
constexpr size_t SITE_FILE_MAX = 64 * 1024;

enum class SiteKind {
    Text,    // a string
    File,    // an absolute path
    Switch,  // a boolean
    Number,  // an integer from minimum to maximum
    Domain,  // a domain file, or one or more directory URLs
    CodePage // a supported code page
};

struct SiteKey {
    const char *key;         // the key in the file
    const char *environment; // the variable it stands in for; null: read by name only
    SiteKind kind;
    uint64_t minimum = 0;
    uint64_t maximum = 0;
    uint64_t fallback = 0; // a number's default, when neither the environment nor the file gives it
};

constexpr uint64_t BOUND_BYTES_LEAST = 1024;
constexpr uint64_t BOUND_BYTES_MOST = uint64_t{1} << 32;

// Every key a site configuration may hold, and for a number its one range and its default:
// the file, the environment and every reader hold a value to the same rule.
const SiteKey SITE_KEYS[] = {
    {"domain", nullptr, SiteKind::Domain},
    {"code_page", nullptr, SiteKind::CodePage},
    {"at_logon", nullptr, SiteKind::Switch},
    {"ldap_bind_dn", "WKS_LDAP_BIND_DN", SiteKind::Text},
    {"ldap_password_file", "WKS_LDAP_PASSWORD_FILE", SiteKind::File},
    {"ldap_starttls", "WKS_LDAP_STARTTLS", SiteKind::Switch},
    {"ldap_timeout", "WKS_LDAP_TIMEOUT", SiteKind::Number, 1, 600, 5},
    {"offline_days", "WKS_OFFLINE_DAYS", SiteKind::Number, 0, 3650, 7},
    {"refresh_interval", "WKS_REFRESH_INTERVAL", SiteKind::Number, 0, 10080, 90},
    {"ldap_max_entries", "WKS_LDAP_MAX_ENTRIES", SiteKind::Number, 1, 100000000, 100000},
    {"ldap_max_value_bytes", "WKS_LDAP_MAX_VALUE_BYTES", SiteKind::Number, BOUND_BYTES_LEAST, BOUND_BYTES_MOST,
     uint64_t{1} << 20},
    {"ldap_max_answer_bytes", "WKS_LDAP_MAX_ANSWER_BYTES", SiteKind::Number, BOUND_BYTES_LEAST, BOUND_BYTES_MOST,
     uint64_t{16} << 20},
};

const SiteKey *KeyOfVariable(const char *name)
{
    if (name == nullptr)
        return nullptr;
    for (const SiteKey &key : SITE_KEYS)
        if (key.environment != nullptr && std::strcmp(key.environment, name) == 0)
            return &key;
    return nullptr;
}

// One value the file gives, and where it stands ("FILE:LINE").
struct SiteValue {
    std::string value;
    std::string where;
};

struct SiteCache {
    std::mutex lock;
    std::optional<FileIdentity> identity;
    SiteState state;
    std::map<std::string, SiteValue> byVariable; // environment name → value
};

SiteCache &Cache()
{
    static SiteCache cache;
    return cache;
}

bool IsDirectoryUrl(std::string_view text)
{
    return StartsWithNoCase(text, "ldap://") || StartsWithNoCase(text, "ldaps://");
}

std::string Where(const std::filesystem::path &file, const toml::source_region &at)
{
    return file.string() + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column) + ": ";
}

// Refuses a file another user than root and the running one owns, or that its group or every
// user may write; status is the file's own (links followed).
bool OwnerAndModeTrusted(const std::filesystem::path &file, const struct stat &status, std::string *why)
{
    if (!S_ISREG(status.st_mode))
        *why = file.string() + ": is not a regular file";
    else if (status.st_uid != 0 && status.st_uid != ::geteuid())
        *why = file.string() + ": belongs to another user (it must be root's or the user's own)";
    else if ((status.st_mode & S_IWOTH) != 0)
        *why = file.string() + ": is writable by every user";
    else if ((status.st_mode & S_IWGRP) != 0)
        *why = file.string() + ": is writable by its group";
    else
        return true;
    return false;
}

// The value of one key in the environment's form; "" with *problem set when it is wrong.
std::string ValueOf(const SiteKey &key, const toml::node &node, const std::filesystem::path &file,
                    std::string *problem)
{
    std::string where = Where(file, node.source());
    auto fail = [&](const std::string &message) {
        *problem = where + key.key + " " + message;
        return std::string();
    };
    switch (key.kind) {
    case SiteKind::Text:
    case SiteKind::File: {
        const std::string *text = node.as_string() ? &node.as_string()->get() : nullptr;
        if (!text || text->empty() || text->find('\0') != std::string::npos)
            return fail("must be a string that is not empty");
        if (key.kind == SiteKind::File && (*text)[0] != '/')
            return fail("must be an absolute path");
        return *text;
    }
    case SiteKind::Switch:
        if (!node.as_boolean())
            return fail("must be true or false");
        return node.as_boolean()->get() ? "yes" : "no";
    case SiteKind::Number:
    case SiteKind::CodePage: {
        if (!node.as_integer())
            return fail("must be a whole number");
        int64_t number = node.as_integer()->get();
        if (key.kind == SiteKind::CodePage) {
            if (number < 1 || number > UINT16_MAX || !CodePageSupported(static_cast<uint32_t>(number)))
                return fail("names no supported code page");
        } else if (number < 0 || static_cast<uint64_t>(number) < key.minimum ||
                   static_cast<uint64_t>(number) > key.maximum) {
            return fail("must be from " + std::to_string(key.minimum) + " to " + std::to_string(key.maximum));
        }
        return std::to_string(number);
    }
    case SiteKind::Domain: {
        // One string: a domain file (relative to the site file's folder) or URLs separated
        // by blanks; an array: the directory's URLs in the order they are tried.
        if (const toml::array *urls = node.as_array()) {
            std::string joined;
            for (const toml::node &url : *urls) {
                const std::string *text = url.as_string() ? &url.as_string()->get() : nullptr;
                if (!text || !IsDirectoryUrl(*text) || text->find_first_of(" \t\n") != std::string::npos) {
                    *problem = Where(file, url.source()) + "domain: each element must be one ldap:// or ldaps:// URL";
                    return "";
                }
                joined += (joined.empty() ? "" : " ") + *text;
            }
            if (joined.empty())
                return fail("must name at least one URL");
            return joined;
        }
        const std::string *text = node.as_string() ? &node.as_string()->get() : nullptr;
        if (!text || text->empty() || text->find('\0') != std::string::npos)
            return fail("must be a domain file or ldap:// URLs");
        if (IsDirectoryUrl(*text))
            return *text;
        std::filesystem::path domainFile(*text);
        if (domainFile.is_relative())
            domainFile = std::filesystem::absolute(file).parent_path() / domainFile;
        return domainFile.lexically_normal().string();
    }
    }
    return fail("has a kind no reader knows");
}

// Reads a document into state; a fault leaves the values empty and says why.
void ReadDocument(std::string_view document, const std::filesystem::path &file, SiteState *state,
                  std::map<std::string, SiteValue> *byVariable)
{
    if (document.size() > SITE_FILE_MAX) {
        state->problem = file.string() + ": is larger than " + std::to_string(SITE_FILE_MAX) + " bytes";
        return;
    }
    toml::table root;
    const std::string sourceName = file.string();
    try {
        root = toml::parse(document, sourceName);
    } catch (const toml::parse_error &syntax) {
        state->problem = Where(file, syntax.source()) + std::string(syntax.description());
        return;
    }
    SiteConfiguration values;
    std::map<std::string, SiteValue> found;
    for (const auto &[name, node] : root) {
        const SiteKey *known = nullptr;
        for (const SiteKey &key : SITE_KEYS)
            if (name.str() == key.key)
                known = &key;
        if (!known) {
            state->problem = Where(file, name.source()) + "unknown key '" + std::string(name.str()) + "'";
            return;
        }
        std::string value = ValueOf(*known, node, file, &state->problem);
        if (!state->problem.empty())
            return;
        if (known->kind == SiteKind::Domain)
            values.domain = value;
        else if (known->kind == SiteKind::CodePage)
            values.codePage = value;
        else if (std::strcmp(known->key, "at_logon") == 0)
            values.atLogon = value == "yes";
        else
            found[known->environment] = SiteValue{value, file.string() + ":" + std::to_string(node.source().begin.line)};
    }
    state->values = std::move(values);
    *byVariable = std::move(found);
}

// A problem is one line: line breaks a message or a name holds become blanks.
void OneLine(std::string *problem)
{
    for (char &c : *problem)
        if (c == '\n' || c == '\r')
            c = ' ';
}

// Reads the file into state once its owner and mode are trusted, then holds the domain file
// it names to the same rule.
void ReadFile(const std::filesystem::path &file, SiteState *state, std::map<std::string, SiteValue> *byVariable)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        state->problem = file.string() + ": cannot be read";
        if (fd >= 0)
            ::close(fd);
        return;
    }
    if (!OwnerAndModeTrusted(file, status, &state->problem)) {
        ::close(fd);
        OneLine(&state->problem);
        return;
    }
    std::string document(SITE_FILE_MAX + 1, '\0');
    size_t length = 0;
    while (length < document.size()) {
        ssize_t got = ::read(fd, document.data() + length, document.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            state->problem = file.string() + ": cannot be read";
            ::close(fd);
            return;
        }
        if (got == 0)
            break;
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    document.resize(length);
    ReadDocument(document, file, state, byVariable);
    if (state->problem.empty() && state->values.domain && !IsDirectoryUrl(*state->values.domain) &&
        !SiteFileTrusted(*state->values.domain, &state->problem)) {
        state->values = SiteConfiguration{};
        byVariable->clear();
    }
    OneLine(&state->problem);
}

// The cache, read for the file that SitePath names now. A process reads a file once: the
// settings of one run do not change under it, and a lookup costs no system call.
void Refresh(SiteCache &cache)
{
    std::filesystem::path file = SitePath();
    if (cache.identity && cache.identity->path == file.string())
        return;
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        cache.identity = FileIdentity{file.string()};
        cache.state = SiteState{};
        cache.byVariable.clear();
        if (errno != ENOENT && errno != ENOTDIR) {
            cache.state.present = true;
            cache.state.problem = file.string() + ": cannot be examined";
        }
        return;
    }
    cache.identity = FileIdentityOf(file.string(), status);
    cache.state = SiteState{};
    cache.state.present = true;
    cache.byVariable.clear();
    if (!S_ISREG(status.st_mode)) {
        cache.state.problem = file.string() + ": is not a regular file";
        return;
    }
    ReadFile(file, &cache.state, &cache.byVariable);
}

} // namespace

std::filesystem::path SitePath()
{
    // Read straight from the environment: this is what tells where the settings are.
    const char *named = std::getenv("WKS_SITE_CONFIG");
    if (named != nullptr && *named != 0)
        return named;
    return SITE_DEFAULT_PATH;
}

SiteState SiteTextRead(std::string_view document, const std::filesystem::path &name)
{
    SiteState state;
    state.present = true;
    std::map<std::string, SiteValue> byVariable;
    ReadDocument(document, name, &state, &byVariable);
    OneLine(&state.problem);
    return state;
}

SiteState SiteRead()
{
    SiteCache &cache = Cache();
    std::lock_guard guard(cache.lock);
    Refresh(cache);
    return cache.state;
}

namespace {

// The site file's value of a setting, and where it stands; nullopt when it gives none.
std::optional<SiteValue> SiteValueOf(const char *name)
{
    // Most names are no setting of the site's: they are answered without the file.
    if (KeyOfVariable(name) == nullptr)
        return std::nullopt;
    SiteCache &cache = Cache();
    std::lock_guard guard(cache.lock);
    Refresh(cache);
    auto found = cache.byVariable.find(name);
    if (found == cache.byVariable.end())
        return std::nullopt;
    return found->second;
}

} // namespace

std::optional<std::string> SiteSettingValue(const char *name)
{
    if (std::optional<SiteValue> value = SiteValueOf(name))
        return value->value;
    return std::nullopt;
}

bool SiteFileTrusted(const std::filesystem::path &file, std::string *why)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0)
        return true; // what is missing is told by whoever reads it
    return OwnerAndModeTrusted(file, status, why);
}

SettingRange SettingRangeOf(const char *name)
{
    const SiteKey *key = KeyOfVariable(name);
    if (key == nullptr || key->kind != SiteKind::Number)
        return {};
    return {key->minimum, key->maximum, key->fallback};
}

std::optional<uint64_t> SettingNumber(const char *name, std::string *why)
{
    const SiteKey *key = KeyOfVariable(name);
    if (key == nullptr || key->kind != SiteKind::Number) {
        *why = std::string(name != nullptr ? name : "(null)") + " is no whole-number setting";
        return std::nullopt;
    }
    const char *given = std::getenv(name);
    if (given != nullptr && *given != 0) {
        if (std::optional<uint64_t> value = ParseDecimal<uint64_t>(given, key->minimum, key->maximum))
            return value;
        std::string shown;
        for (char c : std::string_view(given).substr(0, 32))
            shown += c >= 0x20 && c < 0x7F ? c : '?';
        *why = std::string(name) + " must be a number from " + std::to_string(key->minimum) + " to " +
               std::to_string(key->maximum) + ", not '" + shown + "'";
        return std::nullopt;
    }
    // The file's value was held to the same range when the file was read.
    if (std::optional<SiteValue> site = SiteValueOf(name))
        if (std::optional<uint64_t> value = ParseDecimal<uint64_t>(site->value, key->minimum, key->maximum))
            return value;
    return key->fallback;
}

std::string SettingOrigin(const char *name)
{
    const SiteKey *key = KeyOfVariable(name);
    if (key == nullptr)
        return name != nullptr ? name : "";
    if (const char *given = std::getenv(name); given != nullptr && *given != 0)
        return name;
    if (std::optional<SiteValue> site = SiteValueOf(name))
        return std::string(key->key) + " in " + site->where;
    return std::string(name) + " or the site's " + key->key;
}

bool SiteSettingInUse(const char *name)
{
    return name != nullptr && std::getenv(name) == nullptr && SiteSettingValue(name).has_value();
}

} // namespace wks
