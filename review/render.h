// The picture of the desktop (the workstation's or its Linux view): a self-contained page, and
// its screenshot by a headless browser.
#pragma once

#include <filesystem>
#include <string>

#include "xdg/desktopentry.h"
#include "xdg/desktoptree.h"
#include "xdg/exportview.h"

namespace xdg {

// The setting that names the browser taking screenshots (chromium on PATH when unset).
inline constexpr char RENDER_BROWSER_SETTING[] = "WKS_CHROMIUM";

// The page of the desktop for the user ("" for nobody), with no script and nothing fetched:
// the desktop's icons in a grid, each folder open as a window below the icons of the folder
// it lies in, each program with its icon (LINUX_ICON through the icon theme or as a file, else
// its icon file), locked objects marked, object IDs on hover.
std::string RenderPage(const DesktopNode &desktop, const std::string &user, const ApplicationBook &book);

// The page of the Linux view for the user ("" for nobody), with no script and nothing
// fetched: the desktop's entries and folders in a grid, each folder open as a window below,
// each entry with its icon (through the icon theme or as a file), name and command, and the
// applications menu as nested lists.
std::string RenderLinuxPage(const ExportView &view, const std::string &user);

// The file of an icon of the icon theme (Adwaita, then hicolor, then the pixmaps folder) in
// a form a browser shows (PNG or SVG), the nearest to 48 pixels; "" when there is none.
std::filesystem::path RenderThemeIcon(const std::string &name);

// Writes the text to the file; false with *why.
bool RenderWriteFile(const std::filesystem::path &file, const std::string &text, std::string *why);

// Has the browser lay the page out, measures its height there, and take a screenshot of all
// of it into target; *height (when not null) gets the picture's height in pixels. The
// browser's profile and crash folders are temporary and removed. False with *why.
bool RenderScreenshot(const std::string &page, const std::filesystem::path &target, int *height,
                      std::string *why);

} // namespace xdg
