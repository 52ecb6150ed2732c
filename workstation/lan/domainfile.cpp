// The domain file: reads the TOML definition of a domain (toml++), checks every part of it
// against the code page and the record sizes, and builds the domain record.
#include "lan/domainfile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "core/codepage.h"
#include "core/setupfields.h"
#include "core/textcase.h"
#include "lan/domain.h"
#include "lan/domainfolders.h"
#include "lan/domaintext.h"
#include "lan/linuxvalues.h"
#include "lan/records.h"

namespace wks {

// Both indexes of a domain record, applicationIndex and userIndex, are filled with keys that went
// through this function, and parameter names on the folder chains are compared through it. Lookups
// and insertions must keep using the same folding, or a recorded name would no longer be found.
std::string DomainFold(std::string_view utf8)
{
    return LowerAsciiText(utf8);
}

// The index maps the folded ID to a position in the applications vector. The pointer returned
// points into the domain record, so it holds only while that record lives and its vector is not
// changed; nullptr means that no application has the ID.
const DomainApplicationRecord *DomainFindApplication(const DomainRecord &domain, std::string_view idUtf8)
{
    auto found = domain.applicationIndex.find(DomainFold(idUtf8));
    return found == domain.applicationIndex.end() ? nullptr : &domain.applications[found->second];
}

// Works as DomainFindApplication does, over userIndex and users, with the same limit on how long
// the pointer may be used.
const DomainUserRecord *DomainFindUser(const DomainRecord &domain, std::string_view nameUtf8)
{
    auto found = domain.userIndex.find(DomainFold(nameUtf8));
    return found == domain.userIndex.end() ? nullptr : &domain.users[found->second];
}

namespace {

using Entry = std::pair<const toml::key *, const toml::node *>;

// toml++ keeps a table's keys sorted by name; the order the file gives is the order of the
// keys' places in it.
std::vector<Entry> InFileOrder(const toml::table &table)
{
    // The entries point at the keys and nodes inside the table, so the table must outlive the
    // vector returned. Callers loop over the result while the parsed root is still alive.
    std::vector<Entry> entries;
    for (auto &&[key, node] : table)
        entries.emplace_back(&key, &node);
    // Places are compared by line first and by column only within one line: (3,5) comes before
    // (3,9), and both before (10,1). This order decides the order of the faults and the positions
    // that applications and users get in the record.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        const toml::source_position &pa = a.first->source().begin;
        const toml::source_position &pb = b.first->source().begin;
        return std::tie(pa.line, pa.column) < std::tie(pb.line, pb.column);
    });
    return entries;
}

// The words are made to follow "must be a table, not " and the like in a fault, which is why each
// carries its article. The date, time and date-time types share the default.
const char *TypeName(const toml::node &node)
{
    switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a number";
    case toml::node_type::boolean: return "a boolean";
    default: return "a date or time";
    }
}

// Text limits of one kind of name or text.
struct TextRule {
    size_t maxBytes; // in the code page; 0: no limit
    bool mayBeEmpty;
    bool plainName;     // no blanks, control characters or ; < > = , " \ (IDs)
    size_t maxUcsUnits; // 0: no limit
    bool noSeparator;   // no ";": the text becomes one field of a setup string
};

// The initializers follow the order of TextRule's fields: byte limit, may be empty, plain name,
// UCS-2 limit, no separator. A rule of only zeros and false, such as the one for parameter names,
// still refuses empty text, NUL characters and text that the code page cannot hold.
constexpr TextRule RULE_ID{DOMAIN_ID_MAX, false, true, 0, false}; // plainName refuses ';'
constexpr TextRule RULE_TITLE{DOMAIN_TITLE_MAX, false, false, 0, true};
constexpr TextRule RULE_ICON{DOMAIN_ICON_MAX, true, false, 0, true};
// The parameter query carries the user name in 21 UCS-2 code units with the terminator.
constexpr TextRule RULE_USER{DOMAIN_USER_MAX, false, false, 20, false};
// Like the ID rule, this one is a plain name, so a domain name with a blank in it is refused,
// while the server rule below allows blanks.
constexpr TextRule RULE_DOMAIN{DOMAIN_NAME_MAX, false, true, 0, false};
constexpr TextRule RULE_SERVER{DOMAIN_SERVER_MAX, false, false, 0, false};
constexpr TextRule RULE_PARAMETER_NAME{0, false, false, 0, false};
constexpr TextRule RULE_PARAMETER_VALUE{0, true, false, 0, false};

