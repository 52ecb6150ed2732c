// The directory server as the LAN stand-ins reach it: the URLs and WKS_LDAP_* settings,
// the password file, and one bound libldap connection whose every wait and every answer is
// bounded, moving on to the next server of the list when one cannot be used.
#include "lan/ldapclient.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <gnutls/x509.h>
#include <ldap.h>
#include <linux/magic.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openldap.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "core/home.h"
#include "core/site.h"
#include "core/textcase.h"
#include "core/journal.h"

namespace wks {

namespace {

constexpr size_t PASSWORD_MAX = 4096;
constexpr size_t JOURNAL_FILTER_MAX = 160; // a long OR filter is cut in the journal
// One message of an answer may be an entry as large as the whole answer, plus its framing.
constexpr size_t MESSAGE_FRAMING_BYTES = 64 * 1024;
constexpr int DEFAULT_PORT = 389, DEFAULT_TLS_PORT = 636;

std::atomic<uint64_t> searchesMade{0};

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
    return EqualNoCase(*value, "yes") || *value == "1" || EqualNoCase(*value, "true");
}

// File systems whose files are the kernel's views (process state, devices), never a
// password of the user's: /proc/self/environ looks like a file of the user's own.
bool IsKernelFileSystem(int fd)
{
    struct statfs system {};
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

using Clock = std::chrono::steady_clock;

// Milliseconds left until the deadline, at least 0.
int MillisecondsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT32_MAX));
}

struct timeval TimevalLeft(Clock::time_point deadline)
{
    int left = MillisecondsLeft(deadline);
    // libldap takes a zero time-out as "poll once"; a millisecond keeps it a wait.
    if (left == 0)
        left = 1;
    return {left / 1000, (left % 1000) * 1000};
}

std::string Seconds(int seconds) { return std::to_string(seconds) + " s"; }

struct AddressList {
    addrinfo *first = nullptr;
    ~AddressList()
    {
        if (first)
            ::freeaddrinfo(first);
    }
};

// A name lookup of its own threads (getaddrinfo_a), so that the caller can give up at the
// deadline. A lookup that cannot be cancelled keeps its few bytes until it ends.
struct Lookup {
    std::string host, service;
    addrinfo hints{};
    gaicb request{};
};

// The addresses of host, looked up within the deadline. Returns true, or false with the
// reason in *why.
bool Resolve(const std::string &host, int port, Clock::time_point deadline, int timeoutSeconds, AddressList *addresses,
             std::string *why)
{
    std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses->first) == 0)
        return true;
    auto lookup = std::make_unique<Lookup>();
    lookup->host = host;
    lookup->service = service;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb *requests[1] = {&lookup->request};
    if (::getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr) != 0) {
        *why = "the host name " + host + " cannot be looked up";
        return false;
    }
    int status = EAI_INPROGRESS;
    for (int round = 0; round < 100000 && (status = ::gai_error(&lookup->request)) == EAI_INPROGRESS; ++round) {
        int left = MillisecondsLeft(deadline);
        if (left == 0)
            break;
        struct timespec wait {
            left / 1000, static_cast<long>(left % 1000) * 1000000
        };
        ::gai_suspend(requests, 1, &wait);
    }
    if (status == EAI_INPROGRESS) {
        if (::gai_cancel(&lookup->request) != EAI_CANCELED)
            (void)lookup.release(); // still being written to; it is freed by nobody, once
        *why = "the host name " + host + " was not resolved within " + Seconds(timeoutSeconds);
        return false;
    }
    if (status != 0) {
        *why = "the host name " + host + " is not known (" + ::gai_strerror(status) + ")";
        return false;
    }
    addresses->first = lookup->request.ar_result;
    return true;
}

