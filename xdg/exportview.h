// The Linux view of a desktop: what the export makes of it, as the Linux desktop shows it (the
// entries' names, icons, comments and commands, the folders of the desktop and the submenus
// of the applications menu), without writing a file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "xdg/desktopentry.h"
#include "xdg/desktoptree.h"

namespace xdg {

// An exported entry or folder.
struct ExportViewItem {
    bool folder = false;
    std::string name;                     // the entry's Name, or the folder's name
    std::string icon;                     // an entry's Icon ("" when none)
    std::string command;                  // an entry's Linux command ("" when its application sets none)
    std::optional<std::string> comment;   // an entry's Comment
    std::vector<ExportViewItem> children; // a folder's entries and folders, in order
};

struct ExportView {
    std::vector<ExportViewItem> desktop; // the desktop folder's entries and folders
    std::vector<ExportViewItem> menu;    // the merged menu's entries and submenus
};

// The view of the desktop with the applications' settings of the book: the same objects,
// folders and fields as ExportWrite writes. Cannot fail.
ExportView ExportViewOf(const DesktopNode &desktop, const ApplicationBook &book);

} // namespace xdg
