// Desktop object services: objects created, changed, looked up and destroyed in the user
// profile of the open session, which is their one store (see state/objectrecord.h).
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/littleendian.h"
#include "core/traced.h"
#include "platform/appstore.h"
#include "platform/wpobject.h"
#include "os2/objectdesk.h"
#include "state/objectrecord.h"
#include "state/recorded.h"
#include "state/runrecord.h"
#include "state/session.h"

namespace wks {

namespace {

// Deeper nesting than this is damage (a folder that holds itself), not a desktop.
constexpr size_t NESTING_LIMIT = 0x10000;

std::string FolderEntry(uint16_t profileHandle)
{
    std::string entry(FOLDER_ENTRY_SIZE, '\0');
    WriteLittleEndian16(entry.data(), profileHandle);
    return entry;
}

bool IsFolder(const ObjectRecord &record) { return record.className == FOLDER_CLASS; }

// The profile handle of the folder an object ID names; 0 when it names no folder.
uint16_t FolderNamed(const StateImage &image, std::string_view objectId)
{
    uint16_t handle = ProfileHandleOf(LocationHandle(image, objectId));
    if (handle == 0)
        return 0;
    std::optional<ObjectRecord> record = ObjectLoad(image, handle);
    return record && IsFolder(*record) ? handle : 0;
}

// The profile handle of the object that bears an object ID, 0 when none does. A location
// entry that names an object bearing another ID is damage: taking it at its word would
// hand out (and let a replace or a removal destroy) an unrelated object.
uint16_t BearerOf(const StateImage &image, std::string_view objectId)
{
    uint16_t handle = ProfileHandleOf(LocationHandle(image, objectId));
    if (handle == 0)
        return 0;
    std::optional<ObjectRecord> record = ObjectLoad(image, handle);
    return record && record->objectId == objectId ? handle : 0;
}

// What WinQueryObject answers: the location entry's handle, except that an entry naming an
// object which bears another ID answers 0, so that nobody destroys that object through it.
HOBJECT QueriedHandle(const StateImage &image, std::string_view objectId)
{
    uint32_t handle = LocationHandle(image, objectId);
    std::optional<ObjectRecord> record;
    if (uint16_t profileHandle = ProfileHandleOf(handle); profileHandle != 0)
        record = ObjectLoad(image, profileHandle);
    return record && record->objectId != objectId ? 0 : handle;
}

// True when inner lies in outer at any depth (or is outer).
bool LiesWithin(const StateImage &image, uint16_t inner, uint16_t outer)
{
    uint16_t at = inner;
    for (size_t step = 0; step < NESTING_LIMIT && at != 0; ++step) {
        if (at == outer)
            return true;
        std::optional<ObjectRecord> record = ObjectLoad(image, at);
        if (!record)
            return false;
        at = record->folder;
    }
    return false;
}

// The next free profile handle after the last one handed out, wrapping round to the
// lowest free one only when none is left above; free means that no object holds it and no
// "FoldersCreated" value records it. 0 when none is free.
uint16_t AllocateHandle(StateImage &image)
{
    // The objects' application is looked up once: a long run of handles in use (after the
    // handles wrapped round) then costs one lookup of a short key each.
    auto objects = image.profile.find(std::string_view(PROFILE_OBJECTS));
    uint32_t candidate = image.lastProfileHandle;
    for (uint32_t tries = 0; tries <= PROFILE_HANDLE_MASK; ++tries) {
        candidate = candidate >= PROFILE_HANDLE_MASK ? 1 : candidate + 1;
        if (!ProfileHandleValid(candidate))
            continue;
        uint16_t handle = static_cast<uint16_t>(candidate);
        char key[PROFILE_KEY_SIZE];
        if (objects != image.profile.end() && objects->second.entries.contains(ProfileKeyText(handle, key)))
            continue;
        if (!image.store.Recorded(handle))
            return handle;
    }
    return 0;
}

// Applies setup fields to a record: TITLE and OBJECTID go to their own texts, every other
// keyword is kept in order. An OBJECTID that another object bears makes it fail.
bool ApplyFields(const StateImage &image, uint16_t self, ObjectRecord &record, const SetupFields &fields)
{
    for (const auto &[keyword, value] : fields) {
        if (KeywordIs(keyword, "TITLE")) {
            record.title = value;
        } else if (KeywordIs(keyword, "OBJECTID")) {
            if (value.empty() || value == record.objectId)
                continue;
            uint16_t bearer = ProfileHandleOf(LocationHandle(image, value));
            if (bearer != 0 && bearer != self)
                return false;
            record.objectId = value;
        } else {
            SetupPut(record.setup, keyword, value);
        }
    }
    return true;
}

// Writes a changed record back, moving its object ID entry when the ID changed.
void StoreRecord(StateImage &image, uint16_t handle, const ObjectRecord &before, const ObjectRecord &after)
{
    if (before.objectId != after.objectId) {
        if (!before.objectId.empty() &&
            ProfileHandleOf(LocationHandle(image, before.objectId)) == handle)
            ProfileErase(image, PROFILE_LOCATIONS, before.objectId);
        if (!after.objectId.empty())
            ProfileWrite(image, PROFILE_LOCATIONS, after.objectId,
                         ObjectHandleBytes(OBJECT_HANDLE_BASE + handle));
    }
    ProfileWrite(image, PROFILE_OBJECTS, ProfileKey(handle), ObjectEncode(after));
}

bool UpdateObject(StateImage &image, uint16_t handle, const SetupFields &fields)
{
    std::optional<ObjectRecord> record = ObjectLoad(image, handle);
    if (!record)
        return false;
    ObjectRecord changed = *record;
    if (!ApplyFields(image, handle, changed, fields))
        return false;
    StoreRecord(image, handle, *record, changed);
    return true;
}

// The object and everything inside it, outermost first; false when any of them is
// damaged or locked, or the object is the desktop itself (it lies in no folder).
bool CollectForDestruction(const StateImage &image, uint16_t handle,
                           std::vector<std::pair<uint16_t, ObjectRecord>> *doomed)
{
    std::optional<ObjectRecord> top = ObjectLoad(image, handle);
    if (!top || top->folder == 0)
        return false;
    std::set<uint16_t> seen;
    std::vector<uint16_t> pending{handle};
    while (!pending.empty()) {
        uint16_t at = pending.back();
        pending.pop_back();
        if (!seen.insert(at).second)
            continue;
        std::optional<ObjectRecord> record = ObjectLoad(image, at);
        if (!record || SetupLocked(record->setup) || seen.size() > NESTING_LIMIT)
            return false;
        // Only what really lies in this folder goes with it: a damaged content value may
        // list any object, even one that holds this folder.
        for (uint16_t inner : FolderContents(image, at)) {
            std::optional<ObjectRecord> child = ObjectLoad(image, inner);
            if (child && child->folder == at && seen.count(inner) == 0)
                pending.push_back(inner);
        }
        doomed->emplace_back(at, std::move(*record));
    }
    return true;
}

void RemoveFromFolder(StateImage &image, uint16_t folder, uint16_t handle)
{
    std::string *content = ProfileModify(image, PROFILE_FOLDER_CONTENT, ProfileKey(folder));
    if (content == nullptr)
        return;
    std::string entry = FolderEntry(handle);
    for (size_t at = 0; at + FOLDER_ENTRY_SIZE <= content->size(); at += FOLDER_ENTRY_SIZE)
        if (content->compare(at, 2, entry, 0, 2) == 0) {
            content->erase(at, FOLDER_ENTRY_SIZE);
            return;
        }
}

bool DestroyObject(StateImage &image, uint16_t handle)
{
    std::vector<std::pair<uint16_t, ObjectRecord>> doomed;
    if (!CollectForDestruction(image, handle, &doomed))
        return false;
    RemoveFromFolder(image, doomed.front().second.folder, handle);
    for (const auto &[at, record] : doomed) {
        std::string key = ProfileKey(at);
        ProfileErase(image, PROFILE_OBJECTS, key);
        ProfileErase(image, PROFILE_FOLDER_CONTENT, key);
        if (!record.objectId.empty() && ProfileHandleOf(LocationHandle(image, record.objectId)) == at)
            ProfileErase(image, PROFILE_LOCATIONS, record.objectId);
    }
    return true;
}

// Makes a new object in a folder (0: the object lies in no folder, as the desktop does).
HOBJECT MakeObject(StateImage &image, ObjectRecord record, uint16_t folder)
{
    uint16_t handle = AllocateHandle(image);
    if (handle == 0)
        return 0;
    record.folder = folder;
    std::string key = ProfileKey(handle);
    ProfileWrite(image, PROFILE_OBJECTS, key, ObjectEncode(record));
    if (folder != 0) {
        std::string folderKey = ProfileKey(folder);
        if (std::string *content = ProfileModify(image, PROFILE_FOLDER_CONTENT, folderKey))
            content->append(FolderEntry(handle));
        else
            ProfileWrite(image, PROFILE_FOLDER_CONTENT, folderKey, FolderEntry(handle));
    }
    if (IsFolder(record))
        ProfileWrite(image, PROFILE_FOLDER_CONTENT, key, std::string());
    if (!record.objectId.empty())
        ProfileWrite(image, PROFILE_LOCATIONS, record.objectId,
                     ObjectHandleBytes(OBJECT_HANDLE_BASE + handle));
    image.lastProfileHandle = handle;
    return OBJECT_HANDLE_BASE + handle;
}

HOBJECT CreateObject(StateImage &image, PCSZ className, PCSZ title, PCSZ setup, PCSZ location,
                     ULONG flags)
{
    if (className == nullptr || *className == '\0' || title == nullptr || location == nullptr ||
        flags > CO_UPDATEIFEXISTS)
        return 0;
    uint16_t folder = FolderNamed(image, location);
    if (folder == 0)
        return 0;
    SetupFields fields = SetupParse(setup != nullptr ? setup : "", ProcessCodePage());
    ObjectRecord record;
    record.className = className;
    record.title = title;
    for (const auto &[keyword, value] : fields) {
        if (KeywordIs(keyword, "TITLE"))
            record.title = value;
        else if (KeywordIs(keyword, "OBJECTID"))
            record.objectId = value;
        else
            SetupPut(record.setup, keyword, value);
    }
    if (!record.objectId.empty()) {
        uint16_t existing = BearerOf(image, record.objectId);
        if (existing != 0) {
            if (flags == CO_FAILIFEXISTS)
                return 0;
            if (flags == CO_UPDATEIFEXISTS) {
                // An update is made to an object of the class asked for: one of another class
                // that bears the ID (a program a person gave it) is not taken over.
                std::optional<ObjectRecord> held = ObjectLoad(image, existing);
                if (!held || held->className != record.className)
                    return 0;
                return UpdateObject(image, existing, fields) ? OBJECT_HANDLE_BASE + existing : 0;
            }
            // Replacing the folder that is to hold the new object would leave it nowhere.
            if (LiesWithin(image, folder, existing) || !DestroyObject(image, existing))
                return 0;
        } else if (LocationHandle(image, record.objectId) != 0) {
            return 0; // the ID's entry is damaged: leave it to a person
        }
    }
    return MakeObject(image, std::move(record), folder);
}

} // namespace

HOBJECT ObjectsCreateDesktop(std::string_view title)
{
    auto lock = SessionLock();
    StateImage *image = SessionImage();
    if (image == nullptr || LocationHandle(*image, DESKTOP_OBJECT_ID) != 0)
        return 0;
    ObjectRecord record;
    record.className = FOLDER_CLASS;
    record.title = title;
    record.objectId = DESKTOP_OBJECT_ID;
    return MakeObject(*image, std::move(record), 0);
}

} // namespace wks

