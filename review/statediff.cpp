// The comparison of two workstation states that plan and the domain's previews show.
#include "review/statediff.h"

#include <algorithm>

#include "xdg/showntext.h"
#include "state/objectrecord.h"

namespace xdg {

namespace {

// Compares two workstation states and gathers what came, went or changed between them, for objects
// and store values separately. StateCompare builds a desktop tree from each state, flattens both
// into lists of objects with their folder titles, and hands the lists to CompareObjects. The same
// lists yield a map from handle to path for each state, which CompareStores needs to show folder
// handles as paths. The object lists point into the trees kept in the result, so the trees must be
// in their final place before they are flattened.
const char FOLDERS_CREATED[] = "FoldersCreated";

// ---- The objects ----------------------------------------------------------------------------

void Flatten(const DesktopNode &folder, std::vector<std::string> &folders,
             std::vector<PlannedObject> *objects)
{
    // Lists a folder before its contents and leaves out the root itself. The vector of folders
    // works as a stack of the titles above the current object, and each entry takes its own copy,
    // so the pop after the recursion doesn't touch entries already made.
    for (const DesktopNode &object : folder.contents) {
        objects->push_back(PlannedObject{folders, &object});
        if (object.IsFolder()) {
            folders.push_back(object.title);
            Flatten(object, folders, objects);
            folders.pop_back();
        }
    }
}

std::vector<std::string> Differences(const PlannedObject &before, const PlannedObject &after)
{
    std::vector<std::string> fields;
    // Compares the raw titles of the enclosing folders, so renaming a folder also changes the
    // place of everything paired inside it.
    if (before.folders != after.folders)
        fields.push_back("place");
    if (before.node->title != after.node->title)
        fields.push_back("title");
    if (before.node->objectId != after.node->objectId)
        fields.push_back("object_id");
    if (before.node->locked != after.node->locked)
        fields.push_back("locked");
    if (before.node->setup != after.node->setup)
        fields.push_back("setup");
    return fields;
}

// Pairs the objects of before and after: first by object ID, then the rest by place,
// title and class, in order. A pair that differs is a change; the rest go or come.
ObjectPlan CompareObjects(const std::vector<PlannedObject> &before, const std::vector<PlannedObject> &after)
{
    // For each object of before, the index of its partner in after, or -1 while it has none; taken
    // marks the other side, so that no object is paired twice.
    std::vector<int> partner(before.size(), -1);
    std::vector<bool> taken(after.size(), false);
    // Takes the first free match in list order. The test of partner in the inner loop both ends
    // the search after a match and skips objects paired by an earlier pass. With two equal objects
    // before and one after, the first is paired and the second goes.
    auto pair = [&](auto same) {
        for (size_t i = 0; i < before.size(); ++i)
            for (size_t j = 0; j < after.size() && partner[i] < 0; ++j)
                if (!taken[j] && same(before[i], after[j])) {
                    partner[i] = static_cast<int>(j);
                    taken[j] = true;
                }
    };
    // Runs first so that an object moved or renamed under the same ID counts as one change. Empty
    // IDs are excluded, or unrelated objects without an ID would pair with each other.
    pair([](const PlannedObject &a, const PlannedObject &b) {
        return !a.node->objectId.empty() && a.node->objectId == b.node->objectId;
    });
    // Catches objects without an ID and those whose ID changed; the latter then show as a change
    // of object_id.
    pair([](const PlannedObject &a, const PlannedObject &b) {
        return a.folders == b.folders && a.node->title == b.node->title &&
               a.node->className == b.node->className;
    });
    ObjectPlan plan;
    for (size_t i = 0; i < before.size(); ++i) {
        if (partner[i] < 0) {
            plan.go.push_back(before[i]);
            continue;
        }
        const PlannedObject &later = after[static_cast<size_t>(partner[i])];
        std::vector<std::string> fields = Differences(before[i], later);
        if (!fields.empty())
            plan.change.push_back(ObjectChange{before[i], later, fields});
    }
    for (size_t j = 0; j < after.size(); ++j)
        if (!taken[j])
            plan.come.push_back(after[j]);
    return plan;
}

// ---- The store --------------------------------------------------------------------------------

// A store value as a person reads it; "FoldersCreated" as the paths of the folders it
// names in the same state (a handle that names no folder shows as itself), so that folders
// made again under new handles read the same.
std::string ValueShown(const wks::StoreValue &value, const std::map<uint32_t, std::string> &folderPaths)
{
    if (value.name != FOLDERS_CREATED)
        return ShowText(value.data.substr(0, value.data.find('\0')));
    std::string shown;
    // Each handle takes four bytes, and a shorter rest at the end is ignored: 10 bytes give two
    // handles, shown as "A; B/C" if they name those folders.
    for (size_t at = 0; at + 4 <= value.data.size(); at += 4) {
        uint32_t handle = wks::ObjectHandleAt(value.data, at);
        auto path = folderPaths.find(handle);
        shown += (shown.empty() ? "" : "; ") +
                 (path != folderPaths.end() ? path->second : wks::ObjectHandleText(handle));
    }
    return shown;
}

std::map<uint32_t, std::string> FolderPaths(const std::vector<PlannedObject> &objects)
{
    // Built per state, because the same folder may have another handle in the other state.
    std::map<uint32_t, std::string> paths;
    for (const PlannedObject &object : objects)
        if (object.node->IsFolder())
            paths[object.node->handle] = object.Path();
    return paths;
}

StorePlan CompareStores(const wks::StateImage &before, const std::map<uint32_t, std::string> &beforePaths,
                        const wks::StateImage &after, const std::map<uint32_t, std::string> &afterPaths)
{
    StorePlan plan;
    auto values = [](const wks::StoreApplication *application, const std::map<uint32_t, std::string> &paths) {
        std::vector<std::pair<std::string, std::string>> shown;
        if (application != nullptr)
            for (const wks::StoreValue &value : application->values)
                shown.emplace_back(ShowText(value.name), ValueShown(value, paths));
        return shown;
    };
    // The IDs of before in their order, then those found only in after, so each application is
    // visited once.
    std::vector<std::string> ids;
    for (const auto &application : before.store)
        ids.push_back(application.id);
    for (const auto &application : after.store)
        if (std::find(ids.begin(), ids.end(), application.id) == ids.end())
            ids.push_back(application.id);
    for (const std::string &id : ids) {
        const wks::StoreApplication *old = wks::StoreFind(before, id), *now = wks::StoreFind(after, id);
        std::string shownId = ShowText(id);
        if (old == nullptr)
            plan.added.push_back(shownId);
        if (now == nullptr)
            plan.dropped.push_back(shownId);
        // A missing application gives an empty list, so the values of an added one are all listed
        // as added too, and those of a dropped one as dropped.
        auto oldValues = values(old, beforePaths), newValues = values(now, afterPaths);
        auto named = [](const std::vector<std::pair<std::string, std::string>> &list, const std::string &name) {
            return std::find_if(list.begin(), list.end(), [&name](const auto &value) { return value.first == name; });
        };
        // Names and texts are compared as shown, so a folder list whose handles changed but whose
        // paths didn't is no change.
        for (const auto &[name, text] : oldValues) {
            auto found = named(newValues, name);
            if (found == newValues.end())
                plan.valuesDropped.push_back({shownId, name, text, ""});
            else if (found->second != text)
                plan.valuesChanged.push_back({shownId, name, text, found->second});
        }
        for (const auto &[name, text] : newValues)
            if (named(oldValues, name) == oldValues.end())
                plan.valuesAdded.push_back({shownId, name, "", text});
    }
    return plan;
}

} // namespace

std::string PlannedObject::Path() const
{
    std::string path;
    for (const std::string &folder : folders)
        path += TitleLine(folder) + "/";
    return path + TitleLine(node->title);
}

bool StateDiff::Empty() const
{
    // The order of objects within a folder isn't compared, so a mere reordering of distinct
    // objects leaves this true.
    return objects.go.empty() && objects.come.empty() && objects.change.empty() && store.added.empty() &&
           store.dropped.empty() && store.valuesAdded.empty() && store.valuesDropped.empty() &&
           store.valuesChanged.empty();
}

std::optional<StateDiff> StateCompare(const wks::StateImage &before, const wks::StateImage &after)
{
    std::optional<DesktopNode> oldTree = DesktopTree(before), newTree = DesktopTree(after);
    if (!oldTree || !newTree)
        return std::nullopt;
    std::optional<StateDiff> diff(std::in_place);
    // Moved before flattening, since the lists hold pointers to the nodes.
    diff->beforeTree = std::move(*oldTree);
    diff->afterTree = std::move(*newTree);
    std::vector<PlannedObject> oldObjects, newObjects;
    // Shared by both calls; each leaves it empty again, as every push has its pop.
    std::vector<std::string> folders;
    Flatten(diff->beforeTree, folders, &oldObjects);
    Flatten(diff->afterTree, folders, &newObjects);
    diff->objects = CompareObjects(oldObjects, newObjects);
    diff->store = CompareStores(before, FolderPaths(oldObjects), after, FolderPaths(newObjects));
    return diff;
}

} // namespace xdg
