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
    size_t applications = 0;
    size_t users = 0;
    size_t versionsRemoved = 0;
};

// Publishes a sound domain whole: writes its applications and users below a new version
// entry (ou=vTIME-N,ou=versions,BASE), then moves the domain entry's zrPublished to it in
// one modify with the domain's name, controller and logon server, so that every reader
// (and every replica, which receives the changes in their order) sees the old domain or the
// new one, never a mix; then removes the versions no reader can still be reading. Returns
// false with the reason in *why at the first refusal; a publish cut short before the move
// leaves the domain as it was, and the next publish removes what it left.
bool DirectoryDomainPublish(const DirectorySettings &settings, const DomainRecord &domain,
                            DirectoryPublishCounts *counts, std::string *why);

} // namespace wks
