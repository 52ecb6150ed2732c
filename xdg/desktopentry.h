// An exported program object as a desktop entry: its text (name, the launcher's Exec line with
// the command's file field code, working folder, icon, categories and the other Linux settings
// of the application), which objects the export leaves out, where the merged menu goes for
// the session's menu prefix.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xdg/desktoptree.h"
#include "xdg/planfacts.h"
#include "lan/linuxvalues.h"
#include "state/image.h"

namespace xdg {

// The application parameters that say how an application runs on Linux.
inline constexpr char SETTING_EXEC[] = "LINUX_EXEC";
inline constexpr char SETTING_CATEGORIES[] = "LINUX_CATEGORIES";
inline constexpr char SETTING_ICON[] = "LINUX_ICON";
inline constexpr char SETTING_COMMENT[] = "LINUX_COMMENT";
inline constexpr char SETTING_MIMETYPES[] = "LINUX_MIMETYPES";
inline constexpr char SETTING_TERMINAL[] = "LINUX_TERMINAL";
// The most bytes the Linux settings can take in an entry: each byte of the code page is at
// most three of UTF-8, and each of those at most two once escaped.
inline constexpr size_t ENTRY_SETTINGS_BYTES_MAX = 6 * wks::LINUX_VALUES_BYTES_TOTAL;

// The parameters of every application of the store as the last refresh received them, by
// application ID in UTF-8.
using ApplicationBook = std::map<std::string, std::vector<wks::StoreParameter>>;

ApplicationBook ApplicationBookOf(const wks::StateImage &image);

// The committed store's book; nullopt with *why when the state cannot be read.
std::optional<ApplicationBook> ApplicationBookRead(std::string *why);

// A parameter's value: the user level's before the domain level's; nullopt when neither
// level gave it, or when the value of a Linux setting is longer than its bound
// (wks::LinuxValueBytesMax). Cannot fail.
std::optional<std::string> ApplicationSetting(const std::vector<wks::StoreParameter> &parameters,
                                              std::string_view name);

// The same through the book, for the application ID; nullopt also for an ID it lacks.
std::optional<std::string> ApplicationSetting(const ApplicationBook &book, const std::string &id,
                                              std::string_view name);

// The program object's working folder: its STARTUPDIR when that is an absolute path, else "".
std::string StartupFolder(const DesktopNode &program);

// The icon an entry names: LINUX_ICON (a theme icon name, written without a file extension,
// or an absolute path), else the object's icon file when it exists, else "". With facts, the
// look at the icon file goes through them (and is kept there).
std::string EntryIcon(const DesktopNode &program, const ApplicationBook &book, const std::string &id,
                      PlanFacts *facts = nullptr);

// A string value of a desktop entry: backslash, newline, tab and carriage return as their
// escapes, any other control character as a blank, a leading blank kept as \s. Cannot fail.
std::string EntryString(std::string_view text);

// What a person sees of an exported entry and what it runs: the name (the title as one
// line, else the ID), the comment (nullopt when none or the same as the name), the icon as
// EntryIcon gives it, and the application's Linux command (nullopt when it sets none).
struct EntryFields {
    std::string name;
    std::optional<std::string> comment;
    std::string icon;
    std::optional<std::string> command;
};

// The fields of the entry that DesktopEntryText writes for the program object. Cannot fail.
EntryFields EntryFieldsOf(const DesktopNode &program, const std::string &id, const ApplicationBook &book,
                          PlanFacts *facts = nullptr);

// The desktop entry of a program object that starts the launcher with the application ID.
// Cannot fail; a setting that a desktop entry cannot carry is left out. With facts, the looks
// at the icon file and the startup folder go through them.
std::string DesktopEntryText(const DesktopNode &program, const std::string &id,
                             const std::filesystem::path &launcher, const ApplicationBook &book,
                             PlanFacts *facts = nullptr);

// True when the export leaves the folder out: one of the workstation's built-in folders
// (an object ID "<WP_…>"), or a locked folder, that holds no exported object at any depth.
bool ExportSkipsFolder(const DesktopNode &folder);

// True when the folder holds an object that starts the launcher, at any depth.
bool HoldsLaunchers(const DesktopNode &folder);

// The merged-menu folder below menusFolder ($XDG_CONFIG_HOME/menus) that a menu of the
// session's XDG_MENU_PREFIX reads ("PREFIXapplications-merged"); nullopt when no prefix is
// set or it is not a plain name.
std::optional<std::filesystem::path> PrefixedMergeFolder(const std::filesystem::path &menusFolder);

} // namespace xdg
