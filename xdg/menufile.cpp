// The export's applications menu: an entry per program object, a description per folder, the
// merged menu that nests each folder chain as submenus, and, for a layout that also sorts
// applications by their categories, the user's menu file that keeps each of ours out of
// those category menus, so that every application shows once.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/home.h"
#include "xdg/exporter.h"
#include "xdg/markup.h"

namespace xdg {

namespace fs = std::filesystem;

namespace {

const char MENU_FILE_BASE[] = "deskrefresh";

std::string XmlText(std::string_view text) { return MarkupText(text, false); }

// True when a folder holds a program object at some depth.
bool HoldsPrograms(const DesktopNode &folder)
{
    return std::any_of(folder.contents.begin(), folder.contents.end(), [](const DesktopNode &object) {
        return object.IsFolder() ? HoldsPrograms(object) : object.LauncherId().has_value();
    });
}

constexpr size_t PARENT_MENU_BYTES_MAX = 1 << 20;
constexpr size_t MENU_DEPTH_MAX = 16;

// The menu file of that name which the user's one merges as its parent: the first below the
// folders of XDG_CONFIG_DIRS (/etc/xdg when unset); nullopt when there is none.
std::optional<fs::path> ParentMenu(const std::string &name, PlanFacts *facts)
{
    std::optional<std::string> dirs = wks::EnvValue("XDG_CONFIG_DIRS");
    std::string list = dirs && !dirs->empty() ? *dirs : "/etc/xdg";
    for (size_t start = 0; start <= list.size();) {
        size_t end = std::min(list.find(':', start), list.size());
        std::string folder = list.substr(start, end - start);
        start = end + 1;
        if (folder.empty() || folder[0] != '/')
            continue;
        fs::path path = fs::path(folder).lexically_normal() / "menus" / name;
        if (facts->Kind(path.string()) == PathKind::Regular)
            return path;
    }
    return std::nullopt;
}

// A menu of the parent file: its name as written there (markup kept) and its submenus.
struct ParentMenuNode {
    std::string name;
    std::vector<ParentMenuNode> menus;
};

// The menus of a menu file, read for their names only: comments are passed over, and a
// menu deeper than MENU_DEPTH_MAX is left out with what it holds.
ParentMenuNode ParentMenuTree(const std::string &text)
{
    ParentMenuNode root;
    std::vector<ParentMenuNode *> open; // the menus around the read position
    size_t skipped = 0;                 // menus left out, still open
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
        if (text.compare(at, 4, "<!--") == 0) {
            size_t end = text.find("-->", at + 4);
            if (end == std::string::npos)
                break;
            at = end + 2;
        } else if (text.compare(at, 6, "<Menu>") == 0) {
            if (skipped > 0 || open.size() >= MENU_DEPTH_MAX) {
                ++skipped;
            } else if (open.empty()) {
                open.push_back(&root);
            } else {
                open.back()->menus.emplace_back();
                open.push_back(&open.back()->menus.back());
            }
        } else if (text.compare(at, 7, "</Menu>") == 0) {
            if (skipped > 0)
                --skipped;
            else if (!open.empty())
                open.pop_back();
        } else if (text.compare(at, 6, "<Name>") == 0 && skipped == 0 && !open.empty() && open.back()->name.empty()) {
            size_t end = text.find("</Name>", at + 6);
            if (end == std::string::npos)
                break;
            open.back()->name = text.substr(at + 6, end - at - 6);
        }
    }
    return root;
}

// The parent's submenus again, each with our entries excluded from it.
void ExcludingMenus(const std::vector<ParentMenuNode> &menus, const std::string &excludes, size_t depth,
                    std::string *xml)
{
    std::string indent(2 * depth, ' ');
    for (const ParentMenuNode &menu : menus) {
        if (menu.name.empty() || menu.name.find_first_of("<>") != std::string::npos)
            continue;
        *xml += indent + "<Menu>\n" + indent + "  <Name>" + menu.name + "</Name>\n" + indent + "  <Exclude>\n" +
                excludes + indent + "  </Exclude>\n";
        ExcludingMenus(menu.menus, excludes, depth + 1, xml);
        *xml += indent + "</Menu>\n";
    }
}

} // namespace

