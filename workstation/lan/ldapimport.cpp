// Writing a domain into a directory server: in place (the domain entry, one entry per
// application, one modify per user, and the removal of what the domain no longer has), or
// published whole as a new version that one change of the domain entry makes the domain's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>

#include "core/codepage.h"
#include "lan/ldapdomain.h"
#include "lan/ldapentries.h"

namespace wks {

using directoryentries::VERSIONS_RDN;

namespace {

constexpr int LDAP_NO_SUCH_OBJECT_CODE = 32;

std::string Utf8Of(const std::string &codePageText, uint32_t codePage)
{
    return CodePageToUtf8(codePageText, codePage).value_or(codePageText);
}

// Ordered values written with their place, so that a value that itself begins with
// "{n}" keeps its text.
std::vector<std::string> Numbered(const std::vector<std::string> &values)
{
    std::vector<std::string> numbered;
    for (size_t i = 0; i < values.size(); ++i)
        numbered.push_back("{" + std::to_string(i) + "}" + values[i]);
    return numbered;
}

std::vector<std::string> ParameterValues(const std::vector<DomainParameter> &parameters, const std::string &prefix)
{
    std::vector<std::string> values;
    for (const DomainParameter &parameter : parameters)
        values.push_back(prefix + parameter.name + "=" + Ucs2ToUtf8(parameter.valueUcs).value_or(""));
    return values;
}

bool Refused(DirectoryConnection &connection, int code, const std::string &what, std::string *why)
{
    if (code == 0)
        return false;
    *why = what + " was refused: " + connection.LastError();
    return true;
}

// The containers of a domain: the entry the URL names, made when it is missing and its
// first component is dc=, o= or ou=.
bool WriteDomainEntry(DirectoryConnection &connection, const std::string &base, const DomainRecord &domain,
                      std::string *why)
{
    std::vector<DirectoryEntry> found;
    int code = connection.Search(base, "base", "(objectClass=*)", {"objectClass"}, &found);
    if (code != 0 && code != LDAP_NO_SUCH_OBJECT_CODE)
        return !Refused(connection, code, "reading " + base, why);
    std::vector<DirectoryChange> values{
        {DirectoryChange::REPLACE, LDAP_DOMAIN_NAME, {domain.name}},
        {DirectoryChange::REPLACE, LDAP_CONTROLLER, {domain.controller}},
        {DirectoryChange::REPLACE, LDAP_LOGON_SERVER, {}},
    };
    if (domain.logonServer)
        values[2].values = {*domain.logonServer};
    if (code == 0) {
        bool isDomain = false;
        for (const std::string &objectClass : found.front().Values("objectclass"))
            isDomain = isDomain || DomainFold(objectClass) == DomainFold(LDAP_CLASS_DOMAIN);
        if (!isDomain)
            values.insert(values.begin(), {DirectoryChange::ADD, "objectClass", {LDAP_CLASS_DOMAIN}});
        return !Refused(connection, connection.Modify(base, values), "the domain entry " + base, why);
    }
    size_t equals = base.find('='), comma = base.find(',');
    std::string type = equals == std::string::npos ? "" : DomainFold(base.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : base.substr(equals + 1, comma == std::string::npos ? std::string::npos : comma - equals - 1);
    std::vector<DirectoryChange> entry;
    if (type == "dc")
        entry = {{DirectoryChange::ADD, "objectClass", {"dcObject", "organization", LDAP_CLASS_DOMAIN}},
                 {DirectoryChange::ADD, "dc", {value}},
                 {DirectoryChange::ADD, "o", {value}}};
    else if (type == "ou")
        entry = {{DirectoryChange::ADD, "objectClass", {"organizationalUnit", LDAP_CLASS_DOMAIN}},
                 {DirectoryChange::ADD, "ou", {value}}};
    else if (type == "o")
        entry = {{DirectoryChange::ADD, "objectClass", {"organization", LDAP_CLASS_DOMAIN}},
                 {DirectoryChange::ADD, "o", {value}}};
    else {
        *why = base + " does not exist; make it first (only dc=, o= and ou= entries are made here)";
        return false;
    }
    for (const DirectoryChange &change : values)
        if (!change.values.empty())
            entry.push_back({DirectoryChange::ADD, change.attribute, change.values});
    return !Refused(connection, connection.Add(base, entry), "making the domain entry " + base, why);
}

bool EnsureContainer(DirectoryConnection &connection, const std::string &dn, const std::string &name, std::string *why)
{
    std::vector<DirectoryEntry> found;
    int code = connection.Search(dn, "base", "(objectClass=*)", {"1.1"}, &found);
    if (code == LDAP_NO_SUCH_OBJECT_CODE)
        code = connection.Add(dn, {{DirectoryChange::ADD, "objectClass", {"organizationalUnit"}},
                                   {DirectoryChange::ADD, "ou", {name}}});
    return !Refused(connection, code, "making " + dn, why);
}

// The entries below the base with the class, by folded key attribute.
bool Existing(DirectoryConnection &connection, const std::string &base, const char *objectClass, const char *key,
              std::map<std::string, DirectoryEntry> *entries, std::string *why)
{
    std::vector<DirectoryEntry> found;
    int code = connection.Search(base, "sub", "(objectClass=" + std::string(objectClass) + ")", {key, "objectClass"},
                                 &found);
    if (Refused(connection, code, "reading the entries below " + base, why))
        return false;
    for (DirectoryEntry &entry : found)
        if (const std::string *value = entry.First(DomainFold(key)))
            entries->emplace(DomainFold(*value), std::move(entry));
    return true;
}

bool EndsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && DomainFold(text.substr(text.size() - suffix.size())) == DomainFold(suffix);
}

// Replaces the entry's values when it exists, else adds it with its key attributes.
int WriteEntry(DirectoryConnection &connection, const DirectoryEntry *existing, const std::string &dn,
               const std::vector<DirectoryChange> &key, const std::vector<DirectoryChange> &values)
{
    if (existing)
        return connection.Modify(existing->dn, values);
    std::vector<DirectoryChange> entry = key;
    for (const DirectoryChange &change : values)
        if (!change.values.empty())
            entry.push_back({DirectoryChange::ADD, change.attribute, change.values});
    return connection.Add(dn, entry);
}

const DirectoryEntry *Find(const std::map<std::string, DirectoryEntry> &entries, const std::string &folded)
{
    auto found = entries.find(folded);
    return found == entries.end() ? nullptr : &found->second;
}

bool WriteApplications(DirectoryConnection &connection, const DomainRecord &domain, const std::string &container,
                       const std::map<std::string, DirectoryEntry> &existing, size_t *written, std::string *why)
{
    for (const DomainApplicationRecord &application : domain.applications) {
        std::vector<DirectoryChange> values{
            {DirectoryChange::REPLACE, LDAP_TITLE, {Utf8Of(application.title, domain.codePage)}},
            {DirectoryChange::REPLACE, LDAP_ICON, {}},
            {DirectoryChange::REPLACE, LDAP_PARAMETER, Numbered(ParameterValues(application.parameters, ""))},
        };
        if (!application.icon.empty())
            values[1].values = {Utf8Of(application.icon, domain.codePage)};
        int code = WriteEntry(connection, Find(existing, DomainFold(application.id)),
                              std::string(LDAP_APP_ID) + "=" + DirectoryDnValue(application.id) + "," + container,
                              {{DirectoryChange::ADD, "objectClass", {LDAP_CLASS_APPLICATION}},
                               {DirectoryChange::ADD, LDAP_APP_ID, {application.id}}},
                              values);
        if (Refused(connection, code, "the application " + application.id, why))
            return false;
        ++*written;
    }
    return true;
}

// A user's user-level parameters as "ID NAME=VALUE": the assigned applications' in the
// assignment's order, then those of applications the user is not assigned.
std::vector<std::string> UserParameterValues(const DomainRecord &domain, const DomainUserRecord &user)
{
    std::vector<size_t> order = user.applications;
    for (const auto &[index, own] : user.parameters)
        if (std::find(order.begin(), order.end(), index) == order.end())
            order.push_back(index);
    std::vector<std::string> values;
    for (size_t index : order) {
        auto own = user.parameters.find(index);
        if (own == user.parameters.end())
            continue;
        std::vector<std::string> more = ParameterValues(own->second, domain.applications[index].id + " ");
        values.insert(values.end(), more.begin(), more.end());
    }
    return values;
}

// Each user in one operation: a reader sees the old or the new assignment, never a mix.
bool WriteUsers(DirectoryConnection &connection, const DomainRecord &domain, const std::string &container,
                const std::map<std::string, DirectoryEntry> &existing, size_t *written, std::string *why)
{
    for (const DomainUserRecord &user : domain.users) {
        std::vector<std::string> assigned;
        for (size_t index : user.applications)
            assigned.push_back(domain.applications[index].id);
        int code = WriteEntry(connection, Find(existing, DomainFold(user.name)),
                              std::string(LDAP_USER_NAME) + "=" + DirectoryDnValue(user.name) + "," + container,
                              {{DirectoryChange::ADD, "objectClass", {"account", LDAP_CLASS_USER}},
                               {DirectoryChange::ADD, LDAP_USER_NAME, {user.name}}},
                              {{DirectoryChange::REPLACE, LDAP_ASSIGNED, Numbered(assigned)},
                               {DirectoryChange::REPLACE, LDAP_USER_PARAMETER, Numbered(UserParameterValues(domain, user))}});
        if (Refused(connection, code, "the user " + user.name, why))
            return false;
        ++*written;
    }
    return true;
}

// What the domain no longer has: users first, so that no assignment names a removed
// application. A user entry of our own container goes; another only loses its assignment.
bool Withdraw(DirectoryConnection &connection, const DomainRecord &domain, const std::string &usersContainer,
              const std::map<std::string, DirectoryEntry> &applications,
              const std::map<std::string, DirectoryEntry> &users, size_t *removed, std::string *why)
{
    for (const auto &[folded, entry] : users) {
        if (domain.userIndex.count(folded))
            continue;
        int code = EndsWith(entry.dn, "," + usersContainer)
                       ? connection.Delete(entry.dn)
                       : connection.Modify(entry.dn, {{DirectoryChange::REPLACE, LDAP_ASSIGNED, {}},
                                                      {DirectoryChange::REPLACE, LDAP_USER_PARAMETER, {}},
                                                      {DirectoryChange::DELETE, "objectClass", {LDAP_CLASS_USER}}});
        if (Refused(connection, code, "withdrawing the user " + entry.dn, why))
            return false;
        ++*removed;
    }
    for (const auto &[folded, entry] : applications) {
        if (domain.applicationIndex.count(folded))
            continue;
        if (Refused(connection, connection.Delete(entry.dn), "removing the application " + entry.dn, why))
            return false;
        ++*removed;
    }
    return true;
}

// ---- Publishing a version ----

// A version's name: when it was made, and a few random digits so that two publishes of the
// same millisecond differ.
std::string VersionName()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "v%04d%02d%02dT%02d%02d%02d.%03dZ-%04x", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis),
                  static_cast<unsigned>(std::random_device{}() & 0xFFFF));
    return stamp;
}

