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
    int tlsPort = 0;         // the ldaps:// port, 0 without TLS
    std::filesystem::path folder;

    // ldap://127.0.0.1:PORT/BASE
    std::string Url(const std::string &base) const;
};

// Makes a fresh configuration in folder (which is emptied) and starts slapd on a free port
// of 127.0.0.1, as a provider (syncprov) or, with providerUrl, as a syncrepl consumer of
// the provider's dc=test. Waits until it accepts connections, at most 30 s. Returns the
// server, or nullopt with the reason (and slapd's log) in *why; nothing is left running
// then. With tls, slapd also serves ldaps:// on a second free port and offers StartTLS.
std::optional<Slapd> SlapdStart(const std::filesystem::path &folder, const std::string &providerUrl,
                                std::string *why, const SlapdTls *tls = nullptr);

// Stops the slapd: SIGTERM, at most 10 s for it to end, then SIGKILL. True when it ended.
bool SlapdStop(pid_t pid);

// The server the CTest fixture started (WKS_TEST_SLAPD_DIR holds its port and process);
// nullopt when no fixture runs.
std::optional<Slapd> FixtureSlapd();

// Writes a password file of mode 0600 into folder and returns its path.
std::filesystem::path WritePasswordFile(const std::filesystem::path &folder, const std::string &name,
                                        const std::string &password, unsigned mode = 0600);

} // namespace testsupport
