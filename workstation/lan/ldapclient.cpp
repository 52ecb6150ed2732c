// The directory server as the LAN stand-ins reach it: the URLs and WKS_LDAP_* settings,
// the password file, and one bound libldap connection whose every wait is bounded.
#include "lan/ldapclient.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include <fcntl.h>
#include <ldap.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "core/site.h"
#include "core/journal.h"

namespace wks {

namespace {

constexpr size_t PASSWORD_MAX = 4096;
constexpr int TIMEOUT_MAX_SECONDS = 600;
constexpr size_t JOURNAL_FILTER_MAX = 160; // a long OR filter is cut in the journal

std::atomic<uint64_t> searchesMade{0};

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

std::vector<std::string> Words(std::string_view text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(" \t\n", at);
        if (start == std::string_view::npos)
            break;
        size_t end = text.find_first_of(" \t\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        words.emplace_back(text.substr(start, end - start));
        at = end;
    }
    return words;
}

bool SettingIsYes(const char *name)
{
    std::optional<std::string> value = EnvValue(name);
    if (!value)
        return false;
    std::string folded;
    for (char c : *value)
        folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return folded == "yes" || folded == "1" || folded == "true";
}

// Reads the bind password: a regular file of the user's own, readable by nobody else; or,
// named by the site configuration, root's file that only root may write and that every
// user may not read (a site shares it with its users through the file's group).
bool ReadPassword(const std::filesystem::path &file, bool siteFile, std::string *password, std::string *why)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *why = "the password file " + file.string() + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat status {};
    bool sound = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (!sound)
        *why = "the password file " + file.string() + " is not a regular file";
    else if (siteFile && status.st_uid == 0 && status.st_uid != ::geteuid()) {
        if ((status.st_mode & 027) != 0) {
            *why = "the site's password file " + file.string() + " must have mode 0640 or stricter";
            sound = false;
        }
    } else if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
        *why = "the password file " + file.string() + " must belong to the user and have mode 0600";
        sound = false;
    }
    char buffer[PASSWORD_MAX + 1];
    ssize_t got = sound ? ::read(fd, buffer, sizeof buffer) : -1;
    ::close(fd);
    if (sound && (got < 0 || static_cast<size_t>(got) > PASSWORD_MAX)) {
        *why = "the password file " + file.string() + " cannot be read or is too long";
        sound = false;
    }
    if (sound) {
        size_t length = static_cast<size_t>(got);
        while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r'))
            --length;
        password->assign(buffer, length);
    }
    explicit_bzero(buffer, sizeof buffer);
    return sound;
}

std::string JournalFilter(const std::string &filter)
{
    if (filter.size() <= JOURNAL_FILTER_MAX)
        return filter;
    return filter.substr(0, JOURNAL_FILTER_MAX) + "...(" + std::to_string(filter.size()) + " bytes)";
}

// The libldap form of changes; points into them.
struct Modifications {
    std::vector<LDAPMod> mods;
    std::vector<std::vector<char *>> values;
    std::vector<LDAPMod *> pointers;

    explicit Modifications(const std::vector<DirectoryChange> &changes)
    {
        mods.resize(changes.size());
        values.resize(changes.size());
        for (size_t i = 0; i < changes.size(); ++i) {
            const DirectoryChange &change = changes[i];
            for (const std::string &value : change.values)
                values[i].push_back(const_cast<char *>(value.c_str()));
            values[i].push_back(nullptr);
            mods[i].mod_op = change.kind == DirectoryChange::REPLACE ? LDAP_MOD_REPLACE
                             : change.kind == DirectoryChange::ADD   ? LDAP_MOD_ADD
                                                                     : LDAP_MOD_DELETE;
            mods[i].mod_type = const_cast<char *>(change.attribute.c_str());
            mods[i].mod_values = values[i].data();
            pointers.push_back(&mods[i]);
        }
        pointers.push_back(nullptr);
    }
};

} // namespace

bool DirectoryIsUrl(std::string_view location)
{
    size_t start = location.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return false;
    location.remove_prefix(start);
    return StartsWithNoCase(location, "ldap://") || StartsWithNoCase(location, "ldaps://");
}

