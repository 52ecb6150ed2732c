// The picture of the desktop: one self-contained page (the desktop as a window of icons, each
// folder as a window nested below the icons of the folder it lies in, locked objects marked,
// object IDs on hover), and a screenshot of it taken by a headless browser.
#include "render.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/codepage.h"
#include "core/home.h"
#include "markup.h"
#include "scratchfolder.h"
#include "runprogram.h"
#include "state/objectrecord.h"
#include "state/recorded.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

const char BROWSER_DEFAULT[] = "chromium";
constexpr size_t ICON_BYTES_MAX = 256 * 1024; // an icon file beyond this is shown as the generic one
// In pixels, and used twice: as the browser's window width in RenderScreenshot and for the icons
// per row that Window estimates. The height fits the picture only while both use the same width.
constexpr int PAGE_WIDTH = 1000;
constexpr int BROWSER_LIMIT_SECONDS = 120;

// ---- The page -------------------------------------------------------------------------------

std::string Html(std::string_view text) { return MarkupText(text, true); }

// Takes three bytes at a time as one 24-bit group and writes it as four digits of 6 bits. Input of
// any length works, and empty input gives empty text. The single byte "M" (0x4D) gives "TQ==":
// digits 19 and 16, then two pads.
std::string Base64(std::string_view bytes)
{
    static const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (size_t at = 0; at < bytes.size(); at += 3) {
        // The cast to unsigned char comes first: a byte from 0x80 up may be negative as a char and
        // would spread its sign bits over the group.
        uint32_t group = uint32_t(static_cast<unsigned char>(bytes[at])) << 16;
        if (at + 1 < bytes.size())
            group |= uint32_t(static_cast<unsigned char>(bytes[at + 1])) << 8;
        if (at + 2 < bytes.size())
            group |= uint32_t(static_cast<unsigned char>(bytes[at + 2]));
        text += DIGITS[(group >> 18) & 63];
        text += DIGITS[(group >> 12) & 63];
        // A group cut short by the end of the bytes has zero bits in the missing places; padding
        // stands for the digits that would hold nothing but those.
        text += at + 1 < bytes.size() ? DIGITS[(group >> 6) & 63] : '=';
        text += at + 2 < bytes.size() ? DIGITS[group & 63] : '=';
    }
    return text;
}

const char FOLDER_ICON[] =
    "<svg viewBox=\"0 0 48 48\" width=\"48\" height=\"48\" aria-hidden=\"true\">"
    "<path d=\"M4 12h14l4 4h22v24H4z\" fill=\"#e8b84a\" stroke=\"#8a6a1c\" stroke-width=\"2\"/>"
    "<path d=\"M4 18h40\" stroke=\"#8a6a1c\" stroke-width=\"2\"/></svg>";
const char PROGRAM_ICON[] =
    "<svg viewBox=\"0 0 48 48\" width=\"48\" height=\"48\" aria-hidden=\"true\">"
    "<rect x=\"5\" y=\"8\" width=\"38\" height=\"30\" rx=\"3\" fill=\"#dfe8f5\" stroke=\"#2c4a7a\" "
    "stroke-width=\"2\"/><rect x=\"5\" y=\"8\" width=\"38\" height=\"7\" fill=\"#2c4a7a\"/>"
    "<path d=\"M16 42h16\" stroke=\"#2c4a7a\" stroke-width=\"3\"/></svg>";
const char LOCK_MARK[] =
    "<svg class=\"lock\" viewBox=\"0 0 16 16\" width=\"16\" height=\"16\" aria-label=\"locked\">"
    "<rect x=\"2\" y=\"7\" width=\"12\" height=\"8\" rx=\"1\" fill=\"#b3261e\"/>"
    "<path d=\"M5 7V5a3 3 0 0 1 6 0v2\" fill=\"none\" stroke=\"#b3261e\" stroke-width=\"2\"/></svg>";

// The sizes here and the numbers in Window and RenderPage that estimate rows and height belong
// together: a wider object or a taller header changes how much room the page takes, and the
// screenshot's height does not follow by itself.
const char STYLE[] = R"(
body { margin: 0; padding: 16px; background: #3a6ea5; font-family: "Noto Sans", "Noto Sans CJK JP",
       "Noto Sans CJK SC", "Noto Sans CJK KR", "DejaVu Sans", sans-serif; font-size: 13px; }
.window { background: #f4f4f0; border: 2px solid #1f3b63; border-radius: 4px; margin: 0 0 14px 0;
          box-shadow: 3px 3px 0 rgba(0,0,0,.25); }
