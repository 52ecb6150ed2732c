// deskctl domain report: the domain as an administrator reads it: every application with
// its title, folder chain, Linux command and users; every user with their applications and
// own parameters; the folder trees; and the domain check's lines beside what they concern.
#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <sstream>

#include "core/codepage.h"
#include "core/site.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "deskctl.h"
#include "review/domainpreview.h"
#include "json.h"
#include "xdg/markup.h"
#include "review/render.h"
#include "state/objectrecord.h"
#include "state/recorded.h"

namespace deskctl {

namespace {

const char USAGE[] = "domain report [--domain FILE|URL] [--html FILE | --json]";
// Chain starts at this parameter. The field CHILD_FIELD in its value names the parameter that
// describes the next folder inside it.
const char FOLDER_PARAMETER[] = "ZRC_FOLDER";
const char CHILD_FIELD[] = "ZRC_CHILD_SETUP";
const char LINUX_EXEC[] = "LINUX_EXEC";
constexpr size_t CHAIN_DEPTH_MAX = 32; // a chain that names itself ends here

// One application as all three output forms show it. Build fills users and checks only after every
// application is in place, since both come from later passes.
struct ReportApplication {
    std::string id, title, icon, linuxExec;
    std::vector<std::string> chain; // folder titles, outermost first
    std::vector<std::string> users;
    std::vector<std::string> checks;
};

struct ReportUser {
    std::string name;
    std::vector<std::pair<std::string, std::string>> applications; // ID, title
    // Made for reading: the text and HTML forms print these pairs as they are, with the domain's
    // value already worked into the second text. The JSON form uses own instead, so both lists
    // must be filled together.
    std::vector<std::pair<std::string, std::string>> overrides;    // "ID NAME", value
    struct Own {
        std::string application, parameter, value;
        std::optional<std::string> domainValue; // the domain level's, nullopt when it sets none
    };
    std::vector<Own> own; // the same, each part apart
    std::vector<std::string> checks;
};

// Folders are keyed by title, so applications whose chains begin with the same titles share nodes,
// and subfolders come out sorted by title. Applications keep the order of the domain record. A
// node does not know its own title; the parent's map holds it.
struct FolderNode {
    std::map<std::string, FolderNode> folders;
    std::vector<std::pair<std::string, std::string>> applications; // ID, title
};

// What Build hands to the text, HTML and JSON writers. When faulty is set, only location and
// domainChecks are filled, so a writer has to test it before it uses the rest.
struct Report {
    std::string location, name, controller, logonServer;
    std::vector<ReportApplication> applications;
    std::vector<ReportUser> users;
    FolderNode tree;
    std::vector<std::string> domainChecks;
    bool faulty = false;
};

// Text that cannot be converted becomes an empty string, which the writers then show like a value
// that is not set.
std::string Utf8(const std::u16string &ucs) { return wks::Ucs2ToUtf8(ucs).value_or(""); }

// Unlike Utf8, this keeps the original bytes when the conversion fails, so a title or icon does
// not vanish from the report.
std::string Shown(const std::string &codePageText, uint32_t codePage)
{
    return wks::CodePageToUtf8(codePageText, codePage).value_or(codePageText);
}

// A field's value in a UTF-8 setup text: read as a single-byte code page, as UTF-8 has no
// byte that a separator could hide in.
std::string FieldValue(const std::string &setup, const char *keyword)
{
    constexpr uint32_t SINGLE_BYTE_CODE_PAGE = 850;
    // The first field that matches wins. A missing field and an empty one both give "", and Chain
    // relies on this to end at a folder without a child.
    for (const auto &[name, value] : wks::SetupParse(setup, SINGLE_BYTE_CODE_PAGE))
        if (wks::KeywordIs(name, keyword))
            return value;
    return "";
}

// Both names are folded before the comparison, and the first match wins. The result points into
// the vector passed in, so it is valid only while that vector lives unchanged; it is null when no
// parameter has the name.
const wks::DomainParameter *Parameter(const std::vector<wks::DomainParameter> &parameters, std::string_view name)
{
    for (const wks::DomainParameter &parameter : parameters)
        if (wks::DomainFold(parameter.name) == wks::DomainFold(name))
            return &parameter;
    return nullptr;
}

// The titles of the folders that the application's domain-level parameters describe.
std::vector<std::string> Chain(const wks::DomainApplicationRecord &application)
{
    std::vector<std::string> titles;
    const wks::DomainParameter *definition = Parameter(application.parameters, FOLDER_PARAMETER);
    // Follows the links from parameter to parameter. If ZRC_FOLDER has the title Office and the
    // child SUB, and SUB has the title Tools and no child, the result is Office, Tools. The walk
    // also ends at a child name that no parameter has. A parameter that names itself as its child
    // yields its title 32 times and then stops.
    while (definition != nullptr && titles.size() < CHAIN_DEPTH_MAX) {
        std::string setup = Utf8(definition->valueUcs);
        std::string title = FieldValue(setup, "TITLE");
        // The placeholder keeps an untitled folder as a level of its own, so the folders inside it
        // stay at their right depth. Untitled folders under the same parent share one node of the
        // tree.
        titles.push_back(title.empty() ? "(no title)" : title);
        std::string child = FieldValue(setup, CHILD_FIELD);
        definition = child.empty() ? nullptr : Parameter(application.parameters, child);
    }
    return titles;
}

// Whether the line names the thing ("application EDITOR", "user bob") as a whole word.
bool Names(const std::string &line, const std::string &what)
{
    // Tries each occurrence until one ends at a word boundary. "application EDIT" is not found in
    // "application EDITOR", because an O follows it, but a later "application EDIT:" in the same
    // line would still match.
    for (size_t at = line.find(what); at != std::string::npos; at = line.find(what, at + 1)) {
        size_t end = at + what.size();
        // The end of the line counts as a space, so a name in last place matches. The cast is
        // needed because isalnum is undefined for negative char values, and bytes from 0x80 up
        // count as part of a word, so a name is not cut off before a non-ASCII letter.
        unsigned char next = end < line.size() ? static_cast<unsigned char>(line[end]) : ' ';
        if (!(std::isalnum(next) || next == '_' || next >= 0x80))
            return true;
    }
    return false;
}

// Works in three passes whose order matters: the applications first, because users refer to them
// by position; then the users, who add their names to the applications; then the check lines,
// which are matched against the finished lists.
Report Build(const xdg::PreviewDomain &domain)
{
    Report report;
    report.location = domain.location;
    // Without a record there is nothing to take apart. All check lines become lines of the domain,
    // and CommandDomainReport counts the faults among them.
    if (!domain.record) {
        report.faulty = true;
        report.domainChecks = domain.checkLines;
        return report;
    }
    const wks::DomainRecord &record = *domain.record;
    report.name = record.name;
    report.controller = record.controller;
    report.logonServer = record.logonServer.value_or("");
    // Adds exactly one report entry for each record entry, in the same order. The user pass uses
    // one index for both lists, so skipping or sorting applications here would assign users to the
    // wrong ones.
    for (const wks::DomainApplicationRecord &application : record.applications) {
        ReportApplication shown;
        shown.id = application.id;
        shown.title = Shown(application.title, record.codePage);
        shown.icon = Shown(application.icon, record.codePage);
        if (const wks::DomainParameter *command = Parameter(application.parameters, LINUX_EXEC))
            shown.linuxExec = Utf8(command->valueUcs);
        shown.chain = Chain(application);
        FolderNode *folder = &report.tree;
        // Walks down from the root and creates each folder that is not there yet. An application
        // with an empty chain stays at the root, which the writers call the desktop. The pointer
        // stays good because a std::map does not move its nodes when others are inserted.
        for (const std::string &title : shown.chain)
            folder = &folder->folders[title];
        folder->applications.emplace_back(shown.id, shown.title);
        // Has to come last, since the move empties the chain, ID and title that the lines above
        // still read.
        report.applications.push_back(std::move(shown));
    }
    for (const wks::DomainUserRecord &user : record.users) {
        ReportUser shown;
        shown.name = user.name;
        // Each index must be below the number of applications, as it goes into both lists without
        // a check here. Names are appended in record order, so the users of an application appear
        // in the order of the domain's users.
        for (size_t index : user.applications) {
            shown.applications.emplace_back(report.applications[index].id, report.applications[index].title);
            report.applications[index].users.push_back(user.name);
            // A user's own parameters are keyed by the same application index. The assignment is
            // already recorded above, so an application without own parameters is still listed for
            // the user.
            auto own = user.parameters.find(index);
            if (own == user.parameters.end())
                continue;
            for (const wks::DomainParameter &parameter : own->second) {
                // Looks up the value that the user's own one replaces. A null result means that
                // the domain level sets none, which is kept apart from a value that is empty.
                const wks::DomainParameter *domainLevel =
                    Parameter(record.applications[index].parameters, parameter.name);
                shown.own.push_back({report.applications[index].id, parameter.name, Utf8(parameter.valueUcs),
                                     domainLevel != nullptr ? std::optional<std::string>(Utf8(domainLevel->valueUcs))
                                                            : std::nullopt});
                // If the user sets LANG to "de" for EDITOR and the domain sets "en", the pair is
                // "EDITOR LANG" and "de (the domain's: en)".
                shown.overrides.emplace_back(
                    report.applications[index].id + " " + parameter.name,
                    Utf8(parameter.valueUcs) +
                        (domainLevel != nullptr ? " (the domain's: " + Utf8(domainLevel->valueUcs) + ")"
                                                : std::string(" (the domain sets none)")));
            }
        }
        report.users.push_back(std::move(shown));
    }
    // A line is copied to every application and user that it names, so one naming both an
    // application and a user appears twice. Only a line that names none of them goes to
    // domainChecks, so no line is dropped.
    for (const std::string &line : domain.checkLines) {
        bool placed = false;
        for (ReportApplication &application : report.applications)
            if (Names(line, "application " + application.id)) {
                application.checks.push_back(line);
                placed = true;
            }
        for (ReportUser &user : report.users)
            if (Names(line, "user " + user.name)) {
                user.checks.push_back(line);
                placed = true;
            }
        if (!placed)
            report.domainChecks.push_back(line);
    }
    return report;
}

std::string Joined(const std::vector<std::string> &parts, const char *between)
{
    std::string text;
    // With " > " between them, Office and Tools become "Office > Tools"; an empty list gives an
    // empty text, though the callers that want a placeholder test the list themselves.
    for (const std::string &part : parts)
        text += (text.empty() ? "" : between) + part;
    return text;
}

// ---- Text -----------------------------------------------------------------------------------

void PrintTree(const FolderNode &folder, size_t depth)
{
    // Depth 0 is indented by 2 spaces, depth 1 by 4 and so on. Subfolders print before the
    // applications of the same folder, and the slash after a title tells a folder from an
    // application.
    std::string indent(2 * depth + 2, ' ');
    for (const auto &[title, inner] : folder.folders) {
        std::cout << indent << VisibleText(title) << "/\n";
        PrintTree(inner, depth + 1);
    }
    for (const auto &[id, title] : folder.applications)
        std::cout << indent << VisibleText(id + " " + title) << "\n";
}

// Meant for a report with a record only. For a faulty one the caller prints the check lines
// itself, as the name, the controller and the lists would be empty.
void PrintText(const Report &report)
{
    std::cout << "domain " << VisibleText(report.name) << " (controller " << VisibleText(report.controller)
              << (report.logonServer.empty() ? "" : ", logon server " + VisibleText(report.logonServer)) << ") from "
              << VisibleText(report.location) << ": " << report.applications.size() << " applications, "
              << report.users.size() << " users\n";
    // The mark "!" sets a check line apart from the data around it, here and beneath each
    // application and user.
    for (const std::string &line : report.domainChecks)
        std::cout << "  ! " << VisibleText(line) << "\n";
    std::cout << "\napplications\n";
    for (const ReportApplication &application : report.applications) {
        std::cout << "  " << VisibleText(application.id) << "  \"" << VisibleText(application.title) << "\"\n";
        std::cout << "      folders: "
                  << (application.chain.empty() ? "(the desktop)" : VisibleText(Joined(application.chain, " > ")))
                  << "\n";
        // The icon line is left out when there is no icon, whereas LINUX_EXEC and the users always
        // get a line, with "(none)" or "(nobody)" where they are empty.
        if (!application.icon.empty())
            std::cout << "      icon: " << VisibleText(application.icon) << "\n";
        std::cout << "      LINUX_EXEC: "
                  << (application.linuxExec.empty() ? "(none)" : VisibleText(application.linuxExec)) << "\n";
        std::cout << "      users: "
                  << (application.users.empty() ? "(nobody)" : VisibleText(Joined(application.users, ", "))) << "\n";
        for (const std::string &line : application.checks)
            std::cout << "      ! " << VisibleText(line) << "\n";
    }
    std::cout << "\nusers\n";
    for (const ReportUser &user : report.users) {
        // Only the IDs are listed here, since the titles already stand in the applications
        // section.
        std::vector<std::string> ids;
        for (const auto &[id, title] : user.applications)
            ids.push_back(id);
        std::cout << "  " << VisibleText(user.name) << ": "
                  << (ids.empty() ? "(no applications)" : VisibleText(Joined(ids, ", "))) << "\n";
        for (const auto &[what, value] : user.overrides)
            std::cout << "      " << VisibleText(what) << " = " << VisibleText(value) << "\n";
        for (const std::string &line : user.checks)
            std::cout << "      ! " << VisibleText(line) << "\n";
    }
    std::cout << "\nfolders\n";
    PrintTree(report.tree, 0);
}

// ---- HTML -----------------------------------------------------------------------------------

std::string Html(const std::string &text) { return xdg::MarkupText(text, false); }

// Writes one list for each folder and calls itself for the folders inside. The inner list is
// written before the li of its folder closes, so the browser indents it beneath that title. A
// folder without content gives an empty list.
void HtmlTree(std::ostringstream &page, const FolderNode &folder)
{
    page << "<ul>";
    for (const auto &[title, inner] : folder.folders) {
        page << "<li class=\"folder\">" << Html(title);
        HtmlTree(page, inner);
        page << "</li>";
    }
    for (const auto &[id, title] : folder.applications)
        page << "<li>" << Html(id + " " + title) << "</li>";
    page << "</ul>";
}

// Writes into whatever element the caller has open and adds nothing for an empty list, so callers
// need no test of their own.
void HtmlChecks(std::ostringstream &page, const std::vector<std::string> &lines)
{
    for (const std::string &line : lines)
        page << "<div class=\"check\">" << Html(line) << "</div>";
}

// Handles a faulty report as well. It then writes the heading, the location and the check lines
// and closes the page before the tables, whose data is not there.
std::string HtmlPage(const Report &report)
{
    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         << "<title>Domain " << Html(report.name) << "</title><style>"
         << "body{font:14px/1.4 'Noto Sans','Noto Sans CJK JP',sans-serif;margin:24px;color:#222;max-width:1100px}"
         << "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:22px 0 6px;border-bottom:1px solid #ccc}"
         << "table{border-collapse:collapse;width:100%}td,th{border:1px solid #ddd;padding:4px 8px;"
         << "vertical-align:top;text-align:left}th{background:#f2f2f2}code{font-size:13px}"
         << ".check{color:#9b1c1c;background:#fdecec;border-left:3px solid #9b1c1c;padding:2px 6px;margin:2px 0}"
         << ".folder{font-weight:bold}.folder li{font-weight:normal}.sub{color:#555}</style></head><body>\n";
    page << "<h1>Domain " << Html(report.name) << "</h1><div class=\"sub\">" << Html(report.location);
    if (!report.faulty)
        page << " &middot; controller " << Html(report.controller) << " &middot; " << report.applications.size()
             << " applications &middot; " << report.users.size() << " users";
    page << "</div>\n";
    HtmlChecks(page, report.domainChecks);
    if (report.faulty) {
        page << "</body></html>\n";
        return page.str();
    }
    page << "<h2>Applications</h2><table><tr><th>ID</th><th>Title</th><th>Folders</th><th>LINUX_EXEC</th>"
         << "<th>Users</th></tr>\n";
    for (const ReportApplication &application : report.applications) {
        // The ID stands in a quoted attribute here, so it is escaped with true as the second
        // argument; text between tags goes through Html, which passes false.
        page << "<tr id=\"app-" << xdg::MarkupText(application.id, true) << "\"><td><code>" << Html(application.id)
             << "</code></td><td>" << Html(application.title) << "</td><td>"
             << (application.chain.empty() ? "<i>desktop</i>" : Html(Joined(application.chain, " › ")))
             << "</td><td><code>" << Html(application.linuxExec) << "</code></td><td>"
             << Html(Joined(application.users, ", "));
        // The check lines go into the last cell of the row, after the users, so they must be
        // written before that cell is closed.
        HtmlChecks(page, application.checks);
        page << "</td></tr>\n";
    }
    page << "</table>\n<h2>Users</h2><table><tr><th>User</th><th>Applications</th><th>Own parameters</th></tr>\n";
    for (const ReportUser &user : report.users) {
        page << "<tr><td>" << Html(user.name) << "</td><td>";
        // The index decides about the comma, because each item is made of two parts and Joined
        // cannot build it.
        for (size_t i = 0; i < user.applications.size(); ++i)
            page << (i > 0 ? ", " : "") << "<code>" << Html(user.applications[i].first) << "</code> "
                 << Html(user.applications[i].second);
        page << "</td><td>";
        for (const auto &[what, value] : user.overrides)
            page << "<div><code>" << Html(what) << "</code> = " << Html(value) << "</div>";
        HtmlChecks(page, user.checks);
        page << "</td></tr>\n";
    }
    page << "</table>\n<h2>Folders</h2>";
    HtmlTree(page, report.tree);
    page << "\n</body></html>\n";
    return page.str();
}

// ---- JSON -----------------------------------------------------------------------------------

void JsonStrings(JsonWriter &out, const std::vector<std::string> &texts)
{
    out.BeginArray();
    for (const std::string &text : texts)
        out.String(text);
    out.EndArray();
}

// Writes null for an empty text, so a reader cannot tell a value that is missing from one that is
// empty. It suits fields where the two mean the same; domain_value below is written without it to
// keep them apart.
void JsonOptional(JsonWriter &out, const std::string &text)
{
    if (text.empty())
        out.Null();
    else
        out.String(text);
}

// The title comes in as an argument because a node does not hold its own. Both arrays are written
// even when empty, so every level has the same shape.
void JsonTree(JsonWriter &out, const std::string &title, const FolderNode &folder)
{
    out.BeginObject();
    out.Key("title");
    out.String(title);
    out.Key("folders");
    out.BeginArray();
    for (const auto &[inner, node] : folder.folders)
        JsonTree(out, inner, node);
    out.EndArray();
    out.Key("applications");
    out.BeginArray();
    for (const auto &[id, shown] : folder.applications) {
        out.BeginObject();
        out.Key("id");
        out.String(id);
        out.Key("title");
        out.String(shown);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

// The domain in effect as a document. given: the domain came from --domain, not from the
// settings; lines: every line of the domain check.
std::string JsonReport(const Report &report, bool given, const wks::DomainSetting &setting,
                       const std::vector<std::string> &lines)
{
    JsonWriter out;
    out.BeginObject();
    out.Key("version");
    out.Number(JSON_VERSION);
    out.Key("domain");
    out.BeginObject();
    out.Key("location");
    out.String(report.location);
    out.Key("kind");
    out.String(wks::DirectoryIsUrl(report.location) ? "directory" : "file");
    out.Key("source");
    // A domain named on the command line overrides the settings, so setting.source is used only
    // when the settings supplied the location.
    out.String(given ? "command line" : wks::DomainSourceName(setting.source));
    out.Key("site_file");
    // The site file is read at this point, independently of the report. Its path is given only
    // when the file is present, and null otherwise.
    wks::SiteState site = wks::SiteRead();
    if (site.present)
        out.String(wks::SitePath().string());
    else
        out.Null();
    out.EndObject();
    out.Key("faulty");
    out.Bool(report.faulty);
    out.Key("warnings");
    // Holds every check line, including those repeated below under the application or user that
    // they name. A reader that collects all the warnings lists would count such lines more than
    // once.
    JsonStrings(out, lines);
    // For a faulty domain the keys from name to folders are left out entirely rather than written
    // empty, so a reader should look at faulty first.
    if (!report.faulty) {
        out.Key("name");
        out.String(report.name);
        out.Key("controller");
        out.String(report.controller);
        out.Key("logon_server");
        JsonOptional(out, report.logonServer);
        out.Key("applications");
        out.BeginArray();
        for (const ReportApplication &application : report.applications) {
            out.BeginObject();
            out.Key("id");
            out.String(application.id);
            out.Key("title");
            out.String(application.title);
            out.Key("icon");
            JsonOptional(out, application.icon);
            out.Key("folders");
            JsonStrings(out, application.chain);
            out.Key("linux_exec");
            JsonOptional(out, application.linuxExec);
            out.Key("users");
            JsonStrings(out, application.users);
            out.Key("warnings");
            JsonStrings(out, application.checks);
            out.EndObject();
        }
        out.EndArray();
        out.Key("users");
        out.BeginArray();
        for (const ReportUser &user : report.users) {
            out.BeginObject();
            out.Key("name");
            out.String(user.name);
            out.Key("applications");
            out.BeginArray();
            // Users refer to applications by ID alone; the titles are found in the applications
            // array.
            for (const auto &[id, title] : user.applications)
                out.String(id);
            out.EndArray();
            out.Key("parameters");
            out.BeginArray();
            for (const ReportUser::Own &own : user.own) {
                out.BeginObject();
                out.Key("application");
                out.String(own.application);
                out.Key("name");
                out.String(own.parameter);
                out.Key("value");
                out.String(own.value);
                out.Key("domain_value");
                // Null says that the domain level sets no such parameter, and an empty string says
                // that it sets an empty one.
                if (own.domainValue)
                    out.String(*own.domainValue);
                else
                    out.Null();
                out.EndObject();
            }
            out.EndArray();
            out.Key("warnings");
            JsonStrings(out, user.checks);
            out.EndObject();
        }
        out.EndArray();
        out.Key("folders");
        // The root of the tree stands for the desktop and has no title, hence the empty string.
        JsonTree(out, "", report.tree);
    }
    out.EndObject();
    return out.Text();
}

} // namespace

// Checks the options before it loads anything, builds one report and passes it to a single writer.
// A faulty domain still gets its output and is turned into a failure only at the end.
int CommandDomainReport(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> options =
        ParseWords(words, USAGE,
                   "  the domain (by default the one in force) as an administrator reads it: applications,\n"
                   "  users, folder trees and the domain check's lines; --html FILE: as one page;\n"
                   "  --json: as a document (also of a faulty domain, with its lines)",
                   {{"domain", 0, true}, {"html", 0, true}, {"json", 0, false}}, &exitCode);
    if (!options)
        return exitCode;
    if (!options->operands.empty())
        return UsageError(USAGE);
    if (options->Has("html") && options->options.at("html").empty())
        return Fail("--html needs a file name", EXIT_USAGE);
    if (options->Has("html") && options->Has("json"))
        return Fail("choose one of --html and --json", EXIT_USAGE);
    // The default is asked for only when --domain is absent. An empty value given to --domain is
    // not replaced by it and ends in the error below.
    std::string location = options->Has("domain") ? options->options.at("domain") : xdg::PreviewDefaultDomain();
    if (location.empty())
        return Fail("no domain is set up (give --domain FILE|URL, or set WKS_DOMAIN)");
    std::string why;
    xdg::PreviewDomain domain;
    if (!xdg::PreviewDomainLoad(location, wks::ProcessCodePage(), true, &domain, &why))
        return Fail(why);
    Report report = Build(domain);
    if (options->Has("json")) {
        // Passes the full list of check lines beside the report, since Build has spread them over
        // applications, users and the domain.
        std::cout << JsonReport(report, options->Has("domain"), wks::DomainInEffect(), domain.checkLines) << "\n";
    } else if (options->Has("html")) {
        if (!xdg::RenderWriteFile(options->options.at("html"), HtmlPage(report), &why))
            return Fail(why);
    } else {
        if (report.faulty)
            for (const std::string &line : report.domainChecks)
                std::cout << VisibleText(line) << "\n";
        else
            PrintText(report);
    }
    // Comes after the output on purpose: a faulty domain still yields its lines, page or document,
    // and the command fails afterwards.
    if (report.faulty) {
        // Every line without ": warning: " counts as a fault, so 3 lines with 1 warning among them
        // give "2 faults". The count is complete because Build puts all the lines of a faulty
        // domain into domainChecks.
        size_t faults = static_cast<size_t>(std::count_if(
            report.domainChecks.begin(), report.domainChecks.end(),
            [](const std::string &line) { return line.find(": warning: ") == std::string::npos; }));
        return Fail(location + ": the domain is faulty: " + std::to_string(faults) +
                    (faults == 1 ? " fault" : " faults"));
    }
    return 0;
}

} // namespace deskctl
