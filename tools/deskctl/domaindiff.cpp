// deskctl domain diff: what a change of the domain does to every user, from first refreshes
// of scratch workstations on both sides. Exits as diff(1) does: 0 when nothing changes for
// anybody, 1 when something does, 2 on an error.
#include <fstream>
#include <iostream>
#include <sstream>

#include "deskctl.h"
#include "review/domaindiff.h"
#include "json.h"
#include "statediffjson.h"
#include "xdg/markup.h"
#include "review/render.h"
#include "state/recorded.h"

namespace deskctl {

namespace {

const char USAGE[] = "domain diff OLD NEW [--user U]... [--json | --html FILE]";
constexpr int EXIT_DIFFERENT = 1;
constexpr int EXIT_TROUBLE = 2;

using xdg::EntryChange;
using xdg::ObjectChange;
using xdg::ParameterChange;
using xdg::PlannedObject;
using xdg::UserDiff;
using xdg::UserStatus;
using xdg::ValueChange;

// The returned word appears in the text lines and the JSON status, and it is also the CSS class of
// the user's block in HtmlDocument. A changed word therefore needs the matching style rule changed
// as well.
const char *StatusName(UserStatus status)
{
    // There is no default case, so a compiler that checks enum switches can report a status added
    // later. The return after the switch covers a value outside the enum.
    switch (status) {
    case UserStatus::Unchanged: return "unchanged";
    case UserStatus::Changed: return "changed";
    case UserStatus::Added: return "added";
    case UserStatus::Removed: return "removed";
    }
    return "unchanged";
}

// The counters start at zero because Count only increments them. One status raises exactly one
// counter.
struct Totals {
    size_t unchanged = 0, changed = 0, added = 0, removed = 0;
};

// Shared by the total line, the JSON total and the exit status, so the three agree on what counts
// as a change.
Totals Count(const xdg::DomainDiffResult &result)
{
    Totals totals;
    for (const UserDiff &user : result.users)
        switch (user.status) {
        case UserStatus::Unchanged: ++totals.unchanged; break;
        case UserStatus::Changed: ++totals.changed; break;
        case UserStatus::Added: ++totals.added; break;
        case UserStatus::Removed: ++totals.removed; break;
        }
    return totals;
}

// Only a count of exactly 1 takes the singular: 1 gives "1 user", while 0 gives "0 users".
std::string Plural(size_t count, const char *one, const char *many)
{
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// ---- The lines of one user ------------------------------------------------------------------

std::string Described(const PlannedObject &object)
{
    // Builds the path, two spaces and the class in brackets, with the object ID added only if
    // there is one: "PATH  [CLASS ID]" or "PATH  [CLASS]".
    std::string text = object.Path() + "  [" + object.node->className;
    if (!object.node->objectId.empty())
        text += " " + object.node->objectId;
    return text + "]";
}

// Joins the setup pairs in their stored order, so A=1 and B=2 become "A=1;B=2". DetailLines
// compares two of these texts to find a changed setup, which means that a different order of the
// same pairs also counts as a difference there.
std::string SetupText(const PlannedObject &object)
{
    std::string text;
    for (const auto &[keyword, value] : object.node->setup)
        text += (text.empty() ? "" : ";") + keyword + "=" + value;
    return text;
}

// Builds the raw lines that the text and HTML forms share. Nothing is escaped here: each caller
// passes the lines through VisibleText or MarkupText for its own medium. The first character tells
// the kind of change: "+" for new, "-" for gone, "~" for altered.
std::vector<std::string> DetailLines(const UserDiff &user)
{
    std::vector<std::string> lines;
    // Without a state there are no object or store plans to read. The return comes before the
    // parameters and entries too, so such a user has a heading line and no details.
    if (!user.state)
        return lines;
    const xdg::ObjectPlan &objects = user.state->objects;
    for (const PlannedObject &object : objects.go)
        lines.push_back("- object " + Described(object));
    for (const PlannedObject &object : objects.come)
        lines.push_back("+ object " + Described(object) + "  " + SetupText(object));
    // The line is headed by the object as it was before. The changed fields follow by name, and
    // the new path and the two setups are added only where they differ, so a change of another
    // field stays short.
    for (const ObjectChange &change : objects.change) {
        std::string line = "~ object " + Described(change.before) + ":";
        for (const std::string &field : change.fields)
            line += " " + field;
        if (change.before.Path() != change.after.Path())
            line += " (now " + change.after.Path() + ")";
        if (SetupText(change.before) != SetupText(change.after))
            line += " (setup \"" + SetupText(change.before) + "\" -> \"" + SetupText(change.after) + "\")";
        lines.push_back(line);
    }
    const xdg::StorePlan &store = user.state->store;
    for (const ValueChange &value : store.valuesAdded)
        lines.push_back("+ store " + value.id + " " + value.name + " = \"" + value.after + "\"");
    for (const ValueChange &value : store.valuesDropped)
        lines.push_back("- store " + value.id + " " + value.name + " (was \"" + value.before + "\")");
    for (const ValueChange &value : store.valuesChanged)
        lines.push_back("~ store " + value.id + " " + value.name + ": \"" + value.before + "\" -> \"" + value.after +
                        "\"");
    // The two flags choose both the mark and the values shown. Only after: + with "b". Only
    // before: - with "a". Both: ~ with "a" -> "b". The flags are tested rather than the texts, so
    // a parameter set to an empty value still shows as "".
    for (const ParameterChange &parameter : user.parameters)
        lines.push_back(std::string(!parameter.hadBefore ? "+" : !parameter.hasAfter ? "-"
                                                                                     : "~") +
                        " parameter " +
                        parameter.id + " (" + parameter.level + ") " + parameter.name +
                        (parameter.hadBefore ? " \"" + parameter.before + "\"" : std::string()) +
                        (parameter.hadBefore && parameter.hasAfter ? " ->" : "") +
                        (parameter.hasAfter ? " \"" + parameter.after + "\"" : std::string()));
    // The field names "added" and "removed" stand for the entry file as a whole, so those lines
    // carry no values. Any other field name is shown with its value before and after.
    for (const EntryChange &entry : user.entries) {
        if (entry.field == "added" || entry.field == "removed")
            lines.push_back(std::string(entry.field == "added" ? "+" : "-") + " entry " + entry.file);
        else
            lines.push_back("~ entry " + entry.file + " " + entry.field + ": \"" + entry.before + "\" -> \"" +
                            entry.after + "\"");
    }
    return lines;
}

// The heading of one user, in three lengths: with a note when no refresh was made, bare when the
// status is unchanged or there is no state, and otherwise with counts of the changes. The check of
// the state must stay ahead of the plans read below it.
std::string UserLine(const UserDiff &user)
{
    std::string line = user.user + ": " + StatusName(user.status);
    if (!user.refreshed)
        return line + " (the same assignment and parameters)";
    if (user.status == UserStatus::Unchanged || !user.state)
        return line;
    const xdg::ObjectPlan &objects = user.state->objects;
    const xdg::StorePlan &store = user.state->store;
    // Added, dropped and changed values are summed into one figure: 2 added, 1 dropped and 1
    // changed read as "4 store values". DetailLines lists them apart.
    size_t values = store.valuesAdded.size() + store.valuesDropped.size() + store.valuesChanged.size();
    return line + " (objects: " + std::to_string(objects.go.size()) + " go, " + std::to_string(objects.come.size()) +
           " come, " + std::to_string(objects.change.size()) + " change; " +
           Plural(values, "store value", "store values") + ", " +
           Plural(user.parameters.size(), "parameter", "parameters") + ", " +
           Plural(user.entries.size(), "Linux entry change", "Linux entry changes") + ")";
}

// Holds only numbers and fixed words, which is why the text output prints it without VisibleText.
std::string TotalLine(const xdg::DomainDiffResult &result)
{
    Totals totals = Count(result);
    return "total: " + Plural(result.users.size(), "user", "users") + ", " + std::to_string(totals.changed) +
           " changed, " + std::to_string(totals.added) + " added, " + std::to_string(totals.removed) + " removed, " +
           std::to_string(totals.unchanged) + " unchanged (" +
           Plural(result.refreshes, "scratch refresh", "scratch refreshes") + ")";
}

// ---- JSON -----------------------------------------------------------------------------------

void JsonUser(JsonWriter &out, const UserDiff &user)
{
    out.BeginObject();
    out.Key("user");
    out.String(user.user);
    out.Key("status");
    out.String(StatusName(user.status));
    out.Key("refreshed");
    out.Bool(user.refreshed);
    // An empty plan stands in for a user without a state, so the JSON object has the same keys for
    // every user and a reader need not test for them. It is static and const, so one instance
    // serves all calls.
    static const xdg::ObjectPlan noObjects;
    JsonObjectPlan(out, user.state ? user.state->objects : noObjects);
    out.Key("store");
    out.BeginObject();
    static const xdg::StorePlan noStore;
    // Both branches are const objects that outlive the call, so the reference binds without
    // copying a plan.
    const xdg::StorePlan &store = user.state ? user.state->store : noStore;
    JsonValueChanges(out, "values_added", store.valuesAdded, ValueSides::Both);
    JsonValueChanges(out, "values_dropped", store.valuesDropped, ValueSides::Both);
    JsonValueChanges(out, "values_changed", store.valuesChanged, ValueSides::Both);
    out.EndObject();
    out.Key("parameters");
    out.BeginArray();
    for (const ParameterChange &parameter : user.parameters) {
        out.BeginObject();
        out.Key("id");
        out.String(parameter.id);
        out.Key("level");
        out.String(parameter.level);
        out.Key("name");
        out.String(parameter.name);
        out.Key("before");
        // Null means that the parameter was not set on this side, and an empty string means that
        // it was set to nothing. Testing the text instead of the flag would lose that difference.
        if (parameter.hadBefore)
            out.String(parameter.before);
        else
            out.Null();
        out.Key("after");
        if (parameter.hasAfter)
            out.String(parameter.after);
        else
            out.Null();
        out.EndObject();
    }
    out.EndArray();
    out.Key("linux_entries");
    out.BeginArray();
    // Unlike parameters, entries have no flags for a missing side, so before and after are written
    // as strings even when the field is "added" or "removed".
    for (const EntryChange &entry : user.entries) {
        out.BeginObject();
        out.Key("file");
        out.String(entry.file);
        out.Key("field");
        out.String(entry.field);
        out.Key("before");
        out.String(entry.before);
        out.Key("after");
        out.String(entry.after);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

// Returns the document without a closing newline; CommandDomainDiff adds one when it prints it,
// and DomainDiffShown hands it over as it is.
std::string JsonDocument(const xdg::DomainDiffResult &result)
{
    JsonWriter out;
    out.BeginObject();
    out.Key("version");
    out.Number(JSON_VERSION);
    out.Key("users");
    out.BeginArray();
    for (const UserDiff &user : result.users)
        JsonUser(out, user);
    out.EndArray();
    Totals totals = Count(result);
    out.Key("total");
    out.BeginObject();
    // The braced list compiles only while all its pairs have one type, so each count here has to
    // stay a size_t. The order of the pairs is the order of the keys in the document.
    for (const auto &[key, count] : {std::pair{"users", result.users.size()}, std::pair{"changed", totals.changed},
                                     std::pair{"added", totals.added}, std::pair{"removed", totals.removed},
                                     std::pair{"unchanged", totals.unchanged}, std::pair{"refreshes", result.refreshes}}) {
        out.Key(key);
        out.Number(count);
    }
    out.EndObject();
    out.EndObject();
    return out.Text();
}

// ---- HTML -----------------------------------------------------------------------------------

std::string HtmlDocument(const xdg::DomainDiffResult &result, const std::string &oldName, const std::string &newName)
{
    // Names, paths and values come from the domains and may contain markup characters, so whatever
    // is not a fixed word or a number of this file goes through this helper before it reaches the
    // page.
    auto text = [](const std::string &raw) { return xdg::MarkupText(raw, false); };
    std::ostringstream page;
    // The page has to stand alone: its policy refuses scripts, images and outside style sheets and
    // admits only inline styles. An addition that loads something would be blocked by the browser
    // unless the policy changes too.
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         << "<title>What the domain change does</title><style>"
         << "body{font:14px/1.4 sans-serif;margin:24px;color:#222}"
         << "h1{font-size:20px}.user{border:1px solid #ccc;border-radius:6px;margin:10px 0;padding:8px 12px}"
         << ".unchanged{color:#666}.changed h2{color:#8a4b00}.added h2{color:#1d6b1d}.removed h2{color:#9b1c1c}"
         << "h2{font-size:15px;margin:2px 0}ul{margin:4px 0;padding-left:20px;font-family:monospace}"
         << ".total{font-weight:bold;margin-top:16px}</style></head><body>\n"
         << "<h1>From " << text(oldName) << " to " << text(newName) << "</h1>\n";
    for (const UserDiff &user : result.users) {
        page << "<div class=\"user " << StatusName(user.status) << "\"><h2>" << text(UserLine(user)) << "</h2>";
        std::vector<std::string> lines = DetailLines(user);
        // Skips the list for a user without details, so the page has no empty ul element.
        if (!lines.empty()) {
            page << "<ul>";
            for (const std::string &line : lines)
                page << "<li>" << text(line) << "</li>";
            page << "</ul>";
        }
        page << "</div>\n";
    }
    page << "<p class=\"total\">" << text(TotalLine(result)) << "</p>\n</body></html>\n";
    return page.str();
}

} // namespace

// Gives the same diff as the command without --user, but into *shown instead of standard output.
// On failure it returns false and leaves *shown untouched. The text form repeats the loop in
// CommandDomainDiff, so a change of the layout belongs in both.
bool DomainDiffShown(const std::string &oldSource, const std::string &newSource, bool json, std::string *shown,
                     std::string *why)
{
    uint32_t codePage = wks::ProcessCodePage();
    xdg::PreviewDomain before, after;
    // The second load is skipped when the first fails, so *why speaks of the first source that
    // could not be read.
    if (!xdg::PreviewDomainLoad(oldSource, codePage, false, &before, why) ||
        !xdg::PreviewDomainLoad(newSource, codePage, false, &after, why))
        return false;
    std::optional<xdg::DomainDiffResult> result = xdg::DomainDiff(before, after, {}, codePage, why);
    if (!result)
        return false;
    if (json) {
        *shown = JsonDocument(*result);
        return true;
    }
    shown->clear();
    for (const UserDiff &user : result->users) {
        *shown += VisibleText(UserLine(user)) + "\n";
        for (const std::string &line : DetailLines(user))
            *shown += "    " + VisibleText(line) + "\n";
    }
    *shown += TotalLine(*result) + "\n";
    return true;
}

// Works in a fixed order: sort the words, check the options, load both domains, compare them, then
// write one form of the result. Usage errors are thus found before a domain is read, and a failed
// load or diff prints no partial result.
int CommandDomainDiff(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> options;
    // The option reader refuses a repeated option; --user may be given many times.
    Words rest;
    std::vector<std::string> users;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        // The next word is taken as the name whatever it looks like. A --user at the very end has
        // no next word, so it falls through to the option reader with the rest.
        if (word == "--user" && i + 1 < words.size()) {
            users.push_back(words[++i]);
        } else if (word.rfind("--user=", 0) == 0) {
            // The 7 is the length of "--user=": "--user=bob" gives "bob", and "--user=" gives an
            // empty name that is refused further down.
            users.push_back(word.substr(7));
        } else if (word == "--") {
            // The "--" itself is passed on with everything after it, so the option reader still
            // sees where the options end and a later "--user" is not collected here.
            rest.insert(rest.end(), words.begin() + static_cast<long>(i), words.end());
            break;
        } else {
            rest.push_back(word);
        }
    }
    options = ParseWords(rest, USAGE,
                         "  what the change from the domain OLD to NEW (files or URLs) does to every user:\n"
                         "  the objects, store values, parameters and Linux entries of their first refresh;\n"
                         "  exit 0 when nothing changes, 1 when something does, 2 on an error",
                         {{"json", 0, false}, {"html", 0, true}, {"user", 0, true}}, &exitCode);
    if (!options)
        return exitCode;
    // A user value that the option reader took itself joins the ones collected above, so it is
    // neither lost nor exempt from the check for empty names.
    if (options->Has("user"))
        users.push_back(options->options.at("user"));
    if (options->operands.size() != 2)
        return UsageError(USAGE);
    if (options->Has("json") && options->Has("html"))
        return Fail("choose one of --json and --html", EXIT_USAGE);
    if (options->Has("html") && options->options.at("html").empty())
        return Fail("--html needs a file name", EXIT_USAGE);
    for (const std::string &user : users)
        if (user.empty())
            return Fail("--user needs a user name", EXIT_USAGE);
    uint32_t codePage = wks::ProcessCodePage();
    std::string why;
    xdg::PreviewDomain before, after;
    if (!xdg::PreviewDomainLoad(options->operands[0], codePage, false, &before, &why) ||
        !xdg::PreviewDomainLoad(options->operands[1], codePage, false, &after, &why))
        return Fail(why, EXIT_TROUBLE);
    std::optional<xdg::DomainDiffResult> result = xdg::DomainDiff(before, after, users, codePage, &why);
    if (!result)
        return Fail(why, EXIT_TROUBLE);
    Totals totals = Count(*result);
    // Unchanged users do not count: 1 added and 5 unchanged gives 1, and 6 unchanged gives 0. The
    // status is fixed before the output, but a page that cannot be written still ends in
    // EXIT_TROUBLE.
    int status = totals.changed + totals.added + totals.removed > 0 ? EXIT_DIFFERENT : 0;
    if (options->Has("json")) {
        std::cout << JsonDocument(*result) << "\n";
    } else if (options->Has("html")) {
        // The heading of the page names the two domains as they were typed on the command line.
        if (!xdg::RenderWriteFile(options->options.at("html"),
                                  HtmlDocument(*result, options->operands[0], options->operands[1]), &why))
            return Fail(why, EXIT_TROUBLE);
    } else {
        for (const UserDiff &user : result->users) {
            std::cout << VisibleText(UserLine(user)) << "\n";
            for (const std::string &line : DetailLines(user))
                std::cout << "    " << VisibleText(line) << "\n";
        }
        std::cout << TotalLine(*result) << "\n";
    }
    return status;
}

} // namespace deskctl