// Removes the entry and everything below it, the deepest first.
bool RemoveTree(DirectoryConnection &connection, const std::string &dn, std::string *why)
{
    std::vector<DirectoryEntry> found;
    int code = connection.Search(dn, "sub", "(objectClass=*)", {"1.1"}, &found);
    if (code == LDAP_NO_SUCH_OBJECT_CODE)
        return true;
    if (Refused(connection, code, "reading the old version " + dn, why))
        return false;
    std::stable_sort(found.begin(), found.end(),
                     [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.dn.size() > b.dn.size(); });
    for (const DirectoryEntry &entry : found) {
        code = connection.Delete(entry.dn);
        if (code != 0 && code != LDAP_NO_SUCH_OBJECT_CODE && Refused(connection, code, "removing " + entry.dn, why))
            return false;
    }
    return true;
}

// The versions below ou=versions that no reader can still be reading: all but the one the
// domain now names and the one it named before (a refresh that read the pointer just before
// the move reads that one). Also those a publish that was cut short left unnamed.
bool RemoveOldVersions(DirectoryConnection &connection, const std::string &versions, const std::string &current,
                       const std::string &previous, size_t *removed, std::string *why)
{
    std::vector<DirectoryEntry> found;
    int code = connection.Search(versions, "one", "(objectClass=*)", {"1.1"}, &found);
    if (Refused(connection, code, "reading the versions below " + versions, why))
        return false;
    for (const DirectoryEntry &entry : found) {
        if (DomainFold(entry.dn) == DomainFold(current) || DomainFold(entry.dn) == DomainFold(previous))
            continue;
        if (!RemoveTree(connection, entry.dn, why))
            return false;
        ++*removed;
    }
    return true;
}

} // namespace

