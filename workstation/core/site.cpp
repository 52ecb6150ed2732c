// The site configuration: reads the site's TOML file (toml++) once per process, checks every key against the table of settings it may hold, and gives
// each value in the form of the environment variable it stands in for.
#include "core/site.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>

#include <sys/stat.h>

#include <toml++/toml.h>

#include "core/codepage.h"
#include "core/fileidentity.h"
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
    int64_t minimum = 0;
    int64_t maximum = 0;
};

// Every key a site configuration may hold. The directory's limits are read by the LAN
// stand-ins through the environment's names; the file only gives their defaults.
const SiteKey SITE_KEYS[] = {
    {"domain", nullptr, SiteKind::Domain},
    {"code_page", nullptr, SiteKind::CodePage},
    {"ldap_bind_dn", "WKS_LDAP_BIND_DN", SiteKind::Text},
    {"ldap_password_file", "WKS_LDAP_PASSWORD_FILE", SiteKind::File},
    {"ldap_starttls", "WKS_LDAP_STARTTLS", SiteKind::Switch},
    {"ldap_timeout", "WKS_LDAP_TIMEOUT", SiteKind::Number, 1, 600},
    {"offline_days", "WKS_OFFLINE_DAYS", SiteKind::Number, 0, 3650},
    {"refresh_interval", "WKS_REFRESH_INTERVAL", SiteKind::Number, 0, 10080},
    {"ldap_max_entries", "WKS_LDAP_MAX_ENTRIES", SiteKind::Number, 1, INT32_MAX},
    {"ldap_max_value_bytes", "WKS_LDAP_MAX_VALUE_BYTES", SiteKind::Number, 1, INT32_MAX},
    {"ldap_max_answer_bytes", "WKS_LDAP_MAX_ANSWER_BYTES", SiteKind::Number, 1, INT64_MAX},
};

struct SiteCache {
    std::mutex lock;
    std::optional<FileIdentity> identity;
    SiteState state;
    std::map<std::string, std::string> byVariable; // environment name → value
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
        } else if (number < key.minimum || number > key.maximum) {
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
                  std::map<std::string, std::string> *byVariable)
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
    std::map<std::string, std::string> found;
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
        else
            found[known->environment] = value;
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

// Reads the file into state.
void ReadFile(const std::filesystem::path &file, SiteState *state, std::map<std::string, std::string> *byVariable)
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        state->problem = file.string() + ": cannot be read";
        return;
    }
    std::string document(SITE_FILE_MAX + 1, '\0');
    stream.read(document.data(), static_cast<std::streamsize>(document.size()));
    document.resize(static_cast<size_t>(stream.gcount()));
    ReadDocument(document, file, state, byVariable);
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
    std::map<std::string, std::string> byVariable;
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

std::optional<std::string> SiteSettingValue(const char *name)
{
    if (name == nullptr)
        return std::nullopt;
    // Most names are no setting of the site's: they are answered without the file.
    bool known = false;
    for (const SiteKey &key : SITE_KEYS)
        known = known || (key.environment != nullptr && std::strcmp(key.environment, name) == 0);
    if (!known)
        return std::nullopt;
    SiteCache &cache = Cache();
    std::lock_guard guard(cache.lock);
    Refresh(cache);
    auto found = cache.byVariable.find(name);
    if (found == cache.byVariable.end())
        return std::nullopt;
    return found->second;
}

bool SiteSettingInUse(const char *name)
{
    return name != nullptr && std::getenv(name) == nullptr && SiteSettingValue(name).has_value();
}

} // namespace wks