// A TCP connection to one of the addresses, made within the deadline; the socket, or -1
// with the reason in *why.
int ConnectSocket(const AddressList &addresses, Clock::time_point deadline, int timeoutSeconds, std::string *why)
{
    std::string failure;
    for (const addrinfo *address = addresses.first; address; address = address->ai_next) {
        int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            failure = std::string("no socket: ") + std::strerror(errno);
            continue;
        }
        int error = ::connect(fd, address->ai_addr, address->ai_addrlen) == 0 ? 0 : errno;
        if (error == EINPROGRESS) {
            pollfd wanted{fd, POLLOUT, 0};
            int ready = ::poll(&wanted, 1, MillisecondsLeft(deadline));
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
        if (error == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            int on = 1;
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
            // Small requests and answers: waiting to fill a segment only adds latency.
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
            return fd;
        }
        ::close(fd);
        failure = error == ECONNREFUSED ? "the connection was refused"
                  : error == ETIMEDOUT  ? "no connection within " + Seconds(timeoutSeconds)
                                        : std::string("no connection: ") + std::strerror(error);
        if (MillisecondsLeft(deadline) == 0)
            break;
    }
    *why = failure.empty() ? "the host has no address" : failure;
    return -1;
}

std::string JournalFilter(const std::string &filter)
{
    if (filter.size() <= JOURNAL_FILTER_MAX)
        return filter;
    return filter.substr(0, JOURNAL_FILTER_MAX) + "...(" + std::to_string(filter.size()) + " bytes)";
}

std::string FoldedName(std::string_view name)
{
    return LowerAsciiText(name);
}

// One entry of an answer, read in place from its message: the values are measured before
// anything is copied. Adds the DN's, names' and values' bytes to *answerBytes, with what
// holding each entry and value costs the workstation. Returns
// LDAP_SUCCESS, DIRECTORY_TOO_LARGE with the bound in *reason, or LDAP_DECODING_ERROR.
int ReadEntry(LDAP *ld, LDAPMessage *message, const std::set<std::string> &wanted, bool everything,
              const DirectorySettings &settings, size_t *answerBytes, DirectoryEntry *entry, std::string *reason)
{
    BerElement *position = nullptr;
    struct berval dn {};
    if (ldap_get_dn_ber(ld, message, &position, &dn) != LDAP_SUCCESS) {
        if (position)
            ber_free(position, 0);
        return LDAP_DECODING_ERROR;
    }
    int code = LDAP_SUCCESS;
    auto count = [&](size_t bytes) {
        *answerBytes += bytes;
        if (code == LDAP_SUCCESS && *answerBytes > settings.maxAnswerBytes) {
            code = DIRECTORY_TOO_LARGE;
            *reason = "the answer is larger than " + std::to_string(settings.maxAnswerBytes) +
                      " bytes (" + SettingOrigin("WKS_LDAP_MAX_ANSWER_BYTES") + ")";
        }
    };
    count(dn.bv_len + DIRECTORY_HOLDING_BYTES);
    if (code == LDAP_SUCCESS)
        entry->dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
    // Each round takes one attribute of the message, which holds finitely many.
    while (code == LDAP_SUCCESS) {
        struct berval name {};
        struct berval *values = nullptr;
        if (ldap_get_attribute_ber(ld, message, position, &name, &values) != LDAP_SUCCESS) {
            code = LDAP_DECODING_ERROR;
            break;
        }
        if (name.bv_val == nullptr)
            break;
        count(name.bv_len);
        size_t valueCount = 0;
        for (struct berval *value = values; code == LDAP_SUCCESS && value && value->bv_val; ++value, ++valueCount) {
            if (value->bv_len > settings.maxValueBytes) {
                code = DIRECTORY_TOO_LARGE;
                *reason = "a value of " + std::to_string(value->bv_len) + " bytes is larger than " +
                          std::to_string(settings.maxValueBytes) + " bytes (" + SettingOrigin("WKS_LDAP_MAX_VALUE_BYTES") + ")";
            }
            count(value->bv_len + DIRECTORY_HOLDING_BYTES);
        }
        std::string folded = FoldedName(std::string_view(name.bv_val, name.bv_len));
        if (code == LDAP_SUCCESS && (everything || wanted.count(folded))) {
            std::vector<std::string> &kept = entry->attributes[folded];
            kept.reserve(kept.size() + valueCount);
            for (struct berval *value = values; value && value->bv_val; ++value)
                kept.emplace_back(value->bv_val, value->bv_len);
        }
        if (values)
            ber_memfree(values);
    }
    ber_free(position, 0);
    return code;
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

// Why a server's certificate was refused, found by a second handshake that does not insist
// on it and is closed at once, nothing sent over it: libldap keeps no words of its own for
// an untrusted certificate, and loses those for a wrong name, so the name is checked here
// with the TLS library libldap uses. "" when that handshake fails as well (the fault is
// not the certificate's).
std::string CertificateFault(const std::string &url, const std::string &host, const AddressList &addresses,
                             Clock::time_point deadline, bool ldaps)
{
    std::string ignored;
    int fd = ConnectSocket(addresses, deadline, 1, &ignored);
    LDAP *ld = nullptr;
    if (fd < 0)
        return "";
    if (ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &ld) != LDAP_SUCCESS || !ld) {
        ::close(fd);
        return "";
    }
    int version = LDAP_VERSION3, allow = LDAP_OPT_X_TLS_ALLOW, fresh = 0;
    struct timeval left = TimevalLeft(deadline);
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &left);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &left);
    ldap_set_option(ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &allow);
    ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &fresh);
    int code = ldaps ? ldap_install_tls(ld) : ldap_start_tls_s(ld, nullptr, nullptr);
    struct berval der {};
    bool namesHost = true;
    if (code == LDAP_SUCCESS && ldap_get_option(ld, LDAP_OPT_X_TLS_PEERCERT, &der) == LDAP_OPT_SUCCESS && der.bv_val) {
        gnutls_x509_crt_t certificate = nullptr;
        gnutls_datum_t data{reinterpret_cast<unsigned char *>(der.bv_val), static_cast<unsigned>(der.bv_len)};
        if (gnutls_x509_crt_init(&certificate) == GNUTLS_E_SUCCESS) {
            if (gnutls_x509_crt_import(certificate, &data, GNUTLS_X509_FMT_DER) == GNUTLS_E_SUCCESS)
                namesHost = gnutls_x509_crt_check_hostname(certificate, host.c_str()) != 0;
            gnutls_x509_crt_deinit(certificate);
        }
        ber_memfree(der.bv_val);
    }
    ldap_unbind_ext_s(ld, nullptr, nullptr);
    if (code != LDAP_SUCCESS)
        return "";
    if (!namesHost)
        return "the server's certificate is not made out to " + host;
    return "the server's certificate is not trusted: no CA the workstation trusts signed it, or it is out of date";
}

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
    // Each number the one way every program reads it: environment, site file, default.
    std::optional<uint64_t> timeout = SettingNumber("WKS_LDAP_TIMEOUT", why);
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

