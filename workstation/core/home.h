// The workstation's state directory (WKS_HOME) and the module folder beside the programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wks {

// WKS_HOME, else $XDG_STATE_HOME/deskrefresh, else ~/.local/state/deskrefresh; once that
// folder exists and passes the checks of HomeEnsure, its real path (links in the path
// resolved), the same for the rest of the process.
std::filesystem::path HomePath();

// Creates the home folder (mode 0700, and its missing parents likewise) when missing. Fails
// (false, reason in *why) when the folder itself is a symbolic link, is not a folder, belongs
// to another user, is writable by its group or by every user, cannot be made, or has too
// long a name for the files it is to hold; folders it made before a failure are removed
// again. Existing parents may be links; HomePath then gives the real path.
bool HomeEnsure(std::string *why);

// True when the database and its side files (-wal, -shm, -journal), where they exist, are
// regular files of the effective user that neither their group nor every user may write,
// and their folder passes the checks of HomeEnsure; else false with the first refusal in
// *why. Whoever could write one of them could hand this user a
// desktop of their choosing.
bool HomeDatabaseTrusted(const std::filesystem::path &database, std::string *why);

// Undoes what HomeEnsure made in this process, after a set-up that failed: the folders it
// created, as far as they are empty then.
void HomeUndoCreate();

// The folder of loadable modules installed beside the programs: modules/ inside the
// library's own folder when that folder is a private one named deskrefresh (an installed
// tree: <libdir>/deskrefresh/modules), else deskrefresh/ beside the library (a build tree);
// empty when the library's place cannot be found.
std::filesystem::path ModuleFolder();

// A setting: the variable of the process environment, else the site configuration's value
// for it (core/site.h), nullopt when neither has one.
std::optional<std::string> EnvValue(const char *name);

} // namespace wks
