// Writing a domain into a directory server: the domain entry, one entry per application,
// one modify per user, and the removal of what the domain no longer has.
#include <algorithm>
#include <map>

#include "core/codepage.h"
#include "lan/ldapdomain.h"

namespace wks {

namespace {

// The LDAP result for an entry that is not there. WriteDomainEntry and EnsureContainer take it as
// the cue to add the entry; any other nonzero code ends the import.
constexpr int LDAP_NO_SUCH_OBJECT_CODE = 32;

// The record keeps titles and icons in the domain's code page, while LDAP strings are UTF-8. Text
// that does not convert is passed on with its bytes unchanged.
std::string Utf8Of(const std::string &codePageText, uint32_t codePage)
{
    return CodePageToUtf8(codePageText, codePage).value_or(codePageText);
}

// Ordered values written with their place, so that a value that itself begins with
// "{n}" keeps its text.
std::vector<std::string> Numbered(const std::vector<std::string> &values)
{
    // LDAP does not promise to return an attribute's values in order, so the place travels in the
    // text: A=1 and B=2 become {0}A=1 and {1}B=2, and a first value {5}X becomes {0}{5}X. The
    // number also keeps two equal values distinct, which an attribute could not otherwise hold. An
    // empty list stays empty, and as a REPLACE that clears the attribute.
    std::vector<std::string> numbered;
    for (size_t i = 0; i < values.size(); ++i)
        numbered.push_back("{" + std::to_string(i) + "}" + values[i]);
    return numbered;
}

// The prefix is empty for an application's own parameters and the application's ID with a space
// for a user's, so the same parameter gives NAME=VALUE or ID NAME=VALUE.
std::vector<std::string> ParameterValues(const std::vector<DomainParameter> &parameters, const std::string &prefix)
{
    std::vector<std::string> values;
    for (const DomainParameter &parameter : parameters)
        values.push_back(prefix + parameter.name + "=" + Ucs2ToUtf8(parameter.valueUcs).value_or(""));
    return values;
}

// True means failure, so callers return its negation or stop on it. The reason comes from the
// connection's last error, so call this before the connection is used for anything else; *why is
// left alone on success.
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
    // A base search reads this one entry only. Its object classes are needed below to tell whether
    // it already is a domain entry.
    int code = connection.Search(base, "base", "(objectClass=*)", {"objectClass"}, &found);
    if (code != 0 && code != LDAP_NO_SUCH_OBJECT_CODE)
        return !Refused(connection, code, "reading " + base, why);
    // A REPLACE without values removes the attribute, and is no error when the attribute is
    // absent. A domain with no logon server thus clears an old one. The logon server must stay
    // third, as it is filled in by index.
    std::vector<DirectoryChange> values{
        {DirectoryChange::REPLACE, LDAP_DOMAIN_NAME, {domain.name}},
        {DirectoryChange::REPLACE, LDAP_CONTROLLER, {domain.controller}},
        {DirectoryChange::REPLACE, LDAP_LOGON_SERVER, {}},
    };
    if (domain.logonServer)
        values[2].values = {*domain.logonServer};
    if (code == 0) {
        bool isDomain = false;
        // Attribute names arrive in small letters, hence the lookup by "objectclass"; the class
        // names themselves are compared folded because their case carries no meaning in LDAP.
        for (const std::string &objectClass : found.front().Values("objectclass"))
            isDomain = isDomain || DomainFold(objectClass) == DomainFold(LDAP_CLASS_DOMAIN);
        // Added only when missing, since a server refuses to add a value that is already present
        // and would refuse the whole modify with it. Inserting at the front shifts the indexes, so
        // the logon server has to be set before this.
        if (!isDomain)
            values.insert(values.begin(), {DirectoryChange::ADD, "objectClass", {LDAP_CLASS_DOMAIN}});
        return !Refused(connection, connection.Modify(base, values), "the domain entry " + base, why);
    }
    // Takes the first component of the DN apart: for dc=example,dc=com the equals sign is at 2 and
    // the comma at 10, giving type "dc" and the 7 characters "example". Without a comma the value
    // runs to the end; without an equals sign the type stays empty and the entry is not made.
    size_t equals = base.find('='), comma = base.find(',');
    std::string type = equals == std::string::npos ? "" : DomainFold(base.substr(0, equals));
    std::string value = equals == std::string::npos ? "" : base.substr(equals + 1, comma == std::string::npos ? std::string::npos : comma - equals - 1);
    std::vector<DirectoryChange> entry;
    // dcObject is an auxiliary class and cannot stand alone, so organization supplies the
    // structural class, and that class in turn requires an o value.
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
    // An add may not carry an attribute without values, so an unset logon server is dropped here,
    // and the REPLACE changes become plain ADDs.
    for (const DirectoryChange &change : values)
        if (!change.values.empty())
            entry.push_back({DirectoryChange::ADD, change.attribute, change.values});
    return !Refused(connection, connection.Add(base, entry), "making the domain entry " + base, why);
}

// The parent entry must exist before this runs, which is why the import writes the domain entry
// first.
bool EnsureContainer(DirectoryConnection &connection, const std::string &dn, const std::string &name, std::string *why)
{
    std::vector<DirectoryEntry> found;
    // "1.1" asks for no attributes: only the result code matters. When the entry is missing, the
    // code of the add takes its place, so the check at the end covers both operations.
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
    // Searches the whole subtree, so entries kept outside the import's own containers are found
    // too and are updated where they stand.
    int code = connection.Search(base, "sub", "(objectClass=" + std::string(objectClass) + ")", {key, "objectClass"},
                                 &found);
    if (Refused(connection, code, "reading the entries below " + base, why))
        return false;
    // An entry without the key attribute is passed over. When two entries fold to the same key,
    // emplace keeps the first, and the other is neither updated nor withdrawn.
    for (DirectoryEntry &entry : found)
        if (const std::string *value = entry.First(DomainFold(key)))
            entries->emplace(DomainFold(*value), std::move(entry));
    return true;
}

// The size is tested first, as the subtraction would wrap round for a text shorter than the
// suffix.
bool EndsWith(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && DomainFold(text.substr(text.size() - suffix.size())) == DomainFold(suffix);
}

// Replaces the entry's values when it exists, else adds it with its key attributes.
int WriteEntry(DirectoryConnection &connection, const DirectoryEntry *existing, const std::string &dn,
               const std::vector<DirectoryChange> &key, const std::vector<DirectoryChange> &values)
{
    // Uses the DN the server gave, not the one the caller built, so the entry keeps its place. The
    // key attributes are left as they are, and empty lists clear what was there.
    if (existing)
        return connection.Modify(existing->dn, values);
    std::vector<DirectoryChange> entry = key;
    for (const DirectoryChange &change : values)
        if (!change.values.empty())
            entry.push_back({DirectoryChange::ADD, change.attribute, change.values});
    return connection.Add(dn, entry);
}

// The pointer leads into the map and holds only while that entry stays in it; null tells
// WriteEntry to add.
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
        // The ID is escaped for the DN but written plain as the attribute. The lookup folds it
        // just as Existing folded its keys, so a change of case alone updates the entry instead of
        // adding a second.
        int code = WriteEntry(connection, Find(existing, DomainFold(application.id)),
                              std::string(LDAP_APP_ID) + "=" + DirectoryDnValue(application.id) + "," + container,
                              {{DirectoryChange::ADD, "objectClass", {LDAP_CLASS_APPLICATION}},
                               {DirectoryChange::ADD, LDAP_APP_ID, {application.id}}},
                              values);
        if (Refused(connection, code, "the application " + application.id, why))
            return false;
        // Counted only once the server has accepted it, so after a later refusal the count still
        // tells how many were written.
        ++*written;
    }
    return true;
}