DirectoryConnection::~DirectoryConnection() { Close(); }

bool DirectoryReadPassword(const std::filesystem::path &file, bool siteFile, std::string *password,
                           std::string *why)
{
    const std::string named = "the password file " + file.string();
    int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = named + (errno == ELOOP ? " is a symbolic link" : " cannot be opened: " + std::string(std::strerror(errno)));
        return false;
    }
    struct stat status {};
    std::string refusal;
    mode_t mode = 0;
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
    while (refusal.empty() && length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r'))
        --length;
    if (refusal.empty() && length == 0)
        refusal = " is empty";
    if (refusal.empty())
        password->assign(buffer, length);
    else
        *why = named + refusal;
    explicit_bzero(buffer, sizeof buffer);
    return refusal.empty();
}

std::unique_ptr<DirectoryConnection> DirectoryConnection::Open(const DirectorySettings &settings, int *result,
                                                               std::string *why)
{
    // A server that closes the connection must end a write with an error, not the process.
    struct sigaction current {};
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);

    auto connection = std::make_unique<DirectoryConnection>(Unopened{});
    connection->settings_ = settings;
    connection->servers_ = Words(settings.uriList);
    std::string password;
    int code = DIRECTORY_UNREACHABLE;
    if (!settings.bindDn.empty() && !DirectoryReadPassword(settings.passwordFile, settings.passwordFileFromSite, &password, why)) {
        code = DIRECTORY_UNREACHABLE;
    } else {
        // The first server that can be used; a refused bind is the directory's answer and
        // holds for every server of it.
        std::string causes;
        for (size_t server = 0; server < connection->servers_.size(); ++server) {
            std::string cause;
            code = connection->Connect(server, password, &cause);
            if (code == LDAP_SUCCESS || code != DIRECTORY_UNREACHABLE) {
                *why = cause;
                break;
            }
            causes += (causes.empty() ? "" : "; ") + connection->servers_[server] + ": " + cause;
        }
        if (code == DIRECTORY_UNREACHABLE)
            *why = "no directory server could be used: " + causes;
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

void DirectoryConnection::Close()
{
    if (ld_)
        ldap_unbind_ext_s(static_cast<LDAP *>(ld_), nullptr, nullptr);
    ld_ = nullptr;
}

// Connects to one server within the timeout: the name lookup, the TCP connection, TLS
// (ldaps:// or StartTLS) and the bind. Returns LDAP_SUCCESS; DIRECTORY_UNREACHABLE with
// the cause in *why when the server cannot be used; or the server's refusal of the bind.
int DirectoryConnection::Connect(size_t server, const std::string &password, std::string *why)
{
    Close();
    broken_ = false;
    server_ = server;
    const std::string &url = servers_[server];
    const int timeout = settings_.timeoutSeconds;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    LDAPURLDesc *parsed = nullptr;
    if (ldap_url_parse(url.c_str(), &parsed) != LDAP_URL_SUCCESS) {
        *why = "the URL is not usable";
        return DIRECTORY_UNREACHABLE;
    }
    const bool ldaps = StartsWithNoCase(url, "ldaps://");
    std::string host = parsed->lud_host && *parsed->lud_host ? parsed->lud_host : "localhost";
    int port = parsed->lud_port != 0 ? parsed->lud_port : ldaps ? DEFAULT_TLS_PORT
                                                                : DEFAULT_PORT;
    ldap_free_urldesc(parsed);

    AddressList addresses;
    if (!Resolve(host, port, deadline, timeout, &addresses, why))
        return DIRECTORY_UNREACHABLE;
    int fd = ConnectSocket(addresses, deadline, timeout, why);
    if (fd < 0)
        return DIRECTORY_UNREACHABLE;
    LDAP *ld = nullptr;
    if (ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &ld) != LDAP_SUCCESS || !ld) {
        ::close(fd);
        *why = "libldap could not take the connection";
        return DIRECTORY_UNREACHABLE;
    }
    ld_ = ld;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // libldap reads no message larger than this: a length of gigabytes is refused before
    // anything is allocated for it.
    Sockbuf *socketBuffer = nullptr;
    ber_len_t messageMax = settings_.maxAnswerBytes + MESSAGE_FRAMING_BYTES;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &socketBuffer) != LDAP_OPT_SUCCESS || !socketBuffer ||
        ber_sockbuf_ctrl(socketBuffer, LBER_SB_OPT_SET_MAX_INCOMING, &messageMax) != 1) {
        *why = "libldap could not bound the connection's messages";
        return DIRECTORY_UNREACHABLE;
    }
    struct timeval left = TimevalLeft(deadline);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &left);
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &left);
    int code = LDAP_SUCCESS;
    if (ldaps || settings_.startTls) {
        code = ldaps ? ldap_install_tls(ld) : ldap_start_tls_s(ld, nullptr, nullptr);
        if (code != LDAP_SUCCESS) {
            // libldap keeps the TLS library's words as the diagnostic message.
            char *message = nullptr;
            ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message);
            std::string detail = message && *message ? message : "";
            ldap_memfree(message);
            if (MillisecondsLeft(deadline) == 0)
                *why = "no TLS answer within " + Seconds(timeout);
            else if (!ldaps && code != LDAP_CONNECT_ERROR && code != LDAP_SERVER_DOWN && detail.empty())
                *why = std::string("the server refused StartTLS: ") + ldap_err2string(code);
            else {
                std::string certificate = CertificateFault(url, host, addresses, deadline, ldaps);
                bool known = !detail.empty() && detail != "(unknown error code)";
                *why = "TLS failed, the server is not used: " +
                       (!certificate.empty() ? certificate
                        : known              ? detail
                                             : std::string(ldap_err2string(code)));
            }
            return DIRECTORY_UNREACHABLE;
        }
    }
    code = Bind(password, deadline);
    if (code == DIRECTORY_UNREACHABLE)
        *why = reason_.empty() ? "no answer to the bind within " + Seconds(timeout) : reason_;
    else if (code != LDAP_SUCCESS)
        *why = "the directory refused the bind as " +
               (settings_.bindDn.empty() ? std::string("anonymous") : settings_.bindDn) + ": " + ldap_err2string(code);
    // Searches wait for the time-out of their own from now on.
    struct timeval full {
        timeout, 0
    };
    ldap_set_option(ld, LDAP_OPT_TIMEOUT, &full);
    ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &full);
    return code;
}

