// One bound libldap connection to the directory: every wait and every answer bounded,
// moving on to the next server of the list when one cannot be used.
#include "lan/ldapclient.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <ldap.h>
#include <openldap.h>
#include <signal.h>
#include <unistd.h>

#include "core/journal.h"
#include "core/site.h"
#include "core/textcase.h"
#include "lan/ldapnet.h"

namespace wks {

using namespace directorynet;

namespace {

// Counted in bytes, and applied only to the journal's copy: the search itself is sent with the
// whole filter.
constexpr size_t JOURNAL_FILTER_MAX = 160; // a long OR filter is cut in the journal
// One message of an answer may be an entry as large as the whole answer, plus its framing.
constexpr size_t MESSAGE_FRAMING_BYTES = 64 * 1024;
constexpr int DEFAULT_PORT = 389, DEFAULT_TLS_PORT = 636;

// Shortens a filter for one journal record while keeping its real size visible: a filter of 500
// bytes becomes its first 160 bytes followed by "...(500 bytes)", one of 160 bytes or fewer stays
// as it is.
std::string JournalFilter(const std::string &filter)
{
    if (filter.size() <= JOURNAL_FILTER_MAX)
        return filter;
    return filter.substr(0, JOURNAL_FILTER_MAX) + "...(" + std::to_string(filter.size()) + " bytes)";
}

// LDAP attribute names ignore case, so the names asked for and the names a server sends back both
// pass through here before they are compared. The keys of entry->attributes are therefore in lower
// case, and a lookup has to use lower case too.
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
    // The DN comes back as a pointer into the message, not as a copy; position then walks the
    // attributes that follow it.
    if (ldap_get_dn_ber(ld, message, &position, &dn) != LDAP_SUCCESS) {
        // The 0 tells ber_free to release only the BerElement: the buffer behind it belongs to the
        // message, which SearchOnce frees.
        if (position)
            ber_free(position, 0);
        return LDAP_DECODING_ERROR;
    }
    int code = LDAP_SUCCESS;
    // Keeps the running total for the whole search, not just this entry, since answerBytes lives
    // in SearchOnce. Only the first failure sets code and *reason, so a value already found too
    // large keeps its own message when it is counted afterwards.
    auto count = [&](size_t bytes) {
        *answerBytes += bytes;
        if (code == LDAP_SUCCESS && *answerBytes > settings.maxAnswerBytes) {
            code = DIRECTORY_TOO_LARGE;
            *reason = "the answer is larger than " + std::to_string(settings.maxAnswerBytes) +
                      " bytes (" + SettingOrigin("WKS_LDAP_MAX_ANSWER_BYTES") + ")";
        }
    };
    // The fixed DIRECTORY_HOLDING_BYTES on top of the length makes an answer of countless tiny or
    // empty values reach the bound as well, because each one still costs memory to hold.
    count(dn.bv_len + DIRECTORY_HOLDING_BYTES);
    // The length is given explicitly, so the bytes are taken as sent even if one of them is a NUL.
    if (code == LDAP_SUCCESS)
        entry->dn.assign(dn.bv_val ? dn.bv_val : "", dn.bv_len);
    // Each round takes one attribute of the message, which holds finitely many.
    while (code == LDAP_SUCCESS) {
        struct berval name {};
        struct berval *values = nullptr;
        // The name and the values point into the message; only the array of bervals is allocated,
        // which is why a single ber_memfree releases it below.
        if (ldap_get_attribute_ber(ld, message, position, &name, &values) != LDAP_SUCCESS) {
            code = LDAP_DECODING_ERROR;
            break;
        }
        // A success without a name is how libldap reports that the attributes are used up.
        if (name.bv_val == nullptr)
            break;
        // Names and values count towards the bound even when the attribute was not asked for and
        // is dropped below: the server sent them all the same.
        count(name.bv_len);
        size_t valueCount = 0;
        // The array ends at the first berval with a null bv_val. An empty value has a length of 0
        // but a non-null pointer, so it is counted and kept like the others.
        for (struct berval *value = values; code == LDAP_SUCCESS && value && value->bv_val; ++value, ++valueCount) {
            if (value->bv_len > settings.maxValueBytes) {
                code = DIRECTORY_TOO_LARGE;
                *reason = "a value of " + std::to_string(value->bv_len) + " bytes is larger than " +
                          std::to_string(settings.maxValueBytes) + " bytes (" + SettingOrigin("WKS_LDAP_MAX_VALUE_BYTES") + ")";
            }
            count(value->bv_len + DIRECTORY_HOLDING_BYTES);
        }
        std::string folded = FoldedName(std::string_view(name.bv_val, name.bv_len));
        // Copying starts only after all values of the attribute have passed both bounds, so an
        // oversized value is never duplicated. An attribute that arrives without values still gets
        // its key, with an empty list.
        if (code == LDAP_SUCCESS && (everything || wanted.count(folded))) {
            std::vector<std::string> &kept = entry->attributes[folded];
            // Adds to what is already there: should the same folded name occur twice in an entry,
            // the values of both are kept, in the order received.
            kept.reserve(kept.size() + valueCount);
            for (struct berval *value = values; value && value->bv_val; ++value)
                kept.emplace_back(value->bv_val, value->bv_len);
        }
        // Also reached after a bound was exceeded, so the array is released before the loop ends
        // on code.
        if (values)
            ber_memfree(values);
    }
    ber_free(position, 0);
    return code;
}

// The libldap form of changes; points into them.
struct Modifications {
    // The three vectors build on one another: pointers refers to elements of mods, and mods refers
    // to the arrays in values. The object must outlive the libldap call it is passed to, and so
    // must the changes it was built from.
    std::vector<LDAPMod> mods;
    std::vector<std::vector<char *>> values;
    std::vector<LDAPMod *> pointers;