using namespace wks;

HOBJECT WinCreateObject(PCSZ className, PCSZ title, PCSZ setup, PCSZ location, ULONG flags)
{
    auto lock = SessionLock();
    return TracedCall<HOBJECT>(
        "WinCreateObject",
        [&]() -> HOBJECT {
            StateImage *image = SessionImage();
            if (image == nullptr)
                return 0;
            uint16_t lastHandle = image->lastProfileHandle;
            HOBJECT handle = CreateObject(*image, className, title, setup, location, flags);
            // A new object takes a new profile handle; an update hands back the old one.
            if (handle != 0 && image->lastProfileHandle != lastHandle)
                RunNoteObject(true, className != nullptr && std::string_view(className) == FOLDER_CLASS);
            return handle;
        },
        [&] {
            std::string objectId;
            for (const auto &[keyword, value] : SetupParse(setup != nullptr ? setup : "", ProcessCodePage()))
                if (KeywordIs(keyword, "OBJECTID"))
                    objectId = value;
            return std::string(className != nullptr ? className : "null") + "," + objectId + "," +
                   std::to_string(flags);
        });
}

HOBJECT WinQueryObject(PCSZ objectId)
{
    auto lock = SessionLock();
    return TracedCall<HOBJECT>(
        "WinQueryObject",
        [&] {
            StateImage *image = SessionImage();
            return image != nullptr && objectId != nullptr ? QueriedHandle(*image, objectId) : 0;
        },
        [&] { return std::string(objectId != nullptr ? objectId : "null"); });
}

