// deskctl preview: the desktop a user of a domain would get from a first refresh, made by the
// real refresh on a scratch workstation set up as `deskctl init` sets one up. Needs no
// workstation of the caller's own and leaves nothing in it.
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "core/codepage.h"
#include "deskctl.h"
#include "review/domainpreview.h"
#include "json.h"
#include "review/render.h"
#include "xdg/exportview.h"
#include "state/recorded.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

// CommandPreview checks the words, then settles code page, domain and user, builds a fresh state
// image and runs one refresh on it. The state that comes out feeds exactly one output: JSON, text,
// a page or a screenshot. With --linux PreviewLinux makes that choice for the export view,
// otherwise CommandPreview makes it for the desktop itself. The code page has to be settled first,
// because loading the domain, building the image and running the refresh all take it.
const char USAGE[] =
    "preview USER [--domain FILE|URL] [--codepage CP] [--linux] [--json | --html FILE | --png FILE]";

// Writes only the array, so the caller must have written the key before it. Folders nest by
// recursion, and "type" tells a reader which keys follow: a folder has "children", an entry has
// "icon", "exec" and "comment".
void ViewJson(JsonWriter &out, const std::vector<xdg::ExportViewItem> &items)
{
    out.BeginArray();
    for (const xdg::ExportViewItem &item : items) {
        out.BeginObject();
        out.Key("type");
        out.String(item.folder ? "folder" : "entry");
        out.Key("name");
        out.String(item.name);
        if (item.folder) {
            out.Key("children");
            ViewJson(out, item.children);
        } else {
            out.Key("icon");
            // A missing icon is an empty string here and becomes null, while an empty command
            // stays "". The comment is an optional, so an empty comment and no comment remain
            // distinct in the output.
            if (item.icon.empty())
                out.Null();
            else
                out.String(item.icon);
            out.Key("exec");
            out.String(item.command);
            out.Key("comment");
            if (item.comment)
                out.String(*item.comment);
            else
                out.Null();
        }
        out.EndObject();
    }
    out.EndArray();
}

void PrintView(const std::vector<xdg::ExportViewItem> &items, size_t depth)
{
    // Two spaces for each level plus two under the heading: depth 0 is indented by 2, depth 1 by
    // 4, depth 2 by 6.
    std::string indent(2 * depth + 2, ' ');
    for (const xdg::ExportViewItem &item : items) {
        if (item.folder) {
            std::cout << indent << VisibleText(item.name) << "/\n";
            PrintView(item.children, depth + 1);
        } else {
            std::cout << indent << VisibleText(item.name) << "  ["
                      << (item.icon.empty() ? "no icon" : VisibleText(item.icon)) << "]  "
                      << (item.command.empty() ? "(no command)" : VisibleText(item.command)) << "\n";
        }
    }
}

} // namespace

// Reads --codepage (or the process code page) for a command that previews, and makes it the
// code page of this process too, so that texts are shown as the scratch workstation holds
// them. nullopt after a usage error, with *exitCode.
std::optional<uint32_t> PreviewCodePage(const ParsedWords &options, int *exitCode)
{
    // Without the option the process code page already applies, so the environment is left alone.
    if (!options.Has("codepage"))
        return wks::ProcessCodePage();
    const std::string &given = options.options.at("codepage");
    // The limit UINT32_MAX lets the casts below keep the whole number. Text that is no number and
    // a number without support end in the same message.
    std::optional<uint64_t> number = ParseNumber(given, UINT32_MAX);
    if (!number || !wks::CodePageSupported(static_cast<uint32_t>(*number))) {
        *exitCode = Fail("code page '" + given + "' is not supported", EXIT_USAGE);
        return std::nullopt;
    }
    ::setenv("WKS_CODEPAGE", std::to_string(*number).c_str(), 1);
    return static_cast<uint32_t>(*number);
}

namespace {

// The preview as the Linux desktop shows what the export makes of it.
int PreviewLinux(const ParsedWords &options, const std::string &userName, const wks::StateImage &after)
{
    std::optional<xdg::DesktopNode> desktop = xdg::DesktopTree(after);
    if (!desktop)
        return Fail("the refresh left no desktop");
    xdg::ExportView view = xdg::ExportViewOf(*desktop, xdg::ApplicationBookOf(after));
    if (options.Has("json")) {
        JsonWriter out;
        out.BeginObject();
        out.Key("version");
        out.Number(JSON_VERSION);
        out.Key("user");
        out.String(userName);
        out.Key("desktop");
        ViewJson(out, view.desktop);
        out.Key("menu");
        ViewJson(out, view.menu);
        out.EndObject();
        std::cout << out.Text() << "\n";
        return 0;
    }
    // Past this block either html or png is given. CommandPreview lets at most one output format
    // through, so when it is not html, at("png") below finds its value.
    if (!options.Has("html") && !options.Has("png")) {
        std::cout << "desktop\n";
        PrintView(view.desktop, 0);
        std::cout << "menu\n";
        PrintView(view.menu, 0);
        return 0;
    }
    std::string page = xdg::RenderLinuxPage(view, userName);
    std::string why;
    if (options.Has("html"))
        return xdg::RenderWriteFile(options.options.at("html"), page, &why) ? 0 : Fail(why);
    std::error_code error;
    fs::path target = fs::absolute(options.options.at("png"), error);
    // The path error is tested first, so no screenshot is tried with an unusable target, and the
    // message is chosen by the same test: why is filled only by the screenshot.
    if (error || !xdg::RenderScreenshot(page, target, nullptr, &why))
        return Fail(error ? "cannot use the file name " + options.options.at("png") : why);
    return 0;
}

} // namespace

