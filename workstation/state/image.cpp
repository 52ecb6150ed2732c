// Operations on the in-memory image of the workstation state: the profile's ordered
// applications and keys, with every change noted for the write-back, and the store's list
// of applications.
#include "state/image.h"

#include <algorithm>
#include <cstring>

#include <dlfcn.h>
#include <link.h>

#include "platform/appstore.h"
#include "state/objectrecord.h"

namespace wks {

namespace {

void NoteChange(StateImage &image, std::string_view app, std::string_view key)
{
    image.profileChanged.emplace(std::string(app), std::string(key));
    image.lookupMemo.Clear();
}

// A list of names (each NUL-terminated, closed by an empty text) kept in step with its
// map: a new name goes behind the others, a removed one leaves its place.
void ListAppend(std::optional<std::string> &list, std::string_view name)
{
    if (!list)
        return; // not made yet: made whole when first asked for
    list->insert(list->size() - 1, name);
    list->insert(list->size() - 1, 1, '\0');
}

// The name is found as one search for it between two NULs (or at the start), not name by
// name: a long list of short keys would cost a call per key.
void ListRemove(std::optional<std::string> &list, std::string_view name)
{
    if (!list)
        return;
    std::string &text = *list;
    size_t at = std::string::npos;
    // No name of a list is empty or holds a NUL: such a name is in no list.
    if (!name.empty() && name.find('\0') == std::string_view::npos) {
        if (text.size() > name.size() && text.compare(0, name.size(), name) == 0 && text[name.size()] == '\0') {
            at = 0;
        } else {
            std::string bounded;
            bounded.reserve(name.size() + 2);
            bounded.append(1, '\0').append(name).append(1, '\0');
            if (const void *found = memmem(text.data(), text.size(), bounded.data(), bounded.size()))
                at = static_cast<size_t>(static_cast<const char *>(found) - text.data()) + 1;
        }
    }
    if (at != std::string::npos)
        text.erase(at, name.size() + 1);
    else
        list.reset(); // out of step: made again when next asked for
}

std::string MakeList(const std::map<uint64_t, std::string> &order)
{
    std::string list;
    for (const auto &[position, name] : order) {
        list += name;
        list += '\0';
    }
    list += '\0';
    return list;
}

// The read-only segments of the program and of this library, as [start, end) pairs: a text
// that lies wholly in one (a literal of the program, such as a profile application's name)
// has the same bytes at every call, so a second call with the same address is the same
// name. Neither is ever unloaded, so the ranges hold for the life of the process.
struct ReadOnlyRanges {
    static constexpr size_t MAX = 16;
    std::pair<uintptr_t, uintptr_t> ranges[MAX];
    size_t count = 0;
};

int NoteReadOnly(dl_phdr_info *info, size_t, void *data)
{
    auto *found = static_cast<ReadOnlyRanges *>(data);
    Dl_info self{};
    bool program = info->dlpi_name == nullptr || info->dlpi_name[0] == 0;
    bool library = dladdr(reinterpret_cast<void *>(&NoteReadOnly), &self) != 0 && self.dli_fbase != nullptr &&
                   reinterpret_cast<uintptr_t>(self.dli_fbase) == uintptr_t(info->dlpi_addr);
    if (!program && !library)
        return 0;
    for (int i = 0; i < info->dlpi_phnum && found->count < ReadOnlyRanges::MAX; ++i) {
        const auto &header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_W) == 0) {
            uintptr_t start = uintptr_t(info->dlpi_addr) + uintptr_t(header.p_vaddr);
            found->ranges[found->count++] = {start, start + uintptr_t(header.p_memsz)};
        }
    }
    return 0;
}

const ReadOnlyRanges &ReadOnly()
{
    static const ReadOnlyRanges ranges = [] {
        ReadOnlyRanges found;
        dl_iterate_phdr(NoteReadOnly, &found);
        return found;
    }();
    return ranges;
}

// True when the size bytes at text cannot change for the life of the process.
bool Immutable(const char *text, size_t size)
{
    auto start = reinterpret_cast<uintptr_t>(text);
    const ReadOnlyRanges &readOnly = ReadOnly();
    for (size_t i = 0; i < readOnly.count; ++i)
        if (start >= readOnly.ranges[i].first && start < readOnly.ranges[i].second &&
            size <= readOnly.ranges[i].second - start)
            return true;
    return false;
}

// The caller's application name is the memo's: the same unchangeable text, else the same bytes
// (a text found unchangeable is remembered, so that the next query compares its address).
[[gnu::noinline]] bool SameApplicationText(ProfileLookupMemo &memo, const char *app)
{
    if (!ProfileSameText(*memo.app, app))
        return false;
    if (Immutable(app, memo.app->size() + 1))
        memo.appText = app;
    return true;
}

inline bool SameApplication(ProfileLookupMemo &memo, const char *app)
{
    return app == memo.appText || SameApplicationText(memo, app);
}

