// The Linux view of a desktop, by the rules and the entry fields the export itself uses: the
// desktop keeps every folder but the built-in and locked ones with nothing exported in them,
// the menu keeps the folders that hold an entry at some depth.
#include "xdg/exportview.h"

namespace xdg {

namespace {

const char FOLDER_NAME_DEFAULT[] = "Folder";

ExportViewItem Entry(const DesktopNode &program, const std::string &id, const ApplicationBook &book)
{
    EntryFields fields = EntryFieldsOf(program, id, book);
    ExportViewItem item;
    item.name = std::move(fields.name);
    item.icon = std::move(fields.icon);
    item.command = fields.command.value_or("");
    item.comment = std::move(fields.comment);
    return item;
}

ExportViewItem Folder(const DesktopNode &folder)
{
    ExportViewItem item;
    item.folder = true;
    item.name = TitleLine(folder.title);
    if (item.name.empty())
        item.name = FOLDER_NAME_DEFAULT;
    return item;
}

std::vector<ExportViewItem> DesktopItems(const DesktopNode &folder, const ApplicationBook &book)
{
    std::vector<ExportViewItem> items;
    for (const DesktopNode &object : folder.contents) {
        if (ExportSkipsFolder(object))
            continue;
        if (object.IsFolder()) {
            items.push_back(Folder(object));
            items.back().children = DesktopItems(object, book);
        } else if (std::optional<std::string> id = object.LauncherId()) {
            items.push_back(Entry(object, *id, book));
        }
    }
    return items;
}

std::vector<ExportViewItem> MenuItems(const DesktopNode &folder, const ApplicationBook &book)
{
    std::vector<ExportViewItem> items;
    for (const DesktopNode &object : folder.contents) {
        if (object.IsFolder() && HoldsLaunchers(object)) {
            items.push_back(Folder(object));
            items.back().children = MenuItems(object, book);
        } else if (std::optional<std::string> id = object.LauncherId()) {
            items.push_back(Entry(object, *id, book));
        }
    }
    return items;
}

} // namespace

ExportView ExportViewOf(const DesktopNode &desktop, const ApplicationBook &book)
{
    return ExportView{DesktopItems(desktop, book), MenuItems(desktop, book)};
}

} // namespace xdg