bool DirectoryDomainPublish(const DirectorySettings &settings, const DomainRecord &domain,
                            DirectoryPublishCounts *counts, std::string *why)
{
    *counts = {};
    int code = 0;
    std::unique_ptr<DirectoryConnection> connection = DirectoryConnection::Open(settings, &code, why);
    if (!connection)
        return false;
    const std::string &base = settings.baseDn;
    std::vector<DirectoryEntry> found;
    code = connection->Search(base, "base", "(objectClass=*)", {"objectClass", LDAP_PUBLISHED}, &found);
    if (code != 0 && code != LDAP_NO_SUCH_OBJECT_CODE)
        return !Refused(*connection, code, "reading " + base, why);
    // A domain entry made here for a first publish has no version yet: nobody reads it.
    if (code == LDAP_NO_SUCH_OBJECT_CODE && !WriteDomainEntry(*connection, base, domain, why))
        return false;
    bool isDomain = false;
    std::string previous;
    if (!found.empty()) {
        for (const std::string &objectClass : found.front().Values("objectclass"))
            isDomain = isDomain || DomainFold(objectClass) == DomainFold(LDAP_CLASS_DOMAIN);
        if (const std::string *published = found.front().First(DomainFold(LDAP_PUBLISHED)))
            previous = *published;
    } else {
        isDomain = true;
    }
    const std::string versions = std::string(VERSIONS_RDN) + "," + base;
    const std::string name = VersionName();
    counts->version = "ou=" + name + "," + versions;
    if (!EnsureContainer(*connection, versions, "versions", why))
        return false;
    code = connection->Add(counts->version, {{DirectoryChange::ADD, "objectClass", {"organizationalUnit"}},
                                             {DirectoryChange::ADD, "ou", {name}}});
    if (Refused(*connection, code, "making the version " + counts->version, why))
        return false;
    const std::map<std::string, DirectoryEntry> none;
    if (!WriteApplications(*connection, domain, counts->version, none, &counts->applications, why) ||
        !WriteUsers(*connection, domain, counts->version, none, &counts->users, why))
        return false;
    // The one change that makes the version the domain's: the domain's own values with it.
    std::vector<DirectoryChange> pointer{
        {DirectoryChange::REPLACE, LDAP_DOMAIN_NAME, {domain.name}},
        {DirectoryChange::REPLACE, LDAP_CONTROLLER, {domain.controller}},
        {DirectoryChange::REPLACE, LDAP_LOGON_SERVER, {}},
        {DirectoryChange::REPLACE, LDAP_PUBLISHED, {counts->version}},
    };
    if (domain.logonServer)
        pointer[2].values = {*domain.logonServer};
    if (!isDomain)
        pointer.insert(pointer.begin(), {DirectoryChange::ADD, "objectClass", {LDAP_CLASS_DOMAIN}});
    if (Refused(*connection, connection->Modify(base, pointer), "moving the domain " + base + " to " + counts->version, why))
        return false;
    counts->published = true;
    return RemoveOldVersions(*connection, versions, counts->version, previous, &counts->versionsRemoved, why);
}

