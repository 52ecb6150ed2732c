// The comparison of two domains user by user: users grouped by what decides their desktop,
// one scratch refresh per group and side, and per user the comparison of the two states,
// of their applications' parameters and of the desktop entries an export would write.
#include "review/domaindiff.h"

#include <algorithm>
#include <map>
#include <tuple>
#include <unordered_map>

#include "xdg/desktoptree.h"

namespace xdg {

namespace {

// An entry's file name is the launcher ID between these two, so the ID APP1 gives
// deskrefresh-APP1.desktop; that name is the key by which entries of two states are matched.
const char MENU_PREFIX[] = "deskrefresh-";
const char MENU_SUFFIX[] = ".desktop";
const char LINUX_EXEC[] = "LINUX_EXEC";
const char GENERATED_FOLDER_ID[] = "<ZR_FOLDERID_";

// A folder whose object ID a refresh made up from its title and handles gets another ID at
// every refresh; that alone changes nothing a user sees.
void DropGeneratedIdChanges(ObjectPlan *objects)
{
    // Tests for the prefix at position 0 only, so an ID that merely contains it further on does
    // not count as made up.
    auto generated = [](const PlannedObject &object) {
        return object.node->objectId.rfind(GENERATED_FOLDER_ID, 0) == 0;
    };
    std::vector<ObjectChange> kept;
    // The ID field is dropped only when both sides carry a made-up ID; a change between a made-up
    // ID and a fixed one stays. A change left with no fields goes away entirely, while one that
    // also has another field survives with that field.
    for (ObjectChange &change : objects->change) {
        if (generated(change.before) && generated(change.after))
            change.fields.erase(std::remove(change.fields.begin(), change.fields.end(), "object_id"),
                                change.fields.end());
        if (!change.fields.empty())
            kept.push_back(std::move(change));
    }
    objects->change = std::move(kept);
}

using EntryFields = std::vector<std::pair<std::string, std::string>>;

// Walks the folders depth first and adds one entry per object that has a launcher ID. The place is
// the path of titles so far and is either empty or ends in a slash, so an object Edit in a folder
// Tools gets the place Tools/Edit. Folders give no entry of their own.
void CollectEntries(const DesktopNode &folder, const std::string &place,
                    const wks::StateImage &state, std::map<std::string, EntryFields> *entries)
{
    for (const DesktopNode &object : folder.contents) {
        std::string here = place + TitleLine(object.title);
        if (object.IsFolder()) {
            CollectEntries(object, here + "/", state, entries);
            continue;
        }
        std::optional<std::string> id = object.LauncherId();
        if (!id)
            continue;
        std::string name = TitleLine(object.title);
        std::string command;
        bool userLevel = false;
        // A level 1 value wins over the others wherever it stands in the list, and the first level
        // 1 value is final, even an empty one. With level 0 "a" followed by level 1 "b" the
        // command becomes "b"; in the reverse order "b" is taken first and userLevel keeps "a"
        // out. Without a level 1 value the first non-empty one stays.
        if (const wks::StoreApplication *application = wks::StoreFind(state, *id))
            for (const wks::StoreParameter &parameter : application->parameters)
                if (parameter.name == LINUX_EXEC && (command.empty() || parameter.level == 1) && !userLevel) {
                    command = parameter.value;
                    userLevel = parameter.level == 1;
                }
        // Each entry carries these same five field names, filled or empty; CompareEntries relies
        // on that when it walks the old side's fields only. A blank title falls back to the ID for
        // Name, but not for the place. Two objects with the same launcher ID share one key, and
        // the later one in tree order replaces the earlier.
        EntryFields fields = {{"desktop", here},
                              {"Name", name.empty() ? *id : name},
                              {"Icon", object.Setup("ZR_FILEICON")},
                              {"X-Deskrefresh-ObjectId", object.objectId},
                              {"command", command}};
        (*entries)[MENU_PREFIX + *id + MENU_SUFFIX] = std::move(fields);
    }
}

std::vector<EntryChange> CompareEntries(const wks::StateImage &before, const wks::StateImage &after)
{
    auto asMap = [](const wks::StateImage &state) {
        std::map<std::string, EntryFields> entries;
        for (auto &[file, fields] : DomainLinuxEntries(state))
            entries[file] = fields;
        return entries;
    };
    std::map<std::string, EntryFields> old = asMap(before), now = asMap(after);
    std::vector<std::string> files;
    for (const auto &[file, fields] : old)
        files.push_back(file);
    // Adds only the files the old side lacks, so a file on both sides is listed, and later
    // compared, once.
    for (const auto &[file, fields] : now)
        if (old.count(file) == 0)
            files.push_back(file);
    std::sort(files.begin(), files.end());
    std::vector<EntryChange> changes;
    // A missing entry or field reads as empty text, the same as a field that is present but empty.
    auto value = [](const EntryFields *fields, const std::string &name) {
        if (fields != nullptr)
            for (const auto &[field, text] : *fields)
                if (field == name)
                    return text;
        return std::string();
    };
    for (const std::string &file : files) {
        auto o = old.find(file), n = now.find(file);
        const EntryFields *oldFields = o != old.end() ? &o->second : nullptr;
        const EntryFields *newFields = n != now.end() ? &n->second : nullptr;
        // A file on one side only gives a single change with "added" or "removed" in the field's
        // place and no texts, instead of one change per field.
        if (oldFields == nullptr || newFields == nullptr) {
            changes.push_back({file, oldFields == nullptr ? "added" : "removed", "", ""});
            continue;
        }
        for (const auto &[field, text] : *oldFields)
            if (value(newFields, field) != text)
                changes.push_back({file, field, text, value(newFields, field)});
    }
    return changes;
}

std::vector<ParameterChange> CompareParameters(const wks::StateImage &before, const wks::StateImage &after)
{
    using Key = std::tuple<std::string, uint32_t, std::string>; // ID, level, name
    // The level is part of the key, so the same name at domain and user level is compared
    // separately. emplace keeps the first value if a key occurs twice in the store.
    auto collect = [](const wks::StateImage &state) {
        std::map<Key, std::string> values;
        for (const wks::StoreApplication &application : state.store)
            for (const wks::StoreParameter &parameter : application.parameters)
                values.emplace(Key{application.id, parameter.level, parameter.name}, parameter.value);
        return values;
    };
    std::map<Key, std::string> old = collect(before), now = collect(after);
    std::vector<ParameterChange> changes;
    auto change = [](const Key &key) {
        ParameterChange made;
        made.id = std::get<0>(key);
        made.level = std::get<1>(key) == 0 ? "domain" : "user";
        made.name = std::get<2>(key);
        return made;
    };
    // This pass finds changed and removed parameters, the next one the added ones. hadBefore and
    // hasAfter tell a missing parameter from one whose value is empty, which the texts alone could
    // not.
    for (const auto &[key, value] : old) {
        auto found = now.find(key);
        if (found != now.end() && found->second == value)
            continue;
        ParameterChange made = change(key);
        made.before = value;
        made.hadBefore = true;
        if (found != now.end()) {
            made.after = found->second;
            made.hasAfter = true;
        }
        changes.push_back(std::move(made));
    }
    for (const auto &[key, value] : now)
        if (old.count(key) == 0) {
            ParameterChange made = change(key);
            made.after = value;
            made.hasAfter = true;
            changes.push_back(std::move(made));
        }
    // Puts the added parameters, which the second pass appended at the end, among the others. The
    // level is compared as text, where "domain" sorts before "user".
    std::stable_sort(changes.begin(), changes.end(), [](const ParameterChange &a, const ParameterChange &b) {
        return std::tie(a.id, a.level, a.name) < std::tie(b.id, b.level, b.name);
    });
    return changes;
}

// The refreshes of one side: one job per distinct user key, and each user's job.
struct SideJobs {
    std::unordered_map<std::string, size_t> byKey; // user key → job
    std::map<std::string, size_t> userJob;         // folded user name → job
};

// Each name must exist in this side's record, since the user found is used without a test. The
// jobs keep a pointer to the side, which must outlive the run.
void Plan(const PreviewDomain &side, const std::vector<std::string> &users, SideJobs *jobs,
          std::vector<PreviewJob> *all)
{
    for (const std::string &folded : users) {
        const wks::DomainUserRecord *user = wks::DomainFindUser(*side.record, folded);
        // The list's current size is the index the new job will get, so it must be read before the
        // push; for a known key emplace ignores it and returns the earlier job. Three users with
        // keys A, A, B on an empty list get the jobs 0, 0, 1.
        auto [place, added] = jobs->byKey.emplace(PreviewUserKey(*side.record, *user), all->size());
        if (added)
            all->push_back(PreviewJob{&side, user->name});
        jobs->userJob[folded] = place->second;
    }
}

} // namespace

// The entries come out sorted by file name because they pass through a map. A state without a
// desktop tree gives an empty list.
std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
DomainLinuxEntries(const wks::StateImage &state)
{
    std::map<std::string, EntryFields> entries;
    if (std::optional<DesktopNode> tree = DesktopTree(state))
        CollectEntries(*tree, "", state, &entries);
    return {entries.begin(), entries.end()};
}

std::optional<DomainDiffResult> DomainDiff(const PreviewDomain &before, const PreviewDomain &after,
                                           const std::vector<std::string> &onlyUsers, uint32_t codePage,
                                           std::string *why)
{
    // Both records are dereferenced from here on, so a side without one ends the comparison first,
    // with the number of its check lines in the message if there are any.
    for (const PreviewDomain *side : {&before, &after})
        if (!side->record) {
            size_t faults = side->checkLines.size();
            *why = side->location + ": the domain is faulty" +
                   (faults > 0 ? " (" + std::to_string(faults) + (faults == 1 ? " fault" : " faults") +
                                     "; see 'deskctl domain check " + side->location + "')"
                               : std::string());
            return std::nullopt;
        }
    // Every user of either side, by folded name, in the old side's order, then the new side's.
    std::vector<std::string> names;
    std::map<std::string, bool> seen;
    for (const wks::DomainRecord *record : {&*before.record, &*after.record})
        for (const wks::DomainUserRecord &user : record->users) {
            std::string folded = wks::DomainFold(user.name);
            if (seen.emplace(folded, true).second)
                names.push_back(folded);
        }
    // An empty list means all users. Otherwise the order is the caller's, names that fold alike
    // are taken once, and one unknown name fails the whole call.
    if (!onlyUsers.empty()) {
        std::vector<std::string> chosen;
        for (const std::string &wanted : onlyUsers) {
            std::string folded = wks::DomainFold(wanted);
            if (seen.count(folded) == 0) {
                *why = "neither domain knows the user '" + wanted + "'";
                return std::nullopt;
            }
            if (std::find(chosen.begin(), chosen.end(), folded) == chosen.end())
                chosen.push_back(folded);
        }
        names = std::move(chosen);
    }

    std::optional<DomainDiffResult> result(std::in_place);
    std::vector<std::string> refreshOld, refreshNew;
    for (const std::string &folded : names) {
        const wks::DomainUserRecord *old = wks::DomainFindUser(*before.record, folded);
        const wks::DomainUserRecord *now = wks::DomainFindUser(*after.record, folded);
        UserDiff diff;
        // The new side's spelling is preferred. Each folded name came from at least one of the
        // records, so old is set whenever now is null.
        diff.user = now != nullptr ? now->name : old->name;
        if (old == nullptr)
            diff.status = UserStatus::Added;
        else if (now == nullptr)
            diff.status = UserStatus::Removed;
        else if (PreviewUserKey(*before.record, *old) != PreviewUserKey(*after.record, *now))
            diff.status = UserStatus::Changed; // until the refreshes show otherwise
        // A user with equal keys on both sides stays Unchanged and costs no refresh. An added user
        // is refreshed on the new side only, a removed one on the old side only.
        if (old != nullptr && diff.status != UserStatus::Unchanged)
            refreshOld.push_back(folded);
        if (now != nullptr && diff.status != UserStatus::Unchanged)
            refreshNew.push_back(folded);
        diff.refreshed = diff.status != UserStatus::Unchanged;
        result->users.push_back(std::move(diff));
    }
    if (refreshOld.empty() && refreshNew.empty())
        return result;

    // The fresh image is the starting state handed to the runs and also stands for the side on
    // which a user does not exist.
    std::optional<wks::StateImage> fresh = PreviewFreshImage(codePage, why);
    if (!fresh)
        return std::nullopt;
    SideJobs oldJobs, newJobs;
    std::vector<PreviewJob> jobs;
    // Both sides append to one list, so the new side's indexes continue where the old side's end.
    // Keys are shared within a side only.
    Plan(before, refreshOld, &oldJobs, &jobs);
    Plan(after, refreshNew, &newJobs, &jobs);
    std::vector<PreviewResult> runs = PreviewRun(*fresh, jobs, codePage);
    result->refreshes = jobs.size();
    // One failed run fails the whole comparison, as several users may depend on it. Only the first
    // line of its error output goes into the message.
    for (size_t i = 0; i < runs.size(); ++i)
        if (!runs[i].ok || runs[i].exitCode != 0) {
            std::string said = runs[i].err.substr(0, runs[i].err.find('\n'));
            *why = "the refresh of " + jobs[i].user + " from " + jobs[i].domain->location +
                   (runs[i].ok ? " exited with " + std::to_string(runs[i].exitCode) + (said.empty() ? "" : ": " + said)
                               : " could not run: " + said);
            return std::nullopt;
        }

    // names and result->users were filled in step, so the same index means the same user in both.
    for (size_t i = 0; i < names.size(); ++i) {
        UserDiff &diff = result->users[i];
        if (!diff.refreshed)
            continue;
        auto oldJob = oldJobs.userJob.find(names[i]), newJob = newJobs.userJob.find(names[i]);
        const wks::StateImage &oldState = oldJob != oldJobs.userJob.end() ? runs[oldJob->second].after : *fresh;
        const wks::StateImage &newState = newJob != newJobs.userJob.end() ? runs[newJob->second].after : *fresh;
        diff.state = StateCompare(oldState, newState);
        if (!diff.state) {
            *why = "the refresh of " + diff.user + " left no desktop";
            return std::nullopt;
        }
        // Must come before the emptiness test below; otherwise a new made-up folder ID alone would
        // keep a user Changed.
        DropGeneratedIdChanges(&diff.state->objects);
        diff.parameters = CompareParameters(oldState, newState);
        diff.entries = CompareEntries(oldState, newState);
        // Differing keys may still lead to the same desktop, and then the provisional status is
        // taken back. Added and Removed stand even without differences, and refreshed stays true
        // to show that the runs took place.
        if (diff.status == UserStatus::Changed && diff.state->Empty() && diff.parameters.empty() &&
            diff.entries.empty())
            diff.status = UserStatus::Unchanged;
    }
    return result;
}

} // namespace xdg
