// The picture of the desktop: a self-contained page, and its screenshot by a headless browser.
#pragma once

#include <filesystem>
#include <string>

#include "desktoptree.h"

namespace xdg {

// The setting that names the browser taking screenshots (chromium on PATH when unset).
inline constexpr char RENDER_BROWSER_SETTING[] = "WKS_CHROMIUM";

// The page of the desktop for the user ("" for nobody), with no script and nothing fetched;
// *height: the window height, in pixels, that shows it whole.
std::string RenderPage(const DesktopNode &desktop, const std::string &user, int *height);

// Writes the text to the file; false with *why.
bool RenderWriteFile(const std::filesystem::path &file, const std::string &text, std::string *why);

// Has the browser take a screenshot of the page, height pixels high, into target; false with *why.
bool RenderScreenshot(const std::string &page, int height, const std::filesystem::path &target, std::string *why);

} // namespace xdg
