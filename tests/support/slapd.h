// Test support: a slapd of the tests' own, run as the test user on 127.0.0.1 from a
// temporary folder (back-mdb, the workstation's schema, suffix dc=test), as a provider of
// replication or as a consumer of another one; and the shared fixture's server.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace testsupport {

inline const char *const SLAPD_SUFFIX = "dc=test";
inline const char *const SLAPD_ADMIN = "cn=admin,dc=test";
inline const char *const SLAPD_ADMIN_PASSWORD = "secret";

// A certificate and its key for slapd's ldaps:// port and StartTLS.
struct SlapdTls {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

struct Slapd {
    pid_t pid = 0;
    int port = 0;
    int tlsPort = 0; // the ldaps:// port, 0 without TLS
    std::filesystem::path folder;

    // ldap://127.0.0.1:PORT/BASE
    std::string Url(const std::string &base) const;
};

struct SlapdOptions {
    std::string providerUrl;       // "": a provider (syncprov); else a consumer of its dc=test
    const SlapdTls *tls = nullptr; // also serve ldaps:// on a second port and offer StartTLS
    bool outlivesStarter = false;  // false: slapd ends with the process that started it
    // The configuration Debian's slapd package installs (/usr/share/slapd/slapd.init.ldif:
    // a size limit of 500, no olcLimits, no index of the workstation's attributes), with
    // the workstation's schema; a provider without replication.
    bool debianDefaults = false;
    std::string sizeLimit = "500";   // with debianDefaults: the frontend's olcSizeLimit
    std::filesystem::path preload{}; // a provider's: LDIF that slapadd loads before the start
};

// A port of 127.0.0.1 that nobody listens on right now; 0 when none could be found.
int FreePort();

// Makes a fresh configuration in folder (which is emptied) and starts slapd on a free port
// of 127.0.0.1 as the options say. Waits until it accepts connections, at most 30 s.
// Returns the server, or nullopt with the reason (and slapd's log) in *why; nothing is
// left running then.
std::optional<Slapd> SlapdStart(const std::filesystem::path &folder, const SlapdOptions &options, std::string *why);

// Stops the slapd: SIGTERM, at most 10 s for it to end, then SIGKILL. True when it ended.
bool SlapdStop(pid_t pid);

// The server the CTest fixture started (WKS_TEST_SLAPD_DIR holds its port and process);
// nullopt when no fixture runs.
std::optional<Slapd> FixtureSlapd();

// Writes a password file of mode 0600 into folder and returns its path.
std::filesystem::path WritePasswordFile(const std::filesystem::path &folder, const std::string &name,
                                        const std::string &password, unsigned mode = 0600);

} // namespace testsupport
