// The directory server as the LAN stand-ins reach it: where it is (one or more ldap:// or
// ldaps:// URLs and the settings beside them) and one bound connection to it (libldap).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wks {

// True when a domain setting names a directory (ldap:// or ldaps://, any case) rather
// than a domain file.
bool DirectoryIsUrl(std::string_view location);

struct DirectorySettings {
    std::string uriList;                // the servers, blank-separated, tried in order
    std::string baseDn;                 // the domain's entry, the same in every URL
    bool startTls = false;              // "?starttls" behind a URL, or WKS_LDAP_STARTTLS=yes
    std::string bindDn;                 // "" binds anonymously
    std::filesystem::path passwordFile; // the bind password; needed with bindDn
    bool passwordFileFromSite = false;  // named by the site configuration (may be root's)
    int timeoutSeconds = 5;             // connect, bind and every search
};

// The directory a domain setting names, with the WKS_LDAP_* settings of the environment.
// Returns nullopt and the reason in *why when a URL is malformed, the URLs name different
// base entries, or a setting is out of range. Reads no file and opens no connection.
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

// Results that are no server's answer: the server is down, unreachable or too slow, the
// password file is refused.
constexpr int DIRECTORY_UNREACHABLE = -1;

// A bound connection. Every operation waits at most the timeout; a transport failure
// makes every later operation fail at once with DIRECTORY_UNREACHABLE, so nothing waits
// twice. Each call is recorded in the journal ("LdapBind", "LdapSearch", ...) with the
// server's result code; the password never is.
class DirectoryConnection {
public:
    ~DirectoryConnection();
    DirectoryConnection(const DirectoryConnection &) = delete;
    DirectoryConnection &operator=(const DirectoryConnection &) = delete;

    // Connects to the first server of the list that answers, starts TLS when asked and
    // binds. Returns the connection, or null with *result (an LDAP result code, or
    // DIRECTORY_UNREACHABLE) and a one-line reason in *why.
    static std::unique_ptr<DirectoryConnection> Open(const DirectorySettings &settings, int *result,
                                                     std::string *why);

    // Searches base (scope "base", "one" or "sub") with the filter for the attributes.
    // Returns 0 with the entries in *entries, else the result code (no entries).
    int Search(const std::string &base, const char *scope, const std::string &filter,
               const std::vector<std::string> &attributes, std::vector<DirectoryEntry> *entries);

    int Add(const std::string &dn, const std::vector<DirectoryChange> &attributes);
    int Modify(const std::string &dn, const std::vector<DirectoryChange> &changes);
    int Delete(const std::string &dn);

    // The server's message for the last failed operation, "" when none.
    std::string LastError() const;

    // Searches made by connections of this process; what a refresh costs in round trips.
    static uint64_t SearchCount();

    struct Unopened {}; // only Open makes connections
    explicit DirectoryConnection(Unopened) {}

private:
    int Bind(const DirectorySettings &settings, std::string &password);
    int Settle(int result);

    void *ld_ = nullptr; // LDAP *
    int timeoutSeconds_ = 5;
    bool broken_ = false;
};

// Escapes a value for use inside a search filter (RFC 4515).
std::string DirectoryFilterValue(std::string_view value);

// Escapes a value for use as the value of a relative distinguished name (RFC 4514).
std::string DirectoryDnValue(std::string_view value);

} // namespace wks