// Reads one document into one record. Each step adds its faults to the caller's list and carries
// on where it can, so that a single run reports as many faults as possible; the record is given
// out only if the list is still empty at the end. ReadText moves the record out, so a reader
// serves for one reading.
class DomainReader {
public:
    // The list of faults belongs to the caller and must outlive the reader. It must also be empty
    // at the start, because ReadText takes any entry in it as a reason to refuse the file.
    DomainReader(std::string fileName, uint32_t codePage, std::vector<std::string> *faults)
        : fileName_(std::move(fileName)), codePage_(codePage), faults_(faults) {}

    std::optional<DomainRecord> Read(const std::filesystem::path &file);
    std::optional<DomainRecord> ReadText(std::string_view document);
    // The warnings in the file's order.
    std::vector<std::string> Warnings() const
    {
        std::vector<std::pair<std::pair<size_t, size_t>, std::string>> placed = warnings_;
        std::stable_sort(placed.begin(), placed.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<std::string> lines;
        for (auto &[place, line] : placed)
            lines.push_back(std::move(line));
        return lines;
    }

private:
    void Fault(const toml::source_region &at, const std::string &message);
    void Fault(const std::string &message) { faults_->push_back(fileName_ + ": " + message); }
    void Warn(const toml::source_region &at, const std::string &message);
    // Returns the text in the code page, or nullopt after adding exactly one fault: the checks
    // stop at the first rule broken. Callers therefore need not report anything themselves when it
    // fails.
    std::optional<std::string> CodePageText(std::string_view utf8, const toml::source_region &at,
                                            const std::string &what, const TextRule &rule);
    // The pointer returned points into the parsed document and holds only while that lives. On
    // nullptr the fault has already been added.
    const std::string *StringOf(const toml::node &node, const toml::source_region &at, const std::string &what);
    void ReadDomain(const toml::node &node, const toml::source_region &at);
    std::optional<std::string> ReadServer(const toml::node &node, const toml::source_region &at,
                                          const std::string &what, std::string *utf8);
    void ReadApplications(const toml::node &node, const toml::source_region &at);
    void ReadUsers(const toml::node &node, const toml::source_region &at);
    // Returns only the parameters that passed, not a sign of failure. A caller that must know
    // whether any was refused has to compare the number of faults before and after. The last
    // argument is the index of the application whose list in seen_ the parameters join.
    std::vector<DomainParameter> ReadParameters(const toml::node &node, const toml::source_region &at,
                                                const std::string &owner, size_t application);
    void CheckFolderDefinitions();
    void NoteFolderCuts();

    // A parameter as the file gives it, kept for the checks across levels.
    struct SeenParameter {
        std::string name;  // UTF-8
        std::string value; // UTF-8
        toml::source_region at;
        std::string valueText; // the value in the code page
    };

    std::string fileName_;
    uint32_t codePage_;
    std::vector<std::string> *faults_;
    std::vector<std::pair<std::pair<size_t, size_t>, std::string>> warnings_; // (line, column), the line
    // Built up while reading and incomplete until ReadText has found no fault; positions already
    // handed out in its indexes must not shift, so applications and users are only ever appended.
    DomainRecord domain_;
    std::map<size_t, std::vector<SeenParameter>> seen_; // application index → its parameters, both levels
};

void DomainReader::Fault(const toml::source_region &at, const std::string &message)
{
    if (at.begin.line == 0) {
        Fault(message);
        return;
    }
    std::ostringstream line;
    line << fileName_ << ':' << at.begin.line << ':' << at.begin.column << ": " << message;
    faults_->push_back(line.str());
}

void DomainReader::Warn(const toml::source_region &at, const std::string &message)
{
    std::ostringstream line;
    line << fileName_ << ':';
    if (at.begin.line != 0)
        line << at.begin.line << ':' << at.begin.column << ':';
    line << " warning: " << message;
    warnings_.emplace_back(std::pair<size_t, size_t>(at.begin.line, at.begin.column), line.str());
}

std::optional<std::string> DomainReader::CodePageText(std::string_view utf8, const toml::source_region &at,
                                                      const std::string &what, const TextRule &rule)
{
    // This comes before the rules of the kind, so no rule can let a NUL through, not even the one
    // for parameter values.
    if (utf8.find('\0') != std::string_view::npos) {
        Fault(at, what + " holds a NUL character");
        return std::nullopt;
    }
    if (utf8.empty() && !rule.mayBeEmpty) {
        Fault(at, what + " is empty");
        return std::nullopt;
    }
    if (rule.plainName) {
        // Looking at single bytes is enough here: in UTF-8 each byte of a character beyond ASCII
        // is 0x80 or higher, so none of them can be mistaken for a blank, a control character or
        // one of the listed signs.
        for (char ch : utf8) {
            unsigned char c = static_cast<unsigned char>(ch);
            if (c <= 0x20 || c == 0x7F || std::string_view(";<>=,\"\\").find(static_cast<char>(c)) != std::string_view::npos) {
                Fault(at, what + " holds a blank, a control character or one of ; < > = , \" \\");
                return std::nullopt;
            }
        }
    }
    if (rule.noSeparator && utf8.find(';') != std::string_view::npos) {
        Fault(at, what + " holds ';', which would end its setup field and begin another");
        return std::nullopt;
    }
    // The conversion must come before the length check, because the limits count bytes in the code
    // page and not in UTF-8. A letter such as é takes two bytes in UTF-8 but one in a single-byte
    // code page, so the same name can pass in one code page and be refused in another.
    std::optional<std::string> text = Utf8ToCodePage(utf8, codePage_);
    if (!text) {
        Fault(at, what + " cannot be written in code page " + std::to_string(codePage_));
        return std::nullopt;
    }
    if (rule.maxBytes != 0 && text->size() > rule.maxBytes) {
        Fault(at, what + " is " + std::to_string(text->size()) + " bytes in code page " +
                      std::to_string(codePage_) + ", at most " + std::to_string(rule.maxBytes) + " are allowed");
        return std::nullopt;
    }
    // A second limit, counted in UCS-2 units and independent of the code page. A user name of 20
    // units passes and leaves the 21st for the terminator; one of 21 is refused, as is one that
    // UCS-2 cannot hold.
    if (rule.maxUcsUnits != 0) {
        std::optional<std::u16string> ucs = Utf8ToUcs2(utf8);
        if (!ucs || ucs->size() > rule.maxUcsUnits) {
            Fault(at, what + " is longer than " + std::to_string(rule.maxUcsUnits) + " characters");
            return std::nullopt;
        }
    }
    return text;
}

const std::string *DomainReader::StringOf(const toml::node &node, const toml::source_region &at,
                                          const std::string &what)
{
    if (const toml::value<std::string> *text = node.as_string())
        return &text->get();
    Fault(at, what + " must be a string, not " + TypeName(node));
    return nullptr;
}

std::optional<DomainRecord> DomainReader::Read(const std::filesystem::path &file)
{
    std::string document;
    std::string refusal;
    // A file whose bytes cannot be had gives one fault with the reason as its text and no line or
    // column, since there is no document to point into.
    if (!DomainFileBytes(file, &document, &refusal)) {
        Fault(refusal);
        return std::nullopt;
    }
    return ReadText(document);
}

std::optional<DomainRecord> DomainReader::ReadText(std::string_view document)
{
    // Checked first, because every later text check converts into this code page: otherwise one
    // bad setting could show up as a fault on each name in the file.
    if (!CodePageSupported(codePage_)) {
        Fault("code page " + std::to_string(codePage_) + " is not supported");
        return std::nullopt;
    }
    // This runs on the raw text before toml::parse, so a document nested deeper than the limit
    // never reaches the parser. The place is found without a parsed tree, which is why the line is
    // put together here and not by Fault.
    size_t deepLine = 0, deepColumn = 0;
    if (!DomainNestingWithin(document, &deepLine, &deepColumn)) {
        std::ostringstream line;
        line << fileName_ << ':' << deepLine << ':' << deepColumn << ": keys, tables or arrays nested more than "
             << DOMAIN_NESTING_MAX << " levels deep";
        faults_->push_back(line.str());
        return std::nullopt;
    }

    toml::table root;
    // A syntax error ends the reading with this one fault, as there is no tree to check further.
    // Faults in the content, by contrast, are collected below.
    try {
        root = toml::parse(document, fileName_);
    } catch (const toml::parse_error &syntax) {
        const toml::source_position &at = syntax.source().begin;
        std::ostringstream line;
        line << fileName_ << ':' << at.line << ':' << at.column << ": " << syntax.description();
        faults_->push_back(line.str());
        return std::nullopt;
    }

    domain_.codePage = codePage_;
    const toml::node *domainNode = nullptr, *applicationsNode = nullptr, *usersNode = nullptr;
    toml::source_region domainAt, applicationsAt, usersAt;
    // The top-level tables are only noted in this pass and read afterwards in a fixed order. An
    // unknown key is a fault and not a warning, so a misspelt table name refuses the file instead
    // of being passed over.
    for (const auto &[key, node] : InFileOrder(root)) {
        if (key->str() == "domain") {
            domainNode = node;
            domainAt = key->source();
        } else if (key->str() == "applications") {
            applicationsNode = node;
            applicationsAt = key->source();
        } else if (key->str() == "users") {
            usersNode = node;
            usersAt = key->source();
        } else {
            Fault(key->source(), "unknown key '" + std::string(key->str()) + "'");
        }
    }
    if (!domainNode)
        Fault("the table [domain] is missing");
    else
        ReadDomain(*domainNode, domainAt);
    // Applications before users, whatever the file's order, so that assignments resolve.
    if (applicationsNode)
        ReadApplications(*applicationsNode, applicationsAt);
    // Users refer to applications by their position in the record, which exists only once
    // ReadApplications has run. Without an applications table, every assignment in the users table
    // is reported as unknown.
    if (usersNode)
        ReadUsers(*usersNode, usersAt);
    // Needs both levels of parameters in seen_, so it must follow both readers; and it can add
    // faults, so it must come before the verdict below.
    CheckFolderDefinitions();
    if (!faults_->empty())
        return std::nullopt;
    // Runs only on a record without faults, so every index it follows is valid. It writes into the
    // users' limitNotes, and therefore has to come before the record is moved out.
    NoteFolderCuts();
    return std::move(domain_);
}

std::optional<std::string> DomainReader::ReadServer(const toml::node &node, const toml::source_region &at,
                                                    const std::string &what, std::string *utf8)
{
    const std::string *text = StringOf(node, at, what);
    if (!text)
        return std::nullopt;
    if (text->size() < 3 || text->compare(0, 2, "\\\\") != 0 || text->find('\\', 2) != std::string::npos) {
        Fault(at, what + " must be \\\\ followed by a server name");
        return std::nullopt;
    }
    std::optional<std::string> codePageText = CodePageText(*text, at, what, RULE_SERVER);
    // The UTF-8 form is handed back only together with the code page form, so the two in the
    // record always describe the same name.
    if (codePageText)
        *utf8 = *text;
    return codePageText;
}

void DomainReader::ReadDomain(const toml::node &node, const toml::source_region &at)
{
    const toml::table *table = node.as_table();
    if (!table) {
        Fault(at, std::string("domain must be a table, not ") + TypeName(node));
        return;
    }
    bool hasName = false, hasController = false;
    for (const auto &[key, value] : InFileOrder(*table)) {
        const toml::source_region &keyAt = key->source();
        if (key->str() == "name") {
            // Set as soon as the key is seen, even if its value is then refused. A bad name is
            // thus reported once for what is wrong with it, and not a second time as missing.
            // hasController works in the same way.
            hasName = true;
            if (const std::string *name = StringOf(*value, keyAt, "the domain name")) {
                if (std::optional<std::string> text = CodePageText(*name, keyAt, "the domain name", RULE_DOMAIN)) {
                    domain_.name = *name;
                    domain_.nameText = *text;
                }
            }
        } else if (key->str() == "controller") {
            hasController = true;
            std::string utf8;
            if (std::optional<std::string> text = ReadServer(*value, keyAt, "the domain controller", &utf8)) {
                domain_.controller = utf8;
                domain_.controllerText = *text;
            }
        } else if (key->str() == "logon_server") {
            std::string utf8;
            if (std::optional<std::string> text = ReadServer(*value, keyAt, "the logon server", &utf8)) {
                domain_.logonServer = utf8;
                domain_.logonServerText = *text;
            }
        } else {
            Fault(keyAt, "unknown key '" + std::string(key->str()) + "' in [domain]");
        }
    }
    if (!hasName)
        Fault(at, "[domain] has no name");
    if (!hasController)
        Fault(at, "[domain] has no controller");
}

std::vector<DomainParameter> DomainReader::ReadParameters(const toml::node &node, const toml::source_region &at,
                                                          const std::string &owner, size_t application)
{
    std::vector<DomainParameter> parameters;
    const toml::table *table = node.as_table();
    if (!table) {
        Fault(at, "the parameters of " + owner + " must be a table, not " + TypeName(node));
        return parameters;
    }
    for (const auto &[key, value] : InFileOrder(*table)) {
        const toml::source_region &keyAt = key->source();
        std::string name(key->str());
        std::string what = "parameter " + name + " of " + owner;
        // The name and the type of the value are both checked before either result is acted on, so
        // a parameter wrong in both gets both faults in one run.
        std::optional<std::string> nameText = CodePageText(name, keyAt, "the name of " + what, RULE_PARAMETER_NAME);
        const std::string *valueText = StringOf(*value, keyAt, what);
        if (!nameText || !valueText)
            continue;
        std::optional<std::string> valueCodePage =
            CodePageText(*valueText, value->source(), "the value of " + what, RULE_PARAMETER_VALUE);
        if (!valueCodePage)
            continue;
        // The bound is compared with the size in the code page, not in UTF-8. Passing it is only a
        // warning, so the parameter is still recorded.
        if (std::optional<std::string> warning = LinuxValueBoundWarning(name, valueCodePage->size(), owner))
            Warn(value->source(), *warning);
        // The record keeps names and values in UCS-2, so a character that the code page can hold
        // but UCS-2 cannot is refused here.
        std::optional<std::u16string> nameUcs = Utf8ToUcs2(name);
        std::optional<std::u16string> valueUcs = Utf8ToUcs2(*valueText);
        if (!nameUcs || !valueUcs) {
            Fault(keyAt, what + " cannot be written in UCS-2");
            continue;
        }
        // Only a parameter that passed every check gets here, so the later checks in seen_ never
        // meet a broken one. UTF-8 texts are copied because the fields moved into the record on
        // the next line are in another encoding.
        seen_[application].push_back({name, *valueText, value->source(), *valueCodePage});
        parameters.push_back({name, std::move(*nameUcs), std::move(*valueUcs)});
    }
    return parameters;
}

// For setup strings in UTF-8, where a ';' byte is always a real separator and no lead bytes need
// skipping. Text in the code page must go through SetupTextValue with its code page instead, as
// NoteFolderCuts does. The view returned points into the setup string.
std::optional<std::string_view> SetupFieldValue(std::string_view setup, std::string_view keyword)
{
    return SetupTextValue(setup, keyword, SETUP_NO_LEAD_BYTES);
}

// The length test keeps a text shorter than the prefix from matching. Folding both sides makes
// <wp_desktop> match the prefix <WP_ just as <WP_DESKTOP> does.
bool StartsWithFolded(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && DomainFold(text.substr(0, prefix.size())) == DomainFold(prefix);
}

// A folder that the chain makes or updates is recorded and destroyed by the next refresh;
// one that bears the ID of a workstation folder or of a program object would take that
// object, and everything in it, with it. Every parameter that can serve as a folder
// definition, at either level and for any user, whole or as a refresh cuts it, is checked.
// A definition longer than a refresh reads is cut, which the refresh copes with: a warning
// that says what the cut takes away.
void DomainReader::CheckFolderDefinitions()
{
    for (const auto &[application, parameters] : seen_) {
        // The names of parameters that can act as a folder definition for this application.
        // ZRC_FOLDER is where each chain starts; if any value holds ZRC_CHILD_SETUP=GAMES, the
        // folded name games joins the list. Names are taken from every parameter, on a chain or
        // not, so the list covers every chain that can be formed from mixed levels.
        std::vector<std::string> definitions{DomainFold("ZRC_FOLDER")};
        for (const SeenParameter &parameter : parameters) {
            if (std::optional<std::string_view> child = SetupFieldValue(parameter.value, "ZRC_CHILD_SETUP"))
                definitions.push_back(DomainFold(*child));
            // A cut can leave a shorter name behind, which a refresh then looks up.
            if (parameter.valueText.size() <= DOMAIN_FOLDER_DEFINITION_MAX)
                continue;
            // The cut is made on the code page bytes, as the limit is, and the result goes back to
            // UTF-8 so that the child name can be compared with the names in seen_. A cut text
            // that cannot be converted back adds no name.
            size_t kept = 0;
            std::optional<std::string> cut =
                CodePageToUtf8(DomainValueAsRead(parameter.valueText, codePage_, &kept), codePage_);
            if (std::optional<std::string_view> child = cut ? SetupFieldValue(*cut, "ZRC_CHILD_SETUP") : std::nullopt)
                definitions.push_back(DomainFold(*child));
        }
        // A second pass is needed, because a definition may be named only by a parameter that
        // comes later in the list; the names must be complete before any parameter is judged.
        for (const SeenParameter &parameter : parameters) {
            if (std::find(definitions.begin(), definitions.end(), DomainFold(parameter.name)) == definitions.end())
                continue;
            // Only a long value that can serve as a definition gets this warning; other long
            // parameters were passed over above. The same name at both levels is warned about at
            // each place.
            if (parameter.valueText.size() > DOMAIN_FOLDER_DEFINITION_MAX)
                Warn(parameter.at, DomainFolderCutMessage(parameter.name, domain_.applications[application].id,
                                                          parameter.valueText, codePage_));
            // A fault here refuses the whole file, while a definition without an OBJECTID field,
            // or with an ID of any other form, passes.
            std::optional<std::string_view> objectId = SetupFieldValue(parameter.value, "OBJECTID");
            if (objectId && (StartsWithFolded(*objectId, "<WP_") || StartsWithFolded(*objectId, "<ZRID_")))
                Fault(parameter.at, "the folder definition " + parameter.name + " of application " +
                                        domain_.applications[application].id + " names the object ID " +
                                        std::string(*objectId) +
                                        ", which belongs to a workstation folder or a program object");
        }
    }
}

// Follows each user's folder chains as the user's refresh will read them (a user-level
// value before the domain-level one, each definition cut as the refresh cuts it) and notes
// every definition on them that the refresh cuts. Only applications with a long parameter
// are followed.
void DomainReader::NoteFolderCuts()
{
    // Marks applications by index. The lists in seen_ mix both levels, so one user's long value
    // marks the application for every user; those without a cut on their own chain simply get no
    // note.
    std::vector<bool> hasLong(domain_.applications.size(), false);
    bool any = false;
    for (const auto &[application, parameters] : seen_)
        for (const SeenParameter &parameter : parameters)
            if (parameter.valueText.size() > DOMAIN_FOLDER_DEFINITION_MAX && application < hasLong.size()) {
                hasLong[application] = true;
                any = true;
            }
    if (!any)
        return;
    // Returns the first parameter in file order whose folded name matches, or nullptr, also when
    // there is no list for the level. The name passed in must already be folded.
    auto find = [](const std::vector<DomainParameter> *parameters, const std::string &folded) -> const DomainParameter * {
        if (parameters)
            for (const DomainParameter &parameter : *parameters)
                if (DomainFold(parameter.name) == folded)
                    return &parameter;
        return nullptr;
    };
    for (DomainUserRecord &user : domain_.users) {
        for (size_t application : user.applications) {
            if (!hasLong[application])
                continue;
            auto own = user.parameters.find(application);
            const std::vector<DomainParameter> *userLevel = own == user.parameters.end() ? nullptr : &own->second;
            std::vector<std::string> visited;
            std::string next = DomainFold("ZRC_FOLDER");
            // Stops when a name comes up again, so a chain that leads back, such as A to B to A,
            // is followed once and ends. Each round adds a new name or leaves the loop.
            while (std::find(visited.begin(), visited.end(), next) == visited.end()) {
                visited.push_back(next);
                const DomainParameter *definition = find(userLevel, next);
                if (!definition)
                    definition = find(&domain_.applications[application].parameters, next);
                // The record holds the value only in UCS-2, but the limit and the cut work on code
                // page bytes, so it is converted back first. A missing definition also gives
                // nullopt and ends the chain.
                std::optional<std::string> text =
                    definition ? Ucs2ToCodePage(definition->valueUcs, codePage_) : std::nullopt;
                if (!text)
                    break;
                size_t kept = 0;
                std::string read = DomainValueAsRead(*text, codePage_, &kept);
                // The note is added before the chain is followed further, so a definition whose
                // cut removes the child name is still noted even though the chain ends there.
                // These notes go into the user's record, not into the warnings.
                if (text->size() > DOMAIN_FOLDER_DEFINITION_MAX)
                    user.limitNotes.push_back(DomainFolderCutMessage(definition->name, domain_.applications[application].id,
                                                                     *text, codePage_));
                // Read from the cut text and not from the whole value, so the chain goes where the
                // refresh would go. If the limit falls before ZRC_CHILD_SETUP, there is no child
                // and the folders behind it are not visited.
                std::optional<std::string_view> child = SetupTextValue(read, "ZRC_CHILD_SETUP", codePage_);
                std::optional<std::string> childUtf8 =
                    child ? CodePageToUtf8(*child, codePage_) : std::nullopt;
                // A definition whose cut text has no TITLE ends the chain as well, even if it
                // names a child.
                if (!SetupTextValue(read, "TITLE", codePage_) || !childUtf8)
                    break;
                next = DomainFold(*childUtf8);
            }
        }
    }
}

void DomainReader::ReadApplications(const toml::node &node, const toml::source_region &at)
{
    const toml::table *table = node.as_table();
    if (!table) {
        Fault(at, std::string("applications must be a table, not ") + TypeName(node));
        return;
    }
    for (const auto &[key, value] : InFileOrder(*table)) {
        const toml::source_region &keyAt = key->source();
        std::string id(key->str());
        std::string owner = "application " + id;
        // A refused ID does not end the reading of the application: its other fields are still
        // checked, and the missing value only clears sound below.
        std::optional<std::string> idText = CodePageText(id, keyAt, "the ID of " + owner, RULE_ID);
        const toml::table *definition = value->as_table();
        if (!definition) {
            Fault(keyAt, owner + " must be a table, not " + TypeName(*value));
            continue;
        }
        DomainApplicationRecord application;
        application.id = id;
        bool hasTitle = false, sound = idText.has_value();
        for (const auto &[field, fieldValue] : InFileOrder(*definition)) {
            const toml::source_region &fieldAt = field->source();
            if (field->str() == "title") {
                hasTitle = true;
                const std::string *title = StringOf(*fieldValue, fieldAt, "the title of " + owner);
                std::optional<std::string> text;
                if (title)
                    text = CodePageText(*title, fieldValue->source(), "the title of " + owner, RULE_TITLE);
                if (text)
                    application.title = *text;
                else
                    sound = false;
            } else if (field->str() == "icon") {
                const std::string *icon = StringOf(*fieldValue, fieldAt, "the icon of " + owner);
                std::optional<std::string> text;
                if (icon)
                    text = CodePageText(*icon, fieldValue->source(), "the icon of " + owner, RULE_ICON);
                if (text)
                    application.icon = *text;
                else
                    sound = false;
            } else if (field->str() == "parameters") {
                // ReadParameters returns what passed and does not say whether something was
                // refused, so the growth of the fault list shows it. The index given is the
                // current size, which is the position this application takes when it is appended
                // below.
                size_t faultsBefore = faults_->size();
                application.parameters = ReadParameters(*fieldValue, fieldAt, owner, domain_.applications.size());
                sound = sound && faults_->size() == faultsBefore;
            } else {
                Fault(fieldAt, "unknown key '" + std::string(field->str()) + "' in " + owner);
            }
        }
        if (!hasTitle) {
            Fault(keyAt, owner + " has no title");
            sound = false;
        }
        std::string folded = DomainFold(id);
        // TOML itself refuses the same key twice in one table, so an earlier entry here can only
        // differ in case, such as Edit and EDIT.
        if (auto earlier = domain_.applicationIndex.find(folded); earlier != domain_.applicationIndex.end()) {
            Fault(keyAt, "the ID of " + owner + " differs from " + domain_.applications[earlier->second].id +
                             " only in case");
            // The refused application is not appended, so the next one gets the same index. If
            // this one would have been number 2, its parameters already lie under seen_[2];
            // without the erase they would be mixed with those of the next application and checked
            // as if they were its own.
            seen_.erase(domain_.applications.size());
            continue;
        }
        // A faulty application is still recorded so that its assignments are not reported
        // as unknown as well; the record is never used, because the file is then refused.
        if (sound)
            application.idText = *idText;
        // The size is taken before the append, so the index stored is the position the record
        // gets. The two lines must stay in this order.
        domain_.applicationIndex.emplace(folded, domain_.applications.size());
        domain_.applications.push_back(std::move(application));
    }
}

void DomainReader::ReadUsers(const toml::node &node, const toml::source_region &at)
{
    const toml::table *table = node.as_table();
    if (!table) {
        Fault(at, std::string("users must be a table, not ") + TypeName(node));
        return;
    }
    for (const auto &[key, value] : InFileOrder(*table)) {
        const toml::source_region &keyAt = key->source();
        std::string name(key->str());
        std::string owner = "user " + name;
        // Called for its faults only; the text in the code page is not kept. A refused name still
        // lets the rest of the user be checked.
        CodePageText(name, keyAt, "the name of " + owner, RULE_USER);
        const toml::table *definition = value->as_table();
        if (!definition) {
            Fault(keyAt, owner + " must be a table, not " + TypeName(*value));
            continue;
        }
        DomainUserRecord user;
        user.name = name;
        for (const auto &[field, fieldValue] : InFileOrder(*definition)) {
            const toml::source_region &fieldAt = field->source();
            if (field->str() == "applications") {
                const toml::array *assigned = fieldValue->as_array();
                if (!assigned) {
                    Fault(fieldAt, "the applications of " + owner + " must be an array of strings, not " +
                                       TypeName(*fieldValue));
                    continue;
                }
                for (const toml::node &element : *assigned) {
                    const std::string *id = StringOf(element, element.source(), "an application of " + owner);
                    if (!id)
                        continue;
                    // Assignments are resolved to positions at once, so Edit and EDIT lead to the
                    // same number and the second counts as assigned twice. The order in the array
                    // is kept in user.applications.
                    auto found = domain_.applicationIndex.find(DomainFold(*id));
                    if (found == domain_.applicationIndex.end()) {
                        Fault(element.source(), owner + " is assigned the unknown application " + *id);
                    } else if (std::find(user.applications.begin(), user.applications.end(), found->second) !=
                               user.applications.end()) {
                        Fault(element.source(), owner + " is assigned the application " + *id + " twice");
                    } else {
                        user.applications.push_back(found->second);
                    }
                }
            } else if (field->str() == "parameters") {
                const toml::table *perApplication = fieldValue->as_table();
                if (!perApplication) {
                    Fault(fieldAt, "the parameters of " + owner + " must be a table, not " + TypeName(*fieldValue));
                    continue;
                }
                for (const auto &[appKey, appParameters] : InFileOrder(*perApplication)) {
                    std::string id(appKey->str());
                    auto found = domain_.applicationIndex.find(DomainFold(id));
                    if (found == domain_.applicationIndex.end()) {
                        Fault(appKey->source(), owner + " has parameters for the unknown application " + id);
                        continue;
                    }
                    // Exact repeats are already refused by TOML, so this catches keys that differ
                    // only in case. The second table is passed over unread, since its parameters
                    // would otherwise join the first ones in seen_.
                    if (user.parameters.count(found->second) != 0) {
                        Fault(appKey->source(), owner + " has parameters for the application " + id + " twice");
                        continue;
                    }
                    // The parameters go under the index of the application, in seen_ beside the
                    // domain-level ones. Nothing here asks that the user be assigned the
                    // application as well.
                    user.parameters.emplace(found->second,
                                            ReadParameters(*appParameters, appKey->source(),
                                                           owner + " for application " + id, found->second));
                }
            } else {
                Fault(fieldAt, "unknown key '" + std::string(field->str()) + "' in " + owner);
            }
        }
        // The requester's reply has room for so many entries: it cannot answer for a user
        // assigned more, and that user's refresh gets no applications. Nobody else is concerned.
        if (user.applications.size() > REQUESTER_MAX_ENTRIES) {
            std::string message = owner + " is assigned " + std::to_string(user.applications.size()) +
                                  " applications; the requester's reply holds at most " +
                                  std::to_string(REQUESTER_MAX_ENTRIES) +
                                  ", so the requester cannot answer for this user: the user gets no applications";
            Warn(keyAt, message);
            user.limitNotes.push_back(message);
        }
        std::string folded = DomainFold(name);
        // As with applications, only a difference in case can lead here. The later user is dropped
        // after the check, but the fault refuses the file in any case.
        if (auto earlier = domain_.userIndex.find(folded); earlier != domain_.userIndex.end()) {
            Fault(keyAt, "the name of " + owner + " differs from " + domain_.users[earlier->second].name +
                             " only in case");
            continue;
        }
        domain_.userIndex.emplace(folded, domain_.users.size());
        domain_.users.push_back(std::move(user));
    }
}

} // namespace

