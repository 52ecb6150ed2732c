// What a change of the domain does to every user: per user the desktop objects, store
// values, parameters and Linux desktop entries of a first refresh from the old domain
// against one from the new, with users of an unchanged assignment passed over unrefreshed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "review/domainpreview.h"
#include "review/statediff.h"

namespace xdg {

// A parameter of an application whose value differs ("" before when it is new, "" after
// when it is gone; the flags tell an empty value apart).
struct ParameterChange {
    std::string id, level, name; // level "domain" or "user"
    std::string before, after;
    bool hadBefore = false, hasAfter = false;
};

// A field of a Linux desktop entry that the desktop export would write differently. The
// entry of a program object that starts the launcher is named by its menu file
// (deskrefresh-ID.desktop); its fields are the desktop place, Name, Icon, the object ID and
// the command that the launcher runs (LINUX_EXEC, the user level's value first).
struct EntryChange {
    std::string file, field;
    std::string before, after; // "" where the entry or the field is missing
};

enum class UserStatus { Unchanged,
                        Changed,
                        Added,
                        Removed };

struct UserDiff {
    std::string user; // UTF-8, as the domain spells it (the new side's when both have it)
    UserStatus status = UserStatus::Unchanged;
    bool refreshed = false;         // false: the same assignment on both sides, nothing was run
    std::optional<StateDiff> state; // objects and store values, when refreshed
    std::vector<ParameterChange> parameters;
    std::vector<EntryChange> entries;
};

struct DomainDiffResult {
    std::vector<UserDiff> users; // the old side's users in order, then the new side's others
    size_t refreshes = 0;        // scratch refreshes run
};

// Compares what every user (or only the named users, any side) gets from the two domains
// in the code page. nullopt with *why when a side is faulty, a named user is in neither, or
// a refresh cannot run or fails.
std::optional<DomainDiffResult> DomainDiff(const PreviewDomain &before, const PreviewDomain &after,
                                           const std::vector<std::string> &onlyUsers, uint32_t codePage,
                                           std::string *why);

// The fields of the Linux desktop entries the export would write for a state, by menu file.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
DomainLinuxEntries(const wks::StateImage &state);

} // namespace xdg
