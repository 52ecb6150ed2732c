// The directory server as the LAN stand-ins reach it: where it is (one or more ldap:// or
// ldaps:// URLs and the settings beside them) and one bound connection to it (libldap).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wks {

// "" when the directory library (libldap) and the TLS library it needs could be loaded,
// else "the directory library LIB could not be loaded (why)". Loads them the first time.
std::string DirectoryLibraryFault();

// True when a domain setting names a directory (ldap:// or ldaps://, any case) rather
// than a domain file.
bool DirectoryIsUrl(std::string_view location);

// The bounds on what one search may answer. A domain file may hold 16 MiB as a whole, and
// a domain served from a directory is read as one: no search of it needs more. No value of
// a domain (a parameter, an assignment) comes near 1 MiB. An answer's bytes count its DNs,
// attribute names and values, and DIRECTORY_HOLDING_BYTES for each entry and each value:
// what holding and checking it costs, so that 200,000 small values weigh what they cost.
constexpr size_t DIRECTORY_MAX_ENTRIES_DEFAULT = 100000;
constexpr size_t DIRECTORY_MAX_VALUE_BYTES_DEFAULT = size_t{1} << 20;
constexpr size_t DIRECTORY_MAX_ANSWER_BYTES_DEFAULT = size_t{16} << 20;
constexpr size_t DIRECTORY_HOLDING_BYTES = 256;

struct DirectorySettings {
    std::string uriList;                                        // the servers, blank-separated, tried in order
    std::string baseDn;                                         // the domain's entry, the same in every URL
    bool startTls = false;                                      // "?starttls" behind a URL, or WKS_LDAP_STARTTLS=yes
    std::string bindDn;                                         // "" binds anonymously
    std::filesystem::path passwordFile;                         // the bind password; needed with bindDn
    bool passwordFileFromSite = false;                          // named by the site configuration (may be root's)
    int timeoutSeconds = 5;                                     // per server: name lookup, connect, TLS and bind; every search
    size_t maxEntries = DIRECTORY_MAX_ENTRIES_DEFAULT;          // entries of one search
    size_t maxValueBytes = DIRECTORY_MAX_VALUE_BYTES_DEFAULT;   // bytes of one value
    size_t maxAnswerBytes = DIRECTORY_MAX_ANSWER_BYTES_DEFAULT; // DNs, names and values of one search
};

// The directory a domain setting names, with the WKS_LDAP_* settings of the environment
// (WKS_LDAP_TIMEOUT, WKS_LDAP_MAX_ENTRIES, WKS_LDAP_MAX_VALUE_BYTES,
// WKS_LDAP_MAX_ANSWER_BYTES among them). Returns nullopt and the reason in *why when a
// URL is malformed, the URLs name different base entries, a setting is out of range, or
// the directory library cannot be loaded (DirectoryLibraryFault). Reads no file and opens
// no connection.
std::optional<DirectorySettings> DirectorySettingsRead(std::string_view location, std::string *why);

// One entry of a search: attribute names folded to small letters, values as the server
// sent them.
struct DirectoryEntry {
    std::string dn;
    std::map<std::string, std::vector<std::string>> attributes;

    const std::vector<std::string> &Values(const std::string &name) const;
    const std::string *First(const std::string &name) const; // null when absent
};

// One change of a modify: replace the attribute's values (none: remove it), add or delete.
struct DirectoryChange {
    enum Kind { REPLACE,
                ADD,
                DELETE } kind;
    std::string attribute;
    std::vector<std::string> values;
};

// Results that are no server's answer: the server is down, unreachable or too slow, its
// certificate is refused, the password file is refused.
constexpr int DIRECTORY_UNREACHABLE = -1;
// A search whose answer went past one of the bounds; it was abandoned, and the connection
// is not used again.
constexpr int DIRECTORY_TOO_LARGE = -2;
// A server that refused the search for a limit or a state of its own (size, time or
// administrative limit exceeded, busy, unavailable, unwilling to perform), and no other
// server of the list answered it: no fact about the domain. LastError names the refusal.
constexpr int DIRECTORY_REFUSED = -3;

