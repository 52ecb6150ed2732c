// The removal pass: destroys the program objects of the listed applications, sweeps the
// desktop of objects no object ID names when CLEANINI asks for it, and destroys the folders
// the store recorded. Calls the store, the object services and the user profile.
#include "desktop/removal.h"

#include <cstring>

#include "desktop/objectkeys.h"
#include "desktop/passcommon.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/littleendian.h"
#include "platform/wpobject.h"

#define CONTENT_ENTRY_GAP 2 /* behind an entry's handle text: its terminating zero and a pad byte */

FolderHandleTable folderHandleTable;

void ForceDestroyObject(HOBJECT handle)
{
    if (WinDestroyObject(handle))
        return;
    WinSetObjectData(handle, UNLOCK_SETUP);
    WinDestroyObject(handle);
}

/* ---- Desktop sweep --------------------------------------------------------------------- */

/* What the profile says of a desktop entry's profile handle. */
enum SweepFinding {
    SWEEP_UNNAMED,     /* no "PM_Workplace:Location" value begins with it */
    SWEEP_NAMED,       /* an object ID names it */
    SWEEP_NO_KEY_LIST, /* the object IDs could not be listed: the entry is left alone */
    SWEEP_UNREADABLE   /* a value could not be read: the sweep ends */
};

/* Reads the value of one object ID: size query, a block of exactly that size, the read.
 * TRUE and *named when it could be read (a value shorter than two bytes names nothing). */
static BOOL LocationNames(PCSZ objectId, USHORT profileHandle, BOOL *named)
{
    PBYTE value = NULL;
    ULONG valueSize = 0;

    *named = FALSE;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, PROFILE_LOCATIONS, objectId, &valueSize))
        return FALSE;
    /* Too short to hold a profile handle: it names nothing, and is not read. */
    if (valueSize < PROFILE_HANDLE_BYTES)
        return TRUE;
    if (!ReadProfileValueOfSize(PROFILE_LOCATIONS, objectId, valueSize, 0, &value, &valueSize))
        return FALSE;
    *named = valueSize >= PROFILE_HANDLE_BYTES && ReadLittleEndian16(value) == profileHandle;
    DosFreeMem(value);
    return TRUE;
}

/* Looks through the object IDs, in list order, for one whose value begins with
 * profileHandle. A value that cannot be read might have named it, so nothing is concluded. */
static SweepFinding FindNamingObjectId(USHORT profileHandle)
{
    PBYTE keys = NULL;
    ULONG keysSize = 0;
    SweepFinding finding = SWEEP_UNNAMED;

    if (!ReadProfileValue(PROFILE_LOCATIONS, NULL, 0, &keys, &keysSize))
        return SWEEP_NO_KEY_LIST;

    for (ULONG position = 0; position < keysSize && keys[position] != 0;) {
        const BYTE *keyEnd = (const BYTE *)memchr(keys + position, 0, keysSize - position);
        if (keyEnd == NULL)
            break; /* a key cut off by the end of the list is no key */
        BOOL named = FALSE;
        if (!LocationNames((PCSZ)(keys + position), profileHandle, &named)) {
            finding = SWEEP_UNREADABLE;
            break;
        }
        if (named) {
            finding = SWEEP_NAMED;
            break;
        }
        position = (ULONG)(keyEnd - keys) + 1;
    }
    DosFreeMem(keys);
    return finding;
}

void SweepDesktop(void)
{
    PBYTE desktop = NULL;
    ULONG desktopSize = 0;
    PBYTE content = NULL;
    ULONG contentSize = 0;
    CHAR contentKey[FOLDER_CONTENT_KEY_SIZE];

    if (!ReadProfileValue(PROFILE_LOCATIONS, DESKTOP_OBJECT_ID, 0, &desktop, &desktopSize))
        return;
    if (desktopSize < PROFILE_HANDLE_BYTES)
        goto done;
    FolderContentKey(ReadLittleEndian16(desktop), contentKey);
    if (!ReadProfileValue(PROFILE_FOLDER_CONTENT, contentKey, PROFILE_WALK_SLACK, &content, &contentSize))
        goto done;
    if (contentSize == 0 || content[0] == 0)
        goto done;

    for (ULONG position = 0; position + PROFILE_HANDLE_BYTES <= contentSize && content[position] != 0;) {
        USHORT entryHandle = ReadLittleEndian16(content + position);
        SweepFinding finding = FindNamingObjectId(entryHandle);
        if (finding == SWEEP_UNREADABLE)
            break;
        if (finding == SWEEP_UNNAMED) {
            HOBJECT object = HandleFromProfile(entryHandle);
            WinSetObjectData(object, UNLOCK_SETUP);
            WinDestroyObject(object);
        }
        /* An entry is its handle, read as a text (a handle has no zero byte), the zero that
         * ends it and one pad byte. A zero where the next handle should begin is taken as
         * the end of the list, not as a handle: the sweep destroys, so it stops where the
         * value no longer reads as entries. */
        ULONG textEnd = position;
        while (textEnd < contentSize && content[textEnd] != 0)
            textEnd++;
        position = textEnd + CONTENT_ENTRY_GAP;
    }

done:
    if (content != NULL)
        DosFreeMem(content);
    DosFreeMem(desktop);
}