std::optional<DirectorySettings> DirectorySettingsRead(std::string_view location, std::string *why)
{
    DirectorySettings settings;
    settings.startTls = SettingIsYes("WKS_LDAP_STARTTLS");
    std::vector<std::string> urls = Words(location);
    if (urls.empty()) {
        *why = "no directory URL is given";
        return std::nullopt;
    }
    for (size_t i = 0; i < urls.size(); ++i) {
        std::string url = urls[i];
        const std::string tls = "?starttls";
        if (url.size() > tls.size() && url.compare(url.size() - tls.size(), tls.size(), tls) == 0) {
            settings.startTls = true;
            url.resize(url.size() - tls.size());
        }
        LDAPURLDesc *parsed = nullptr;
        if (!DirectoryIsUrl(url) || ldap_url_parse(url.c_str(), &parsed) != LDAP_URL_SUCCESS) {
            *why = "'" + urls[i] + "' is no ldap:// or ldaps:// URL";
            return std::nullopt;
        }
        std::string base = parsed->lud_dn ? parsed->lud_dn : "";
        bool extra = parsed->lud_attrs || parsed->lud_filter || parsed->lud_exts;
        std::string scheme = StartsWithNoCase(url, "ldaps://") ? "ldaps" : "ldap";
        std::string server = scheme + "://" + (parsed->lud_host ? parsed->lud_host : "");
        if (parsed->lud_host && std::strchr(parsed->lud_host, ':'))
            server = scheme + "://[" + parsed->lud_host + "]";
        if (parsed->lud_port != 0)
            server += ":" + std::to_string(parsed->lud_port);
        ldap_free_urldesc(parsed);
        if (extra) {
            *why = "'" + urls[i] + "' carries more than a server and a base entry (only ?starttls may follow)";
            return std::nullopt;
        }
        if (base.empty()) {
            *why = "'" + urls[i] + "' names no base entry (ldap://HOST:PORT/BASE_DN)";
            return std::nullopt;
        }
        if (i == 0)
            settings.baseDn = base;
        else if (base != settings.baseDn) {
            *why = "the URLs name different base entries ('" + settings.baseDn + "' and '" + base + "')";
            return std::nullopt;
        }
        settings.uriList += (i == 0 ? "" : " ") + server;
    }
    settings.bindDn = EnvValue("WKS_LDAP_BIND_DN").value_or("");
    settings.passwordFile = EnvValue("WKS_LDAP_PASSWORD_FILE").value_or("");
    settings.passwordFileFromSite = SiteSettingInUse("WKS_LDAP_PASSWORD_FILE");
    if (std::optional<std::string> timeout = EnvValue("WKS_LDAP_TIMEOUT"); timeout && !timeout->empty()) {
        char *end = nullptr;
        long seconds = std::strtol(timeout->c_str(), &end, 10);
        if (*end != '\0' || seconds < 1 || seconds > TIMEOUT_MAX_SECONDS) {
            *why = "WKS_LDAP_TIMEOUT must be a number of seconds from 1 to " + std::to_string(TIMEOUT_MAX_SECONDS);
            return std::nullopt;
        }
        settings.timeoutSeconds = static_cast<int>(seconds);
    }
    if (settings.startTls && settings.uriList.find("ldaps://") != std::string::npos) {
        *why = "StartTLS is for ldap:// URLs; an ldaps:// URL is encrypted already";
        return std::nullopt;
    }
    if (!settings.bindDn.empty() && settings.passwordFile.empty()) {
        *why = "WKS_LDAP_BIND_DN needs WKS_LDAP_PASSWORD_FILE";
        return std::nullopt;
    }
    return settings;
}

const std::vector<std::string> &DirectoryEntry::Values(const std::string &name) const
{
    static const std::vector<std::string> none;
    auto found = attributes.find(name);
    return found == attributes.end() ? none : found->second;
}

const std::string *DirectoryEntry::First(const std::string &name) const
{
    const std::vector<std::string> &values = Values(name);
    return values.empty() ? nullptr : &values.front();
}

DirectoryConnection::~DirectoryConnection()
{
    if (ld_)
        ldap_unbind_ext_s(static_cast<LDAP *>(ld_), nullptr, nullptr);
}

