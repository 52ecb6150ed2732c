// Text inside the markup deskctl writes: the menus of the desktop export (XML) and the
// picture of the desktop (HTML).
#pragma once

#include <string>
#include <string_view>

namespace xdg {

// The text with &, <, > and " as character references. inAttribute: the apostrophe and
// the line break too, so that the text can stand in any attribute and keep its lines.
std::string MarkupText(std::string_view text, bool inAttribute);

} // namespace xdg
