// The user's named folders (desktop, documents, …) as the user's user-dirs.dirs gives them,
// read as data: nothing of the file is ever run or sourced.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace xdg {

// The folder that the line "XDG_<NAME>_DIR=..." of a user-dirs.dirs text names for the
// user of home: a quoted value that begins with "$HOME" (then "/" or the closing quote) or
// "/", backslash escaping the next character, trailing slashes dropped. Lines that have
// another form are passed over, as are comments; the last line of the name counts.
// nullopt when no line gives it.
std::optional<std::filesystem::path> UserDirsValue(std::string_view text, std::string_view name,
                                                   const std::filesystem::path &home);

// The user's desktop folder: what $XDG_CONFIG_HOME/user-dirs.dirs (else HOME/.config/...)
// names, unless that is HOME itself (no desktop folder is configured) or the file is
// missing, not a regular file or longer than it may be; else HOME/Desktop. Cannot fail.
std::filesystem::path UserDesktopFolder(const std::filesystem::path &home);

} // namespace xdg
