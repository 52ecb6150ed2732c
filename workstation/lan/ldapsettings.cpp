// Where the directory is and how the workstation binds to it: the URLs and WKS_LDAP_*
// settings, the bind password file, and the escapes of filter values and DN values.
#include "lan/ldapclient.h"

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <ldap.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/home.h"
#include "core/site.h"
#include "core/textcase.h"
#include "lan/ldapnet.h"

namespace wks {

namespace {

// The bound counts the file's bytes before line ends are stripped, so 4096 characters plus a
// newline are already refused.
constexpr size_t PASSWORD_MAX = 4096;

// An unset variable and an unlisted word both mean no: "YES" and "1" turn the setting on, "on"
// does not.
bool SettingIsYes(const char *name)
{
    std::optional<std::string> value = EnvValue(name);
    if (!value)
        return false;
    return EqualNoCase(*value, "yes") || *value == "1" || EqualNoCase(*value, "true");
}

// File systems whose files are the kernel's views (process state, devices), never a
// password of the user's: /proc/self/environ looks like a file of the user's own.
bool IsKernelFileSystem(int fd)
{
    struct statfs system {};
    // A file system that cannot be identified counts as the kernel's, so the password file is then
    // refused.
    if (::fstatfs(fd, &system) != 0)
        return true;
    const unsigned long kernelTypes[] = {PROC_SUPER_MAGIC, SYSFS_MAGIC, DEBUGFS_MAGIC,
                                         SECURITYFS_MAGIC, TRACEFS_MAGIC, CGROUP_SUPER_MAGIC,
                                         CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC, DEVPTS_SUPER_MAGIC};
    for (unsigned long type : kernelTypes)
        if (static_cast<unsigned long>(system.f_type) == type)
            return true;
    return false;
}

} // namespace

// Runs of blanks, tabs and newlines separate words and never yield an empty one: " a  b" gives "a"
// and "b", and a blank text gives an empty list.
std::vector<std::string> DirectoryWords(std::string_view text)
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

bool DirectoryIsUrl(std::string_view location)
{
    size_t start = location.find_first_not_of(" \t");
    if (start == std::string_view::npos)
        return false;
    location.remove_prefix(start);
    return StartsWithNoCase(location, "ldap://") || StartsWithNoCase(location, "ldaps://");
}

// Turns the URL list and the WKS_LDAP_* settings into one checked set. The first fault ends the
// reading with nullopt and its reason in *why, so a caller never gets half-read settings.
std::optional<DirectorySettings> DirectorySettingsRead(std::string_view location, std::string *why)
{
    DirectorySettings settings;
    // This must come before any URL is parsed: without the library ldap_url_parse fails for every
    // URL, and a good one would be reported as malformed.
    if (std::string fault = DirectoryLibraryFault(); !fault.empty()) {
        *why = fault;
        return std::nullopt;
    }
    // This is only the starting value: a ?starttls on any one URL below turns StartTLS on for the
    // whole list, and nothing turns it off again.
    settings.startTls = SettingIsYes("WKS_LDAP_STARTTLS");
    std::vector<std::string> urls = DirectoryWords(location);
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
        // Everything needed has been copied out by now, so the refusals below can return without
        // leaking the parsed URL.
        ldap_free_urldesc(parsed);
        if (extra) {
            *why = "'" + urls[i] + "' carries more than a server and a base entry (only ?starttls may follow)";
            return std::nullopt;
        }
        if (base.empty()) {
            *why = "'" + urls[i] + "' names no base entry (ldap://HOST:PORT/BASE_DN)";
            return std::nullopt;
        }
        // All servers must serve the same base entry, compared as text: "dc=x" and "DC=x" count as
        // different.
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
    // Each number the one way every program reads it: environment, site file, default.
    std::optional<uint64_t> timeout = SettingNumber("WKS_LDAP_TIMEOUT", why);
    // Each number is read only if the one before it was good. The reason for the first failure
    // therefore stays in *why, and testing the last value vouches for all four.
    std::optional<uint64_t> maxEntries = timeout ? SettingNumber("WKS_LDAP_MAX_ENTRIES", why) : std::nullopt;
    std::optional<uint64_t> maxValueBytes = maxEntries ? SettingNumber("WKS_LDAP_MAX_VALUE_BYTES", why) : std::nullopt;
    std::optional<uint64_t> maxAnswerBytes =
        maxValueBytes ? SettingNumber("WKS_LDAP_MAX_ANSWER_BYTES", why) : std::nullopt;
    if (!maxAnswerBytes)
        return std::nullopt;
    settings.timeoutSeconds = static_cast<int>(*timeout);
    settings.maxEntries = static_cast<size_t>(*maxEntries);
    settings.maxValueBytes = static_cast<size_t>(*maxValueBytes);
    settings.maxAnswerBytes = static_cast<size_t>(*maxAnswerBytes);
    if (settings.maxValueBytes > settings.maxAnswerBytes) {
        *why = SettingOrigin("WKS_LDAP_MAX_VALUE_BYTES") + " must not be larger than " +
               SettingOrigin("WKS_LDAP_MAX_ANSWER_BYTES");
        return std::nullopt;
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

// An absent attribute gives a shared empty list, so callers can loop without a test. The reference
// otherwise points into this entry and must not outlive it.
const std::vector<std::string> &DirectoryEntry::Values(const std::string &name) const
{
    static const std::vector<std::string> none;
    auto found = attributes.find(name);
    return found == attributes.end() ? none : found->second;
}

// Null when the attribute is absent or has no values; otherwise the pointer borrows from the
// entry.
const std::string *DirectoryEntry::First(const std::string &name) const
{
    const std::vector<std::string> &values = Values(name);
    return values.empty() ? nullptr : &values.front();
}

// Opens the file once and makes every check on that descriptor, so the file checked is the file
// read even if the path is replaced meanwhile. *password is written only on success, *why only on
// refusal.
bool DirectoryReadPassword(const std::filesystem::path &file, bool siteFile, std::string *password,
                           std::string *why)
{
    const std::string named = "the password file " + file.string();
    // O_NONBLOCK keeps a FIFO from hanging the open before the type check refuses it, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = named + (errno == ELOOP ? " is a symbolic link" : " cannot be opened: " + std::string(std::strerror(errno)));
        return false;
    }
    struct stat status {};
    // A refusal is noted rather than returned, so every path from here on closes the descriptor
    // and wipes the buffer.
    std::string refusal;
    mode_t mode = 0;
    // The mask 07027 covers the special bits, group write and all access by others: 0640 passes,
    // 0644 leaves 04 and is refused. A site-configured file that root does not own falls under the
    // stricter rule for the user's own.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        refusal = " is not a regular file";
    else if (IsKernelFileSystem(fd))
        refusal = " is a file of the kernel's (/proc, /sys), not a password file";
    else if (siteFile && status.st_uid == 0) {
        // The site's own file, shared with its users through the file's group.
        if ((status.st_mode & 07027) != 0)
            refusal = " (the site's) must have mode 0640 or stricter";
    } else if (status.st_uid != ::geteuid() || ((mode = status.st_mode & 07777) != 0600 && mode != 0400))
        refusal = " must belong to the user and have mode 0600 or 0400";
    else if (status.st_size > static_cast<off_t>(PASSWORD_MAX))
        refusal = " is longer than " + std::to_string(PASSWORD_MAX) + " bytes";
    // The spare byte reveals a file past the bound: reading 4097 bytes proves it too long. That
    // catches a site file, whose size is not tested above, and one that grew after fstat.
    char buffer[PASSWORD_MAX + 1];
    size_t length = 0;
    while (refusal.empty() && length < sizeof buffer) {
        ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            refusal = " cannot be read: " + std::string(std::strerror(errno));
        if (got <= 0)
            break;
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    if (refusal.empty() && length > PASSWORD_MAX)
        refusal = " is longer than " + std::to_string(PASSWORD_MAX) + " bytes";
    // Editors end a file with a newline that is no part of the password: "secret\r\n" gives
    // "secret". Other blanks are kept, and a file of line ends alone is refused as empty.
    while (refusal.empty() && length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r'))
        --length;
    if (refusal.empty() && length == 0)
        refusal = " is empty";
    if (refusal.empty())
        password->assign(buffer, length);
    else
        *why = named + refusal;
    // A plain memset of a buffer about to go out of scope may be optimized away; this call is not.
    explicit_bzero(buffer, sizeof buffer);
    return refusal.empty();
}

// Escapes the bytes that have a meaning in a search filter as a backslash and two hex digits:
// "a*b" becomes "a\2ab". UTF-8 bytes pass unchanged.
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
        // Zero must be handled before strchr, which finds the terminator of its own list for it
        // and would let a raw zero byte through behind the backslash.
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