    explicit Modifications(const std::vector<DirectoryChange> &changes)
    {
        // Both vectors get their final size before any address is taken. Growing them inside the
        // loop could move the elements and leave mod_values and pointers dangling.
        mods.resize(changes.size());
        values.resize(changes.size());
        for (size_t i = 0; i < changes.size(); ++i) {
            const DirectoryChange &change = changes[i];
            // libldap's structure wants char * but the strings are only read, hence the
            // const_cast. They are passed as C strings, so a value ends at its first NUL byte.
            for (const std::string &value : change.values)
                values[i].push_back(const_cast<char *>(value.c_str()));
            // The terminator is appended before data() is taken below, as a later push_back could
            // move the array. A change without values becomes an array holding just the null,
            // which in LDAP makes a delete or a replace remove the whole attribute.
            values[i].push_back(nullptr);
            // The operation matters to Modify only; ldap_add_ext_s takes the same structures but
            // adds each attribute whatever operation is set here.
            mods[i].mod_op = change.kind == DirectoryChange::REPLACE ? LDAP_MOD_REPLACE
                             : change.kind == DirectoryChange::ADD   ? LDAP_MOD_ADD
                                                                     : LDAP_MOD_DELETE;
            mods[i].mod_type = const_cast<char *>(change.attribute.c_str());
            mods[i].mod_values = values[i].data();
            pointers.push_back(&mods[i]);
        }
        // libldap finds the end of the list by this null, so even an empty list of changes yields
        // a valid array.
        pointers.push_back(nullptr);
    }
};

} // namespace

// Tells a server that declined or cut a search for a state or limit of its own from every other
// result. An empty string means "not such a refusal", and SearchOnce then leaves the code as it
// is, for instance for a base that does not exist. The entries count is used only in the size
// limit's text.
std::string DirectoryRefusal(int code, size_t entries, const std::string &diagnostic)
{
    std::string refusal;
    switch (code) {
    case LDAP_SIZELIMIT_EXCEEDED: refusal = "the server's size limit (" + std::to_string(entries) + ") cut the answer"; break;
    case LDAP_TIMELIMIT_EXCEEDED: refusal = "the server's time limit cut the answer"; break;
    case LDAP_ADMINLIMIT_EXCEEDED: refusal = "the server's administrative limit cut the answer"; break;
    case LDAP_BUSY: refusal = "the server is busy"; break;
    case LDAP_UNAVAILABLE: refusal = "the server is unavailable"; break;
    case LDAP_UNWILLING_TO_PERFORM: refusal = "the server is unwilling to perform the search"; break;
    default: return "";
    }
    if (!diagnostic.empty())
        refusal += " (" + diagnostic + ")";
    return refusal + ": " + DIRECTORY_LIMITS_SEE;
}

// Makes dropping the object enough to release the handle, also when Open gives up on a connection
// that got as far as a failed bind.
DirectoryConnection::~DirectoryConnection() { Close(); }

