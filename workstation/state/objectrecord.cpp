// Desktop object records in the user profile: encoding and decoding, setup strings,
// profile handles and keys, and walks over folders. Every walk is bounded by the value's size.
#include "state/objectrecord.h"

#include <cstdio>
#include <map>

#include "platform/littleendian.h"
#include "core/setupfields.h"

namespace wks {

namespace {

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The returned views point into value, so its bytes must outlive them. An empty text between two
// NULs is kept, which an empty title or object ID relies on; bytes behind the last NUL are
// dropped.
std::vector<std::string_view> SplitTexts(std::string_view value)
{
    std::vector<std::string_view> texts;
    size_t start = 0;
    while (start < value.size()) {
        size_t end = value.find('\0', start);
        if (end == std::string_view::npos)
            break;
        texts.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return texts;
}

} // namespace

bool ProfileHandleValid(uint32_t profileHandle)
{
    // 0x0012 fails by its high byte and 0x1200 by its low one.
    return profileHandle <= PROFILE_HANDLE_MASK && (profileHandle & 0xFF) != 0 && (profileHandle >> 8) != 0;
}

uint16_t ProfileHandleOf(uint32_t objectHandle)
{
    // The lower bound is tested first because the unsigned subtraction would wrap for a smaller
    // handle. 0 can stand for failure, as no usable profile handle is 0.
    if (objectHandle < OBJECT_HANDLE_BASE || objectHandle - OBJECT_HANDLE_BASE > PROFILE_HANDLE_MASK)
        return 0;
    uint32_t profileHandle = objectHandle - OBJECT_HANDLE_BASE;
    return ProfileHandleValid(profileHandle) ? static_cast<uint16_t>(profileHandle) : 0;
}

std::string_view ProfileKeyText(uint16_t profileHandle, char (&key)[PROFILE_KEY_SIZE])
{
    static const char DIGITS[] = "0123456789ABCDEF";
    // The length must be known first, since the digits are written from the right: 0x0A3F gives
    // length 3, then F, 3 and A at places 2, 1 and 0. Zero takes length 1 and becomes "0".
    size_t length = profileHandle >= 0x1000 ? 4 : profileHandle >= 0x100 ? 3
                                              : profileHandle >= 0x10    ? 2
                                                                         : 1;
    unsigned rest = profileHandle;
    for (size_t at = length; at > 0; --at, rest >>= 4)
        key[at - 1] = DIGITS[rest & 0xF];
    // No NUL is written, so the text ends only by the view's length.
    return {key, length};
}

std::string ProfileKey(uint16_t profileHandle)
{
    char key[PROFILE_KEY_SIZE];
    return std::string(ProfileKeyText(profileHandle, key));
}

std::string ObjectHandleText(uint32_t objectHandle)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", unsigned(objectHandle));
    return text;
}

std::string ObjectHandleBytes(uint32_t objectHandle)
{
    std::string bytes(4, '\0');
    WriteLittleEndian32(bytes.data(), objectHandle);
    return bytes;
}

uint32_t ObjectHandleAt(std::string_view bytes, size_t at)
{
    return ReadLittleEndian32(bytes.data() + at);
}

std::optional<uint16_t> ProfileKeyHandle(std::string_view key)
{
    // Refusing leading zeros and, below, lower-case digits leaves one spelling per handle. Four
    // digits at most keep the value within 16 bits, so the final cast loses nothing.
    if (key.empty() || key.size() > 4 || (key.size() > 1 && key[0] == '0'))
        return std::nullopt;
    uint32_t value = 0;
    for (char c : key) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        // "A3F" runs through 10, 163 and 2623, which is 0xA3F.
        value = value * 16 + uint32_t(digit);
    }
    return static_cast<uint16_t>(value);
}

// The texts must hold no NUL, and a setup keyword must be non-empty and without '=', or
// ObjectDecode would split the value elsewhere. The folder goes last, where it is found however
// many setup fields come before it.
std::string ObjectEncode(const ObjectRecord &record)
{
    std::string value;
    auto text = [&value](std::string_view piece) {
        value.append(piece);
        value.push_back('\0');
    };
    text(record.className);
    text(record.title);
    text(record.objectId);
    for (const auto &[keyword, fieldValue] : record.setup) {
        value.append(keyword);
        value.push_back('=');
        text(fieldValue);
    }
    text(ProfileKey(record.folder));
    return value;
}

std::optional<ObjectRecord> ObjectDecode(std::string_view value)
{
    // SplitTexts drops an unterminated tail, so without this test a value cut short could have an
    // earlier text taken for its folder.
    if (value.empty() || value.back() != '\0')
        return std::nullopt;
    std::vector<std::string_view> texts = SplitTexts(value);
    // Four texts are the least: class, title, object ID and folder. Only the class must be
    // non-empty here.
    if (texts.size() < 4 || texts[0].empty())
        return std::nullopt;
    std::optional<uint16_t> folder = ProfileKeyHandle(texts.back());
    // 0 is no usable handle but is accepted here, as it marks an object that lies in no folder.
    if (!folder || (*folder != 0 && !ProfileHandleValid(*folder)))
        return std::nullopt;
    ObjectRecord record;
    record.className = texts[0];
    record.title = texts[1];
    record.objectId = texts[2];
    record.folder = *folder;
    // The bound leaves out the last text, the folder: of five texts, only number 3 is a setup
    // field.
    for (size_t i = 3; i + 1 < texts.size(); ++i) {
        // The first '=' ends the keyword, so "A=B=C" gives keyword A and value "B=C". One
        // malformed field rejects the whole record.
        size_t equals = texts[i].find('=');
        if (equals == 0 || equals == std::string_view::npos)
            return std::nullopt;
        record.setup.emplace_back(texts[i].substr(0, equals), texts[i].substr(equals + 1));
    }
    return record;
}

