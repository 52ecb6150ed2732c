// The LAN domain from a directory server: the entries of the domain, its applications and
// its users read in a few searches, checked as a domain file is, and kept for the run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/domainfile.h"
#include "lan/inforce.h"
#include "lan/ldapclient.h"

namespace wks {

// Object classes and attributes of the directory's schema (workstation/lan/schema).
inline constexpr const char *LDAP_CLASS_DOMAIN = "zrDomain";
inline constexpr const char *LDAP_CLASS_APPLICATION = "zrApplication";
inline constexpr const char *LDAP_CLASS_USER = "zrUser";
inline constexpr const char *LDAP_DOMAIN_NAME = "zrDomainName";
inline constexpr const char *LDAP_CONTROLLER = "zrController";
inline constexpr const char *LDAP_LOGON_SERVER = "zrLogonServer";
// The version entry whose applications and users are the domain's; absent: those below the
// domain entry itself (a domain written by 'deskctl domain import').
inline constexpr const char *LDAP_PUBLISHED = "zrPublished";
inline constexpr const char *LDAP_APP_ID = "zrAppId";
inline constexpr const char *LDAP_TITLE = "zrTitle";
inline constexpr const char *LDAP_ICON = "zrIcon";
inline constexpr const char *LDAP_PARAMETER = "zrParameter";          // NAME=VALUE, ordered
inline constexpr const char *LDAP_ASSIGNED = "zrAssignedApp";         // ID, ordered
inline constexpr const char *LDAP_USER_PARAMETER = "zrUserParameter"; // ID NAME=VALUE, ordered
inline constexpr const char *LDAP_USER_NAME = "uid";

// The domain in force when the domain setting is a directory: the domain entry, the
// wanted user with the applications assigned to them, and the wanted application, each
// searched for once per process and answered from memory afterwards. A malformed
// application or user entry is left out (an assignment of a left-out application with
// it). Returns the record and *result 0; or null with *result NERR_DCNotFound when no
// server answers within the timeout or the bind is refused (one journal line), or
// NERR_DomainFileFaulty when the settings or the domain entry are faulty.
std::shared_ptr<const DomainRecord> DirectoryDomainInForce(const std::string &location, uint32_t codePage,
                                                           const DomainWanted &wanted, uint32_t *result);

// The record a refresh builds from entries as a server sent them: the domain's entry, and
// application and user entries (the attributes of the schema, names in small letters).
// Malformed applications and users are left out as for DirectoryDomainInForce; nullopt
// when the domain entry is faulty. Reads nothing else.
std::optional<DomainRecord> DirectoryRecordFromEntries(const DirectoryEntry &domain,
                                                       const std::vector<DirectoryEntry> &applications,
                                                       const std::vector<DirectoryEntry> &users, uint32_t codePage);

// The whole domain of a directory as a domain file: the TOML text, with applications and
// users in the order of their IDs and names. Returns nullopt and the reason in *why when
// the directory cannot be read. Values a domain file cannot hold (a parameter without
// "=") are left out and named in *leftOut, one line each ("DN: message").
std::optional<std::string> DirectoryDomainExport(const DirectorySettings &settings, std::vector<std::string> *leftOut,
                                                 std::string *why);

// The part of the directory's domain one user's refresh reads, as a domain file: the domain,
// the user and the applications assigned to them, in searches of the user's size (as a
// refresh makes them) whatever the directory holds. An unknown user gives a domain without
// users. Returns nullopt and the reason in *why when the directory cannot be read.
std::optional<std::string> DirectoryUserDomainExport(const DirectorySettings &settings, const std::string &user,
                                                     std::vector<std::string> *leftOut, std::string *why);

// Every fault of the directory's domain as a domain file check reports them, one line
// each ("DN: message"), checked against the code page, and its warnings in *warnings when
// given ("DN: warning: message"), and the most applications any user is assigned in
// *largestAssignment when given. Returns nullopt and *why when the directory cannot be read.
std::optional<std::vector<std::string>> DirectoryDomainCheck(const DirectorySettings &settings, uint32_t codePage,
                                                             std::string *why,
                                                             std::vector<std::string> *warnings = nullptr,
                                                             size_t *largestAssignment = nullptr);

struct DirectoryImportCounts {
    size_t applications = 0; // written (added or replaced)
    size_t users = 0;
    size_t removed = 0; // applications deleted and users whose assignment was withdrawn
};

// Writes a sound domain into the directory in place, for a first load: the domain entry,
// then each application (one add or modify each), then each user in one modify, so that a
// reader sees every user's old or new assignment and parameters, never a mix; then
// removes what the domain no longer has. Returns false with the reason in *why at the first refusal (what was
// written by then stays written), and refuses a domain already published in versions.
bool DirectoryDomainImport(const DirectorySettings &settings, const DomainRecord &domain,
                           DirectoryImportCounts *counts, std::string *why);

struct DirectoryPublishCounts {
    std::string version;    // the DN of the version written
    bool published = false; // the domain entry names it
    // Another publish moved the domain since the version this one moves from was read:
    // nothing was published; the domain names `current` ("" for no version).
    bool conflict = false;
    std::string current;
    size_t applications = 0;
    size_t users = 0;
    size_t versionsRemoved = 0;
};

// The version the domain entry names now, as a publish must read it before it shows what
// the change does: *version is "" when the domain names none (written in place, or not yet
// made). False with the reason in *why when the directory cannot be read.
bool DirectoryPublishedVersion(const DirectorySettings &settings, std::string *version, std::string *why);

// One publish of a domain into a directory, in the steps DirectoryDomainPublish runs in
// order (a test runs two of them interleaved). `over` is the version the administrator saw
// live ("" for none): the version entry is marked with it, and the move of the domain
// entry's zrPublished succeeds only while the domain still names it, as one modify that
// deletes that exact value and adds the new one (only adds, over none), which the server
// refuses when another publish moved it first. Since a pointer only ever moves to a
// version made afresh, a version marked over anything but the version in force can never
// be put in force: that is what the clean-up removes, with the versions no mark protects,
// while the version in force, the one it replaced (its mark) and those written over it are
// kept. A publication dropped between steps is a publish killed there.
class DirectoryPublication {
public:
    static std::unique_ptr<DirectoryPublication> Open(const DirectorySettings &settings, std::string over,
                                                      std::string *why);

