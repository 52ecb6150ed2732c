// Writing a domain into a directory server: in place (the domain entry, one entry per
// application, one modify per user, and the removal of what the domain no longer has), or
// published whole as a new version that one change of the domain entry makes the domain's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string_view>

#include "core/codepage.h"
#include "lan/ldapdomain.h"
#include "lan/ldapentries.h"

namespace wks {

using directoryentries::VERSIONS_RDN;

namespace {

constexpr int LDAP_NO_SUCH_OBJECT_CODE = 32;
constexpr int LDAP_ALREADY_EXISTS_CODE = 68;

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

bool EnsureContainer(DirectoryConnection &connection, const std::string &dn, const std::string &name, std::string *why)
{
    std::vector<DirectoryEntry> found;
    int code = connection.Search(dn, "base", "(objectClass=*)", {"1.1"}, &found);
    if (code == LDAP_NO_SUCH_OBJECT_CODE)
        code = connection.Add(dn, {{DirectoryChange::ADD, "objectClass", {"organizationalUnit"}},
                                   {DirectoryChange::ADD, "ou", {name}}});
    if (code == LDAP_ALREADY_EXISTS_CODE) // another publish made it meanwhile
        code = 0;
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

// ---- Publishing a version ----

constexpr int LDAP_NOT_ALLOWED_ON_NON_LEAF_CODE = 66;

// A version entry's mark: the version its publish moves the domain from, so that a
// clean-up can tell one that may still be put in force from one that never can.
constexpr const char *MARK_ATTRIBUTE = "description";
constexpr std::string_view MARK_PREFIX = "published over: ";
constexpr std::string_view MARK_NONE = "(no version)";

std::string Mark(const std::string &over)
{
    return std::string(MARK_PREFIX) + (over.empty() ? std::string(MARK_NONE) : over);
}

// The version a version entry's mark names ("" for none); nullopt for an entry without a
// mark (written by a publish of an earlier release).
std::optional<std::string> MarkedOver(const DirectoryEntry &entry)
{
    for (const std::string &value : entry.Values(MARK_ATTRIBUTE))
        if (value.rfind(MARK_PREFIX, 0) == 0) {
            std::string over = value.substr(MARK_PREFIX.size());
            return over == MARK_NONE ? std::string() : over;
        }
    return std::nullopt;
}

bool SameDn(const std::string &a, const std::string &b)
{
    return DomainFold(a) == DomainFold(b);
}

// A version's name: when it was made, and random digits so that two publishes of the same
// millisecond differ.
std::string VersionName()
{
    using namespace std::chrono;
    auto now = system_clock::now();
    std::time_t seconds = system_clock::to_time_t(now);
    auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "v%04d%02d%02dT%02d%02d%02d.%03dZ-%08x", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(millis),
                  static_cast<unsigned>(std::random_device{}()));
    return stamp;
}

// The domain entry as a publish reads it: whether it exists, carries zrDomain, and the
// version it names ("" for none).
struct DomainPointer {
    bool exists = false;
    bool isDomain = false;
    std::string version;
};

bool ReadPointer(DirectoryConnection &connection, const std::string &base, DomainPointer *pointer, std::string *why)
{
    *pointer = {};
    std::vector<DirectoryEntry> found;
    int code = connection.Search(base, "base", "(objectClass=*)", {"objectClass", LDAP_PUBLISHED}, &found);
    if (code == LDAP_NO_SUCH_OBJECT_CODE)
        return true;
    if (Refused(connection, code, "reading " + base, why))
        return false;
    if (found.empty())
        return true;
    pointer->exists = true;
    for (const std::string &objectClass : found.front().Values("objectclass"))
        pointer->isDomain = pointer->isDomain || DomainFold(objectClass) == DomainFold(LDAP_CLASS_DOMAIN);
    if (const std::string *published = found.front().First(DomainFold(LDAP_PUBLISHED)))
        pointer->version = *published;
    return true;
}

// Removes the entry and everything below it, the deepest first. An entry that another
// publish wrote below it meanwhile keeps it (*whole false): a later clean-up removes it.
bool RemoveTree(DirectoryConnection &connection, const std::string &dn, bool *whole, std::string *why)
{
    *whole = true;
    std::vector<DirectoryEntry> found;
    int code = connection.Search(dn, "sub", "(objectClass=*)", {"1.1"}, &found);
    if (code == LDAP_NO_SUCH_OBJECT_CODE)
        return true;
    if (Refused(connection, code, "reading the version " + dn, why))
        return false;
    std::stable_sort(found.begin(), found.end(),
                     [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.dn.size() > b.dn.size(); });
    for (const DirectoryEntry &entry : found) {
        code = connection.Delete(entry.dn);
        if (code == LDAP_NOT_ALLOWED_ON_NON_LEAF_CODE) {
            *whole = false;
            continue;
        }
        if (code != 0 && code != LDAP_NO_SUCH_OBJECT_CODE && Refused(connection, code, "removing " + entry.dn, why))
            return false;
    }
    return true;
}

} // namespace

bool DirectoryPublishedVersion(const DirectorySettings &settings, std::string *version, std::string *why)
{
    version->clear();
    int code = 0;
    std::unique_ptr<DirectoryConnection> connection = DirectoryConnection::Open(settings, &code, why);
    if (!connection)
        return false;
    DomainPointer pointer;
    if (!ReadPointer(*connection, settings.baseDn, &pointer, why))
        return false;
    *version = pointer.version;
    return true;
}

DirectoryPublication::DirectoryPublication(Opened, std::unique_ptr<DirectoryConnection> connection, std::string base,
                                           std::string over)
    : connection_(std::move(connection)), base_(std::move(base)),
      versions_(std::string(VERSIONS_RDN) + "," + base_), over_(std::move(over))
{
}

DirectoryPublication::~DirectoryPublication() = default;

std::unique_ptr<DirectoryPublication> DirectoryPublication::Open(const DirectorySettings &settings, std::string over,
                                                                 std::string *why)
{
    int code = 0;
    std::unique_ptr<DirectoryConnection> connection = DirectoryConnection::Open(settings, &code, why);
    if (!connection)
        return nullptr;
    return std::make_unique<DirectoryPublication>(Opened{}, std::move(connection), settings.baseDn, std::move(over));
}

bool DirectoryPublication::Begin(const DomainRecord &domain, std::string *why)
{
    DomainPointer pointer;
    if (!ReadPointer(*connection_, base_, &pointer, why))
        return false;
    // A domain entry made here for a first publish names no version: nobody reads it. When
    // another first publish made it meanwhile, the move below decides between the two.
    if (!pointer.exists) {
        std::string refusal;
        if (!WriteDomainEntry(*connection_, base_, domain, &refusal) ||
            !ReadPointer(*connection_, base_, &pointer, why)) {
            *why = refusal.empty() ? *why : refusal;
            return false;
        }
        if (!pointer.exists) {
            *why = refusal;
            return false;
        }
    }
    domainClass_ = pointer.isDomain;
    if (!SameDn(pointer.version, over_))
        return !Conflicted(why);
    if (!EnsureContainer(*connection_, versions_, "versions", why))
        return false;
    for (int attempt = 0;; ++attempt) {
        const std::string name = VersionName();
        const std::string dn = "ou=" + name + "," + versions_;
        int code = connection_->Add(dn, {{DirectoryChange::ADD, "objectClass", {"organizationalUnit"}},
                                         {DirectoryChange::ADD, "ou", {name}},
                                         {DirectoryChange::ADD, MARK_ATTRIBUTE, {Mark(over_)}}});
        if (code == LDAP_ALREADY_EXISTS_CODE && attempt < 3)
            continue;
        if (Refused(*connection_, code, "making the version " + dn, why))
            return false;
        counts_.version = dn;
        return true;
    }
}

bool DirectoryPublication::WriteApplications(const DomainRecord &domain, std::string *why)
{
    const std::map<std::string, DirectoryEntry> none;
    return wks::WriteApplications(*connection_, domain, counts_.version, none, &counts_.applications, why);
}

bool DirectoryPublication::WriteUsers(const DomainRecord &domain, std::string *why)
{
    const std::map<std::string, DirectoryEntry> none;
    return wks::WriteUsers(*connection_, domain, counts_.version, none, &counts_.users, why);
}

bool DirectoryPublication::Move(const DomainRecord &domain, std::string *why)
{
    // The one change that makes the version the domain's, with the domain's own values. The
    // exact value deleted is the compare: the server refuses the whole modify when the
    // domain names another version (or, over none, any).
    std::vector<DirectoryChange> pointer{
        {DirectoryChange::REPLACE, LDAP_DOMAIN_NAME, {domain.name}},
        {DirectoryChange::REPLACE, LDAP_CONTROLLER, {domain.controller}},
        {DirectoryChange::REPLACE, LDAP_LOGON_SERVER, {}},
    };
    if (domain.logonServer)
        pointer[2].values = {*domain.logonServer};
    if (!domainClass_)
        pointer.insert(pointer.begin(), {DirectoryChange::ADD, "objectClass", {LDAP_CLASS_DOMAIN}});
    if (!over_.empty())
        pointer.push_back({DirectoryChange::DELETE, LDAP_PUBLISHED, {over_}});
    pointer.push_back({DirectoryChange::ADD, LDAP_PUBLISHED, {counts_.version}});
    int code = connection_->Modify(base_, pointer);
    if (code != 0) {
        std::string refusal;
        Refused(*connection_, code, "moving the domain " + base_ + " to " + counts_.version, &refusal);
        if (!Conflicted(why))
            *why = refusal;
        return false;
    }
    counts_.published = true;
    return true;
}

bool DirectoryPublication::Conflicted(std::string *why)
{
    DomainPointer pointer;
    std::string unread;
    if (!ReadPointer(*connection_, base_, &pointer, &unread) || SameDn(pointer.version, over_) ||
        (!counts_.version.empty() && SameDn(pointer.version, counts_.version)))
        return false;
    counts_.conflict = true;
    counts_.current = pointer.version;
    *why = "another publish changed the domain " + base_ + " since this one read it (it now names " +
           (pointer.version.empty() ? std::string("no version") : pointer.version) +
           "): nothing was published; look at the change again and publish once more";
    return true;
}

bool DirectoryPublication::Withdraw(std::string *why)
{
    if (counts_.version.empty() || counts_.published)
        return true;
    // A move whose answer was lost may have happened: the version in force stays.
    DomainPointer pointer;
    if (!ReadPointer(*connection_, base_, &pointer, why))
        return false;
    if (SameDn(pointer.version, counts_.version)) {
        counts_.published = true;
        return true;
    }
    bool whole = true;
    return RemoveTree(*connection_, counts_.version, &whole, why);
}

bool DirectoryPublication::RemoveOld(std::string *why)
{
    DomainPointer pointer;
    if (!ReadPointer(*connection_, base_, &pointer, why))
        return false;
    std::vector<DirectoryEntry> found;
    int code = connection_->Search(versions_, "one", "(objectClass=*)", {MARK_ATTRIBUTE}, &found);
    if (Refused(*connection_, code, "reading the versions below " + versions_, why))
        return false;
    // The version the one in force replaced: a refresh that read the pointer just before the
    // move reads it.
    std::string replaced;
    for (const DirectoryEntry &entry : found)
        if (SameDn(entry.dn, pointer.version))
            replaced = MarkedOver(entry).value_or(SameDn(entry.dn, counts_.version) ? over_ : "");
    for (const DirectoryEntry &entry : found) {
        if (SameDn(entry.dn, pointer.version) || (!replaced.empty() && SameDn(entry.dn, replaced)))
            continue;
        // Written over the version in force: its publish may still be writing it, and may
        // put it in force. Over any other: its move can never succeed, whatever its publish
        // still does (one killed left it, or one still writing will be refused).
        std::optional<std::string> over = MarkedOver(entry);
        if (over && SameDn(*over, pointer.version))
            continue;
        bool whole = true;
        if (!RemoveTree(*connection_, entry.dn, &whole, why))
            return false;
        counts_.versionsRemoved += whole ? 1 : 0;
    }
    return true;
}

bool DirectoryDomainPublish(const DirectorySettings &settings, const DomainRecord &domain, const std::string &over,
                            DirectoryPublishCounts *counts, std::string *why)
{
    *counts = {};
    std::unique_ptr<DirectoryPublication> publication = DirectoryPublication::Open(settings, over, why);
    if (!publication)
        return false;
    bool moved = publication->Begin(domain, why) && publication->WriteApplications(domain, why) &&
                 publication->WriteUsers(domain, why) && publication->Move(domain, why);
    if (!moved) {
        // A refusal while writing may come from a clean-up that removed this version because
        // the domain moved meanwhile: that is a conflict too.
        if (!publication->counts().conflict)
            publication->Conflicted(why);
        std::string unremoved;
        publication->Withdraw(&unremoved);
        *counts = publication->counts();
        return false;
    }
    bool removed = publication->RemoveOld(why);
    *counts = publication->counts();
    return removed;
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
