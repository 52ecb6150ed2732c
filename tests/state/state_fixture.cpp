// Test support for the workstation state (see state_fixture.h).
#include "state_fixture.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "core/digest.h"
#include "state/seal.h"

namespace statetest {

// Takes a fingerprint of each 64 KiB piece and hashes the row of fingerprints with SHA-256. For
// 150000 bytes the pieces are 65536, 65536 and 18928 bytes long, so 24 bytes go into the hash;
// empty input adds none.
std::string SealDigestOf(const std::string &bytes)
{
    constexpr size_t PIECE = 64 * 1024;
    wks::Sha256 whole;
    for (size_t at = 0; at < bytes.size(); at += PIECE) {
        std::string_view piece = std::string_view(bytes).substr(at, PIECE);
        uint64_t fingerprint = wks::SealDigest(piece.data(), piece.size(), 0x6465736b7365616cULL);
        unsigned char little[sizeof fingerprint];
        // The lowest byte goes first whatever the byte order of the machine, so the digest is the
        // same everywhere.
        for (size_t i = 0; i < sizeof fingerprint; ++i)
            little[i] = static_cast<unsigned char>(fingerprint >> (8 * i));
        whole.Add(little, sizeof little);
    }
    return wks::HexText(whole.Finish());
}

namespace {

// Handles in the location values carry this base, while the keys of the objects application are
// the rest in hex: 0x2001A belongs to key "1A".
constexpr uint32_t HANDLE_BASE = 0x20000;

std::string Hex(uint32_t value)
{
    std::ostringstream text;
    text << std::uppercase << std::hex << value;
    return text.str();
}

// Splits at the zero bytes and keeps empty texts in between, since the position of a text tells
// its meaning: "a\0\0b\0" gives "a", "" and "b". The last zero byte adds no text.
std::vector<std::string> Texts(const std::string &value)
{
    std::vector<std::string> texts;
    size_t start = 0;
    while (start < value.size()) {
        size_t end = value.find('\0', start);
        if (end == std::string::npos)
            end = value.size();
        texts.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return texts;
}

// Reads from the highest byte down: 1A 00 02 00 with width 4 gives 0x2001A. The caller makes sure
// that the bytes are there, and width is at most 4.
uint32_t Le(const std::string &bytes, size_t at, size_t width)
{
    uint32_t value = 0;
    for (size_t i = width; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

} // namespace

// A null key asks for the list of key names. The value keeps its zero bytes, and a size that
// differs between the two calls counts as no value.
std::optional<std::string> ReadProfile(const char *app, const char *key)
{
    ULONG size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, app, key, &size))
        return std::nullopt;
    std::string value(size, '\0');
    ULONG read = size;
    if (!PrfQueryProfileData(HINI_USERPROFILE, app, key, value.data(), &read) || read != size)
        return std::nullopt;
    return value;
}

// Unlike Texts, stops at the first empty text: "a\0b\0\0" gives "a" and "b", and a lone zero byte
// is the empty list.
std::vector<std::string> SplitList(const std::string &list)
{
    std::vector<std::string> keys;
    EXPECT_TRUE(list.size() >= 1 && list.back() == '\0') << "a list ends with an empty text";
    size_t at = 0;
    while (at < list.size() && list[at] != '\0') {
        size_t end = list.find('\0', at);
        keys.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    EXPECT_EQ(at + 1, list.size()) << "nothing follows the empty text";
    return keys;
}

// Checks that the three applications agree with each other while it builds one line per object
// reached, path|class|ID|fields, each folder ahead of its contents. Disagreements are reported as
// test failures; the lines are returned for comparison.
std::vector<std::string> Picture()
{
    // Every object the objects application records: texts class, title, ID, fields, folder.
    std::map<std::string, std::vector<std::string>> objects;
    if (auto keys = ReadProfile("PM_Abstract:Objects", nullptr))
        for (const auto &key : SplitList(*keys)) {
            std::optional<std::string> value = ReadProfile("PM_Abstract:Objects", key.c_str());
            EXPECT_TRUE(value && value->back() == '\0') << key;
            std::vector<std::string> texts = Texts(value.value_or(std::string()));
            EXPECT_GE(texts.size(), 4u) << key;
            if (texts.size() >= 4)
                objects[key] = texts;
        }
    // Every object ID names the object that bears it, and every object's ID is named.
    std::set<std::string> named;
    if (auto keys = ReadProfile("PM_Workplace:Location", nullptr))
        for (const auto &objectId : SplitList(*keys)) {
            std::optional<std::string> value = ReadProfile("PM_Workplace:Location", objectId.c_str());
            EXPECT_TRUE(value && value->size() == 4) << objectId;
            if (!value || value->size() != 4)
                continue;
            std::string key = Hex(Le(*value, 0, 4) - HANDLE_BASE);
            // The count comes first because objects[key] would add an empty entry for an unknown
            // key and upset the later comparisons.
            EXPECT_TRUE(objects.count(key) && objects[key][2] == objectId) << objectId;
            named.insert(key);
        }
    for (const auto &[key, texts] : objects)
        EXPECT_EQ(named.count(key) == 1, !texts[2].empty()) << "object " << key;

    // The walk from the desktop, as the folders' content values give it.
    std::vector<std::string> lines;
    std::set<std::string> placed;
    std::optional<std::string> desktop = ReadProfile("PM_Workplace:Location", "<WP_DESKTOP>");
    if (!desktop || desktop->size() != 4) {
        ADD_FAILURE() << "no desktop";
        return lines;
    }
    struct Pending {
        std::string key;
        std::string path;
    };
    // The base lies wholly in the upper two bytes, so reading the lower two gives the same key as
    // subtracting it.
    std::vector<Pending> pending{{Hex(Le(*desktop, 0, 2)), ""}};
    while (!pending.empty()) {
        Pending at = pending.back();
        pending.pop_back();
        // An object met a second time is reported and not entered again, so a folder that holds
        // itself cannot keep the walk going.
        if (!objects.count(at.key) || !placed.insert(at.key).second) {
            ADD_FAILURE() << "folder content names " << at.key << " badly";
            continue;
        }
        const std::vector<std::string> &texts = objects[at.key];
        std::string fields;
        // The last text is the key of the containing folder and is left out; with exactly four
        // texts there are no fields.
        for (size_t i = 3; i + 1 < texts.size(); ++i)
            fields += (fields.empty() ? "" : ";") + texts[i];
        std::string path = at.path + texts[1];
        lines.push_back(path + "|" + texts[0] + "|" + texts[2] + "|" + fields);
        std::optional<std::string> content = ReadProfile("PM_Abstract:FldrContent", at.key.c_str());
        EXPECT_EQ(content.has_value(), texts[0] == "WPFolder") << path;
        if (!content)
            continue;
        EXPECT_EQ(content->size() % 4, 0u) << path;
        std::vector<Pending> inner;
        for (size_t i = 0; i + 4 <= content->size(); i += 4) {
            EXPECT_EQ(Le(*content, i + 2, 2), 0u) << path;
            std::string key = Hex(Le(*content, i, 2));
            EXPECT_TRUE(objects.count(key) && objects[key].back() == at.key) << path << " holds " << key;
            inner.push_back({key, path + "/"});
        }
        // The stack is popped from its end, so the reversed order lists the entries as the folder
        // holds them.
        pending.insert(pending.end(), inner.rbegin(), inner.rend());
    }
    EXPECT_EQ(placed.size(), objects.size()) << "every object lies in a folder";

    // Folders, and only folders, have a content value: nothing is left of one that went.
    std::vector<std::string> folders, contents;
    for (const auto &[key, texts] : objects)
        if (texts[0] == "WPFolder")
            folders.push_back(key);
    if (auto keys = ReadProfile("PM_Abstract:FldrContent", nullptr))
        contents = SplitList(*keys);
    // The folders come out of a map and are sorted already; the content keys must be in the same
    // order to compare.
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, folders) << "content values of the folders";
    return lines;
}

OpenWorkstation::OpenWorkstation()
{
    std::filesystem::path domain = testsupport::WriteFile(home_, "domain.toml", DOMAIN_FILE);
    EXPECT_EQ(testsupport::SetUpWorkstation(domain, ""), "");
    anchor_ = WinInitialize(0);
    storeOpen_ = AppStoreOpen(0) == 0;
}

// The store is closed before the anchor is given up, and a failed close does not keep WinTerminate
// from being called. Both members are cleared, so a second call does nothing and returns true.
bool OpenWorkstation::End()
{
    bool ended = true;
    if (storeOpen_)
        ended = AppStoreClose() == 0;
    storeOpen_ = false;
    if (anchor_ != 0)
        ended = WinTerminate(anchor_) && ended;
    anchor_ = 0;
    return ended;
}

// Maps each path to its size, with 0 for whatever is not a regular file. A missing folder gives an
// empty map; a change that keeps a file's size does not show.
std::map<std::string, uintmax_t> FolderListing(const std::filesystem::path &folder)
{
    std::map<std::string, uintmax_t> listing;
    std::error_code error;
    if (!std::filesystem::exists(folder, error))
        return listing;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(folder, error))
        listing[entry.path().string()] = entry.is_regular_file() ? entry.file_size() : 0;
    return listing;
}

} // namespace statetest