// Tries the servers in the order of the list and returns the first connection that binds.
// Otherwise it returns null with the code in *result and the cause in *why.
std::unique_ptr<DirectoryConnection> DirectoryConnection::Open(const DirectorySettings &settings, int *result,
                                                               std::string *why)
{
    // A server that closes the connection must end a write with an error, not the process.
    struct sigaction current {};
    // Only the default action is replaced, so a handler the program installed for SIGPIPE stays in
    // place. The change holds for the whole process.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
        ::signal(SIGPIPE, SIG_IGN);

    auto connection = std::make_unique<DirectoryConnection>(Unopened{});
    connection->settings_ = settings;
    connection->servers_ = DirectoryWords(settings.uriList);
    std::string password;
    // Stays in force when the list names no server at all, as the loop below then never runs.
    int code = DIRECTORY_UNREACHABLE;
    // An anonymous bind needs no password, so the file is not read when bindDn is empty. If
    // reading fails, no server is contacted.
    if (!settings.bindDn.empty() && !DirectoryReadPassword(settings.passwordFile, settings.passwordFileFromSite, &password, why)) {
        code = DIRECTORY_UNREACHABLE;
    } else {
        // The first server that can be used; a refused bind is the directory's answer and
        // holds for every server of it.
        std::string causes;
        for (size_t server = 0; server < connection->servers_.size(); ++server) {
            std::string cause;
            code = connection->Connect(server, password, &cause);
            // Anything but DIRECTORY_UNREACHABLE ends the loop: either the connection is bound or
            // the directory has answered with a refusal.
            if (code == LDAP_SUCCESS || code != DIRECTORY_UNREACHABLE) {
                *why = cause;
                break;
            }
            // Collects one cause per server, so that with two dead servers the message reads
            // "first URL: its cause; second URL: its cause".
            causes += (causes.empty() ? "" : "; ") + connection->servers_[server] + ": " + cause;
        }
        if (code == DIRECTORY_UNREACHABLE)
            *why = "no directory server could be used: " + causes;
    }
    // explicit_bzero is used because the compiler may drop an ordinary memset on a buffer that is
    // not read again. Both the failed and the successful path pass here.
    explicit_bzero(password.data(), password.size());
    if (JournalActive())
        JournalRecord("LdapBind", (settings.bindDn.empty() ? std::string("anonymous") : settings.bindDn) + "," + settings.uriList,
                      code);
    *result = code;
    if (code != LDAP_SUCCESS)
        return nullptr;
    return connection;
}

// Can be called repeatedly and before any connection exists. The unbind frees the handle together
// with its socket, so ld_ has to become null afterwards.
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
    // Any earlier connection goes first, so that the object never holds more than one handle;
    // FailOver relies on this when it moves on.
    Close();
    broken_ = false;
    server_ = server;
    const std::string &url = servers_[server];
    const int timeout = settings_.timeoutSeconds;
    // One deadline covers all the steps rather than each having its own: with a timeout of 10
    // seconds, a name lookup that takes 3 leaves 7 for the TCP connection, TLS and the bind
    // together.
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
    // The socket is opened here and handed to libldap ready connected, which keeps the lookup and
    // the TCP connection under the deadline.
    int fd = ConnectSocket(addresses, deadline, timeout, why);
    if (fd < 0)
        return DIRECTORY_UNREACHABLE;
    LDAP *ld = nullptr;
    if (ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &ld) != LDAP_SUCCESS || !ld) {
        ::close(fd);
        *why = "libldap could not take the connection";
        return DIRECTORY_UNREACHABLE;
    }
    // Stored before anything else can fail, so that Close releases the handle and its socket on
    // each of the error returns below.
    ld_ = ld;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    // Left on, libldap would follow referrals by itself and open connections to servers outside
    // the configured list.
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    // libldap reads no message larger than this: a length of gigabytes is refused before
    // anything is allocated for it.
    Sockbuf *socketBuffer = nullptr;
    // With an answer bound of 1048576 bytes the limit is 1048576 + 65536 = 1114112 bytes per
    // message. ReadEntry applies the exact bound to what the message contains.
    ber_len_t messageMax = settings_.maxAnswerBytes + MESSAGE_FRAMING_BYTES;
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &socketBuffer) != LDAP_OPT_SUCCESS || !socketBuffer ||
        ber_sockbuf_ctrl(socketBuffer, LBER_SB_OPT_SET_MAX_INCOMING, &messageMax) != 1) {
        *why = "libldap could not bound the connection's messages";
        return DIRECTORY_UNREACHABLE;
    }
    // The TLS calls below are synchronous and take no timeout argument, so the time still left is
    // set as an option of the connection.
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
            // The causes are tried from the surest to the vaguest: time ran out, the server itself
            // answered no to StartTLS, or the handshake failed. For the last, a certificate fault
            // is preferred to the TLS library's words, and those to libldap's general text.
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
    // Bind leaves reason_ empty when it merely ran out of time, hence the text chosen here.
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
    // Refers to the password's own memory instead of copying it, so there is no second copy here
    // for the callers to wipe.
    struct berval credentials {
        password.size(), const_cast<char *>(password.data())
    };
    int messageId = 0;
    // The asynchronous call is used so that the wait for the reply can be limited separately, by
    // the time left until the deadline.
    int code = ldap_sasl_bind(ld, settings_.bindDn.empty() ? nullptr : settings_.bindDn.c_str(), LDAP_SASL_SIMPLE,
                              &credentials, nullptr, nullptr, &messageId);
    LDAPMessage *reply = nullptr;
    if (code == LDAP_SUCCESS) {
        struct timeval timeout = TimevalLeft(deadline);
        // LDAP_MSG_ALL suits a bind, which has a single reply. With no time left the wait is
        // skipped and counts as a timeout.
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
    // The password is read again for each failover, because the object keeps only the path of its
    // file.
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
        // The directory refused the bind, an answer about the account and not about the server, so
        // asking further servers would not help.
        if (code != LDAP_SUCCESS && code != DIRECTORY_UNREACHABLE)
            break;
    }
    explicit_bzero(password.data(), password.size());
    if (!connected) {
        // Connect cleared broken_ at its start, so it has to be set again here; otherwise the next
        // call would use the null handle Close leaves behind.
        broken_ = true;
        Close();
    }
    return connected;
}