int CommandPreview(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> options = ParseWords(
        words, USAGE,
        "  the desktop USER would get from a first refresh, from the domain alone (by default the\n"
        "  domain in force); --json: as a document; --html FILE, --png FILE: as deskctl render draws it;\n"
        "  --linux: as the Linux desktop shows the export of it (entries, folders and the menu)",
        {{"domain", 0, true},
         {"codepage", 0, true},
         {"json", 0, false},
         {"html", 0, true},
         {"png", 0, true},
         {"linux", 0, false}},
        &exitCode);
    if (!options)
        return exitCode;
    // Exactly one operand is taken, and an empty word does not count as a user name.
    if (options->operands.size() != 1 || options->operands[0].empty())
        return UsageError(USAGE);
    // The three bools add up as integers: --json with --png gives 2 and is refused. --linux is not
    // counted because it combines with each format and with plain text.
    if (options->Has("json") + options->Has("html") + options->Has("png") > 1)
        return Fail("choose one of --json, --html and --png", EXIT_USAGE);
    // An empty value, as in "--html=", passes the option parser, so it is caught here before the
    // domain is loaded and a refresh run.
    for (const char *file : {"html", "png"})
        if (options->Has(file) && options->options.at(file).empty())
            return Fail(std::string("--") + file + " needs a file name", EXIT_USAGE);
    std::optional<uint32_t> codePage = PreviewCodePage(*options, &exitCode);
    if (!codePage)
        return exitCode;
    // A given --domain wins over the default, even when it is empty; an empty location then ends
    // in the message below.
    std::string location = options->Has("domain") ? options->options.at("domain") : xdg::PreviewDefaultDomain();
    if (location.empty())
        return Fail("no domain is set up (give --domain FILE|URL, or set WKS_DOMAIN)");
    const std::string &userName = options->operands[0];

    std::string why;
    xdg::PreviewDomain domain;
    // A directory is read as the user's refresh reads it, not whole.
    if (!xdg::PreviewDomainLoad(location, *codePage, false, &domain, &why, &userName))
        return Fail(why);
    // Loading can succeed and still yield no record, so a faulty domain gets its own message,
    // apart from one that could not be loaded.
    if (!domain.record)
        return Fail(location + ": the domain is faulty (see 'deskctl domain check " + location + "')");
    const wks::DomainUserRecord *user = wks::DomainFindUser(*domain.record, userName);
    if (user == nullptr)
        return Fail("the domain does not know the user '" + userName + "'");
    std::optional<wks::StateImage> fresh = xdg::PreviewFreshImage(*codePage, &why);
    if (!fresh)
        return Fail(why);
    // The list holds a single pair, so the first result is the one wanted. The pair carries the
    // address of domain, which must stay alive through the run, and from here on the name is the
    // one in the domain's record, not the word typed.
    std::vector<xdg::PreviewResult> runs = xdg::PreviewRun(*fresh, {{&domain, user->name}}, *codePage, 1);
    xdg::PreviewResult &run = runs.front();
    if (!run.ok)
        return Fail(run.err);
    // Only the first line of the error text is quoted: "a\nb" gives "a". Without a line break find
    // returns npos, and substr then takes the whole text.
    if (run.exitCode != 0)
        return Fail("the refresh exited with " + std::to_string(run.exitCode) +
                    (run.err.empty() ? std::string() : ": " + run.err.substr(0, run.err.find('\n'))));

    if (options->Has("linux"))
        return PreviewLinux(*options, user->name, run.after);
    if (options->Has("json")) {
        JsonWriter out;
        out.BeginObject();
        out.Key("version");
        out.Number(JSON_VERSION);
        out.Key("user");
        out.String(user->name);
        out.Key("code_page");
        out.Number(*codePage);
        DesktopJsonObjects(out, run.after);
        out.EndObject();
        std::cout << out.Text() << "\n";
        return 0;
    }
    if (!options->Has("html") && !options->Has("png")) {
        PrintDesktopText(run.after);
        return 0;
    }
    // Only the page and the screenshot need the tree; the JSON and text outputs above work from
    // the state image directly.
    std::optional<xdg::DesktopNode> desktop = xdg::DesktopTree(run.after);
    if (!desktop)
        return Fail("the refresh left no desktop");
    std::string page = xdg::RenderPage(*desktop, user->name, xdg::ApplicationBookOf(run.after));
    if (options->Has("html"))
        return xdg::RenderWriteFile(options->options.at("html"), page, &why) ? 0 : Fail(why);
    std::error_code error;
    fs::path target = fs::absolute(options->options.at("png"), error);
    if (error || !xdg::RenderScreenshot(page, target, nullptr, &why))
        return Fail(error ? "cannot use the file name " + options->options.at("png") : why);
    return 0;
}

} // namespace deskctl
