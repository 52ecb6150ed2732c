// Operations on the in-memory image of the workstation state: the profile's ordered
// applications and keys, with every change noted for the write-back, and store lookups.
#include "state/image.h"

#include <cstring>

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
        return;  // not made yet: made whole when first asked for
    list->insert(list->size() - 1, name);
    list->insert(list->size() - 1, 1, '\0');
}

void ListRemove(std::optional<std::string> &list, std::string_view name)
{
    if (!list)
        return;
    for (size_t at = 0; at + 1 < list->size();) {
        size_t end = list->find('\0', at);
        if (end == std::string::npos)
            break;
        if (std::string_view(*list).substr(at, end - at) == name) {
            list->erase(at, end - at + 1);
            return;
        }
        at = end + 1;
    }
    list.reset();  // out of step: made again when next asked for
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

// The caller's NUL-terminated text equals held; reads no byte of text past a difference.
bool SameText(const std::string &held, const char *text)
{
    return std::strncmp(held.c_str(), text, held.size() + 1) == 0;
}

} // namespace

const std::string *ProfileFindRemembered(const StateImage &image, const char *app, const char *key)
{
    ProfileLookupMemo &memo = image.lookupMemo;
    const ProfileSection *section = nullptr;
    const std::string *sectionName = nullptr;
    if (memo.app != nullptr && SameText(*memo.app, app)) {
        if (key == nullptr ? memo.key == nullptr : memo.key != nullptr && SameText(*memo.key, key))
            return memo.value;
        section = memo.section;
        sectionName = memo.app;
    } else {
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
    memo.app = sectionName;
    memo.section = section;
    memo.key = heldKey;
    memo.value = value;
    return value;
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
    keys.entries.erase(entry);
    ListRemove(keys.keyList, key);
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
    if (!section->second.keyList)
        section->second.keyList = MakeList(section->second.order);
    return &*section->second.keyList;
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

StoreApplication *StoreFind(StateImage &image, std::string_view id)
{
    for (auto &application : image.store)
        if (application.id == id)
            return &application;
    return nullptr;
}

const StoreApplication *StoreFind(const StateImage &image, std::string_view id)
{
    for (const auto &application : image.store)
        if (application.id == id)
            return &application;
    return nullptr;
}

} // namespace wks
