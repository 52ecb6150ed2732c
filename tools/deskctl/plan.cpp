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
#include "json.h"
#include "review/scratchrefresh.h"
#include "review/statediff.h"
#include "statediffjson.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

// CommandPlan takes one state image, lets the scratch refresh work on a copy of it and compares
// the image from before with the one from after. The comparison has an object half and a store
// half, and PrintJson and PrintText each show both halves along with the exit code of the scratch
// run. Nothing is printed as a plan until copy, run and comparison have all succeeded; a failure
// at one of these steps ends the command with a message instead.
const char USAGE[] = "plan [--json]";
using xdg::ObjectChange;
using xdg::ObjectPlan;
using xdg::PlannedObject;
using xdg::StorePlan;
using xdg::ValueChange;

// ---- Output ---------------------------------------------------------------------------------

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
    JsonObjectPlan(out, objects);
    out.Key("store");
    out.BeginObject();
    // Class template deduction makes both keys const char *, so literals of different lengths
    // still give the one pair type the braced list needs. The pointers spare copying the lists.
    for (const auto &[key, list] :
         {std::pair{"applications_added", &store.added}, std::pair{"applications_dropped", &store.dropped}}) {
        out.Key(key);
        out.BeginArray();
        for (const std::string &id : *list)
            out.String(id);
        out.EndArray();
    }
    // An added value has only its new side to show and a dropped one only its old side, just as in
    // PrintText; a changed value needs both.
    JsonValueChanges(out, "values_added", store.valuesAdded, ValueSides::AfterAsValue);
    JsonValueChanges(out, "values_dropped", store.valuesDropped, ValueSides::BeforeAsValue);
    JsonValueChanges(out, "values_changed", store.valuesChanged, ValueSides::Both);
    out.EndObject();
    out.EndObject();
    std::cout << out.Text() << "\n";
}

std::string Described(const PlannedObject &object)
{
    // With path P, class C and ID X, a locked object gives "P  [C X locked]"; without ID and lock
    // it is "P  [C]".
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
        // The line starts with the old path and ID, so a new one is appended only where it
        // differs.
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
    // This has to test every list printed above, three of objects and five of the store. A list
    // left out here would be printed with "change nothing" below it.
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
    std::optional<wks::StateImage> before = xdg::CommittedStateCopy(&why);
    if (!before)
        return Fail(why);
    // The run and the comparison must use the same image: with a second copy, a change committed
    // in between would look like the work of the refresh.
    std::optional<xdg::ScratchRefresh> run = xdg::ScratchRefreshRun(*before, {}, &why);
    if (!run)
        return Fail(why);
    std::optional<xdg::StateDiff> diff = xdg::StateCompare(*before, run->after);
    if (!diff)
        return Fail("the workstation has no desktop");
    if (options->Has("json"))
        PrintJson(before->logonUser, run->exitCode, diff->objects, diff->store);
    else
        PrintText(before->logonUser, run->exitCode, diff->objects, diff->store);
    // A scratch refresh that ended with a code other than 0 still gives a valid plan, so its code
    // appears only in the report; scripts have to read exit_code there.
    return 0;
}

} // namespace deskctl
