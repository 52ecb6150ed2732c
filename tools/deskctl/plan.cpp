// deskctl plan: what a refresh of the logged-on user would change, found by running the real
// refresh on a throw-away copy of the workstation. The copy is taken while this process
// holds the workstation, so it waits for a running refresh and sees a committed state; the
// workstation itself is only read.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

#include <unistd.h>

#include "deskctl.h"
#include "desktoptree.h"
#include "json.h"
#include "scratchfolder.h"
#include "spawn.h"
#include "state/database.h"
#include "state/objectrecord.h"
#include "state/session.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

const char USAGE[] = "plan [--json]";
const char REFRESH_PROGRAM[] = "deskrefresh";
const char FOLDERS_CREATED[] = "FoldersCreated";

// ---- The objects ----------------------------------------------------------------------------

// An object as the plan shows it: where it lies (the titles of its folders below the
// desktop) and what it is.
struct PlannedObject {
    std::vector<std::string> folders;
    const DesktopNode *node = nullptr;

    std::string Path() const
    {
        std::string path;
        for (const std::string &folder : folders)
            path += TitleLine(folder) + "/";
        return path + TitleLine(node->title);
    }
};

struct ObjectChange {
    PlannedObject before, after;
    std::vector<std::string> fields; // what differs
};

struct ObjectPlan {
    std::vector<PlannedObject> go, come;
    std::vector<ObjectChange> change;
};