SetupFields SetupParse(std::string_view setup, uint32_t codePage)
{
    SetupFields fields;
    for (const SetupTextField &field : SetupTextFields(setup, codePage)) {
        if (field.keyword.empty())
            continue;
        // A keyword given again does not count: the first field of a keyword applies.
        bool given = false;
        for (const auto &[keyword, value] : fields)
            given = given || KeywordIs(keyword, field.keyword);
        if (!given)
            fields.emplace_back(field.keyword, field.value);
    }
    return fields;
}

bool KeywordIs(std::string_view keyword, std::string_view expected)
{
    if (keyword.size() != expected.size())
        return false;
    for (size_t i = 0; i < keyword.size(); ++i)
        if (UpperAscii(keyword[i]) != UpperAscii(expected[i]))
            return false;
    return true;
}

bool SetupLocked(const SetupFields &fields)
{
    for (const auto &[keyword, value] : fields)
        if (KeywordIs(keyword, "ZR_NODELETE"))
            return KeywordIs(value, "YES");
    return false;
}

void SetupPut(SetupFields &fields, std::string_view keyword, std::string_view value)
{
    for (auto &field : fields)
        if (KeywordIs(field.first, keyword)) {
            // The keyword takes the new spelling too, while the field keeps its place in the
            // order.
            field.first = keyword;
            field.second = value;
            return;
        }
    fields.emplace_back(keyword, value);
}

std::optional<ObjectRecord> ObjectLoad(const StateImage &image, uint16_t profileHandle)
{
    const std::string *value = ProfileFind(image, PROFILE_OBJECTS, ProfileKey(profileHandle));
    if (value == nullptr)
        return std::nullopt;
    return ObjectDecode(*value);
}

std::vector<uint16_t> FolderContents(const StateImage &image, uint16_t folderHandle)
{
    std::vector<uint16_t> contents;
    const std::string *value = ProfileFind(image, PROFILE_FOLDER_CONTENT, ProfileKey(folderHandle));
    if (value == nullptr)
        return contents;
    for (size_t at = 0; at + FOLDER_ENTRY_SIZE <= value->size(); at += FOLDER_ENTRY_SIZE) {
        contents.push_back(ReadLittleEndian16(value->data() + at));
    }
    return contents;
}

uint32_t LocationHandle(const StateImage &image, std::string_view objectId)
{
    const std::string *value = ProfileFind(image, PROFILE_LOCATIONS, objectId);
    return value == nullptr || value->size() < 4 ? 0 : ObjectHandleAt(*value, 0);
}

std::vector<std::pair<uint16_t, ObjectRecord>> ObjectTree(const StateImage &image)
{
    std::vector<std::pair<uint16_t, ObjectRecord>> all;
    std::map<uint16_t, size_t> where; // profile handle → its place in all
    for (const auto &key : ProfileKeys(image, PROFILE_OBJECTS)) {
        std::optional<uint16_t> handle = ProfileKeyHandle(key);
        if (!handle)
            continue;
        std::optional<ObjectRecord> record = ObjectLoad(image, *handle);
        // The place is noted before the record is appended, so all.size() is the index it will
        // get.
        if (record) {
            where.emplace(*handle, all.size());
            all.emplace_back(*handle, std::move(*record));
        }
    }
    std::vector<std::pair<uint16_t, ObjectRecord>> tree;
    std::vector<bool> placed(all.size(), false);
    // An explicit stack: a damaged profile may nest deeply or name a folder inside itself.
    std::vector<uint16_t> pending;
    auto visit = [&](uint16_t root) {
        pending.push_back(root);
        while (!pending.empty()) {
            auto found = where.find(pending.back());
            pending.pop_back();
            // The placed marks are shared by all visits and end cycles: if A lists B and B lists
            // A, each is placed once. An object listed in two folders stays where it was first
            // reached.
            if (found == where.end() || placed[found->second])
                continue;
            placed[found->second] = true;
            tree.push_back(all[found->second]);
            std::vector<uint16_t> contents = FolderContents(image, found->first);
            // Pushing in reverse makes the first entry pop first: for contents 5, 7 the stack gets
            // 7, then 5, so 5 and all below it come before 7.
            for (auto inner = contents.rbegin(); inner != contents.rend(); ++inner)
                pending.push_back(*inner);
        }
    };
    // The record's own folder field picks the roots, but the descent follows the folders' content
    // lists. An object that names a folder which does not list it can therefore be left for the
    // last loop.
    for (const auto &[handle, record] : all)
        if (record.folder == 0)
            visit(handle);
    // The leftovers keep the order of the profile keys, so a parent may follow its contents here.
    // They can be moved out, as nothing reads them in all afterwards.
    for (size_t i = 0; i < all.size(); ++i)
        if (!placed[i])
            tree.push_back(std::move(all[i]));
    return tree;
}

} // namespace wks
