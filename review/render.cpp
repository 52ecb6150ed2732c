// The picture of the desktop: one self-contained page (the desktop's icons in a grid, every
// folder open as a window below the icons of the folder it lies in, program icons from the
// icon theme or their files, locked objects marked, object IDs on hover), the same for the
// Linux view of the desktop with its applications menu, and a screenshot of the whole page by
// a headless browser, its height measured in the browser itself.
#include "review/render.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <sstream>

#include <unistd.h>

#include "core/codepage.h"
#include "core/digest.h"
#include "core/home.h"
#include "core/textcase.h"
#include "xdg/markup.h"
#include "xdg/runprogram.h"
#include "review/scratchfolder.h"
#include "state/objectrecord.h"
#include "state/recorded.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

const char BROWSER_DEFAULT[] = "chromium";
constexpr size_t ICON_BYTES_MAX = 256 * 1024; // an icon file beyond this is shown as the generic one
// The body's 960 pixels and its padding of 20 on either side in STYLE make up these 1000.
// Measuring and screenshot both use this width, since another one would wrap the icons differently
// and make the measured height wrong.
constexpr int PAGE_WIDTH = 1000;
constexpr int MEASURE_HEIGHT = 200;        // the window in which the page is measured
constexpr int PAGE_HEIGHT_MAX = 100000;    // 400 MB of pixels: beyond this the screenshot is refused
constexpr int BROWSER_LIMIT_SECONDS = 300; // a tall page takes the browser a minute or more
// Written by the script that MeasureHeight adds and looked up again in the printed DOM; sharing
// the constant keeps the two in step.
const char HEIGHT_ATTRIBUTE[] = "data-page-height";
const char DATA_DIRS_DEFAULT[] = "/usr/local/share:/usr/share";
const char *const THEMES[] = {"Adwaita", "hicolor"};
// In order of preference, not of size: 48x48 comes first because an object's icon is drawn at 48
// by 48 pixels, and the smallest sizes come last, as they would be blown up.
const char *const SIZES[] = {"48x48", "scalable", "64x64", "96x96", "256x256", "32x32", "512x512", "24x24",
                             "22x22", "16x16"};
const char FOLDER_ICON_NAME[] = "folder";
const char PROGRAM_ICON_NAME[] = "application-x-executable";

// ---- Icons --------------------------------------------------------------------------------------

std::string Html(std::string_view text) { return MarkupText(text, true); }

const char FOLDER_ICON[] = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 48 48'>"
                           "<path d='M4 12h14l4 4h22v24H4z' fill='#e8b84a' stroke='#8a6a1c' stroke-width='2'/>"
                           "<path d='M4 18h40' stroke='#8a6a1c' stroke-width='2'/></svg>";
const char PROGRAM_ICON[] =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 48 48'>"
    "<rect x='5' y='8' width='38' height='30' rx='3' fill='#dfe8f5' stroke='#2c4a7a' stroke-width='2'/>"
    "<rect x='5' y='8' width='38' height='7' fill='#2c4a7a'/>"
    "<path d='M16 42h16' stroke='#2c4a7a' stroke-width='3'/></svg>";
const char LOCK_MARK[] =
    "<svg class=\"lock\" viewBox=\"0 0 16 16\" width=\"16\" height=\"16\" aria-label=\"locked\">"
    "<rect x=\"2\" y=\"7\" width=\"12\" height=\"8\" rx=\"1\" fill=\"#b3261e\"/>"
    "<path d=\"M5 7V5a3 3 0 0 1 6 0v2\" fill=\"none\" stroke=\"#b3261e\" stroke-width=\"2\"/></svg>";

// The media type of a picture file a browser shows, by its extension; nullptr for others.
const char *PictureType(const fs::path &file)
{
    std::string extension = wks::LowerAsciiText(file.extension().string());
    return extension == ".png"                           ? "image/png"
           : extension == ".svg"                         ? "image/svg+xml"
           : extension == ".jpg" || extension == ".jpeg" ? "image/jpeg"
           : extension == ".gif"                         ? "image/gif"
                                                         : nullptr;
}

