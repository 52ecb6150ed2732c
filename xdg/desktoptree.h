// The desktop as a tree for the commands that show or export it as a whole (export, plan,
// render): the desktop folder and its objects to any depth, texts in UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/image.h"

namespace xdg {

struct DesktopNode {
    uint32_t handle = 0;                                    // object handle
    std::string className;                                  // UTF-8, like every text here
    std::string title;                                      // as stored (a carriage return stays)
    std::string objectId;                                   // "" when none
    bool locked = false;                                    // ZR_NODELETE=YES in force
    std::vector<std::pair<std::string, std::string>> setup; // the other stored keywords
    std::vector<DesktopNode> contents;                      // a folder's objects, in order

    bool IsFolder() const;
    // The value of a setup keyword (ASCII case ignored), "" when the object has none.
    std::string Setup(std::string_view keyword) const;
    // The application ID when the object starts the launcher KOVELRUN.EXE, else nullopt.
    std::optional<std::string> LauncherId() const;
};

// The desktop folder "<WP_DESKTOP>" with everything in it; nullopt when the image has none.
std::optional<DesktopNode> DesktopTree(const wks::StateImage &image);

// The desktop of the committed state, and in *logonUser (when not null) who is logged on;
// nullopt, with the reason in *why, when the state cannot be read or has no desktop.
std::optional<DesktopNode> CommittedDesktop(std::string *logonUser, std::string *why);

// The title as one line for a person: control characters (the carriage return a title may
// end in among them) become blanks, and blanks at either end go.
std::string TitleLine(std::string_view title);

} // namespace xdg
