// Desktop objects as the user profile holds them: the record of one object in
// "PM_Abstract:Objects", setup strings, profile handles and the profile keys built from
// them. The object services and deskctl share these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/wpobject.h"
#include "state/image.h"

namespace wks {

// The profile applications, the desktop's object ID and the folder class come from the
// platform declarations (PROFILE_LOCATIONS, DESKTOP_OBJECT_ID, FOLDER_CLASS, ...).
inline constexpr uint32_t OBJECT_HANDLE_BASE = PROFILE_HANDLE_BASE;
inline constexpr size_t FOLDER_ENTRY_SIZE = 4; // profile handle, low byte first, two zeros

using SetupFields = std::vector<std::pair<std::string, std::string>>; // keyword, value

// One object. Its value in "PM_Abstract:Objects" is NUL-terminated texts: class, title,
// object ID ("" when none), each setup field as KEYWORD=VALUE, and last the folder's
// profile key ("0" for the desktop itself).
struct ObjectRecord {
    std::string className;
    std::string title;
    std::string objectId;
    SetupFields setup;   // every stored keyword but TITLE and OBJECTID, in order
    uint16_t folder = 0; // profile handle of the folder it lies in, 0 for none
};

// A profile handle is usable when neither of its bytes is 0.
bool ProfileHandleValid(uint32_t profileHandle);

// The profile handle of an object handle; 0 when it is not 0x20000 plus a usable one.
uint16_t ProfileHandleOf(uint32_t objectHandle);

// The key of a profile handle: upper-case hexadecimal without leading zeros, "0" for 0.
std::string ProfileKey(uint16_t profileHandle);

// The same text written into key, for a lookup that needs no heap block; it lives as long
// as key does.
inline constexpr size_t PROFILE_KEY_SIZE = 4; // "FFFF"
std::string_view ProfileKeyText(uint16_t profileHandle, char (&key)[PROFILE_KEY_SIZE]);

// An object handle for a person or a journal: "0x" and upper-case hexadecimal.
std::string ObjectHandleText(uint32_t objectHandle);

// An object handle as the profile and the store keep it: four bytes, low byte first.
// ObjectHandleAt reads one at offset at, which the caller has checked lies 4 bytes inside.
std::string ObjectHandleBytes(uint32_t objectHandle);
uint32_t ObjectHandleAt(std::string_view bytes, size_t at);

// The profile handle a key names; nullopt for a text that ProfileKey would not give.
std::optional<uint16_t> ProfileKeyHandle(std::string_view key);

// Encodes a record; Decode gives nullopt for a value that Encode would not give.
std::string ObjectEncode(const ObjectRecord &record);
std::optional<ObjectRecord> ObjectDecode(std::string_view value);

// The keyword fields of a setup string in the code page, read as SetupTextFields reads
// them (core/setupfields.h): the value behind the run of blanks and '=' after the keyword.
// Fields that are no keyword fields are skipped, and so is a keyword given a second time:
// the first field of a keyword is the one that applies.
SetupFields SetupParse(std::string_view setup, uint32_t codePage);

// Keywords compare without regard to ASCII case.
bool KeywordIs(std::string_view keyword, std::string_view expected);

// True when ZR_NODELETE=YES is in force among the fields.
bool SetupLocked(const SetupFields &fields);

// Sets a field: replaces the value of the first field with that keyword, else appends.
void SetupPut(SetupFields &fields, std::string_view keyword, std::string_view value);

// The record of the object with this profile handle in the image; nullopt when there is
// none or it is damaged.
std::optional<ObjectRecord> ObjectLoad(const StateImage &image, uint16_t profileHandle);

// The profile handles a folder's content value lists, in order (whole entries only).
std::vector<uint16_t> FolderContents(const StateImage &image, uint16_t folderHandle);

// The object handle that "PM_Workplace:Location" gives for an object ID, 0 when none.
uint32_t LocationHandle(const StateImage &image, std::string_view objectId);

// Every object, parents before their contents (a depth-first walk from the objects that
// lie in no folder, in content order), then any object no walk reached; each with its
// profile handle. Damaged records are left out.
std::vector<std::pair<uint16_t, ObjectRecord>> ObjectTree(const StateImage &image);

} // namespace wks
