// The workstation's state directory (WKS_HOME) and the module folder beside the programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wks {

// WKS_HOME, else $XDG_STATE_HOME/deskrefresh, else ~/.local/state/deskrefresh.
std::filesystem::path HomePath();

// Creates the home folder (mode 0700, and its missing parents likewise) when missing. Fails
// (false, reason in *why) when the folder itself is a symbolic link, is not a folder, belongs
// to another user, is world-writable, or cannot be made. Existing parents may be links.
bool HomeEnsure(std::string *why);

// The folder of loadable modules installed beside the programs: <libdir>/deskrefresh, where
// libdir holds the workstation library; empty when the library's place cannot be found.
std::filesystem::path ModuleFolder();

// A variable of the process environment, nullopt when unset.
std::optional<std::string> EnvValue(const char *name);

} // namespace wks
