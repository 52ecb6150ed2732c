// The program object pass: fetches the store's application list and runs the create or the
// remove branch on it; the create branch makes one program object per application, in its
// folder chain or on the desktop. Calls the store, the object services and the user profile.
#include "desktop/objectpass.h"

#include <cstring>

#include "desktop/folderchain.h"
#include "desktop/objectkeys.h"
#include "desktop/passcommon.h"
#include "desktop/removal.h"
#include "desktop/setupfields.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/wpobject.h"

#define PROGRAM_LAUNCHER_FIELDS "EXENAME=KOVELRUN.EXE;PARAMETERS="
#define PROGRAM_ICON_FIELD "ZR_FILEICON="
#define PROGRAM_OBJECT_ID_FIELD "OBJECTID=" PROGRAM_OBJECT_ID_PREFIX
#define TITLE_FIELD "TITLE="
#define SEPARATOR_TEXT ";"
/* The generated part of a setup string: the launcher, an ID of 8 characters twice, an icon
 * file name of 273 bytes, every separator and the terminator fit. */
#define SETUP_BASE_SIZE 360UL
#define CREATION_TITLE_SIZE (STORE_TITLE_SIZE + 1) /* a title of 43 bytes, CR and NUL */
#define CARRIAGE_RETURN '\r'

/* ---- Profile sweep --------------------------------------------------------------------- */

/* Unlocks the object once for every text of its stored data that equals objectId. The texts
 * are the runs of bytes between NULs; the data is searched for objectId's first byte, and a
 * find counts where objectId follows and NULs (or the data's ends) stand on both sides, which
 * is the same as comparing every text but passes over most bytes at the speed of memchr. */
static void UnlockIfNamed(PCSZ key, HOBJECT object, PCSZ objectId, size_t idLength)
{
    PBYTE value = NULL;
    ULONG size = 0;

    if (!ReadProfileValue(PROFILE_OBJECTS, key, PROFILE_WALK_SLACK, &value, &size))
        return;
    if (size == 0 || value[0] == 0 || idLength == 0)
        goto done;

    for (ULONG position = 0; size - position >= idLength;) {
        const BYTE *found = (const BYTE *)memchr(value + position, (BYTE)objectId[0], size - position);
        if (found == NULL)
            break;
        ULONG start = (ULONG)(found - value);
        if (size - start < idLength)
            break;
        ULONG end = start + (ULONG)idLength;
        if ((start == 0 || value[start - 1] == 0) && (end == size || value[end] == 0) &&
            memcmp(found, objectId, idLength) == 0)
            WinSetObjectData(object, UNLOCK_SETUP);
        position = start + 1;
    }

done:
    DosFreeMem(value);
}

void UnlockProfileObjects(PCSZ objectId)
{
    PBYTE keys = NULL;
    ULONG keysSize = 0;

    if (!ReadProfileValue(PROFILE_OBJECTS, NULL, PROFILE_WALK_SLACK, &keys, &keysSize))
        return;

    size_t idLength = strlen(objectId);
    for (ULONG position = 0; position < keysSize && keys[position] != 0;) {
        USHORT profileHandle = 0;
        BOOL valid = FALSE;
        ULONG room = keysSize - position;
        ULONG keyLength = ReadProfileHandleKey(keys + position, room, &profileHandle, &valid);
        if (keyLength == room)
            break; /* a key cut off by the end of the list is no key */
        if (valid)
            UnlockIfNamed((PCSZ)(keys + position), HandleFromProfile(profileHandle), objectId, idLength);
        position += keyLength + 1;
    }
    DosFreeMem(keys);
}

/* ---- Create branch --------------------------------------------------------------------- */

/* Reads a setup text of the store into a block of exactly the size the store reports.
 * TRUE, the block and the bytes read; FALSE and no block when the text is absent, cannot be
 * allocated or read, or is not terminated inside the bytes read. */
static BOOL ReadSetupText(PCSZ appId, PCSZ valueName, PCHAR *text, ULONG *size)
{
    PBYTE block = NULL;
    ULONG length = 0;

    *text = NULL;
    *size = 0;
    if (!ReadStoreValue(appId, valueName, &block, &length))
        return FALSE;
    if (memchr(block, 0, length) == NULL) {
        DosFreeMem(block);
        return FALSE;
    }
    *text = (PCHAR)block;
    *size = length;
    return TRUE;
}

