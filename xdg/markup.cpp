// The escapes of markup text, one character at a time.
#include "xdg/markup.h"

namespace xdg {

std::string MarkupText(std::string_view text, bool inAttribute)
{
    std::string escaped;
    for (char c : text) {
        switch (c) {
        case '&': escaped += "&amp;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        case '"': escaped += "&quot;"; break;
        case '\'': escaped += inAttribute ? "&#39;" : "'"; break;
        case '\n': escaped += inAttribute ? "&#10;" : "\n"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

} // namespace xdg