void Flatten(const DesktopNode &folder, std::vector<std::string> &folders,
             std::vector<PlannedObject> *objects)
{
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
    std::vector<int> partner(before.size(), -1);
    std::vector<bool> taken(after.size(), false);
    auto pair = [&](auto same) {
        for (size_t i = 0; i < before.size(); ++i)
            for (size_t j = 0; j < after.size() && partner[i] < 0; ++j)
                if (!taken[j] && same(before[i], after[j])) {
                    partner[i] = static_cast<int>(j);
                    taken[j] = true;
                }
    };
    pair([](const PlannedObject &a, const PlannedObject &b) {
        return !a.node->objectId.empty() && a.node->objectId == b.node->objectId;
    });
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

struct ValueChange {
    std::string id, name, before, after; // before "" when added, after "" when dropped
};

struct StorePlan {
    std::vector<std::string> added, dropped; // applications
    std::vector<ValueChange> valuesAdded, valuesDropped, valuesChanged;
};

// A store value as a person reads it; "FoldersCreated" as the paths of the folders it
// names in the same state (a handle that names no folder shows as itself), so that folders
// made again under new handles read the same.
std::string ValueShown(const wks::StoreValue &value, const std::map<uint32_t, std::string> &folderPaths)
{
    if (value.name != FOLDERS_CREATED)
        return ShowText(value.data.substr(0, value.data.find('\0')));
    std::string shown;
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
        auto oldValues = values(old, beforePaths), newValues = values(now, afterPaths);
        auto named = [](const std::vector<std::pair<std::string, std::string>> &list, const std::string &name) {
            return std::find_if(list.begin(), list.end(), [&name](const auto &value) { return value.first == name; });
        };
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

// ---- The run on the copy ----------------------------------------------------------------------

// The committed state, read while holding the workstation: a refresh under way is waited for.
std::optional<wks::StateImage> CopyHeld(std::string *why)
{
    if (!wks::SessionAcquire(why))
        return std::nullopt;
    std::optional<wks::StateImage> copy;
    {
        auto lock = wks::SessionLock();
        copy = *wks::SessionImage();
    }
    std::string ignored;
    wks::SessionRelease(&ignored, true); // nothing was changed; nothing is written
    return copy;
}

// ---- Output ---------------------------------------------------------------------------------

void JsonObject(JsonWriter &out, const PlannedObject &object)
{
    out.BeginObject();
    out.Key("path");
    out.BeginArray();
    for (const std::string &folder : object.folders)
        out.String(folder);
    out.EndArray();
    out.Key("title");
    out.String(object.node->title);
    out.Key("object_id");
    out.String(object.node->objectId);
    out.Key("class");
    out.String(object.node->className);
    out.Key("locked");
    out.Bool(object.node->locked);
    out.Key("setup");
    out.BeginObject();
    for (const auto &[keyword, value] : object.node->setup) {
        out.Key(keyword);
        out.String(value);
    }
    out.EndObject();
    out.EndObject();
}

void JsonValues(JsonWriter &out, const char *key, const std::vector<ValueChange> &changes, bool before,
                bool after)
{
    out.Key(key);
    out.BeginArray();
    for (const ValueChange &change : changes) {
        out.BeginObject();
        out.Key("id");
        out.String(change.id);
        out.Key("name");
        out.String(change.name);
        if (before) {
            out.Key(after ? "before" : "value");
            out.String(change.before);
        }
        if (after) {
            out.Key(before ? "after" : "value");
            out.String(change.after);
        }
        out.EndObject();
    }
    out.EndArray();
}

void PrintJson(const std::string &user, int exitCode, const ObjectPlan &objects, const StorePlan &store)
{
    JsonWriter out;
    out.BeginObject();
    out.Key("version");
    out.Number(JSON_VERSION);
    out.Key("user");
    out.String(user);
    out.Key("exit_code");
    out.Number(static_cast<uint64_t>(exitCode));
    out.Key("objects");
    out.BeginObject();
    for (const auto &[key, list] : {std::pair{"go", &objects.go}, std::pair{"come", &objects.come}}) {
        out.Key(key);
        out.BeginArray();
        for (const PlannedObject &object : *list)
            JsonObject(out, object);
        out.EndArray();
    }
    out.Key("change");
    out.BeginArray();
    for (const ObjectChange &change : objects.change) {
        out.BeginObject();
        out.Key("before");
        JsonObject(out, change.before);
        out.Key("after");
        JsonObject(out, change.after);
        out.Key("fields");
        out.BeginArray();
        for (const std::string &field : change.fields)
            out.String(field);
        out.EndArray();
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
    out.Key("store");
    out.BeginObject();
    for (const auto &[key, list] :
         {std::pair{"applications_added", &store.added}, std::pair{"applications_dropped", &store.dropped}}) {
        out.Key(key);
        out.BeginArray();
        for (const std::string &id : *list)
            out.String(id);
        out.EndArray();
    }
    JsonValues(out, "values_added", store.valuesAdded, false, true);
    JsonValues(out, "values_dropped", store.valuesDropped, true, false);
    JsonValues(out, "values_changed", store.valuesChanged, true, true);
    out.EndObject();
    out.EndObject();
    std::cout << out.Text() << "\n";
}

std::string Described(const PlannedObject &object)
{
    std::string text = object.Path() + "  [" + object.node->className;
    if (!object.node->objectId.empty())
        text += " " + object.node->objectId;
    return text + (object.node->locked ? " locked]" : "]");
}

void PrintText(const std::string &user, int exitCode, const ObjectPlan &objects, const StorePlan &store)
{
    std::cout << "a refresh of " << (user.empty() ? "(nobody logged on)" : user) << " would\n";
    for (const PlannedObject &object : objects.go)
        std::cout << "  remove  " << Described(object) << "\n";
    for (const PlannedObject &object : objects.come)
        std::cout << "  make    " << Described(object) << "\n";
    for (const ObjectChange &change : objects.change) {
        std::cout << "  change  " << Described(change.before) << ":";
        for (const std::string &field : change.fields)
            std::cout << " " << field;
        if (change.before.Path() != change.after.Path())
            std::cout << " (now " << change.after.Path() << ")";
        if (change.before.node->objectId != change.after.node->objectId)
            std::cout << " (now " << change.after.node->objectId << ")";
        std::cout << "\n";
    }
    for (const std::string &id : store.added)
        std::cout << "  register " << id << " in the store\n";
    for (const std::string &id : store.dropped)
        std::cout << "  forget   " << id << " in the store\n";
    for (const ValueChange &value : store.valuesAdded)
        std::cout << "  store    " << value.id << " " << value.name << " = \"" << value.after << "\"\n";
    for (const ValueChange &value : store.valuesDropped)
        std::cout << "  drop     " << value.id << " " << value.name << " (was \"" << value.before << "\")\n";
    for (const ValueChange &value : store.valuesChanged)
        std::cout << "  rewrite  " << value.id << " " << value.name << ": \"" << value.before << "\" -> \""
                  << value.after << "\"\n";
    if (objects.go.empty() && objects.come.empty() && objects.change.empty() && store.added.empty() &&
        store.dropped.empty() && store.valuesAdded.empty() && store.valuesDropped.empty() &&
        store.valuesChanged.empty())
        std::cout << "  change nothing\n";
    std::cout << "and exit with " << exitCode << "\n";
}

} // namespace

int CommandPlan(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> options =
        ParseWords(words, USAGE, "  what a refresh would change, from a refresh of a copy of the workstation",
                   {{"json", 0, false}}, &exitCode);
    if (!options)
        return exitCode;
    if (!options->operands.empty())
        return UsageError(USAGE);
    std::string why;
    std::error_code error;
    fs::path refresh = fs::read_symlink("/proc/self/exe", error).parent_path() / REFRESH_PROGRAM;
    if (error || ::access(refresh.c_str(), X_OK) != 0)
        return Fail("the refresh program " + refresh.string() + " is missing");

    std::optional<wks::StateImage> before = CopyHeld(&why);
    if (!before)
        return Fail(why);
    ScratchFolder scratch("deskctl-plan");
    if (scratch.Path().empty())
        return Fail("cannot make a temporary folder");
    fs::path copyHome = scratch.Path() / "home";
    fs::create_directory(copyHome, error);
    if (error || !wks::DatabaseCreate(copyHome / "workstation.db", *before, &why))
        return Fail("cannot copy the workstation: " + (error ? error.message() : why));

    // The copy's refresh sees the caller's environment but for the workstation folder, and
    // leaves the caller's journal file alone.
    SpawnResult run =
        Spawn({refresh.string(), "/r"}, {{"WKS_HOME", copyHome.string()}, {"WKS_TRACE", std::nullopt}}, 0);
    if (!run.started || run.exitCode < 0)
        return Fail("the refresh of the copy " +
                    (run.started ? std::string("was killed") : "could not start: " + run.error));
    wks::StateImage after;
    if (wks::DatabaseRead(copyHome / "workstation.db", false, &after, &why) != wks::DatabaseStatus::Ok)
        return Fail("cannot read the refreshed copy: " + why);

    std::optional<DesktopNode> oldTree = DesktopTree(*before), newTree = DesktopTree(after);
    if (!oldTree || !newTree)
        return Fail("the workstation has no desktop");
    std::vector<PlannedObject> oldObjects, newObjects;
    std::vector<std::string> folders;
    Flatten(*oldTree, folders, &oldObjects);
    Flatten(*newTree, folders, &newObjects);
    ObjectPlan objects = CompareObjects(oldObjects, newObjects);
    StorePlan store = CompareStores(*before, FolderPaths(oldObjects), after, FolderPaths(newObjects));
    if (options->Has("json"))
        PrintJson(before->logonUser, run.exitCode, objects, store);
    else
        PrintText(before->logonUser, run.exitCode, objects, store);
    return 0;
}

} // namespace deskctl