std::unique_ptr<DirectoryConnection> DirectoryConnection::Open(const DirectorySettings &settings, int *result,
                                                               std::string *why)
{
    // A server that closes the connection must end a write with an error, not the process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);

    auto connection = std::make_unique<DirectoryConnection>(Unopened{});
    connection->timeoutSeconds_ = settings.timeoutSeconds;
    std::string password;
    int code = LDAP_SUCCESS;
    LDAP *ld = nullptr;
    if (!settings.bindDn.empty() && !ReadPassword(settings.passwordFile, settings.passwordFileFromSite, &password, why)) {
        code = DIRECTORY_UNREACHABLE;
    } else if (ldap_initialize(&ld, settings.uriList.c_str()) != LDAP_SUCCESS || !ld) {
        code = DIRECTORY_UNREACHABLE;
        *why = "the directory URLs are not usable: " + settings.uriList;
    }
    if (code == LDAP_SUCCESS) {
        connection->ld_ = ld;
        int version = LDAP_VERSION3;
        struct timeval timeout {
            settings.timeoutSeconds, 0
        };
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
        ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
        ldap_set_option(ld, LDAP_OPT_TIMEOUT, &timeout);
        if (settings.startTls) {
            code = connection->Settle(ldap_start_tls_s(ld, nullptr, nullptr));
            if (code != LDAP_SUCCESS)
                *why = "TLS could not be started with " + settings.uriList + ": " + connection->LastError();
        }
    }
    if (code == LDAP_SUCCESS) {
        code = connection->Bind(settings, password);
        if (code != LDAP_SUCCESS)
            *why = code == DIRECTORY_UNREACHABLE
                       ? "no directory server answered within " + std::to_string(settings.timeoutSeconds) +
                             " s: " + settings.uriList
                       : "the directory refused the bind as " +
                             (settings.bindDn.empty() ? std::string("anonymous") : settings.bindDn) + ": " +
                             ldap_err2string(code);
    }
    explicit_bzero(password.data(), password.size());
    if (JournalActive())
        JournalRecord("LdapBind", (settings.bindDn.empty() ? std::string("anonymous") : settings.bindDn) + "," + settings.uriList,
                      code);
    *result = code;
    if (code != LDAP_SUCCESS)
        return nullptr;
    return connection;
}

