// What a refresh changed: the objects and folders that went, came and changed between two
// states of the workstation, and the store values added, dropped and rewritten.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "xdg/desktoptree.h"
#include "state/image.h"

namespace xdg {

// An object as a comparison shows it: where it lies (the titles of its folders below the
// desktop) and what it is. node points into the tree it was flattened from.
struct PlannedObject {
    std::vector<std::string> folders;
    const DesktopNode *node = nullptr;

    // The folders' titles and the object's, "/"-joined, each as one line.
    std::string Path() const;
};

struct ObjectChange {
    PlannedObject before, after;
    std::vector<std::string> fields; // what differs: place, title, object_id, locked, setup
};

struct ObjectPlan {
    std::vector<PlannedObject> go, come;
    std::vector<ObjectChange> change;
};

struct ValueChange {
    std::string id, name, before, after; // before "" when added, after "" when dropped
};

struct StorePlan {
    std::vector<std::string> added, dropped; // applications
    std::vector<ValueChange> valuesAdded, valuesDropped, valuesChanged;
};

// Both comparisons of two states; the trees are kept so that the objects' nodes stay valid.
struct StateDiff {
    DesktopNode beforeTree, afterTree;
    ObjectPlan objects;
    StorePlan store;

    bool Empty() const;
};

// Compares two states of the workstation; nullopt when either has no desktop. Objects are
// paired first by object ID, then the rest by place, title and class, in order; a pair that
// differs is a change, the rest go or come. Store values are compared as a person reads them
// ("FoldersCreated" as the paths of the folders it names).
std::optional<StateDiff> StateCompare(const wks::StateImage &before, const wks::StateImage &after);

} // namespace xdg