BOOL WinSetObjectData(HOBJECT object, PCSZ setup)
{
    auto lock = SessionLock();
    return TracedCall<BOOL>(
        "WinSetObjectData",
        [&] {
            StateImage *image = SessionImage();
            uint16_t handle = ProfileHandleOf(object);
            return image != nullptr && setup != nullptr && handle != 0 &&
                           UpdateObject(*image, handle, SetupParse(setup, ProcessCodePage()))
                       ? TRUE
                       : FALSE;
        },
        [&] { return ObjectHandleText(object) + "," + (setup != nullptr ? setup : "null"); });
}

BOOL WinDestroyObject(HOBJECT object)
{
    auto lock = SessionLock();
    return TracedCall<BOOL>(
        "WinDestroyObject",
        [&]() -> BOOL {
            StateImage *image = SessionImage();
            uint16_t handle = ProfileHandleOf(object);
            if (image == nullptr || handle == 0)
                return FALSE;
            bool folder = false;
            if (RunActive()) {
                std::optional<ObjectRecord> record = ObjectLoad(*image, handle);
                folder = record && IsFolder(*record);
            }
            if (!DestroyObject(*image, handle))
                return FALSE;
            RunNoteObject(false, folder);
            return TRUE;
        },
        [&] { return ObjectHandleText(object); });
}