// A simple bind (anonymous without a DN) that waits at most the timeout for its answer.
int DirectoryConnection::Bind(const DirectorySettings &settings, std::string &password)
{
    LDAP *ld = static_cast<LDAP *>(ld_);
    struct berval credentials {
        password.size(), password.data()
    };
    int messageId = 0;
    int code = ldap_sasl_bind(ld, settings.bindDn.empty() ? nullptr : settings.bindDn.c_str(), LDAP_SASL_SIMPLE,
                              &credentials, nullptr, nullptr, &messageId);
    LDAPMessage *reply = nullptr;
    if (code == LDAP_SUCCESS) {
        struct timeval timeout {
            settings.timeoutSeconds, 0
        };
        int got = ldap_result(ld, messageId, LDAP_MSG_ALL, &timeout, &reply);
        if (got == 0)
            code = LDAP_TIMEOUT;
        else if (got < 0)
            code = LDAP_SERVER_DOWN;
        else if (ldap_parse_result(ld, reply, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS)
            code = LDAP_OTHER;
    }
    if (reply)
        ldap_msgfree(reply);
    return Settle(code);
}

// A transport failure (down, unreachable, too slow) breaks the connection for good.
int DirectoryConnection::Settle(int result)
{
    if (result == LDAP_SERVER_DOWN || result == LDAP_TIMEOUT || result == LDAP_CONNECT_ERROR ||
        result == LDAP_UNAVAILABLE || result == LDAP_BUSY || result == DIRECTORY_UNREACHABLE) {
        broken_ = true;
        return DIRECTORY_UNREACHABLE;
    }
    return result;
}

std::string DirectoryConnection::LastError() const
{
    if (!ld_)
        return "";
    char *message = nullptr;
    int code = LDAP_SUCCESS;
    ldap_get_option(static_cast<LDAP *>(ld_), LDAP_OPT_RESULT_CODE, &code);
    ldap_get_option(static_cast<LDAP *>(ld_), LDAP_OPT_DIAGNOSTIC_MESSAGE, &message);
    std::string text = ldap_err2string(code);
    if (message && *message)
        text += std::string(" (") + message + ")";
    ldap_memfree(message);
    return text;
}

uint64_t DirectoryConnection::SearchCount() { return searchesMade.load(); }

int DirectoryConnection::Search(const std::string &base, const char *scope, const std::string &filter,
                                const std::vector<std::string> &attributes, std::vector<DirectoryEntry> *entries)
{
    entries->clear();
    int scopeCode = std::strcmp(scope, "base") == 0  ? LDAP_SCOPE_BASE
                    : std::strcmp(scope, "one") == 0 ? LDAP_SCOPE_ONELEVEL
                                                     : LDAP_SCOPE_SUBTREE;
    std::vector<char *> names;
    for (const std::string &name : attributes)
        names.push_back(const_cast<char *>(name.c_str()));
    names.push_back(nullptr);
    int code = DIRECTORY_UNREACHABLE;
    LDAPMessage *reply = nullptr;
    if (!broken_) {
        ++searchesMade;
        struct timeval timeout {
            timeoutSeconds_, 0
        };
        LDAP *ld = static_cast<LDAP *>(ld_);
        code = Settle(ldap_search_ext_s(ld, base.c_str(), scopeCode, filter.c_str(), names.data(), 0, nullptr,
                                        nullptr, &timeout, 0, &reply));
        for (LDAPMessage *message = code == LDAP_SUCCESS ? ldap_first_entry(ld, reply) : nullptr; message;
             message = ldap_next_entry(ld, message)) {
            DirectoryEntry entry;
            if (char *dn = ldap_get_dn(ld, message)) {
                entry.dn = dn;
                ldap_memfree(dn);
            }
            BerElement *position = nullptr;
            for (char *name = ldap_first_attribute(ld, message, &position); name;
                 name = ldap_next_attribute(ld, message, position)) {
                std::string folded(name);
                std::transform(folded.begin(), folded.end(), folded.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                std::vector<std::string> &values = entry.attributes[folded];
                if (struct berval **found = ldap_get_values_len(ld, message, name)) {
                    for (struct berval **value = found; *value; ++value)
                        values.emplace_back((*value)->bv_val, (*value)->bv_len);
                    ldap_value_free_len(found);
                }
                ldap_memfree(name);
            }
            if (position)
                ber_free(position, 0);
            entries->push_back(std::move(entry));
        }
    }
    if (reply)
        ldap_msgfree(reply);
    if (code != LDAP_SUCCESS)
        entries->clear();
    if (JournalActive())
        JournalRecord("LdapSearch", base + "," + scope + "," + JournalFilter(filter),
                      code == LDAP_SUCCESS ? static_cast<int64_t>(entries->size()) : code);
    return code;
}

int DirectoryConnection::Add(const std::string &dn, const std::vector<DirectoryChange> &attributes)
{
    Modifications modifications(attributes);
    int code = broken_ ? DIRECTORY_UNREACHABLE
                       : Settle(ldap_add_ext_s(static_cast<LDAP *>(ld_), dn.c_str(), modifications.pointers.data(),
                                               nullptr, nullptr));
    if (JournalActive())
        JournalRecord("LdapAdd", dn, code);
    return code;
}

int DirectoryConnection::Modify(const std::string &dn, const std::vector<DirectoryChange> &changes)
{
    Modifications modifications(changes);
    int code = broken_ ? DIRECTORY_UNREACHABLE
                       : Settle(ldap_modify_ext_s(static_cast<LDAP *>(ld_), dn.c_str(),
                                                  modifications.pointers.data(), nullptr, nullptr));
    if (JournalActive())
        JournalRecord("LdapModify", dn, code);
    return code;
}

int DirectoryConnection::Delete(const std::string &dn)
{
    int code = broken_ ? DIRECTORY_UNREACHABLE
                       : Settle(ldap_delete_ext_s(static_cast<LDAP *>(ld_), dn.c_str(), nullptr, nullptr));
    if (JournalActive())
        JournalRecord("LdapDelete", dn, code);
    return code;
}

std::string DirectoryFilterValue(std::string_view value)
{
    static const char HEX[] = "0123456789abcdef";
    std::string escaped;
    for (char byte : value) {
        auto c = static_cast<unsigned char>(byte);
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
            escaped += '\\';
            escaped += HEX[c >> 4];
            escaped += HEX[c & 15];
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

std::string DirectoryDnValue(std::string_view value)
{
    std::string escaped;
    for (size_t i = 0; i < value.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
        if (c == 0) {
            escaped += "\\00";
        } else if (edge || std::strchr(",+\"\\<>;=", c) != nullptr) {
            escaped += '\\';
            escaped += static_cast<char>(c);
        } else {
            escaped += static_cast<char>(c);
        }
    }
    return escaped;
}

} // namespace wks