/* ---- Folders --------------------------------------------------------------------------- */

/* Unlocks every object that the folder's content value lists. Quiet when it cannot be read. */
static void UnlockFolderContent(HOBJECT folder)
{
    PBYTE content = NULL;
    ULONG contentSize = 0;
    CHAR contentKey[FOLDER_CONTENT_KEY_SIZE];

    FolderContentKey((USHORT)(folder & PROFILE_HANDLE_MASK), contentKey);
    if (!ReadProfileValue(PROFILE_FOLDER_CONTENT, contentKey, PROFILE_WALK_SLACK, &content, &contentSize))
        return;

    /* Unlocking only makes the folder's destroy possible and harms nothing, so this walk
     * errs the other way from the sweep: it takes the first entry whatever its first byte,
     * and skips any run of zero bytes to the next one instead of ending there, so that no
     * locked object is left to make the destroy fail. */
    for (ULONG position = 0; position + PROFILE_HANDLE_BYTES <= contentSize;) {
        WinSetObjectData(HandleFromProfile(ReadLittleEndian16(content + position)), UNLOCK_SETUP);
        while (position < contentSize && content[position] != 0)
            position++;
        while (position < contentSize && content[position] == 0)
            position++;
    }
    DosFreeMem(content);
}

void UnlockFolders(const FolderHandleEntry *table, ULONG count)
{
    BOOL cleanIni = IsCleanIniSet();

    for (ULONG i = 0; i < count; i++) {
        if (cleanIni)
            UnlockFolderContent(table[i].handle);
        WinSetObjectData(table[i].handle, UNLOCK_SETUP);
    }
}

/* Adds the whole handles of one application's "FoldersCreated" value to the table; those
 * beyond its size are destroyed at once. */
static void CollectCreatedFolders(PCSZ appId)
{
    PBYTE block = NULL;
    ULONG size = 0;

    if (!ReadStoreValue(appId, FOLDERS_CREATED_VALUE, &block, &size))
        return;
    for (ULONG offset = 0; offset + FOLDER_HANDLE_BYTES <= size; offset += FOLDER_HANDLE_BYTES) {
        HOBJECT handle = ReadLittleEndian32(block + offset);
        if (folderHandleTable.count < FOLDER_HANDLE_LIMIT) {
            FolderHandleEntry *entry = &folderHandleTable.entries[folderHandleTable.count++];
            entry->pending = 1;
            entry->handle = handle;
        } else {
            ForceDestroyObject(handle);
        }
    }
    DosFreeMem(block);
}

void RemoveCreatedFolders(PCSZ list)
{
    folderHandleTable.count = 0;
    for (PCSZ appId = list; *appId != 0; appId += strlen(appId) + 1)
        CollectCreatedFolders(appId);

    UnlockFolders(folderHandleTable.entries, folderHandleTable.count);

    /* Each distinct handle goes once, at its first place in the table. */
    for (ULONG i = 0; i < folderHandleTable.count; i++) {
        FolderHandleEntry *entry = &folderHandleTable.entries[i];
        if (entry->pending != 1)
            continue;
        ForceDestroyObject(entry->handle);
        entry->pending = 0;
        for (ULONG j = i + 1; j < folderHandleTable.count; j++) {
            if (folderHandleTable.entries[j].handle == entry->handle)
                folderHandleTable.entries[j].pending = 0;
        }
    }
}

/* ---- Remove branch --------------------------------------------------------------------- */

void RemoveProgramObjects(PCSZ list)
{
    CHAR programId[PROGRAM_OBJECT_ID_SIZE];
    BOOL cleanIni = IsCleanIniSet();

    for (PCSZ appId = list; *appId != 0; appId += strlen(appId) + 1) {
        if (!MakeProgramObjectId(appId, programId))
            continue;
        HOBJECT object = WinQueryObject(programId);
        if (object == NULLHANDLE)
            continue;
        WinSetObjectData(object, UNLOCK_SETUP);
        WinDestroyObject(object);
    }
    if (cleanIni)
        SweepDesktop();
    RemoveCreatedFolders(list);
}