.window > header { background: #1f3b63; color: #fff; padding: 5px 10px; font-weight: bold; }
.window > header .id { font-weight: normal; opacity: .7; margin-left: 8px; }
.icons { display: flex; flex-wrap: wrap; gap: 6px; padding: 10px; min-height: 20px; }
.empty { color: #777; font-style: italic; padding: 0 4px; }
.object { width: 96px; text-align: center; padding: 4px 2px; border-radius: 3px; position: relative; }
.object:hover { background: #cfdcef; }
.object img { width: 48px; height: 48px; object-fit: contain; }
.object .name { display: block; margin-top: 3px; word-wrap: break-word; }
.object.locked .name { color: #b3261e; }
.object .lock { position: absolute; top: 4px; right: 18px; }
.windows { padding: 0 10px 0 26px; }
)";

// One instance goes through the whole recursion of Window, so the markup is appended in document
// order and the counts cover the nested folders too. RenderPage turns windows and iconRows into
// the height.
struct PageState {
    std::string html;
    int windows = 0;
    int iconRows = 0;
    int depthMax = 0;
};

// Returns plain text with line breaks. The callers pass it through Html, which turns the breaks
// into character references, so the lines survive inside a title attribute.
std::string Hover(const DesktopNode &object)
{
    std::string text = "Object ID: " + (object.objectId.empty() ? std::string("(none)") : object.objectId) +
                       "\nClass: " + object.className + "\nHandle: " + wks::ObjectHandleText(object.handle);
    if (std::string program = object.Setup("EXENAME"); !program.empty())
        text += "\nRuns: " + program + " " + object.Setup("PARAMETERS");
    if (object.locked)
        text += "\nLocked (ZR_NODELETE=YES)";
    return text;
}

// The icon of a program object: its icon file, embedded, when it is a picture a browser
// shows; else the generic one.
std::string IconOf(const DesktopNode &object)
{
    // Decided before the setup is read, so an icon file set on a folder has no effect here.
    if (object.IsFolder())
        return FOLDER_ICON;
    fs::path file = object.Setup("ZR_FILEICON");
    std::string extension = file.extension().string();
    // Lower case lets "ICON.PNG" match as well. The detour through unsigned char is needed because
    // tolower is undefined for negative values other than EOF.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // The type rests on the extension alone; the file's content is not looked at. Null, also for
    // an object without an icon file, leads to the generic icon below.
    const char *type = extension == ".png"                           ? "image/png"
                       : extension == ".svg"                         ? "image/svg+xml"
                       : extension == ".jpg" || extension == ".jpeg" ? "image/jpeg"
                       : extension == ".gif"                         ? "image/gif"
                                                                     : nullptr;
    std::error_code error;
    // The order matters: the file system is asked only for an absolute path of a known type, and
    // the size only of a regular file. With the error code passed in, a file that cannot be looked
    // at gives the generic icon instead of an exception.
    if (type == nullptr || !file.is_absolute() || !fs::is_regular_file(file, error) ||
        fs::file_size(file, error) > ICON_BYTES_MAX || error)
        return PROGRAM_ICON;
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return "<img alt=\"\" src=\"data:" + std::string(type) + ";base64," + Base64(bytes.str()) + "\">";
}

// A folder's window; below the desktop's title stands the logged-on user.
void Window(const DesktopNode &folder, const std::string &user, int depth, PageState *page)
{
    ++page->windows;
    page->depthMax = std::max(page->depthMax, depth);
    std::string &html = page->html;
    html += "<section class=\"window\" id=\"o" + std::to_string(folder.handle) + "\" title=\"" +
            Html(Hover(folder)) + "\"><header><span class=\"title\">" + Html(TitleLine(folder.title)) +
            "</span>" + (user.empty() ? "" : " \u2014 " + Html(user)) + "<span class=\"id\">" +
            Html(folder.objectId) + "</span></header>\n";
    html += "<div class=\"icons\">";
    for (const DesktopNode &object : folder.contents) {
        html += "<div class=\"object" + std::string(object.IsFolder() ? " folder" : " program") +
                (object.locked ? " locked" : "") + "\" title=\"" + Html(Hover(object)) +
                "\" data-object-id=\"" + Html(object.objectId) + "\">" + IconOf(object) +
                (object.locked ? LOCK_MARK : "") + "<span class=\"name\">" + Html(TitleLine(object.title)) +
                "</span></div>";
    }
    if (folder.contents.empty())
        html += "<span class=\"empty\">(empty)</span>";
    // An estimate of how the icons wrap, less room being left at each depth: 940 / 102 gives 9 per
    // row on the desktop, 914 / 102 gives 8 one level down. From depth 33 on the division gives 0,
    // and the lower bound of 1 keeps the next line from dividing by zero.
    int perRow = std::max(1, (PAGE_WIDTH - 60 - 26 * depth) / 102);
    // Rounds up: 10 objects at 9 per row are (10 + 8) / 9 = 2 rows. An empty folder still counts
    // one row, for its "(empty)" text.
    page->iconRows += std::max<int>(1, (static_cast<int>(folder.contents.size()) + perRow - 1) / perRow);
    html += "</div>\n";
    // Without a folder inside, the indented block of nested windows is left out altogether.
    bool nested = std::any_of(folder.contents.begin(), folder.contents.end(),
                              [](const DesktopNode &object) { return object.IsFolder(); });
    if (nested) {
        html += "<div class=\"windows\">\n";
        // A second pass over the same contents, as the icon row has to be closed before the first
        // nested window. The user is passed empty, so the name stands in the outermost header
        // only.
        for (const DesktopNode &object : folder.contents)
            if (object.IsFolder())
                Window(object, "", depth + 1, page);
        html += "</div>\n";
    }
    html += "</section>\n";
}

// The value of the page's lang attribute. Chinese, Japanese and Korean share code points that are
// drawn differently, and a browser can choose the font by this language. Code pages not listed
// count as English.
const char *Language(uint32_t codePage)
{
    switch (codePage) {
    case 932:
    case 943: return "ja";
    case 949: return "ko";
    case 950: return "zh-Hant";
    case 1381: return "zh-Hans";
    default: return "en";
    }
}

// The page, and the height a screenshot needs to show all of it.
} // namespace

// The height is an estimate from the counts that Window leaves in the page state, so it can be set
// only after that call; the pointer must not be null. A desktop of 10 objects, one of them an
// empty folder, has 2 windows and 2 + 1 icon rows: 40 + 90 + 270 = 400 pixels.
std::string RenderPage(const DesktopNode &desktop, const std::string &user, int *height)
{
    PageState page;
    std::string heading = TitleLine(desktop.title) + (user.empty() ? "" : " \u2014 " + user);
    Window(desktop, user, 0, &page);
    *height = 40 + page.windows * 45 + page.iconRows * 90;
    return "<!DOCTYPE html>\n<html lang=\"" + std::string(Language(wks::ProcessCodePage())) +
           "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + Html(heading) + "</title>\n<style>" + STYLE +
           "</style>\n</head>\n<body>\n" + page.html + "</body>\n</html>\n";
}

// Replaces what the file held. The reason is written to why only on failure, so a caller must go
// by the result.
bool RenderWriteFile(const fs::path &file, const std::string &text, std::string *why)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the state is tested: buffered bytes may reach the disk only now, and a full
    // disk would otherwise go unnoticed.
    out.close();
    if (!out)
        *why = "cannot write " + file.string();
    return static_cast<bool>(out);
}

namespace {

// ---- The screenshot -------------------------------------------------------------------------

// The browser's command line for one job on the page (a screenshot or a dump of the DOM):
// headless, with a fresh profile and every background connection off, as the network
// may be closed. The sandbox is given up only where it cannot work, for root.
std::vector<std::string> BrowserCommand(const fs::path &profile, const std::vector<std::string> &job)
{
    // A setting that is present but empty counts as unset. Its value becomes the first element of
    // the command as it stands, so options are not split off from it here.
    std::optional<std::string> setting = wks::EnvValue(RENDER_BROWSER_SETTING);
    std::vector<std::string> command = {setting && !setting->empty() ? *setting : BROWSER_DEFAULT,
                                        "--headless",
                                        "--disable-gpu",
                                        "--disable-quic",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--hide-scrollbars",
                                        "--user-data-dir=" + profile.string()};
    if (::geteuid() == 0)
        command.push_back("--no-sandbox");
    command.insert(command.end(), job.begin(), job.end());
    return command;
}

} // namespace

// Works in a scratch folder: the page is written there, the browser reads it as a file and writes
// its picture beside it, and the picture is copied to the target at the end. A failure before that
// copy leaves an existing target as it was.
bool RenderScreenshot(const std::string &page, int height, const fs::path &target, std::string *why)
{
    ScratchFolder scratch("deskctl-render");
    if (scratch.Path().empty()) {
        *why = "cannot make a temporary folder";
        return false;
    }
    fs::path html = scratch.Path() / "desktop.html", shot = scratch.Path() / "desktop.png";
    if (!RenderWriteFile(html, page, why))
        return false;
    std::vector<std::string> command =
        BrowserCommand(scratch.Path() / "profile",
                       {"--screenshot=" + shot.string(),
                        "--window-size=" + std::to_string(PAGE_WIDTH) + "," + std::to_string(height),
                        "file://" + html.string()});
    SpawnResult run = Spawn(command, {}, BROWSER_LIMIT_SECONDS);
    std::error_code error;
    // Tested before the exit code, which says nothing about a browser that never ran.
    if (!run.started) {
        *why = "cannot start the browser " + command[0] + " (Debian package chromium, or set " +
               RENDER_BROWSER_SETTING + "): " + run.error;
        return false;
    }
    // An exit code of 0 is not enough: the picture must also be there, or the copy below would
    // have nothing to read.
    if (run.timedOut || run.exitCode != 0 || !fs::is_regular_file(shot, error)) {
        // Keeps the last line of the browser's error output for the message: trailing line breaks
        // go first, then whatever precedes the last remaining break, so "a\nb\n" gives "b". With
        // no output, npos + 1 wraps to 0 and the result is empty.
        std::string last = run.err.substr(0, run.err.find_last_not_of('\n') + 1);
        last = last.substr(last.find_last_of('\n') + 1);
        *why = "the browser made no screenshot" + std::string(run.timedOut ? " in time" : "") +
               (last.empty() ? "" : ": " + last);
        return false;
    }
    // A copy, as a rename would fail where the target lies on another file system than the scratch
    // folder.
    fs::copy_file(shot, target, fs::copy_options::overwrite_existing, error);
    if (error)
        *why = "cannot write " + target.string() + ": " + error.message();
    return !error;
}

} // namespace xdg