// The menu of one folder: its program objects as included entries, its folders that hold
// programs as submenus, each with a description file of its own.
bool Exporter::MenuFolder(const DesktopNode &folder, const Place &apps, const Place &dirs, std::string *xml,
                          int depth, std::vector<std::string> *ids)
{
    std::string indent(2 * static_cast<size_t>(depth), ' ');
    std::string includes;
    for (const DesktopNode &object : folder.contents) {
        if (object.IsFolder() && HoldsPrograms(object)) {
            std::string menuName = std::string(EXPORT_MENU_PREFIX) + "folder-" + std::to_string(++menuFolders_);
            std::optional<std::string> file = Claim(dirs, menuName, ".directory", false, true);
            std::string title = TitleLine(object.title);
            std::string description = "[Desktop Entry]\nType=Directory\nVersion=1.0\nName=" +
                                      EntryString(title.empty() ? std::string("Folder") : title) +
                                      "\nIcon=folder\n";
            if (!file || !PutFile(dirs, *file, description, EXPORT_ENTRY_MODE))
                return false;
            *xml += indent + "<Menu>\n" + indent + "  <Name>" + XmlText(menuName) + "</Name>\n" + indent +
                    "  <Directory>" + XmlText(*file) + "</Directory>\n";
            if (!MenuFolder(object, apps, dirs, xml, depth + 1, ids))
                return false;
            *xml += indent + "</Menu>\n";
        } else if (std::optional<std::string> id = object.LauncherId()) {
            std::string base = std::string(EXPORT_MENU_PREFIX) + AsciiName(*id);
            std::optional<std::string> file = KeptEdit(apps, base, ".desktop", true);
            if (!file) {
                file = Claim(apps, base, ".desktop", false, true);
                if (!file || !PutFile(apps, *file, DesktopEntry(object, *id), EXPORT_ENTRY_MODE))
                    return false;
            }
            includes += indent + "  <Filename>" + XmlText(*file) + "</Filename>\n";
            ids->push_back(*file);
        }
    }
    if (!includes.empty())
        *xml += indent + "<Include>\n" + includes + indent + "</Include>\n";
    return true;
}

bool Exporter::PlanMenu(const DesktopNode &desktop, const ExportRoots &roots)
{
    std::optional<Place> apps = RootPlace(roots.applications), dirs = RootPlace(roots.directories);
    std::string xml;
    std::vector<std::string> ids;
    if (!apps || !dirs || !MenuFolder(desktop, *apps, *dirs, &xml, 1, &ids))
        return false;
    std::string menu = "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd\">\n"
                       "<!-- Made by the desktop export of deskctl; the next export replaces it. -->\n"
                       "<Menu>\n  <Name>Applications</Name>\n" +
                       xml + "</Menu>\n";
    // The same merged menu in the default merge folder and in that of the session's menu prefix.
    std::vector<fs::path> mergeFolders = {roots.menus};
    mergeFolders.insert(mergeFolders.end(), roots.prefixMenus.begin(), roots.prefixMenus.end());
    for (const fs::path &folder : mergeFolders) {
        std::optional<Place> menus = RootPlace(folder);
        std::optional<std::string> file =
            menus ? Claim(*menus, MENU_FILE_BASE, ".menu", false, true) : std::nullopt;
        if (!file || !PutFile(*menus, *file, menu, EXPORT_ENTRY_MODE))
            return false;
    }
    return PlanUserMenu(roots, ids);
}

// A layout that sorts applications into menus by their categories would show each of ours
// twice: there, and in the folder chain of the merged menu. An exclusion in the merged menu
// comes too early to act on those menus, so the user's own menu file merges the layout's
// (its parent) and then excludes our entries from each of its menus. Where the user or a
// menu editor made that file, it stays theirs, and a note says what that means.
bool Exporter::PlanUserMenu(const ExportRoots &roots, const std::vector<std::string> &ids)
{
    if (ids.empty() || roots.userMenus.empty())
        return true;
    for (const std::string &name : roots.userMenuNames) {
        std::optional<fs::path> parent = ParentMenu(name, &facts_);
        std::optional<FileContent> parentFile;
        if (parent) {
            Fd folder(::open(parent->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            parentFile = folder.valid() ? ReadFileAt(folder.get(), name, PARENT_MENU_BYTES_MAX) : std::nullopt;
            facts_.Content(parent->string(), PARENT_MENU_BYTES_MAX,
                           OutsideFileDigest(parentFile ? std::optional<std::string>(parentFile->bytes) : std::nullopt));
        }
        ParentMenuNode layout = parentFile ? ParentMenuTree(parentFile->bytes) : ParentMenuNode{};
        if (layout.menus.empty() || parent->string().find_first_of("<>&") != std::string::npos)
            continue; // no layout of menus to keep our entries out of
        std::optional<Place> menus = RootPlace(roots.userMenus);
        if (!menus)
            return false;
        bool free = !Present(*menus, name);
        if (!free && !Owned(*menus, name, false)) {
            notes_.push_back("left the menu file " + menus->root + "/" + name +
                             " as it is the user's: applications of the export may show twice in that menu");
            continue;
        }
        std::string excludes;
        for (const std::string &id : ids)
            excludes += "      <Filename>" + XmlText(id) + "</Filename>\n";
        std::string xml;
        ExcludingMenus(layout.menus, excludes, 1, &xml);
        // The parent's path is named as well: not every menu reader finds the parent itself.
        std::string menu =
            "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd\">\n"
            "<!-- Made by the desktop export of deskctl; the next export replaces it. A menu editor's\n"
            "     changes make it the user's, and the export leaves it alone from then on. -->\n"
            "<Menu>\n  <Name>" +
            (layout.name.empty() || layout.name.find_first_of("<>") != std::string::npos ? "Applications"
                                                                                         : layout.name) +
            "</Name>\n  <MergeFile type=\"parent\">" + parent->string() + "</MergeFile>\n" + xml + "</Menu>\n";
        claimed_[{menus->root, menus->path}].insert(name);
        if (!PutFile(*menus, name, menu, EXPORT_ENTRY_MODE))
            return false;
    }
    return true;
}

} // namespace xdg