// The part of ProfileFindRemembered that looks up in the maps and remembers what it found;
// out of line, so that an answer from the memo needs few registers. section and
// sectionName: the application's, or both null when it is still to be found.
[[gnu::noinline]] const std::string *FindAndRemember(const StateImage &image, const ProfileSection *section,
                                                     const std::string *sectionName, const char *app,
                                                     const char *key)
{
    ProfileLookupMemo &memo = image.lookupMemo;
    if (section == nullptr) {
        auto found = image.profile.find(std::string_view(app));
        if (found == image.profile.end())
            return nullptr;
        section = &found->second;
        sectionName = &found->first;
    }
    const std::string *heldKey = nullptr;
    const std::string *value = nullptr;
    if (key == nullptr) {
        value = ProfileKeyList(image, *sectionName);
    } else {
        auto entry = section->entries.find(std::string_view(key));
        if (entry == section->entries.end())
            return nullptr;
        heldKey = &entry->first;
        value = &entry->second.value;
    }
    if (memo.app != sectionName)
        memo.appText = Immutable(app, sectionName->size() + 1) ? app : nullptr;
    memo.app = sectionName;
    memo.section = section;
    memo.key = heldKey;
    memo.value = value;
    memo.next = key == nullptr ? 0 : ProfileLookupMemo::NO_NEXT;
    return value;
}

} // namespace

const std::string *ProfileFindRemembered(const StateImage &image, const char *app, const char *key,
                                         bool nextKeyLikely)
{
    if (const std::string *recalled = ProfileRecall(image, app, key, nextKeyLikely))
        return recalled;
    ProfileLookupMemo &memo = image.lookupMemo;
    if (memo.app == nullptr || !SameApplication(memo, app))
        return FindAndRemember(image, nullptr, nullptr, app, key);
    const ProfileSection *section = memo.section;
    auto same = [&] {
        return key == nullptr ? memo.key == nullptr : memo.key != nullptr && ProfileSameText(*memo.key, key);
    };
    // A walk over the key list asks for the key behind the one before (or for the first
    // one, behind the list itself).
    auto behind = [&] {
        return key != nullptr && memo.next < section->keyOrder.size() &&
               ProfileSameText(section->keyOrder[memo.next]->first, key);
    };
    auto takeBehind = [&] {
        const auto *item = section->keyOrder[memo.next];
        memo.key = &item->first;
        memo.value = &item->second.value;
        ++memo.next;
        return memo.value;
    };
    if (nextKeyLikely && behind())
        return takeBehind();
    if (same())
        return memo.value;
    if (!nextKeyLikely && behind())
        return takeBehind();
    return FindAndRemember(image, section, memo.app, app, key);
}

const std::string *ProfileFind(const StateImage &image, std::string_view app, std::string_view key)
{
    auto section = image.profile.find(app);
    if (section == image.profile.end())
        return nullptr;
    auto entry = section->second.entries.find(key);
    return entry == section->second.entries.end() ? nullptr : &entry->second.value;
}

void ProfileWrite(StateImage &image, std::string_view app, std::string_view key, std::string value)
{
    auto section = image.profile.find(app);
    if (section == image.profile.end()) {
        section = image.profile.emplace(std::string(app), ProfileSection{}).first;
        section->second.position = image.nextPosition++;
        image.applicationOrder.emplace(section->second.position, std::string(app));
        ListAppend(image.applicationList, app);
        image.applicationChanged.emplace(app);
    }
    ProfileSection &keys = section->second;
    auto entry = keys.entries.find(key);
    if (entry == keys.entries.end()) {
        entry = keys.entries.emplace(std::string(key), ProfileSection::Entry{}).first;
        entry->second.position = image.nextPosition++;
        keys.order.emplace(entry->second.position, std::string(key));
        ListAppend(keys.keyList, key);
        if (keys.keyOrder.made)
            keys.keyOrder.push_back(&*entry);
    }
    entry->second.value = std::move(value);
    NoteChange(image, app, key);
}

std::string *ProfileModify(StateImage &image, std::string_view app, std::string_view key)
{
    auto section = image.profile.find(app);
    if (section == image.profile.end())
        return nullptr;
    auto entry = section->second.entries.find(key);
    if (entry == section->second.entries.end())
        return nullptr;
    NoteChange(image, app, key);
    return &entry->second.value;
}

bool ProfileErase(StateImage &image, std::string_view app, std::string_view key)
{
    auto section = image.profile.find(app);
    if (section == image.profile.end())
        return false;
    ProfileSection &keys = section->second;
    auto entry = keys.entries.find(key);
    if (entry == keys.entries.end())
        return false;
    keys.order.erase(entry->second.position);
    if (keys.keyOrder.made) {
        auto place = std::find(keys.keyOrder.begin(), keys.keyOrder.end(), &*entry);
        if (place != keys.keyOrder.end())
            keys.keyOrder.erase(place);
        else
            keys.keyOrder.made = false; // out of step: made again when next asked for
        keys.keyList.reset();
    } else {
        ListRemove(keys.keyList, key);
    }
    keys.entries.erase(entry);
    NoteChange(image, app, key);
    if (keys.entries.empty()) {
        image.applicationOrder.erase(keys.position);
        image.profile.erase(section);
        ListRemove(image.applicationList, app);
        image.applicationChanged.emplace(app);
    }
    return true;
}