// A record is returned exactly when faults is empty: every way to nullopt adds at least one fault.
// faults must not be null, while warnings may be. Both lists are emptied first, so nothing from an
// earlier reading remains.
std::optional<DomainRecord> DomainFileRead(const std::filesystem::path &file, uint32_t codePage,
                                           std::vector<std::string> *faults, std::vector<std::string> *warnings)
{
    faults->clear();
    if (warnings)
        warnings->clear();
    try {
        DomainReader reader(file.string(), codePage, faults);
        std::optional<DomainRecord> record = reader.Read(file);
        // Fetched whether or not a record came back, so the warnings noted before a refusal are
        // reported too.
        if (warnings)
            *warnings = reader.Warnings();
        return record;
    } catch (const std::exception &error) {
        // Replaces the faults gathered so far with this one, because the reading broke off midway.
        // The warnings stay empty in this case, as they are copied only after the reading has
        // ended.
        faults->assign(1, file.string() + ": cannot be read: " + error.what());
        return std::nullopt;
    }
}

// The same reading for bytes the caller already holds. fileName serves only for the messages and
// no file is opened, so both ways give the same record and faults for the same bytes and name.
std::optional<DomainRecord> DomainTextRead(std::string_view document, const std::string &fileName,
                                           uint32_t codePage, std::vector<std::string> *faults,
                                           std::vector<std::string> *warnings)
{
    faults->clear();
    if (warnings)
        warnings->clear();
    try {
        DomainReader reader(fileName, codePage, faults);
        std::optional<DomainRecord> record = reader.ReadText(document);
        if (warnings)
            *warnings = reader.Warnings();
        return record;
    } catch (const std::exception &error) {
        faults->assign(1, fileName + ": cannot be read: " + error.what());
        return std::nullopt;
    }
}

std::vector<std::string> DomainFileCheck(const std::filesystem::path &file, uint32_t codePage,
                                         std::vector<std::string> *warnings)
{
    std::vector<std::string> faults;
    // The record is dropped and only the verdict kept: an empty list means that the file would be
    // accepted in this code page.
    DomainFileRead(file, codePage, &faults, warnings);
    return faults;
}

} // namespace wks
