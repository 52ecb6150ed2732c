// Operations on the in-memory image of the workstation state: the profile's ordered
// applications and keys, with every change noted for the write-back, and store lookups.
#include "state/image.h"

namespace wks {

namespace {

void NoteChange(StateImage &image, std::string_view app, std::string_view key)
{
    image.profileChanged.emplace(std::string(app), std::string(key));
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

} // namespace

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
        image.applicationList.reset();
        image.applicationChanged.emplace(app);
    }
    ProfileSection &keys = section->second;
    auto entry = keys.entries.find(key);
    if (entry == keys.entries.end()) {
        entry = keys.entries.emplace(std::string(key), ProfileSection::Entry{}).first;
        entry->second.position = image.nextPosition++;
        keys.order.emplace(entry->second.position, std::string(key));
        keys.keyList.reset();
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
    keys.keyList.reset();
    NoteChange(image, app, key);
    if (keys.entries.empty()) {
        image.applicationOrder.erase(keys.position);
        image.profile.erase(section);
        image.applicationList.reset();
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
    image.applicationList.reset();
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