bool ProfileEraseApplication(StateImage &image, std::string_view app)
{
    auto section = image.profile.find(app);
    if (section == image.profile.end())
        return false;
    for (const auto &[key, entry] : section->second.entries)
        NoteChange(image, app, key);
    image.applicationOrder.erase(section->second.position);
    image.profile.erase(section);
    ListRemove(image.applicationList, app);
    image.applicationChanged.emplace(app);
    return true;
}

const std::string *ProfileKeyList(const StateImage &image, std::string_view app)
{
    auto section = image.profile.find(app);
    if (section == image.profile.end())
        return nullptr;
    const ProfileSection &keys = section->second;
    if (!keys.keyOrder.made) {
        keys.keyOrder.clear();
        for (const auto &[position, key] : keys.order)
            keys.keyOrder.push_back(&*keys.entries.find(key));
        keys.keyOrder.made = true;
        keys.keyList.reset();
    }
    if (!keys.keyList) {
        std::string list;
        size_t size = 1;
        for (const auto *item : keys.keyOrder)
            size += item->first.size() + 1;
        list.reserve(size);
        for (const auto *item : keys.keyOrder)
            list.append(item->first.c_str(), item->first.size() + 1);
        list += '\0';
        keys.keyList = std::move(list);
    }
    return &*keys.keyList;
}

const std::string &ProfileApplicationList(const StateImage &image)
{
    if (!image.applicationList)
        image.applicationList = MakeList(image.applicationOrder);
    return *image.applicationList;
}

std::vector<std::string> ProfileKeys(const StateImage &image, std::string_view app)
{
    std::vector<std::string> keys;
    auto section = image.profile.find(app);
    if (section != image.profile.end())
        for (const auto &[position, key] : section->second.order)
            keys.push_back(key);
    return keys;
}

std::vector<std::string> ProfileApplications(const StateImage &image)
{
    std::vector<std::string> applications;
    for (const auto &[position, app] : image.applicationOrder)
        applications.push_back(app);
    return applications;
}

StoreApplication *StoreFind(StateImage &image, std::string_view id) { return image.store.Change(id); }

const StoreApplication *StoreFind(const StateImage &image, std::string_view id) { return image.store.Find(id); }

// ---- The store's list of applications -------------------------------------------------------

const StoreApplication *StoreList::Find(std::string_view id) const
{
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : &applications_[found->second];
}

void StoreList::push_back(StoreApplication application)
{
    applications_.push_back(std::move(application));
    index_.emplace(applications_.back().id, applications_.size() - 1);
    Count(applications_.back(), 1);
}

bool StoreList::WriteValue(std::string_view id, std::string_view name, std::string data)
{
    auto found = index_.find(id);
    if (found == index_.end())
        return false;
    std::vector<StoreValue> &values = applications_[found->second].values;
    auto value = std::find_if(values.begin(), values.end(), [name](const StoreValue &v) { return v.name == name; });
    if (value == values.end()) {
        values.push_back(StoreValue{std::string(name), std::move(data)});
        Count(values.back(), 1);
    } else {
        Count(*value, -1);
        value->data = std::move(data);
        Count(*value, 1);
    }
    return true;
}

std::vector<StoreParameter> *StoreList::ParametersOf(std::string_view id)
{
    auto found = index_.find(id);
    return found == index_.end() ? nullptr : &applications_[found->second].parameters;
}

size_t StoreList::Remove(const std::vector<std::string> &ids)
{
    auto doomed = [&ids](const StoreApplication &application) {
        return std::find(ids.begin(), ids.end(), application.id) != ids.end();
    };
    for (const StoreApplication &application : applications_)
        if (doomed(application))
            Count(application, -1);
    size_t removed = std::erase_if(applications_, doomed);
    if (removed > 0) {
        index_.clear();
        for (size_t at = 0; at < applications_.size(); ++at)
            index_.emplace(applications_[at].id, at);
    }
    return removed;
}

StoreApplication *StoreList::Change(std::string_view id)
{
    auto found = index_.find(id);
    if (found == index_.end())
        return nullptr;
    recorded_.clear();
    return &applications_[found->second];
}

bool StoreList::Recorded(uint16_t profileHandle) const
{
    if (recorded_.empty()) {
        recorded_.assign(size_t(UINT16_MAX) + 1, 0);
        for (const StoreApplication &application : applications_)
            Count(application, 1);
    }
    return recorded_[profileHandle] != 0;
}

void StoreList::Count(const StoreApplication &application, int step) const
{
    if (recorded_.empty())
        return;
    for (const StoreValue &value : application.values)
        Count(value, step);
}

void StoreList::Count(const StoreValue &value, int step) const
{
    if (recorded_.empty() || value.name != FOLDERS_CREATED_VALUE)
        return;
    for (size_t at = 0; at + 4 <= value.data.size(); at += 4)
        if (uint16_t handle = ProfileHandleOf(ObjectHandleAt(value.data, at)); handle != 0)
            recorded_[handle] += static_cast<uint32_t>(step);
}

} // namespace wks
