// Texts of the workstation's code page as a person sees them on a Linux desktop (UTF-8),
// and a person's UTF-8 back in the code page.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace xdg {

// A text of the process code page for a person, as UTF-8; bytes that the code page cannot
// give are shown as U+FFFD.
std::string ShowText(std::string_view codePageText);

// A person's UTF-8 argument in the process code page; nullopt when it cannot be written so.
std::optional<std::string> CodePageText(std::string_view utf8);

} // namespace xdg
