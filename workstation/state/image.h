// The workstation's state as one session holds it in memory: settings, logon, the user
// profile (which holds every desktop object) and the application store.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wks {

// Hashing that lets a map keyed by std::string be searched with a string_view.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// Pointers into a map's own entries, in some order: a copy starts empty and not made,
// since its pointers would lead into the map copied from; a move keeps them, as the map's
// entries move with it.
template <typename Item>
struct EntryOrder : std::vector<const Item *> {
    bool made = false; // holds every entry, in order, and is kept so

    EntryOrder() = default;
    EntryOrder(const EntryOrder &) : std::vector<const Item *>() {}
    EntryOrder(EntryOrder &&) = default;
    EntryOrder &operator=(const EntryOrder &)
    {
        this->clear();
        made = false;
        return *this;
    }
    EntryOrder &operator=(EntryOrder &&) = default;
};

// One application of the user profile: its keys with their values, and the keys' order.
// Positions come from one counter of the image, so a key keeps its place when rewritten
// and a new key goes behind every other.
struct ProfileSection {
    struct Entry {
        uint64_t position = 0;
        std::string value;
    };
    uint64_t position = 0;                 // the application's place among the others
    TextMap<Entry> entries;                // key → value
    std::map<uint64_t, std::string> order; // position → key
    // The list of keys, made when asked for. Once keyOrder is made, a removal unmakes the
    // list, which is made again from keyOrder when next asked for: a run of removals costs no
    // search of the list each. Without keyOrder (a copied section), it is kept up to date.
    mutable std::optional<std::string> keyList;
    // The entries in key order, made with the first list and then kept up to date: a walk in
    // list order finds each next key here without hashing (and checks the key it finds).
    mutable EntryOrder<TextMap<Entry>::value_type> keyOrder;
};

// The value that the last profile lookup found, so that a data query following a size
// query of the same application and key finds it without a second lookup, and a walk over
// the key list finds each next key without hashing. Cleared by every change of the profile;
// a copy of an image starts without one. What it holds points into the image's own maps.
struct ProfileLookupMemo {
    static constexpr size_t NO_NEXT = SIZE_MAX;
    const std::string *app = nullptr; // the application's name as the profile holds it; null: nothing
    const char *appText = nullptr;    // a caller's text of that name that cannot change (see image.cpp), or null
    const ProfileSection *section = nullptr;
    const std::string *key = nullptr;   // the key as the profile holds it; null: the key list
    const std::string *value = nullptr; // what the lookup found
    // The place in section->keyOrder of the key behind the one found (0 behind the list
    // itself); NO_NEXT when unknown. Only set while the section's keyList is made, and a
    // change that could unmake it clears the memo.
    size_t next = NO_NEXT;

    ProfileLookupMemo() = default;
    ProfileLookupMemo(const ProfileLookupMemo &) {}
    ProfileLookupMemo &operator=(const ProfileLookupMemo &)
    {
        Clear();
        return *this;
    }
    void Clear()
    {
        app = nullptr;
        appText = nullptr;
    }
};

struct StoreValue {
    std::string name; // code-page text
    std::string data;
};

struct StoreParameter {
    uint32_t level = 0; // 0 domain, 1 user
    std::string name;   // UTF-8
    std::string value;  // UTF-8
};

struct StoreApplication {
    std::string id;                         // code-page text, 1 to 8 bytes
    std::vector<StoreValue> values;         // in the order first written
    std::vector<StoreParameter> parameters; // as the last reply of each level gave them
};

// The applications of the store, in the order they were registered. It reads like a
// vector; every change goes through a member, so that it keeps an index by ID and a count
// of the profile handles that the applications' "FoldersCreated" values record (the
// handles that no new object may take), without walking the store for either.
class StoreList {
public:
    using const_iterator = std::vector<StoreApplication>::const_iterator;
    const_iterator begin() const { return applications_.begin(); }
    const_iterator end() const { return applications_.end(); }
    size_t size() const { return applications_.size(); }
    bool empty() const { return applications_.empty(); }
    const StoreApplication &operator[](size_t at) const { return applications_[at]; }

    // The application with this ID (the first one, should two share it), or null.
    const StoreApplication *Find(std::string_view id) const;

    // Registers an application behind the others.
    void push_back(StoreApplication application);

    // Sets a value of an application (a new name goes behind its others); false when no
    // application has the ID.
    bool WriteValue(std::string_view id, std::string_view name, std::string data);

    // The parameters of an application, to change; null when no application has the ID.
    std::vector<StoreParameter> *ParametersOf(std::string_view id);

    // Removes the applications whose ID is in ids; the number removed.
    size_t Remove(const std::vector<std::string> &ids);

    // An application to change in any way, or null; what is counted is counted again
    // when next asked for.
    StoreApplication *Change(std::string_view id);

    // True when a "FoldersCreated" value of an application records the profile handle.
    bool Recorded(uint16_t profileHandle) const;

private:
    void Count(const StoreApplication &application, int step) const;
    void Count(const StoreValue &value, int step) const;

