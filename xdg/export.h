// The desktop export: program objects as desktop entries that call the launcher, folders as
// folders, in the user's desktop folder, and every program object in the applications menu,
// its folder chain as nested submenus. The export's record lists what the export made, so
// that the next one replaces or removes only that, however the last one ended.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "xdg/desktoptree.h"

namespace xdg {

// The folders the export writes below.
struct ExportRoots {
    std::filesystem::path desktop;      // the user's desktop folder
    std::filesystem::path applications; // $XDG_DATA_HOME/applications
    std::filesystem::path directories;  // $XDG_DATA_HOME/desktop-directories
    std::filesystem::path menus;        // $XDG_CONFIG_HOME/menus/applications-merged
    // The merge folders that menus of the session's XDG_MENU_PREFIX read.
    std::vector<std::filesystem::path> prefixMenus;
    // $XDG_CONFIG_HOME/menus, and the names of the menu files desktops read there
    // ("applications.menu", and the one behind XDG_MENU_PREFIX): the export writes each for a
    // layout that also sorts applications by category, unless the user has one of their own
    // (none when userMenus is empty).
    std::filesystem::path userMenus;
    std::vector<std::string> userMenuNames;
    std::filesystem::path record; // the export's own folder: its record, key and lock
};

// What an export wrote.
struct ExportCounts {
    size_t programs = 0;            // program objects exported
    size_t folders = 0;             // folders exported
    size_t leftOut = 0;             // objects that do not start the launcher, not exported
    size_t removed = 0;             // files and folders of an earlier export removed
    std::vector<std::string> notes; // lines for a person: what the export passed over, and why
    bool steady = false;            // ExportCommitted found nothing to do, by its steady note
    std::string fullBecause;        // else why it did the full work ("" for ExportWrite)
    size_t checked = 0;             // files and folders the steady check looked at
};

// The roots for the user of HOME: desktopDir when given (absolute), else the desktop
// folder that the user's user-dirs.dirs names (UserDesktopFolder), else HOME/Desktop; the record in
// $XDG_STATE_HOME/deskrefresh-export (HOME/.local/state/… by default); nullopt with *why
// when HOME names no folder or a root cannot stand in the record.
std::optional<ExportRoots> ExportRootsFind(const std::optional<std::filesystem::path> &desktopDir,
                                           std::string *why);

// The launcher that exported entries start: kovelrun beside the running program; nullopt
// with *why when it is missing.
std::optional<std::filesystem::path> ExportLauncher(std::string *why);

// Exports the desktop, one export at a time (it waits for another), and removes what the
// previous export made that this one did not make again. Only paths the record names are
// removed, below any folder the record names (one that is no longer the desktop folder
// included, said in a note), never through a link, and only while they hold the bytes the
// export wrote. True with *counts; false with *why. Stopped or failed at any point, what was
// written so far stays recorded as the export's, so that the next export makes exactly
// what an uninterrupted one makes. An empty desktop removes every file the export made
// but leaves an empty merged menu; ExportRemoveAll removes that too.
bool ExportWrite(const DesktopNode &desktop, const ExportRoots &roots, const std::filesystem::path &launcher,
                 ExportCounts *counts, std::string *why);

// Exports the desktop of the committed state, as ExportWrite does, unless the steady note
// that the last such export left shows that nothing it depends on changed since: the
// committed state (by its seal, without reading it), the export's options and environment,
// every file and folder of the export, and the outside files its plan looked at. Then
// nothing is read or written beyond those looks, and *counts says what the last export
// made (steady set). True with *counts; false with *why.
bool ExportCommitted(const ExportRoots &roots, const std::filesystem::path &launcher, ExportCounts *counts,
                     std::string *why);

// Removes everything the export made below every folder its record names (folders the user
// keeps files in stay, recorded) and, once nothing of it is left, its record. *counts gets
// the number removed and a note for each thing left, saying why. False with *why.
bool ExportRemoveAll(const ExportRoots &roots, ExportCounts *counts, std::string *why);

} // namespace xdg