/* Appends text behind the used bytes of a size-byte buffer and keeps it terminated. */
static void AppendSetupText(PCHAR buffer, ULONG size, ULONG *used, PCSZ text)
{
    size_t length = strlen(text);
    if (length > size - 1 - *used)
        length = size - 1 - *used;
    memcpy(buffer + *used, text, length);
    *used += (ULONG)length;
    buffer[*used] = 0;
}

/* Reads both setup texts of the application. Returns the size of the setup buffer they
 * need: SETUP_BASE_SIZE and the size of each text read. A text that cannot be read is left
 * out (null), and so is a post text whose size would carry the sum past ULONG_LIMIT. */
static ULONG ReadSetupTexts(PCSZ appId, PCHAR *preText, PCHAR *postText)
{
    ULONG textSize = 0;
    ULONG setupSize = SETUP_BASE_SIZE;

    if (ReadSetupText(appId, SETUP_PRE_VALUE, preText, &textSize))
        setupSize += textSize;
    if (ReadSetupText(appId, SETUP_POST_VALUE, postText, &textSize)) {
        if (textSize > ULONG_LIMIT - setupSize) {
            DosFreeMem(*postText);
            *postText = NULL;
        } else {
            setupSize += textSize;
        }
    }
    return setupSize;
}

/* Writes the creation setup into the zero-filled setup buffer: the pre text, the launcher
 * with the ID, the icon, the object ID and the post text. The texts' title fields go into
 * title (the pre text's first, else the post text's) and out of the setup; both texts are
 * freed. Cannot fail: the buffer was sized for all of it. */
static void ComposeProgramSetup(PCSZ appId, PCHAR preText, PCHAR postText, PCSZ icon,
                                PCHAR title, PCHAR setup, ULONG setupSize)
{
    ULONG used = 0;
    BOOL taken = FALSE;

    if (preText != NULL) {
        taken = ExtractSetupTitle(preText, title, STORE_TITLE_SIZE, FALSE);
        AppendSetupText(setup, setupSize, &used, preText);
        AppendSetupText(setup, setupSize, &used, SEPARATOR_TEXT);
        DosFreeMem(preText);
    }
    AppendSetupText(setup, setupSize, &used, PROGRAM_LAUNCHER_FIELDS);
    AppendSetupText(setup, setupSize, &used, appId);
    AppendSetupText(setup, setupSize, &used, SEPARATOR_TEXT);
    AppendSetupText(setup, setupSize, &used, PROGRAM_ICON_FIELD);
    AppendSetupText(setup, setupSize, &used, icon);
    AppendSetupText(setup, setupSize, &used, SEPARATOR_TEXT);
    AppendSetupText(setup, setupSize, &used, PROGRAM_OBJECT_ID_FIELD);
    AppendSetupText(setup, setupSize, &used, appId);
    AppendSetupText(setup, setupSize, &used, PROGRAM_OBJECT_ID_CLOSE);
    if (postText != NULL) {
        ExtractSetupTitle(postText, title, STORE_TITLE_SIZE, taken);
        AppendSetupText(setup, setupSize, &used, SEPARATOR_TEXT);
        AppendSetupText(setup, setupSize, &used, postText);
        DosFreeMem(postText);
    }
}

/* With CLEANINI, an older object of the same object ID may be locked against the
 * replacement: it is unlocked first, found by its ID or else through the profile. */
static void UnlockOlderProgramObject(PCSZ programId)
{
    HOBJECT older = WinQueryObject(programId);
    if (older != NULLHANDLE)
        WinSetObjectData(older, UNLOCK_SETUP);
    else
        UnlockProfileObjects(programId);
}

/* Creates the program object, replacing one of the same object ID, with the title and a
 * carriage return, then sets the title alone: the object keeps the title without the
 * carriage return. The setup buffer is reused for the second call. Nothing is set when the
 * creation fails. */