    std::vector<StoreApplication> applications_;
    TextMap<size_t> index_; // ID → place of its first application
    // Per profile handle, the number of records of it; empty until first asked for, and
    // again after a change it could not follow.
    mutable std::vector<uint32_t> recorded_;
};

struct StateImage {
    // Settings recorded by `deskctl init` and the logon recorded by `deskctl logon`.
    std::string domainFile; // absolute path, "" when none
    uint32_t codePage = 0;  // 0 when none
    std::string logonUser;  // UTF-8, "" when nobody is logged on

    // The user profile.
    TextMap<ProfileSection> profile;
    std::map<uint64_t, std::string> applicationOrder; // position → application
    uint64_t nextPosition = 1;
    uint16_t lastProfileHandle = 0; // the profile handle handed out last, 0 for none yet
    mutable std::optional<std::string> applicationList;
    mutable ProfileLookupMemo lookupMemo;

    // The application store.
    std::string domainController; // code-page text
    StoreList store;

    // What changed since the image was read: profile entries by (application, key), and
    // applications by (application, "") with `applicationChanged`.
    std::set<std::pair<std::string, std::string>> profileChanged;
    std::set<std::string> applicationChanged;
    bool settingsChanged = false;
    bool storeChanged = false;

    bool Changed() const
    {
        return settingsChanged || storeChanged || !profileChanged.empty() ||
               !applicationChanged.empty();
    }
};

// ---- Profile operations on an image -------------------------------------------------------

// The value of app/key, or null. Cannot fail.
const std::string *ProfileFind(const StateImage &image, std::string_view app, std::string_view key);

// The same for texts of a caller, remembering where it found them: asked again, until the
// profile changes, for the same application and the same key or the key behind it in the
// key list, it finds them without hashing. key null: the application's key list (as
// ProfileKeyList). nextKeyLikely: try the key behind the remembered one first (a size query
// in a walk), else the remembered one (the data query behind a size query).
const std::string *ProfileFindRemembered(const StateImage &image, const char *app, const char *key,
                                         bool nextKeyLikely);

// The caller's NUL-terminated text equals held; reads no byte of text past a difference.
// A short name (an object's key) is compared in place, where a call would cost more than
// the comparison; a longer one (an object ID) by the C library's comparison, which takes
// many bytes at a time without reading past the page that holds the difference.
[[gnu::always_inline]] inline bool ProfileSameText(const std::string &held, const char *text)
{
    constexpr size_t SHORT_TEXT = 8;
    const char *want = held.c_str();
    size_t end = held.size();
    if (end >= SHORT_TEXT)
        return std::strncmp(want, text, end + 1) == 0;
    for (size_t i = 0; i <= end; ++i)
        if (want[i] != text[i])
            return false;
    return true;
}

// ProfileFindRemembered's common answers, for a caller that makes millions of queries: the
// key behind the remembered one for a walk's size query, the remembered key for the data
// query behind it, both under an application text the memo knows by its address. Null when
// the memo cannot answer: the caller then asks ProfileFindRemembered, which finds the same.
[[gnu::always_inline]] inline const std::string *ProfileRecall(const StateImage &image, const char *app,
                                                               const char *key, bool nextKeyLikely)
{
    ProfileLookupMemo &memo = image.lookupMemo;
    if (app == nullptr || app != memo.appText || key == nullptr)
        return nullptr;
    if (!nextKeyLikely)
        return memo.key != nullptr && ProfileSameText(*memo.key, key) ? memo.value : nullptr;
    size_t next = memo.next;
    const auto &order = memo.section->keyOrder;
    if (next >= order.size())
        return nullptr;
    const auto *item = order[next];
    if (!ProfileSameText(item->first, key))
        return nullptr;
    memo.key = &item->first;
    memo.value = &item->second.value;
    memo.next = next + 1;
    return memo.value;
}

// Writes a value (a new key goes behind the others, a known one keeps its place); a new
// application goes behind the others. Cannot fail.
void ProfileWrite(StateImage &image, std::string_view app, std::string_view key, std::string value);

// A value to change in place (the change is recorded), or null when there is none.
std::string *ProfileModify(StateImage &image, std::string_view app, std::string_view key);

// Removes a key (and its application when it was the last key); false when there was none.
bool ProfileErase(StateImage &image, std::string_view app, std::string_view key);

// Removes an application with all its keys; false when there was none.
bool ProfileEraseApplication(StateImage &image, std::string_view app);

// The keys of an application in order (each NUL-terminated, closed by an empty text), or
// null when the application has no keys. The text lives until the application changes.
const std::string *ProfileKeyList(const StateImage &image, std::string_view app);

// The applications in order, as a list like ProfileKeyList's ("\0" alone when none).
const std::string &ProfileApplicationList(const StateImage &image);

// The keys of an application in order; empty when it has none.
std::vector<std::string> ProfileKeys(const StateImage &image, std::string_view app);

// The applications in order.
std::vector<std::string> ProfileApplications(const StateImage &image);

// ---- Store lookups --------------------------------------------------------------------------

// The application with this ID, or null; the first one is to change in any way (see
// StoreList::Change).
StoreApplication *StoreFind(StateImage &image, std::string_view id);
const StoreApplication *StoreFind(const StateImage &image, std::string_view id);

} // namespace wks