// A user's user-level parameters as "ID NAME=VALUE": the assigned applications' in the
// assignment's order, then those of applications the user is not assigned.
std::vector<std::string> UserParameterValues(const DomainRecord &domain, const DomainUserRecord &user)
{
    // With applications 2 and 0 assigned and parameters held for 0, 1 and 2, the order becomes 2,
    // 0, 1. An assigned application without parameters of the user's own is skipped below.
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
        // The record refers to applications by their index in domain.applications; the directory
        // holds their IDs, numbered to keep the assignment's order.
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
        // The index is looked up with the folded name that Existing used as key, so the two must
        // fold alike.
        if (domain.userIndex.count(folded))
            continue;
        // The leading comma makes the match start at a component boundary, so only entries beneath
        // the container are deleted. For a user elsewhere the class goes along with the values, so
        // the next import's search by class no longer finds that entry.
        int code = EndsWith(entry.dn, "," + usersContainer)
                       ? connection.Delete(entry.dn)
                       : connection.Modify(entry.dn, {{DirectoryChange::REPLACE, LDAP_ASSIGNED, {}},
                                                      {DirectoryChange::REPLACE, LDAP_USER_PARAMETER, {}},
                                                      {DirectoryChange::DELETE, "objectClass", {LDAP_CLASS_USER}}});
        if (Refused(connection, code, "withdrawing the user " + entry.dn, why))
            return false;
        ++*removed;
    }
    // Unlike users, applications are deleted wherever below the base they were found.
    for (const auto &[folded, entry] : applications) {
        if (domain.applicationIndex.count(folded))
            continue;
        if (Refused(connection, connection.Delete(entry.dn), "removing the application " + entry.dn, why))
            return false;
        ++*removed;
    }
    return true;
}

} // namespace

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
    // Both maps are filled before the first application or user is written, so Withdraw compares
    // the domain with what the directory held earlier. The chain stops at the first step that
    // returns false, leaving that step's reason in *why and the counts reached so far.
    std::map<std::string, DirectoryEntry> applications, users;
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