// A picture file as a data: URL, "" when it is no picture a browser shows or too large.
std::string PictureUrl(const fs::path &file)
{
    // The checks run from the cheapest on. A relative path is refused, as it would depend on the
    // working directory. A file of exactly 262144 bytes is still taken. When file_size fails it
    // returns the largest possible value, so the size test refuses the file as well.
    const char *type = PictureType(file);
    std::error_code error;
    if (type == nullptr || !file.is_absolute() || !fs::is_regular_file(file, error) ||
        fs::file_size(file, error) > ICON_BYTES_MAX || error)
        return {};
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // A file that could not be opened leaves the stream failed and gives "", just as an unfit file
    // does, so the callers go on to their next choice of icon.
    return in ? "data:" + std::string(type) + ";base64," + wks::Base64(bytes.str()) : std::string();
}

// The built-in drawings as URLs of the same kind as PictureUrl's, so that IconSheet treats both
// alike. They need no file, which makes them the last resort of every icon choice.
std::string SvgUrl(const char *svg) { return "data:image/svg+xml;base64," + wks::Base64(svg); }

// The icons of one page: each picture once, as a style class, however many objects show it.
class IconSheet {
public:
    // The class of the picture at the URL.
    std::string ClassOf(const std::string &url)
    {
        // The name is built from the map's size before the insertion, so the first three different
        // pictures get i0, i1 and i2. For a URL already known emplace inserts nothing and gives
        // back the earlier entry with its class. Entries are never removed, so a number cannot
        // come up twice.
        auto [it, added] = classes_.emplace(url, "i" + std::to_string(classes_.size()));
        if (added)
            style_ += "." + it->second + " { background-image: url(\"" + url + "\"); }\n";
        return it->second;
    }
    // Complete only once the whole body has been built, since every ClassOf call may add a rule.
    // The page functions therefore fill Page::html first and put the head together afterwards.
    const std::string &Style() const { return style_; }

private:
    std::map<std::string, std::string> classes_;
    std::string style_;
};

// ---- The page ---------------------------------------------------------------------------------