// A transport failure (down, unreachable, too slow) breaks the connection for good.
int DirectoryConnection::Settle(int result)
{
    // Folds the many ways a server can be lost into DIRECTORY_UNREACHABLE, so that callers test
    // one code. In a search, busy and unavailable results arrive here already turned into
    // DIRECTORY_REFUSED, which does not break the connection.
    if (result == LDAP_SERVER_DOWN || result == LDAP_TIMEOUT || result == LDAP_CONNECT_ERROR ||
        result == LDAP_UNAVAILABLE || result == LDAP_BUSY || result == DIRECTORY_UNREACHABLE) {
        broken_ = true;
        return DIRECTORY_UNREACHABLE;
    }
    // The code is passed on unchanged, but the connection is not used again: the oversized answer
    // was given up partway.
    if (result == DIRECTORY_TOO_LARGE)
        broken_ = true;
    return result;
}

std::string DirectoryConnection::LastError() const
{
    // A reason worded here comes before libldap's own, and it remains available after the handle
    // has been closed.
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

// Runs the question on the current server and at most once more after a failover. On any failure
// entries is empty, so a partial answer is never taken for a complete one.
int DirectoryConnection::Search(const std::string &base, const char *scope, const std::string &filter,
                                const std::vector<std::string> &attributes, std::vector<DirectoryEntry> *entries)
{
    entries->clear();
    // Any scope other than "base" and "one" searches the whole subtree.
    int scopeCode = std::strcmp(scope, "base") == 0  ? LDAP_SCOPE_BASE
                    : std::strcmp(scope, "one") == 0 ? LDAP_SCOPE_ONELEVEL
                                                     : LDAP_SCOPE_SUBTREE;
    int code = DIRECTORY_UNREACHABLE;
    // A connection that broke in an earlier call is not revived; failover happens only within the
    // search that met the failure.
    if (!broken_) {
        code = SearchOnce(base, scopeCode, filter, attributes, entries);
        // A server that went away, fell silent or refused for a state of its own: the same
        // question to the next one.
        if (code == DIRECTORY_UNREACHABLE || code == DIRECTORY_REFUSED) {
            // Saved because the binds FailOver attempts clear and overwrite reason_, while the
            // caller should learn why the search itself failed.
            std::string reason = reason_;
            int first = code;
            if (FailOver())
                code = SearchOnce(base, scopeCode, filter, attributes, entries);
            else
                reason_ = reason + (servers_.size() > 1 ? " (and no other server could be used)" : "");
            // Applies when the second server was reached but then lost during the search: the
            // first one did answer, so the result stays a refusal.
            if (code == DIRECTORY_UNREACHABLE && first == DIRECTORY_REFUSED)
                code = DIRECTORY_REFUSED;
        }
    }
    if (code != LDAP_SUCCESS)
        entries->clear();
    // The result recorded is the number of entries on success and the code on failure.
    if (JournalActive())
        JournalRecord("LdapSearch",
                      base + "," + scope + "," + JournalFilter(filter) +
                          (code == DIRECTORY_TOO_LARGE || code == DIRECTORY_REFUSED ? " (" + reason_ + ")" : std::string()),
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
    // No names, or "*" among them, keeps whatever the server returns; otherwise ReadEntry copies
    // only the names in wanted.
    bool everything = attributes.empty();
    for (const std::string &name : attributes) {
        names.push_back(const_cast<char *>(name.c_str()));
        wanted.insert(FoldedName(name));
        everything = everything || name == "*";
    }
    names.push_back(nullptr);
    const int timeout = settings_.timeoutSeconds;
    struct timeval serverLimit {
        timeout, 0
    };
    // The server's limit is an int, so a larger maxEntries is capped. The loop below still checks
    // the count itself, for a server that ignores the limit.
    int sizeLimit = static_cast<int>(std::min<size_t>(settings_.maxEntries, INT32_MAX));
    int messageId = 0;
    int code = ldap_search_ext(ld, base.c_str(), scope, filter.c_str(), names.data(), 0, nullptr, nullptr,
                               &serverLimit, sizeLimit, &messageId);
    if (code != LDAP_SUCCESS)
        return Settle(code);
    // A single deadline for the whole answer: a server that trickles one entry after another does
    // not gain new time with each.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
    // Shared by all entries of this search, which makes maxAnswerBytes a bound on their sum.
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
            // ERANGE is how libldap's reader reports a message above the limit set in Connect. The
            // other failures here are taken as a lost connection.
            bool tooLarge = errno == ERANGE;
            code = tooLarge ? DIRECTORY_TOO_LARGE : LDAP_SERVER_DOWN;
            reason_ = tooLarge ? "the server sent a message larger than the answer's bound of " +
                                     std::to_string(settings_.maxAnswerBytes) + " bytes (" + SettingOrigin("WKS_LDAP_MAX_ANSWER_BYTES") + ")"
                               : "the server closed the connection during the search";
        } else if (got == LDAP_RES_SEARCH_ENTRY) {
            // With maxEntries at 500, the 501st entry ends the search before it is read.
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
            char *diagnostic = nullptr;
            if (ldap_parse_result(ld, message, &code, nullptr, &diagnostic, nullptr, nullptr, 0) != LDAP_SUCCESS)
                code = LDAP_OTHER;
            std::string said = diagnostic && *diagnostic ? diagnostic : "";
            ldap_memfree(diagnostic);
            // Tells our own limit from the server's. With maxEntries at 500, a cut after 500
            // entries means the answer is too large for us; a cut after 100 means the server
            // allows only 100, which becomes a refusal and lets Search try another server.
            if (code == LDAP_SIZELIMIT_EXCEEDED && entries->size() >= settings_.maxEntries) {
                code = DIRECTORY_TOO_LARGE;
                reason_ = "the answer has more than " + std::to_string(settings_.maxEntries) +
                          " entries (" + SettingOrigin("WKS_LDAP_MAX_ENTRIES") + ")";
            } else if (std::string refusal = DirectoryRefusal(code, entries->size(), said); !refusal.empty()) {
                code = DIRECTORY_REFUSED;
                reason_ = servers_[server_] + ": " + refusal;
            }
            done = true;
        }
        // References and anything else of this search are passed over.
        if (message)
            ldap_msgfree(message);
        // The server is still sending at this point, so it is told to stop. After the final result
        // there is nothing left to abandon, which is why done is checked.
        if (code != LDAP_SUCCESS && !done) {
            ldap_abandon_ext(ld, messageId, nullptr, nullptr);
            done = true;
        }
    }
    if (code != LDAP_SUCCESS)
        entries->clear();
    return Settle(code);
}