// Where the README a site reads for the directory's indexes and limits is, for messages.
inline constexpr const char *DIRECTORY_LIMITS_SEE = "see 'Indexes and limits' in deskrefresh's README";

// The words for a person of a server's refusal: "the server's size limit (500) cut the
// answer: see ..."; entries is how many the answer held before it was cut. "" for a code
// that is no refusal.
std::string DirectoryRefusal(int code, size_t entries, const std::string &diagnostic);

// Checks the bind password file and reads it: a regular file (no link, no file of /proc or
// /sys), the user's own, mode 0600 or 0400, at most 4 KiB and not empty; with siteFile (the
// site configuration named it) also root's file with mode 0640 or stricter, which a site
// shares with its users through the file's group. Returns false with the reason in *why;
// the password is then untouched.
bool DirectoryReadPassword(const std::filesystem::path &file, bool siteFile, std::string *password,
                           std::string *why);

// A bound connection. Each server of the list gets the timeout of its own for the name
// lookup, the connection, TLS and the bind; every search waits at most the timeout. A
// search that the server leaves unanswered, or whose connection breaks, is asked again of
// the next server of the list (once around); when none is left, every later operation
// fails at once with DIRECTORY_UNREACHABLE, so nothing waits twice. So is a search the
// server refuses for a limit or a state of its own; DIRECTORY_REFUSED when no server
// answers it. An answer past a bound gives DIRECTORY_TOO_LARGE. Each call is recorded in the journal ("LdapBind",
// "LdapSearch", ...) with the server's result code; the password never is.
class DirectoryConnection {
public:
    ~DirectoryConnection();
    DirectoryConnection(const DirectoryConnection &) = delete;
    DirectoryConnection &operator=(const DirectoryConnection &) = delete;

    // Connects to the first server of the list that answers, starts TLS when asked and
    // binds. Returns the connection, or null with *result (an LDAP result code, or
    // DIRECTORY_UNREACHABLE) and a one-line reason in *why that names each server's cause
    // (the connection refused, no answer within the timeout, the host name unknown, the
    // certificate refused and why, the bind refused).
    static std::unique_ptr<DirectoryConnection> Open(const DirectorySettings &settings, int *result,
                                                     std::string *why);

    // Searches base (scope "base", "one" or "sub") with the filter for the attributes.
    // Returns 0 with the entries in *entries, else the result code (no entries). Only the
    // attributes asked for are kept (all with "*" or none asked for).
    int Search(const std::string &base, const char *scope, const std::string &filter,
               const std::vector<std::string> &attributes, std::vector<DirectoryEntry> *entries);

    int Add(const std::string &dn, const std::vector<DirectoryChange> &attributes);
    int Modify(const std::string &dn, const std::vector<DirectoryChange> &changes);
    int Delete(const std::string &dn);

    // Why the last operation failed: the bound, transport or server's message; "" when none.
    std::string LastError() const;

    struct Unopened {}; // only Open makes connections
    explicit DirectoryConnection(Unopened) {}

private:
    int Connect(size_t server, const std::string &password, std::string *why);
    int Bind(const std::string &password, std::chrono::steady_clock::time_point deadline);
    bool FailOver();
    int SearchOnce(const std::string &base, int scope, const std::string &filter,
                   const std::vector<std::string> &attributes, std::vector<DirectoryEntry> *entries);
    int Settle(int result);
    void Close();

    void *ld_ = nullptr; // LDAP *
    DirectorySettings settings_;
    std::vector<std::string> servers_; // the URLs of settings_.uriList
    size_t server_ = 0;                // the one connected to
    bool broken_ = false;
    std::string reason_; // why the last operation failed, when it was no server's answer
};

// Escapes a value for use inside a search filter (RFC 4515).
std::string DirectoryFilterValue(std::string_view value);

// Escapes a value for use as the value of a relative distinguished name (RFC 4514).
std::string DirectoryDnValue(std::string_view value);

} // namespace wks
