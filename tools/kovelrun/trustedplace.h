// Places the launcher may run a program from or in: folders and files that no other user can
// have written or can still change.
#pragma once

#include <optional>
#include <string>

namespace kovelrun {

// The folder, links resolved, when it and every folder above it belong to this user or
// root and neither their group nor others may write them; a folder of root's with the
// sticky bit (as /tmp) passes, as nobody else can rename or remove what lies in it.
// nullopt with *why (the folder others can write, or why it cannot be resolved).
std::optional<std::string> TrustedFolder(const std::string &folder, std::string *why);

// The program a relative path names from the working folder, links resolved, when the file
// is this user's or root's and writable by neither group nor others, and the folder it lies
// in and the one the path names it through are trusted as TrustedFolder says. nullopt with
// *why.
std::optional<std::string> TrustedRelativeProgram(const std::string &path, std::string *why);

} // namespace kovelrun