static void CreateProgramObject(PCSZ title, PCHAR setup, ULONG setupSize, PCSZ placeIn)
{
    CHAR creationTitle[CREATION_TITLE_SIZE];
    ULONG used = 0;

    size_t titleLength = strlen(title);
    memcpy(creationTitle, title, titleLength);
    creationTitle[titleLength] = CARRIAGE_RETURN;
    creationTitle[titleLength + 1] = 0;

    HOBJECT created = WinCreateObject(PROGRAM_CLASS, creationTitle, setup, placeIn, CO_REPLACEIFEXISTS);
    if (created == NULLHANDLE)
        return;
    setup[0] = 0;
    AppendSetupText(setup, setupSize, &used, TITLE_FIELD);
    AppendSetupText(setup, setupSize, &used, title);
    AppendSetupText(setup, setupSize, &used, SEPARATOR_TEXT);
    WinSetObjectData(created, setup);
}

void CreateProgramObjects(PCSZ list)
{
    CHAR location[FOLDER_TEXT_SIZE];
    CHAR title[STORE_TITLE_SIZE];
    CHAR icon[STORE_ICON_SIZE];
    CHAR programId[PROGRAM_OBJECT_ID_SIZE];

    /* Title and icon live across the applications: a store query that fails leaves the
     * buffer as it was, so the application gets the text the one before it had. */
    memset(icon, 0, sizeof(icon));
    memset(title, 0, sizeof(title));
    BOOL cleanIni = IsCleanIniSet();

    for (PCSZ appId = list; *appId != 0; appId += strlen(appId) + 1) {
        PCHAR preText = NULL;
        PCHAR postText = NULL;
        PVOID setupBlock = NULL;

        /* The setup buffer is sized for IDs of at most 8 characters. */
        if (!MakeProgramObjectId(appId, programId))
            continue;

        BuildFolderChain(appId, location, sizeof(location));
        ULONG setupSize = ReadSetupTexts(appId, &preText, &postText);
        if (DosAllocMem(&setupBlock, setupSize, PAG_HEAP_BLOCK) != NO_ERROR) {
            if (preText != NULL)
                DosFreeMem(preText);
            if (postText != NULL)
                DosFreeMem(postText);
            continue;
        }
        PCHAR setup = (PCHAR)setupBlock;
        memset(setup, 0, setupSize);

        AppStoreQueryTitle(appId, title);
        AppStoreQueryIcon(appId, icon);
        title[STORE_TITLE_SIZE - 1] = 0;
        icon[STORE_ICON_SIZE - 1] = 0;
        ComposeProgramSetup(appId, preText, postText, icon, title, setup, setupSize);

        if (cleanIni)
            UnlockOlderProgramObject(programId);
        CreateProgramObject(title, setup, setupSize, location[0] != 0 ? location : DESKTOP_OBJECT_ID);
        DosFreeMem(setupBlock);
    }
}

/* ---- Pass driver ----------------------------------------------------------------------- */

/* TRUE when the list's IDs each end inside size bytes and an empty text closes the list. */
static BOOL AppIdListClosed(const BYTE *list, ULONG size)
{
    ULONG position = 0;

    while (position < size) {
        if (list[position] == 0)
            return TRUE;
        const BYTE *idEnd = (const BYTE *)memchr(list + position, 0, size - position);
        if (idEnd == NULL)
            return FALSE;
        position = (ULONG)(idEnd - list) + 1;
    }
    return FALSE;
}

void RunObjectPass(ULONG mode)
{
    PVOID list = NULL;
    ULONG size = 0;

    if (AppStoreQueryAppIds(NULL, &size) != NO_ERROR)
        return;
    if (DosAllocMem(&list, size, PAG_HEAP_BLOCK) != NO_ERROR)
        return;
    ULONG reported = size;
    /* A list that is not closed inside the bytes read is damaged: the pass does nothing. */
    if (AppStoreQueryAppIds(list, &size) != NO_ERROR || size > reported ||
        !AppIdListClosed((const BYTE *)list, size))
        goto done;

    if (mode == PASS_CREATE) {
        CreateProgramObjects((PCSZ)list);
    } else if (mode == PASS_REMOVE) {
        RemoveProgramObjects((PCSZ)list);
        AppStoreRemoveAppIds((PCSZ)list);
    }

done:
    DosFreeMem(list);
}