bool DirectoryDomainImport(const DirectorySettings &settings, const DomainRecord &domain,
                           DirectoryImportCounts *counts, std::string *why)
{
    *counts = {};
    int code = 0;
    std::unique_ptr<DirectoryConnection> connection = DirectoryConnection::Open(settings, &code, why);
    if (!connection)
        return false;
    const std::string &base = settings.baseDn;
    const std::string applicationsDn = "ou=applications," + base, usersDn = "ou=users," + base;
    std::map<std::string, DirectoryEntry> applications, users;
    // Readers of a published domain read its version alone: entries written in place would
    // never be seen.
    std::vector<DirectoryEntry> found;
    if (connection->Search(base, "base", "(objectClass=*)", {LDAP_PUBLISHED}, &found) == 0 && !found.empty() &&
        found.front().First(DomainFold(LDAP_PUBLISHED))) {
        *why = "the domain " + base + " is published in versions: write it with 'deskctl domain publish'";
        return false;
    }
    // Applications before users, so that no user is assigned one the directory lacks.
    return WriteDomainEntry(*connection, base, domain, why) &&
           EnsureContainer(*connection, applicationsDn, "applications", why) &&
           EnsureContainer(*connection, usersDn, "users", why) &&
           Existing(*connection, base, LDAP_CLASS_APPLICATION, LDAP_APP_ID, &applications, why) &&
           Existing(*connection, base, LDAP_CLASS_USER, LDAP_USER_NAME, &users, why) &&
           WriteApplications(*connection, domain, applicationsDn, applications, &counts->applications, why) &&
           WriteUsers(*connection, domain, usersDn, users, &counts->users, why) &&
           Withdraw(*connection, domain, usersDn, applications, users, &counts->removed, why);
}

} // namespace wks