// A simple bind (anonymous without a DN) that waits at most the rest of the timeout.
int DirectoryConnection::Bind(const std::string &password, std::chrono::steady_clock::time_point deadline)
{
    LDAP *ld = static_cast<LDAP *>(ld_);
    reason_.clear();
    struct berval credentials {
        password.size(), const_cast<char *>(password.data())
    };
    int messageId = 0;
    int code = ldap_sasl_bind(ld, settings_.bindDn.empty() ? nullptr : settings_.bindDn.c_str(), LDAP_SASL_SIMPLE,
                              &credentials, nullptr, nullptr, &messageId);
    LDAPMessage *reply = nullptr;
    if (code == LDAP_SUCCESS) {
        struct timeval timeout = TimevalLeft(deadline);
        int got = MillisecondsLeft(deadline) == 0 ? 0 : ldap_result(ld, messageId, LDAP_MSG_ALL, &timeout, &reply);
        if (got == 0)
            code = LDAP_TIMEOUT;
        else if (got < 0) {
            code = LDAP_SERVER_DOWN;
            reason_ = errno == ERANGE ? "the server's answer to the bind is larger than any bound"
                                      : "the server closed the connection";
        } else if (ldap_parse_result(ld, reply, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS)
            code = LDAP_OTHER;
    }
    if (reply)
        ldap_msgfree(reply);
    return Settle(code);
}

// The next server that can be used, after the one that broke; false when none.
bool DirectoryConnection::FailOver()
{
    if (servers_.size() < 2)
        return false;
    std::string password;
    std::string why;
    if (!settings_.bindDn.empty() && !DirectoryReadPassword(settings_.passwordFile, settings_.passwordFileFromSite, &password, &why))
        return false;
    bool connected = false;
    for (size_t step = 1; step < servers_.size() && !connected; ++step) {
        size_t next = (server_ + step) % servers_.size();
        int code = Connect(next, password, &why);
        connected = code == LDAP_SUCCESS;
        if (JournalActive())
            JournalRecord("LdapBind", (settings_.bindDn.empty() ? std::string("anonymous") : settings_.bindDn) + "," + servers_[next],
                          code);
        if (code != LDAP_SUCCESS && code != DIRECTORY_UNREACHABLE)
            break;
    }
    explicit_bzero(password.data(), password.size());
    if (!connected) {
        broken_ = true;
        Close();
    }
    return connected;
}

// A transport failure (down, unreachable, too slow) breaks the connection for good.
int DirectoryConnection::Settle(int result)
{
    if (result == LDAP_SERVER_DOWN || result == LDAP_TIMEOUT || result == LDAP_CONNECT_ERROR ||
        result == LDAP_UNAVAILABLE || result == LDAP_BUSY || result == DIRECTORY_UNREACHABLE) {
        broken_ = true;
        return DIRECTORY_UNREACHABLE;
    }
    if (result == DIRECTORY_TOO_LARGE)
        broken_ = true;
    return result;
}

std::string DirectoryConnection::LastError() const
{
    if (!reason_.empty())
        return reason_;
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
    int code = DIRECTORY_UNREACHABLE;
    if (!broken_) {
        code = SearchOnce(base, scopeCode, filter, attributes, entries);
        // A server that went away or fell silent: the same question to the next one.
        if (code == DIRECTORY_UNREACHABLE) {
            std::string reason = reason_;
            if (FailOver())
                code = SearchOnce(base, scopeCode, filter, attributes, entries);
            else
                reason_ = reason + (servers_.size() > 1 ? " (and no other server could be used)" : "");
        }
    }
    if (code != LDAP_SUCCESS)
        entries->clear();
    if (JournalActive())
        JournalRecord("LdapSearch",
                      base + "," + scope + "," + JournalFilter(filter) +
                          (code == DIRECTORY_TOO_LARGE ? " (" + reason_ + ")" : std::string()),
                      code == LDAP_SUCCESS ? static_cast<int64_t>(entries->size()) : code);
    return code;
}

// One search on the connection, its answer read one message at a time against the bounds.
int DirectoryConnection::SearchOnce(const std::string &base, int scope, const std::string &filter,
                                    const std::vector<std::string> &attributes, std::vector<DirectoryEntry> *entries)
{
    entries->clear();
    reason_.clear();
    LDAP *ld = static_cast<LDAP *>(ld_);
    std::vector<char *> names;
    std::set<std::string> wanted;
    bool everything = attributes.empty();
    for (const std::string &name : attributes) {
        names.push_back(const_cast<char *>(name.c_str()));
        wanted.insert(FoldedName(name));
        everything = everything || name == "*";
    }
    names.push_back(nullptr);
    ++searchesMade;
    const int timeout = settings_.timeoutSeconds;
    struct timeval serverLimit {
        timeout, 0
    };
    int sizeLimit = static_cast<int>(std::min<size_t>(settings_.maxEntries, INT32_MAX));
    int messageId = 0;
    int code = ldap_search_ext(ld, base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr, nullptr,
                               &serverLimit, sizeLimit, &messageId);
    if (code != LDAP_SUCCESS)
        return Settle(code);
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    size_t answerBytes = 0;
    bool done = false;
    // Each round takes one message or ends the search; a server that sends forever meets
    // a bound or the deadline.
    while (!done) {
        struct timeval left = TimevalLeft(deadline);
        LDAPMessage *message = nullptr;
        int got = MillisecondsLeft(deadline) == 0 ? 0 : ldap_result(ld, messageId, LDAP_MSG_ONE, &left, &message);
        if (got == 0) {
            reason_ = "no answer to the search within " + Seconds(timeout);
            code = LDAP_TIMEOUT;
        } else if (got < 0) {
            bool tooLarge = errno == ERANGE;
            code = tooLarge ? DIRECTORY_TOO_LARGE : LDAP_SERVER_DOWN;
            reason_ = tooLarge ? "the server sent a message larger than the answer's bound of " +
                                     std::to_string(settings_.maxAnswerBytes) + " bytes (" + SettingOrigin("WKS_LDAP_MAX_ANSWER_BYTES") + ")"
                               : "the server closed the connection during the search";
        } else if (got == LDAP_RES_SEARCH_ENTRY) {
            if (entries->size() >= settings_.maxEntries) {
                code = DIRECTORY_TOO_LARGE;
                reason_ = "the answer has more than " + std::to_string(settings_.maxEntries) +
                          " entries (" + SettingOrigin("WKS_LDAP_MAX_ENTRIES") + ")";
            } else {
                DirectoryEntry entry;
                code = ReadEntry(ld, message, wanted, everything, settings_, &answerBytes, &entry, &reason_);
                if (code == LDAP_SUCCESS)
                    entries->push_back(std::move(entry));
            }
        } else if (got == LDAP_RES_SEARCH_RESULT) {
            if (ldap_parse_result(ld, message, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS)
                code = LDAP_OTHER;
            if (code == LDAP_SIZELIMIT_EXCEEDED && entries->size() >= settings_.maxEntries) {
                code = DIRECTORY_TOO_LARGE;
                reason_ = "the answer has more than " + std::to_string(settings_.maxEntries) +
                          " entries (" + SettingOrigin("WKS_LDAP_MAX_ENTRIES") + ")";
            }
            done = true;
        }
        // References and anything else of this search are passed over.
        if (message)
            ldap_msgfree(message);
        if (code != LDAP_SUCCESS && !done) {
            ldap_abandon_ext(ld, messageId, nullptr, nullptr);
            done = true;
        }
    }
    if (code != LDAP_SUCCESS)
        entries->clear();
    return Settle(code);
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