    // Makes the domain entry if it is missing, ou=versions and the version entry; a conflict
    // as for Move when the domain no longer names `over`.
    bool Begin(const DomainRecord &domain, std::string *why);
    bool WriteApplications(const DomainRecord &domain, std::string *why);
    bool WriteUsers(const DomainRecord &domain, std::string *why);
    // Moves the domain entry to the version with the domain's name, controller and logon
    // server in the same modify. On a conflict, false with counts().conflict and the one-line
    // reason in *why.
    bool Move(const DomainRecord &domain, std::string *why);
    // Removes the versions no reader can be reading and no publish can put in force.
    bool RemoveOld(std::string *why);
    // Removes this publication's own version, after a conflict or a refusal.
    bool Withdraw(std::string *why);
    // After a refusal before the move: true, with counts().conflict and *why replaced by
    // the one-line reason, when the domain was moved since `over` was read (a clean-up may
    // have removed the version this publication was writing).
    bool Conflicted(std::string *why);

    const DirectoryPublishCounts &counts() const { return counts_; }

    ~DirectoryPublication();
    DirectoryPublication(const DirectoryPublication &) = delete;
    DirectoryPublication &operator=(const DirectoryPublication &) = delete;
    struct Opened {};
    DirectoryPublication(Opened, std::unique_ptr<DirectoryConnection> connection, std::string base, std::string over);

private:
    std::unique_ptr<DirectoryConnection> connection_;
    std::string base_, versions_, over_;
    bool domainClass_ = true; // the domain entry carries zrDomain (or will, once made)
    DirectoryPublishCounts counts_;
};

// Publishes a sound domain whole over the version `over` the administrator saw live
// (DirectoryPublishedVersion before the diff was shown): writes its applications and
// users below a new version entry (ou=vTIME-N,ou=versions,BASE), then moves the domain
// entry to it as above, so that every reader (and every replica, which receives the
// changes in their order) sees the old domain or the new one, never a mix; then removes
// the versions no reader can be reading and no publish can put in force. When another
// publish moved the domain first, or at any refusal before the move, nothing is published
// and the publish removes what it wrote; false with the reason in *why (counts->conflict
// for the first). A publish killed before the move leaves the domain as it was, and a
// later publish removes what it left.
bool DirectoryDomainPublish(const DirectorySettings &settings, const DomainRecord &domain, const std::string &over,
                            DirectoryPublishCounts *counts, std::string *why);

} // namespace wks