const char STYLE[] = R"(
html { background: #24527a; }
body { margin: 0; padding: 18px 20px 24px; width: 960px; min-height: 100%;
       background: linear-gradient(165deg, #2f6a99 0%, #24527a 55%, #1a3c5c 100%);
       font-family: "Noto Sans", "Noto Sans CJK JP", "Noto Sans CJK SC", "Noto Sans CJK KR",
       "DejaVu Sans", sans-serif; font-size: 13px; }
.user { color: #dfe9f3; margin: 0 0 10px 4px; font-size: 12px; }
.user .title { font-weight: bold; color: #fff; }
.icons { display: flex; flex-wrap: wrap; gap: 6px 4px; padding: 8px; }
.object { width: 92px; text-align: center; padding: 4px 2px; border-radius: 4px; position: relative; }
.object .icon { display: block; width: 48px; height: 48px; margin: 0 auto; }
.icon { background-position: center; background-size: contain; background-repeat: no-repeat; }
.object .name { display: block; margin-top: 4px; overflow-wrap: anywhere; line-height: 1.25; }
.desktop-icons .object .name { color: #fff; text-shadow: 0 1px 2px rgba(0,0,0,.8); }
.window .object .name { color: #1d1d1d; }
.object.locked .name { color: #b3261e; }
.desktop-icons .object.locked .name { color: #ffd7d2; }
.object .lock { position: absolute; top: 2px; right: 16px; }
.windows { display: flex; flex-wrap: wrap; gap: 12px; align-items: flex-start; padding: 4px 8px 10px; }
.desktop-windows { padding: 8px 0 0; }
.window { flex: 0 1 auto; max-width: 100%; min-width: 150px; box-sizing: border-box; background: #f6f5f2;
          border: 1px solid #10263b; border-radius: 6px; box-shadow: 0 3px 10px rgba(0,0,0,.35); overflow: hidden; }
.window > header { display: flex; align-items: center; gap: 6px; background: linear-gradient(#3b6f9e, #2a5580);
                   color: #fff; padding: 4px 8px; font-weight: bold; white-space: nowrap; }
.window > header .icon { width: 16px; height: 16px; flex: none; }
.window > header .id { font-weight: normal; opacity: .75; font-size: 11px; }
.window.small { min-width: 0; opacity: .85; }
.window.small > header { padding: 2px 6px; font-size: 11px; font-weight: normal; }
.empty { color: #777; font-style: italic; padding: 6px 10px; }
)";

std::string Hover(const DesktopNode &object, const ApplicationBook &book)
{
    // Plain text with line breaks; the callers pass it through Html before it goes into a title
    // attribute.
    std::string text = "Object ID: " + (object.objectId.empty() ? std::string("(none)") : object.objectId) +
                       "\nClass: " + object.className + "\nHandle: " + wks::ObjectHandleText(object.handle);
    if (std::string program = object.Setup("EXENAME"); !program.empty())
        text += "\nRuns: " + program + " " + object.Setup("PARAMETERS");
    // Only an object with a launcher ID for which the book yields a command gets this line; for
    // others it is left out rather than shown empty.
    if (std::optional<std::string> id = object.LauncherId())
        if (std::optional<std::string> command = ApplicationSetting(book, *id, SETTING_EXEC))
            text += "\nOn Linux: " + *command;
    if (object.locked)
        text += "\nLocked (ZR_NODELETE=YES)";
    return text;
}

// What one page gathers while it is built: the drawing functions append to html and register their
// pictures in icons as they go. The book is held by reference and must outlive the page.
struct Page {
    const ApplicationBook &book;
    IconSheet icons;
    std::map<std::string, std::string> themeUrls; // icon name → data: URL, "" for none
    std::string html;

    std::string ThemeUrl(const std::string &name)
    {
        // A failed search is kept as "" too. Without that, each object lacking an icon would walk
        // through all theme folders again.
        auto found = themeUrls.find(name);
        if (found == themeUrls.end())
            found = themeUrls.emplace(name, PictureUrl(RenderThemeIcon(name))).first;
        return found->second;
    }

    // The icon class of an object: a folder's from the theme; a program's from LINUX_ICON (a
    // theme name or a file) or its icon file; else the generic one.
    std::string IconClass(const DesktopNode &object)
    {
        // Each step below runs only while url is still empty, so an icon that is named but cannot
        // be shown falls through to the next choice instead of leaving the object without a
        // picture.
        std::string url;
        if (object.IsFolder()) {
            url = ThemeUrl(FOLDER_ICON_NAME);
            return icons.ClassOf(url.empty() ? SvgUrl(FOLDER_ICON) : url);
        }
        std::optional<std::string> id = object.LauncherId();
        std::string icon = EntryIcon(object, book, id.value_or(""));
        // A leading slash marks a file, anything else a theme name: "/opt/tool/tool.png" is read
        // directly, "tool" is looked up by ThemeUrl. The test for an empty text must come first,
        // as it guards icon[0].
        if (!icon.empty())
            url = icon[0] == '/' ? PictureUrl(icon) : ThemeUrl(icon);
        // PictureUrl turns down a file type that it does not list and a relative path, so such an
        // icon file ends at the generic program icon.
        if (url.empty())
            url = PictureUrl(object.Setup("ZR_FILEICON"));
        if (url.empty())
            url = ThemeUrl(PROGRAM_ICON_NAME);
        return icons.ClassOf(url.empty() ? SvgUrl(PROGRAM_ICON) : url);
    }
};

// The icons of a folder's objects.
void Icons(const DesktopNode &folder, const char *extraClass, Page *page)
{
    std::string &html = page->html;
    html += std::string("<div class=\"icons ") + extraClass + "\">";
    // Folders appear here as icons too, besides the windows that Windows draws for them. All texts
    // of the object go through Html, because a quote or an angle bracket in a title would
    // otherwise break the markup. IconClass adds to the style sheet on the way but leaves html
    // alone.
    for (const DesktopNode &object : folder.contents)
        html += "<div class=\"object" + std::string(object.IsFolder() ? " folder" : " program") +
                (object.locked ? " locked" : "") + "\" title=\"" + Html(Hover(object, page->book)) +
                "\" data-object-id=\"" + Html(object.objectId) + "\"><span class=\"icon " +
                page->IconClass(object) + "\" role=\"img\"></span>" + (object.locked ? LOCK_MARK : "") +
                "<span class=\"name\">" + Html(TitleLine(object.title)) + "</span></div>";
    html += "</div>\n";
}

// Declared ahead because Window and Windows call each other, one level of folders at a time.
void Windows(const DesktopNode &folder, const char *extraClass, Page *page);

// A folder's window: its title bar, its icons, and below them the windows of its folders.
// An empty built-in folder is drawn small: its title bar alone.
void Window(const DesktopNode &folder, Page *page)
{
    // Windows sorts the folders into its two rows by this same condition; a change to one must be
    // made to the other, or small windows end up among the full ones.
    bool small = ExportSkipsFolder(folder) && folder.contents.empty();
    std::string &html = page->html;
    // The id is "o" and the object's handle, the same form that RenderPage gives the desktop's
    // heading, so every folder of the page can be addressed by its handle.
    html += "<section class=\"window" + std::string(small ? " small" : "") + "\" id=\"o" +
            std::to_string(folder.handle) + "\" title=\"" + Html(Hover(folder, page->book)) +
            "\"><header><span class=\"icon " + page->IconClass(folder) + "\"></span><span class=\"title\">" +
            Html(TitleLine(folder.title)) + "</span><span class=\"id\">" + Html(folder.objectId) +
            (small ? " (empty)" : "") + "</span></header>\n";
    if (!small) {
        if (folder.contents.empty())
            html += "<div class=\"empty\">(empty)</div>\n";
        else
            Icons(folder, "", page);
        // While this runs, page->html is swapped out and back. The reference html stays good,
        // since swap exchanges the contents of the strings and not the strings themselves, and the
        // closing tag below lands after the inner windows.
        Windows(folder, "", page);
    }
    html += "</section>\n";
}

void Windows(const DesktopNode &folder, const char *extraClass, Page *page)
{
    if (std::none_of(folder.contents.begin(), folder.contents.end(),
                     [](const DesktopNode &object) { return object.IsFolder(); }))
        return;
    // Full windows first, then the small ones of empty built-in folders in a row of their own.
    for (bool small : {false, true}) {
        // The page so far is set aside so that Window writes into an empty page->html, and the
        // second swap puts it back. With "A" on the page and "B" drawn by the loop, windows goes
        // from "A" to "B" while page->html returns to "A"; then B is appended inside its div. This
        // way a row without windows leaves no empty div behind. Nothing may leave the function
        // between the two swaps, or the page so far would be lost.
        std::string windows;
        std::swap(windows, page->html);
        for (const DesktopNode &object : folder.contents)
            if (object.IsFolder() && (ExportSkipsFolder(object) && object.contents.empty()) == small)
                Window(object, page);
        std::swap(windows, page->html);
        if (!windows.empty())
            page->html += std::string("<div class=\"windows ") + extraClass + "\">\n" + windows + "</div>\n";
    }
}

const char *Language(uint32_t codePage)
{
    // The result goes into the page's lang attribute. Chinese, Japanese and Korean share code
    // points for Han characters, and the language lets the browser pick the fitting glyph forms.
    // Every code page not listed counts as English.
    switch (codePage) {
    case 932:
    case 943: return "ja";
    case 949: return "ko";
    case 950: return "zh-Hant";
    case 1381: return "zh-Hans";
    default: return "en";
    }
}

// The folders where icon themes lie: XDG_DATA_HOME's, then XDG_DATA_DIRS's.
std::vector<fs::path> IconFolders()
{
    std::vector<fs::path> folders;
    std::optional<std::string> dataHome = wks::EnvValue("XDG_DATA_HOME");
    std::optional<std::string> home = wks::EnvValue("HOME");
    // A value that is unset, empty or relative is passed over, and the folder below HOME is used
    // instead; if HOME is no absolute path either, the user has no icon folder of their own.
    if (dataHome && !dataHome->empty() && (*dataHome)[0] == '/')
        folders.push_back(fs::path(*dataHome) / "icons");
    else if (home && !home->empty() && (*home)[0] == '/')
        folders.push_back(fs::path(*home) / ".local/share/icons");
    std::optional<std::string> dataDirs = wks::EnvValue("XDG_DATA_DIRS");
    std::stringstream dirs(dataDirs && !dataDirs->empty() ? *dataDirs : DATA_DIRS_DEFAULT);
    // The order of the list is kept, as RenderThemeIcon takes the first match. Empty and relative
    // parts are dropped: "/a::b:/c" gives /a/icons and /c/icons.
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && dir[0] == '/')
            folders.push_back(fs::path(dir) / "icons");
    return folders;
}

} // namespace

fs::path RenderThemeIcon(const std::string &name)
{
    // The name becomes part of a path, and a slash in it would lead the search out of the theme's
    // folders. Such a name gets an empty path, as does a name that is not found; PictureUrl turns
    // an empty path into "", because it has no extension.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.')
        return {};
    std::vector<fs::path> folders = IconFolders();
    std::error_code error;
    // The nesting sets the precedence: theme before size, size before folder. An Adwaita icon of
    // 16x16 therefore wins over a hicolor one of 48x48, and a 48x48 icon in /usr/share over a
    // scalable one of the same theme in the user's own folder.
    for (const char *theme : THEMES)
        for (const char *size : SIZES)
            for (const fs::path &folder : folders) {
                fs::path sized = folder / theme / size;
                if (!fs::is_directory(sized, error))
                    continue;
                std::vector<fs::path> contexts;
                // A folder that cannot be listed gives an iterator already at its end, so it
                // counts as empty and the search goes on.
                for (const auto &context : fs::directory_iterator(sized, error))
                    contexts.push_back(context.path());
                // A directory is listed in no particular order; sorting makes the same name give
                // the same picture on each run when several contexts have it.
                std::sort(contexts.begin(), contexts.end());
                // Within a context a PNG is preferred to an SVG. The extension is appended to the
                // name, not exchanged, so that a name with dots stays whole: "a.b" is looked for
                // as "a.b.png".
                for (const fs::path &context : contexts)
                    for (const char *extension : {".png", ".svg"})
                        if (fs::path file = context / (name + extension); fs::is_regular_file(file, error))
                            return file;
            }
    // Reached only when neither theme has the icon in any size; these files belong to no theme.
    for (const char *extension : {".png", ".svg"})
        if (fs::path file = fs::path("/usr/share/pixmaps") / (name + extension); fs::is_regular_file(file, error))
            return file;
    return {};
}

std::string RenderPage(const DesktopNode &desktop, const std::string &user, const ApplicationBook &book)
{
    Page page{book, {}, {}, {}};
    // Kept unescaped, since it goes through Html once in the page's title below; escaping it here
    // as well would show the entities as text.
    std::string heading = TitleLine(desktop.title) + (user.empty() ? "" : " \u2014 " + user);
    page.html += "<div class=\"user\" id=\"o" + std::to_string(desktop.handle) + "\" title=\"" +
                 Html(Hover(desktop, book)) + "\"><span class=\"title\">" + Html(TitleLine(desktop.title)) +
                 "</span>" + (user.empty() ? "" : " \u2014 " + Html(user)) + "</div>\n";
    Icons(desktop, "desktop-icons", &page);
    Windows(desktop, "desktop-windows", &page);
    // Put together last, because Icons and Windows above are what fill the icon style. The icon
    // rules follow STYLE in the same style element.
    return "<!DOCTYPE html>\n<html lang=\"" + std::string(Language(wks::ProcessCodePage())) +
           "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + Html(heading) + "</title>\n<style>" + STYLE +
           page.icons.Style() + "</style>\n</head>\n<body>\n" + page.html + "</body>\n</html>\n";
}

namespace {

// ---- The Linux view -----------------------------------------------------------------------------

const char LINUX_STYLE[] = R"(
.menu { margin: 14px 8px 0; }
.menu ul { list-style: none; margin: 0; padding: 0 0 0 18px; }
.menu > .window > ul { padding: 6px 10px 8px; }
.menu li { padding: 2px 0; color: #1d1d1d; }
.menu .row { display: flex; align-items: center; gap: 6px; }
.menu .row .icon { width: 20px; height: 20px; flex: none; }
.menu .submenu > .row .name { font-weight: bold; }
.menu code { color: #555; font-size: 11px; }
.object .command { display: block; color: #cfe0f0; font-size: 10px; overflow-wrap: anywhere; }
.window .object .command { color: #555; }
)";

// The counterpart of Page::IconClass for an entry of the exported view. The entry brings its icon
// along, so neither the book nor an object's setup is asked.
std::string ViewIconClass(const ExportViewItem &item, Page *page)
{
    std::string url;
    if (item.folder)
        url = page->ThemeUrl(FOLDER_ICON_NAME);
    else if (!item.icon.empty())
        url = item.icon[0] == '/' ? PictureUrl(item.icon) : page->ThemeUrl(item.icon);
    // A folder skips this step, so that without a theme icon it gets the built-in folder drawing
    // and not the theme's program icon.
    if (url.empty() && !item.folder)
        url = page->ThemeUrl(PROGRAM_ICON_NAME);
    return page->icons.ClassOf(url.empty() ? SvgUrl(item.folder ? FOLDER_ICON : PROGRAM_ICON) : url);
}

std::string ViewHover(const ExportViewItem &item)
{
    if (item.folder)
        return item.name;
    std::string text = item.name + "\nRuns: " + (item.command.empty() ? std::string("(no command)") : item.command);
    if (item.comment)
        text += "\n" + *item.comment;
    return text;
}

void ViewWindows(const std::vector<ExportViewItem> &items, const char *extraClass, Page *page);

void ViewIcons(const std::vector<ExportViewItem> &items, const char *extraClass, Page *page)
{
    std::string &html = page->html;
    html += std::string("<div class=\"icons ") + extraClass + "\">";
    for (const ExportViewItem &item : items) {
        html += "<div class=\"object" + std::string(item.folder ? " folder" : " program") + "\" title=\"" +
                Html(ViewHover(item)) + "\"><span class=\"icon " + ViewIconClass(item, page) +
                "\" role=\"img\"></span><span class=\"name\">" + Html(item.name) + "</span>";
        if (!item.folder && !item.command.empty())
            html += "<code class=\"command\">" + Html(item.command) + "</code>";
        html += "</div>";
    }
    html += "</div>\n";
}

// A desktop folder as the file manager opens it: its entries, and below them its folders.
void ViewWindows(const std::vector<ExportViewItem> &items, const char *extraClass, Page *page)
{
    // The same exchange of strings as in Windows, but with a single row, as the view has no small
    // windows. The call for the children below does it again one level down and restores this
    // level's half-written section before it returns.
    std::string windows;
    std::swap(windows, page->html);
    for (const ExportViewItem &folder : items) {
        if (!folder.folder)
            continue;
        page->html += "<section class=\"window\"><header><span class=\"icon " + ViewIconClass(folder, page) +
                      "\"></span><span class=\"title\">" + Html(folder.name) + "</span></header>\n";
        if (folder.children.empty())
            page->html += "<div class=\"empty\">(empty)</div>\n";
        else
            ViewIcons(folder.children, "", page);
        // Called for an empty folder too; it then finds no folders and adds nothing.
        ViewWindows(folder.children, "", page);
        page->html += "</section>\n";
    }
    std::swap(windows, page->html);
    if (!windows.empty())
        page->html += std::string("<div class=\"windows ") + extraClass + "\">\n" + windows + "</div>\n";
}

void ViewMenu(const std::vector<ExportViewItem> &items, Page *page)
{
    page->html += "<ul>";
    for (const ExportViewItem &item : items) {
        page->html += std::string("<li class=\"") + (item.folder ? "submenu" : "entry") + "\" title=\"" +
                      Html(ViewHover(item)) + "\"><span class=\"row\"><span class=\"icon " +
                      ViewIconClass(item, page) + "\"></span><span class=\"name\">" + Html(item.name) + "</span>";
        if (!item.folder)
            page->html += "<code>" + Html(item.command) + "</code>";
        // The row is closed before the submenu opens. The row is a flex container, and a list
        // inside it would stand beside the name instead of below it.
        page->html += "</span>";
        // Each level of the menu becomes a list within its parent's item, and the indentation
        // comes from the padding of the nested lists. A submenu without entries gives an empty
        // list.
        if (item.folder)
            ViewMenu(item.children, page);
        page->html += "</li>";
    }
    page->html += "</ul>\n";
}

} // namespace

std::string RenderLinuxPage(const ExportView &view, const std::string &user)
{
    // Page needs a book to refer to, but the view's functions never read it. It is static so that
    // the reference stays valid for as long as any page uses it.
    static const ApplicationBook NO_BOOK;
    Page page{NO_BOOK, {}, {}, {}};
    std::string heading = "Linux desktop" + (user.empty() ? "" : " \u2014 " + user);
    page.html += "<div class=\"user\"><span class=\"title\">Linux desktop</span>" +
                 (user.empty() ? "" : " \u2014 " + Html(user)) + "</div>\n";
    ViewIcons(view.desktop, "desktop-icons", &page);
    ViewWindows(view.desktop, "desktop-windows", &page);
    // An item made up only for its folder flag, which is all that ViewIconClass looks at for a
    // folder. It has to be asked before the style is read below, like every other icon.
    std::string menuIcon = ViewIconClass(ExportViewItem{true, "", "", "", std::nullopt, {}}, &page);
    page.html += "<div class=\"menu\"><section class=\"window\"><header><span class=\"icon " + menuIcon +
                 "\"></span><span class=\"title\">Applications menu</span></header>\n";
    if (view.menu.empty())
        page.html += "<div class=\"empty\">(empty)</div>\n";
    else
        ViewMenu(view.menu, &page);
    page.html += "</section></div>\n";
    return "<!DOCTYPE html>\n<html lang=\"" + std::string(Language(wks::ProcessCodePage())) +
           "\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + Html(heading) + "</title>\n<style>" + STYLE +
           LINUX_STYLE + page.icons.Style() + "</style>\n</head>\n<body>\n" + page.html + "</body>\n</html>\n";
}

bool RenderWriteFile(const fs::path &file, const std::string &text, std::string *why)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, because buffered text may reach the disk only now; a full disk would
    // otherwise go unnoticed. On success *why is left as it was.
    out.close();
    if (!out)
        *why = "cannot write " + file.string();
    return static_cast<bool>(out);
}

namespace {

// ---- The screenshot -------------------------------------------------------------------------

// The browser's command line for one job on the page (a screenshot or a dump of the DOM):
// headless, with the scratch folder's profile and crash folders and every background
// connection off, as the network may be closed. The sandbox is given up only where it
// cannot work, for root.
std::vector<std::string> BrowserCommand(const fs::path &scratch, const std::vector<std::string> &job)
{
    // The setting is taken whole as the program to start, so it cannot carry options of its own.
    // An empty value counts as unset.
    std::optional<std::string> setting = wks::EnvValue(RENDER_BROWSER_SETTING);
    std::vector<std::string> command = {setting && !setting->empty() ? *setting : BROWSER_DEFAULT,
                                        "--headless",
                                        "--disable-gpu",
                                        "--disable-quic",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--disable-breakpad",
                                        "--disable-crash-reporter",
                                        "--hide-scrollbars",
                                        "--user-data-dir=" + (scratch / "profile").string(),
                                        "--crash-dumps-dir=" + (scratch / "crashes").string()};
    if (::geteuid() == 0)
        command.push_back("--no-sandbox");
    command.insert(command.end(), job.begin(), job.end());
    return command;
}

// The browser's own folders below the user's home go to the scratch folder too.
EnvironmentChanges BrowserEnvironment(const fs::path &scratch)
{
    return {{"XDG_CONFIG_HOME", (scratch / "config").string()}, {"XDG_CACHE_HOME", (scratch / "cache").string()}};
}

// Runs the browser; false with *why naming what went wrong.
bool RunBrowser(const std::vector<std::string> &command, const fs::path &scratch, SpawnResult *run,
                std::string *why)
{
    *run = Spawn(command, BrowserEnvironment(scratch), BROWSER_LIMIT_SECONDS);
    // Tested first, because without a started process there is no exit status to judge.
    if (!run->started) {
        *why = "cannot start the browser " + command[0] + " (Debian package chromium, or set " +
               RENDER_BROWSER_SETTING + "): " + run->error;
        return false;
    }
    if (run->timedOut || run->exitCode != 0) {
        // Cuts the trailing line breaks and then keeps the last line: "a\nb\n\n" becomes "a\nb"
        // and then "b". When nothing is found, npos + 1 wraps round to 0, so empty output stays
        // empty and a single line is kept whole.
        std::string last = run->err.substr(0, run->err.find_last_not_of('\n') + 1);
        last = last.substr(last.find_last_of('\n') + 1);
        *why = "the browser failed" + std::string(run->timedOut ? " to finish in time" : "") +
               (last.empty() ? "" : ": " + last);
        return false;
    }
    return true;
}

// The page's laid-out height in the browser: the page with one line of script that writes
// its height into the DOM, which the browser then prints. 0 with *why when not measured.
int MeasureHeight(const std::string &page, const fs::path &scratch, std::string *why)
{
    // The script goes into a copy, so the page given by the caller, which the screenshot shows,
    // stays free of it.
    std::string measured = page;
    size_t end = measured.rfind("</body>");
    if (end == std::string::npos) {
        *why = "the page has no body";
        return 0;
    }
    // Placed at the very end of the body, the script runs when all content before it has been
    // parsed. Rounding up keeps the last partial row of pixels and gives whole digits to read
    // back: 812.4 becomes 813.
    measured.insert(end, std::string("<script>document.body.setAttribute(\"") + HEIGHT_ATTRIBUTE +
                             "\", String(Math.ceil(document.documentElement.getBoundingClientRect().height)));"
                             "</script>");
    fs::path html = scratch / "measure.html";
    if (!RenderWriteFile(html, measured, why))
        return 0;
    SpawnResult run;
    if (!RunBrowser(BrowserCommand(scratch, {"--window-size=" + std::to_string(PAGE_WIDTH) + "," +
                                                 std::to_string(MEASURE_HEIGHT),
                                             "--dump-dom", "file://" + html.string()}),
                    scratch, &run, why))
        return 0;
    // With the equals sign and quote the marker matches only the attribute that was set. The
    // script's own text is in the dump too, but there a quote and a comma follow the name.
    std::string marker = std::string(HEIGHT_ATTRIBUTE) + "=\"";
    size_t at = run.out.find(marker);
    int height = 0;
    // Without the marker, reading starts at the end of the output and the height stays 0. The
    // digits "1834" build up as 1, 18, 183, 1834. Stopping once the limit is passed keeps the
    // number at 1000009 at most, so a long run of digits cannot overflow the int.
    for (at = at == std::string::npos ? run.out.size() : at + marker.size();
         at < run.out.size() && std::isdigit(static_cast<unsigned char>(run.out[at])) != 0 && height <= PAGE_HEIGHT_MAX;
         ++at)
        height = height * 10 + (run.out[at] - '0');
    if (height <= 0)
        *why = "the browser did not lay the page out";
    else if (height > PAGE_HEIGHT_MAX)
        *why = "the page is " + std::to_string(height) + " pixels high, more than the browser can take in one "
                                                         "screenshot (" +
               std::to_string(PAGE_HEIGHT_MAX) + ")";
    // A page over the limit is reported as 0 as well, so the caller has one value to test for
    // failure, and *why has been set by then.
    return height > PAGE_HEIGHT_MAX ? 0 : height;
}

} // namespace

bool RenderScreenshot(const std::string &page, const fs::path &target, int *height, std::string *why)
{
    ScratchFolder scratch("deskctl-render");
    if (scratch.Path().empty()) {
        *why = "cannot make a temporary folder";
        return false;
    }
    // The browser runs twice, one run after the other on the same scratch profile: first to learn
    // the height, then to take a picture in a window of that height.
    int pageHeight = MeasureHeight(page, scratch.Path(), why);
    if (pageHeight == 0)
        return false;
    fs::path html = scratch.Path() / "desktop.html", shot = scratch.Path() / "desktop.png";
    if (!RenderWriteFile(html, page, why))
        return false;
    SpawnResult run;
    std::error_code error;
    // The screenshot covers the window, not the page, so the window gets the measured height; with
    // a lower one the bottom of the page would be missing.
    if (!RunBrowser(BrowserCommand(scratch.Path(), {"--screenshot=" + shot.string(),
                                                    "--window-size=" + std::to_string(PAGE_WIDTH) + "," +
                                                        std::to_string(pageHeight),
                                                    "file://" + html.string()}),
                    scratch.Path(), &run, why))
        return false;
    // An exit status of 0 does not prove that the picture was written, so the file itself is
    // looked for.
    if (!fs::is_regular_file(shot, error)) {
        *why = "the browser made no screenshot";
        return false;
    }
    // The target is touched only now, when there is a picture, so an earlier failure leaves an
    // existing file as it was. Copying also works when the target lies on another file system,
    // where a rename would fail.
    fs::copy_file(shot, target, fs::copy_options::overwrite_existing, error);
    if (error) {
        *why = "cannot write " + target.string() + ": " + error.message();
        return false;
    }
    // The caller may pass nullptr when the height is of no interest; it is set only on success.
    if (height != nullptr)
        *height = pageHeight;
    return true;
}

} // namespace xdg
