// The entries of a domain in a directory as the workstation reads them, and the domain
// file they are written as.
#include "lan/ldapentries.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "core/number.h"
#include "lan/domainfile.h"
#include "lan/ldapdomain.h"

namespace wks::directoryentries {

namespace {

// The values of an ordered attribute in their order, each without its "{n}" prefix.
std::vector<std::string> OrderedValues(const std::vector<std::string> &values)
{
    // Each pair is the number from the prefix and the text after it. "{1}B" and "{0}A" become (1,
    // "B") and (0, "A") and leave as A, B.
    std::vector<std::pair<long, std::string>> numbered;
    bool allNumbered = true;
    for (const std::string &value : values) {
        size_t close = value.size() > 2 && value[0] == '{' ? value.find('}') : std::string::npos;
        // The upper bound is the largest long, so the cast to long below cannot overflow.
        std::optional<unsigned long> place =
            close == std::string::npos ? std::nullopt
                                       : ParseDecimal<unsigned long>(std::string_view(value).substr(1, close - 1), 0,
                                                                     static_cast<unsigned long>(std::numeric_limits<long>::max()));
        if (place)
            numbered.emplace_back(static_cast<long>(*place), value.substr(close + 1));
        else {
            // A value without a readable prefix is kept whole; the 0 is only a filler, since the
            // cleared flag stops the sort from using it.
            numbered.emplace_back(0, value);
            allNumbered = false;
        }
    }
    // Sorting is all or nothing: one unnumbered value leaves the whole list in the order received,
    // though the numbered ones still lose their prefix. The sort is stable, so values with equal
    // numbers also keep their received order.
    if (allNumbered)
        std::stable_sort(numbered.begin(), numbered.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::string> ordered;
    for (auto &[index, value] : numbered)
        ordered.push_back(std::move(value));
    return ordered;
}

} // namespace

namespace {

// Entries hold attribute names in small letters, while the schema constants are in mixed case, so
// a lookup has to fold the name first.
std::string Folded(const char *attribute) { return DomainFold(attribute); }

} // namespace

namespace {

// Keeps an absent attribute (nullopt) apart from one that is present but empty, which decides
// later whether a key is written at all.
std::optional<std::string> FirstValue(const DirectoryEntry &entry, const char *attribute)
{
    const std::string *value = entry.First(DomainFold(attribute));
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

} // namespace

// Here searchBase takes the published pointer as it stands, "" when absent, and the published flag
// stays false. ReadDomainEntry completes both, so a domain taken straight from here is not ready
// for KeepThisDomain.
RawDomain DomainOf(const DirectoryEntry &entry)
{
    return RawDomain{entry.dn, FirstValue(entry, LDAP_DOMAIN_NAME), FirstValue(entry, LDAP_CONTROLLER),
                     FirstValue(entry, LDAP_LOGON_SERVER), FirstValue(entry, LDAP_PUBLISHED).value_or("")};
}

namespace {

// True when dn is the base or an entry below it (compared as the server sends DNs, letters
// folded).
bool WithinBase(const std::string &dn, const std::string &base)
{
    // The comparison is on text from the end of the DN. "ou=a,dc=x" is within "dc=x" because its
    // last four characters match and the one before them is a comma. Without the comma test
    // "cn=abc,dc=lan" would count as being below "c=lan".
    std::string folded = DomainFold(dn), foldedBase = DomainFold(base);
    return folded == foldedBase || (folded.size() > foldedBase.size() + 1 &&
                                    folded.compare(folded.size() - foldedBase.size(), foldedBase.size(), foldedBase) == 0 &&
                                    folded[folded.size() - foldedBase.size() - 1] == ',');
}

} // namespace

RawApplication ApplicationOf(const DirectoryEntry &entry)
{
    RawApplication application;
    application.entry = entry;
    const std::string *id = entry.First(Folded(LDAP_APP_ID));
    // A missing ID becomes "", so the entry still goes on to the checks instead of being dropped
    // here.
    application.id = id ? *id : "";
    application.parameters = OrderedValues(entry.Values(Folded(LDAP_PARAMETER)));
    return application;
}

RawUser UserOf(const DirectoryEntry &entry)
{
    RawUser user;
    user.entry = entry;
    // This name is looked up without folding because the constant is already in small letters.
    const std::string *name = entry.First(LDAP_USER_NAME);
    user.name = name ? *name : "";
    user.assigned = OrderedValues(entry.Values(Folded(LDAP_ASSIGNED)));
    user.parameters = OrderedValues(entry.Values(Folded(LDAP_USER_PARAMETER)));
    return user;
}

namespace {

// Writes a TOML basic string. Line breaks must be escaped not only for TOML: Document::Line counts
// one line per call, and a raw newline inside a value would shift the owner of every fault after
// it.
std::string TomlString(std::string_view utf8)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string quoted = "\"";
    for (char byte : utf8) {
        // As a signed char, a UTF-8 byte of 0x80 and up would be negative and pass for a control
        // character below; unsigned, it is copied unchanged.
        auto c = static_cast<unsigned char>(byte);
        switch (c) {
        case '"': quoted += "\\\""; break;
        case '\\': quoted += "\\\\"; break;
        case '\n': quoted += "\\n"; break;
        case '\t': quoted += "\\t"; break;
        case '\r': quoted += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                quoted += "\\u00";
                quoted += HEX[c >> 4];
                quoted += HEX[c & 15];
            } else {
                quoted += static_cast<char>(c);
            }
        }
    }
    return quoted + "\"";
}

} // namespace

namespace {

// Splits "NAME=VALUE"; false when there is no "=" or no name.
bool SplitParameter(const std::string &text, std::string *name, std::string *value)
{
    // Only the first "=" separates, so "A=B=C" gives the name A and the value "B=C", and "A="
    // gives an empty value. On failure the outputs are left untouched.
    size_t equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        return false;
    *name = text.substr(0, equals);
    *value = text.substr(equals + 1);
    return true;
}

} // namespace

namespace {

void WriteParameters(Document *document, const std::string &table, const std::vector<std::string> &parameters,
                     const std::string &dn, std::vector<std::string> *faults)
{
    // The table header waits for the first well-formed parameter, so an entry with none, or with
    // only malformed ones, gets no empty table.
    bool headed = false;
    for (const std::string &parameter : parameters) {
        std::string name, value;
        if (!SplitParameter(parameter, &name, &value)) {
            faults->push_back(dn + ": the parameter '" + parameter + "' has no NAME=VALUE form");
            continue;
        }
        if (!headed)
            document->Line("[" + table + "]");
        headed = true;
        document->Line(TomlString(name) + " = " + TomlString(value));
    }
}

} // namespace

// The faults of an entry that a domain file cannot even express: parameters without "=",
// user-level parameters without an ID. Empty when it has none.
std::vector<std::string> EntryFaults(const RawApplication *application, const RawUser *user)
{
    // Either pointer may be null, and that kind of entry is then skipped. The name and value below
    // are only scratch space for the split.
    std::vector<std::string> faults;
    std::string name, value;
    if (application)
        for (const std::string &parameter : application->parameters)
            if (!SplitParameter(parameter, &name, &value))
                faults.push_back(application->entry.dn + ": the parameter '" + parameter + "' has no NAME=VALUE form");
    if (user)
        for (const std::string &parameter : user->parameters) {
            // The ID ends at the first blank: "APP1 LANG=EN" splits at 4 and leaves "LANG=EN" for
            // SplitParameter. Later blanks belong to the parameter.
            size_t blank = parameter.find(' ');
            if (blank == std::string::npos || blank == 0 || !SplitParameter(parameter.substr(blank + 1), &name, &value))
                faults.push_back(user->entry.dn + ": the user-level parameter '" + parameter +
                                 "' has no 'ID NAME=VALUE' form");
        }
    return faults;
}

// Writes the domain, the applications and the users as a domain file; values it cannot
// express are reported in *faults and left out.
Document WriteDocument(const RawDomain &domain, const std::vector<const RawApplication *> &applications,
                       const std::vector<const RawUser *> &users, const WriteRules &rules,
                       std::vector<std::string> *faults)
{
    Document document;
    document.Owner(domain.dn);
    document.Line("[domain]");
    // An absent value writes no key, so the reader of the file sees it as missing rather than
    // empty.
    if (domain.name)
        document.Line("name = " + TomlString(*domain.name));
    if (domain.controller)
        document.Line("controller = " + TomlString(*domain.controller));
    if (domain.logonServer)
        document.Line("logon_server = " + TomlString(*domain.logonServer));

    // Folded IDs of the applications written so far. It finds duplicates here and decides below
    // which assignments are known, so applications must be written before users.
    std::set<std::string> written;
    for (const RawApplication *application : applications) {
        const DirectoryEntry &entry = application->entry;
        // The first entry with an ID wins; a later one differing only in letter case is reported
        // and skipped.
        if (!written.insert(DomainFold(application->id)).second) {
            faults->push_back(entry.dn + ": another entry has the ID " + application->id + " as well");
            continue;
        }
        // The ID is quoted inside the table name, so an ID such as A.B stays one key instead of
        // opening nested tables.
        std::string table = "applications." + TomlString(application->id);
        document.Line("");
        document.Owner(entry.dn);
        document.Line("[" + table + "]");
        if (const std::string *title = entry.First(Folded(LDAP_TITLE)))
            document.Line("title = " + TomlString(*title));
        if (const std::string *icon = entry.First(Folded(LDAP_ICON)))
            document.Line("icon = " + TomlString(*icon));
        // The parameters come last because in TOML a key belongs to the latest table header; a
        // title written after this would land among the parameters.
        WriteParameters(&document, table + ".parameters", application->parameters, entry.dn, faults);
    }

    // Separate from the application IDs, so a user and an application may share a name.
    std::set<std::string> usersWritten;
    for (const RawUser *user : users) {
        const DirectoryEntry &entry = user->entry;
        if (!usersWritten.insert(DomainFold(user->name)).second) {
            faults->push_back(entry.dn + ": another entry has the user name " + user->name + " as well");
            continue;
        }
        std::string table = "users." + TomlString(user->name);
        document.Line("");
        document.Owner(entry.dn);
        document.Line("[" + table + "]");
        std::string assigned;
        // With dropUnknownAssignments, an ID without a written application disappears without a
        // fault; otherwise it stays in the list for the file's reader to judge.
        for (const std::string &id : user->assigned)
            if (!rules.dropUnknownAssignments || written.count(DomainFold(id)))
                assigned += (assigned.empty() ? "" : ", ") + TomlString(id);
        // The list is written even when empty, as [].
        document.Line("applications = [" + assigned + "]");
        // User-level parameters grouped per application, each group in the entry's order.
        std::vector<std::string> order;
        // A TOML table may be opened only once, so scattered values are gathered first: "A X=1",
        // "B Y=2", "A Z=3" give A with X and Z, then B with Y. The map sorts by ID, so the
        // separate list keeps the order of first appearance.
        std::map<std::string, std::vector<std::string>> perApplication;
        for (const std::string &parameter : user->parameters) {
            size_t blank = parameter.find(' ');
            if (blank == std::string::npos || blank == 0) {
                faults->push_back(entry.dn + ": the user-level parameter '" + parameter +
                                  "' has no 'ID NAME=VALUE' form");
                continue;
            }
            std::string id = parameter.substr(0, blank);
            // Parameters of an unknown application go the same silent way as its assignment.
            if (rules.dropUnknownAssignments && !written.count(DomainFold(id)))
                continue;
            if (!perApplication.count(id))
                order.push_back(id);
            // Only the ID has been checked so far; a remainder without "=" is reported by
            // WriteParameters.
            perApplication[id].push_back(parameter.substr(blank + 1));
        }
        for (const std::string &id : order)
            WriteParameters(&document, table + ".parameters." + TomlString(id), perApplication[id], entry.dn, faults);
    }
    return document;
}

// The inner part is inserted as it stands, so it must be a complete filter with its own
// parentheses: zrUser with "(uid=a)" gives "(&(objectClass=zrUser)(uid=a))".
std::string ClassFilter(const char *objectClass, const std::string &inner)
{
    return "(&(objectClass=" + std::string(objectClass) + ")" + inner + ")";
}

const std::vector<std::string> &DomainAttributes()
{
    // These must cover what DomainOf reads, since an attribute not asked for looks the same as one
    // the entry lacks.
    static const std::vector<std::string> names{LDAP_DOMAIN_NAME, LDAP_CONTROLLER, LDAP_LOGON_SERVER, LDAP_PUBLISHED};
    return names;
}

const std::vector<std::string> &ApplicationAttributes()
{
    // An attribute newly read by ApplicationOf or WriteDocument has to be added here as well.
    static const std::vector<std::string> names{LDAP_APP_ID, LDAP_TITLE, LDAP_ICON, LDAP_PARAMETER};
    return names;
}

const std::vector<std::string> &UserAttributes()
{
    static const std::vector<std::string> names{LDAP_USER_NAME, LDAP_ASSIGNED, LDAP_USER_PARAMETER};
    return names;
}

// The domain entry at the base. Returns 0, or the search's code (LDAP_NO_SUCH_OBJECT 32
// when the base is missing, or 32 as well when it is no domain or its published version
// is not below it).
int ReadDomainEntry(DirectoryConnection &connection, const std::string &base, std::optional<RawDomain> *domain)
{
    std::vector<DirectoryEntry> entries;
    // A search of scope "base" looks at the base entry alone, so there is at most one answer and
    // taking the front one is enough.
    int code = connection.Search(base, "base", "(objectClass=" + std::string(LDAP_CLASS_DOMAIN) + ")",
                                 DomainAttributes(), &entries);
    if (code == 0 && entries.empty())
        code = 32;
    RawDomain read = code == 0 ? DomainOf(entries.front()) : RawDomain{};
    // The flag must be set before the fallback below fills searchBase with the base, or every
    // domain would seem published.
    read.published = !read.searchBase.empty();
    if (read.searchBase.empty())
        read.searchBase = base;
    // A pointer leading outside the base is refused, so applications and users are not read from
    // another part of the directory.
    if (code == 0 && !WithinBase(read.searchBase, base))
        code = 32;
    // The caller's domain is set only on success and keeps its former content on any error.
    if (code == 0)
        *domain = std::move(read);
    return code;
}

void KeepThisDomain(const RawDomain &domain, std::vector<DirectoryEntry> *entries)
{
    // A published domain is searched below its version entry, which is itself under ou=versions,
    // so filtering there would drop its own entries.
    if (domain.published)
        return;
    const std::string versions = std::string(VERSIONS_RDN) + "," + domain.searchBase;
    // For the base "dc=x" this drops "cn=a,ou=v1,ou=versions,dc=x" and keeps "cn=a,dc=x"; the
    // entries kept stay in their order.
    entries->erase(std::remove_if(entries->begin(), entries->end(),
                                  [&](const DirectoryEntry &entry) { return WithinBase(entry.dn, versions); }),
                   entries->end());
}

} // namespace wks::directoryentries