// Writes go to the current server only and are not repeated on another one: when the answer is
// lost, the directory may already have made the change.
int DirectoryConnection::Add(const std::string &dn, const std::vector<DirectoryChange> &attributes)
{
    Modifications modifications(attributes);
    // Testing broken_ first matters, since ld_ is null after a failed failover. The wait for the
    // answer is limited by LDAP_OPT_TIMEOUT, set at the end of Connect.
    int code = broken_ ? DIRECTORY_UNREACHABLE
                       : Settle(ldap_add_ext_s(static_cast<LDAP *>(ld_), dn.c_str(), modifications.pointers.data(),
                                               nullptr, nullptr));
    if (JournalActive())
        JournalRecord("LdapAdd", dn, code);
    return code;
}

// One LDAP modify request carries all the changes, and a directory applies such a request as a
// whole or not at all.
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

// LDAP deletes only entries without children, so a subtree has to be removed from its leaves
// upwards.
int DirectoryConnection::Delete(const std::string &dn)
{
    int code = broken_ ? DIRECTORY_UNREACHABLE
                       : Settle(ldap_delete_ext_s(static_cast<LDAP *>(ld_), dn.c_str(), nullptr, nullptr));
    if (JournalActive())
        JournalRecord("LdapDelete", dn, code);
    return code;
}

} // namespace wks
