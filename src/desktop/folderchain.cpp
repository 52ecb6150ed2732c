// Folder chains: makes the folders an application's parameters describe, each inside the
// one before, and records every accepted folder in the application's "FoldersCreated"
// value. Calls the catalogue's parameter lookup, the object services and the store.
#include "desktop/folderchain.h"

#include <cstring>

#include "catalogue/catalogue.h"
#include "desktop/setupfields.h"
#include "nls/nls.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/littleendian.h"
#include "platform/wpobject.h"

#define FOLDER_OBJECT_ID_FIELD ";OBJECTID="
#define FOLDER_OBJECT_ID_CLOSE ">"
#define FOLDER_HEX_DIGITS_SIZE 5 /* four digits and the NUL */
/* "<ZR_FOLDERID_", a title of 260 bytes, four digits, ">" and the NUL. */
#define FOLDER_COMPOSITION_SIZE (sizeof(FOLDER_OBJECT_ID_PREFIX) - 1 + FOLDER_TEXT_SIZE - 1 + 4 + 1 + 1)

/* Copies text into a buffer of size bytes, cut to size - 1 bytes at a character boundary,
 * and terminates it. Nothing is written for size 0. */
static void FolderCopyText(PCHAR buffer, ULONG size, PCSZ text)
{
    if (size == 0)
        return;
    size_t length = strlen(text);
    if (length > size - 1)
        length = size - 1;
    if (length > NLS_COUNT_MAX)
        length = NLS_COUNT_MAX;
    NlsCopyN(buffer, text, (USHORT)length);
    buffer[length] = 0;
}

/* A heap copy of text of its length plus one byte, or null without memory. */
static PCHAR FolderDuplicate(PCSZ text)
{
    PVOID block = NULL;
    size_t length = strlen(text);

    if (DosAllocMem(&block, (ULONG)(length + 1), PAG_HEAP_BLOCK) != NO_ERROR)
        return NULL;
    memcpy(block, text, length + 1);
    return (PCHAR)block;
}

/* ---- Object IDs and identity ----------------------------------------------------------- */

void MakeFolderObjectId(PCSZ title, PCSZ location, PCHAR buffer, ULONG size)
{
    CHAR composition[FOLDER_COMPOSITION_SIZE];
    size_t length = sizeof(FOLDER_OBJECT_ID_PREFIX) - 1;
    size_t titleLength = strlen(title);

    memcpy(composition, FOLDER_OBJECT_ID_PREFIX, length);
    if (titleLength > FOLDER_TEXT_SIZE - 1)
        titleLength = FOLDER_TEXT_SIZE - 1;
    NlsCopyN(composition + length, title, (USHORT)titleLength);
    length += titleLength;

    HOBJECT locationHandle = WinQueryObject(location);
    if (locationHandle != NULLHANDLE) {
        PCHAR end = NlsFormatHex16((USHORT)(locationHandle & PROFILE_HANDLE_MASK), composition + length);
        length = (size_t)(end - composition);
    }
    memcpy(composition + length, FOLDER_OBJECT_ID_CLOSE, sizeof(FOLDER_OBJECT_ID_CLOSE));
    FolderCopyText(buffer, size, composition);
}

BOOL ReadFolderIdentity(PCSZ definition, PCSZ location, PCHAR title, ULONG titleSize,
                        PCHAR objectId, ULONG objectIdSize, BOOL *generated)
{
    CHAR value[FOLDER_TEXT_SIZE];

    FolderCopyText(title, titleSize, "");
    FolderCopyText(objectId, objectIdSize, "");
    *generated = FALSE;

    if (!QuerySetupValue(definition, "TITLE", value, sizeof(value)))
        return FALSE;
    FolderCopyText(title, titleSize, value);

    if (QuerySetupValue(definition, "OBJECTID", value, sizeof(value))) {
        FolderCopyText(objectId, objectIdSize, value);
    } else {
        MakeFolderObjectId(title, location, objectId, objectIdSize);
        *generated = TRUE;
    }
    return TRUE;
}

/* ---- Recording ------------------------------------------------------------------------- */

void RecordCreatedFolder(PCSZ appId, HOBJECT handle)
{
    PBYTE block = NULL;
    ULONG length = 0;

    ULONG rc = AppStoreQueryValue(appId, FOLDERS_CREATED_VALUE, NULL, &length);
    if (rc != NO_ERROR && rc != STORE_MORE_DATA)
        length = 0; /* no value yet */
    if (length > ULONG_LIMIT - FOLDER_HANDLE_BYTES)
        return;
    if (DosAllocMem((PPVOID)&block, length + FOLDER_HANDLE_BYTES, PAG_HEAP_BLOCK) != NO_ERROR)
        return;

    ULONG stored = length;
    if (length > 0) {
        rc = AppStoreQueryValue(appId, FOLDERS_CREATED_VALUE, block, &stored);
        if (rc != NO_ERROR || stored > length)
            goto done;
    }
    /* A rest of 1 to 3 bytes holds no handle; the new one goes where a reader will find it. */
    stored -= stored % FOLDER_HANDLE_BYTES;
    WriteLittleEndian32(block + stored, handle);
    AppStoreWriteValue(appId, FOLDERS_CREATED_VALUE, block, stored + FOLDER_HANDLE_BYTES);

done:
    DosFreeMem(block);
}

/* ---- Folders --------------------------------------------------------------------------- */

BOOL CreateChainFolder(PCSZ appId, PCSZ definition, PCSZ location, PCHAR title, ULONG titleSize,
                       PCHAR objectId, ULONG objectIdSize)
{
    CHAR folderId[FOLDER_TEXT_SIZE];
    BOOL generated = FALSE;
    PVOID setupBlock = NULL;
    PCSZ setup = definition;

    if (!ReadFolderIdentity(definition, location, title, titleSize, folderId, sizeof(folderId),
                            &generated))
        return FALSE;

    if (generated) {
        size_t definitionLength = strlen(definition);
        size_t fieldLength = sizeof(FOLDER_OBJECT_ID_FIELD) - 1;
        size_t idLength = strlen(folderId);
        /* Without memory the definition alone is the setup; the folder gets no object ID. */
        if (DosAllocMem(&setupBlock, (ULONG)(definitionLength + sizeof(FOLDER_OBJECT_ID_FIELD) + idLength),
                        PAG_HEAP_BLOCK) == NO_ERROR) {
            PCHAR at = (PCHAR)setupBlock;
            memcpy(at, definition, definitionLength);
            memcpy(at + definitionLength, FOLDER_OBJECT_ID_FIELD, fieldLength);
            memcpy(at + definitionLength + fieldLength, folderId, idLength + 1);
            setup = at;
        }
    }

    HOBJECT handle = WinCreateObject(FOLDER_CLASS, title, setup, location, CO_UPDATEIFEXISTS);
    if (setupBlock != NULL)
        DosFreeMem(setupBlock);
    if (handle == NULLHANDLE)
        return FALSE;

    /* location may be objectId itself: it is not read after this point. */
    FolderCopyText(objectId, objectIdSize, folderId);
    RecordCreatedFolder(appId, handle);
    return TRUE;
}

/* ---- Chains ----------------------------------------------------------------------------- */

/* The first names of a chain are kept in the chain's own frame; a longer chain moves them to
 * a heap block that doubles as it fills, so a chain has no length limit of its own. */
#define FOLDER_NAMES_INLINE 16

/* The parameters a chain has made folders from: a name met again would repeat the chain
 * for as long as the object services take folders. */
typedef CHAR FolderNameText[FOLDER_TEXT_SIZE];

struct FolderNameList {
    FolderNameText *names; /* the inline names, or the heap block's */
    ULONG count;
    ULONG capacity;
    PVOID block; /* the heap block, null while the names are inline */
};

/* TRUE when name equals a name of the list, without regard to case, as the parameter
 * lookup compares them. */
static BOOL FolderNameUsed(const FolderNameList *list, PCSZ name)
{
    for (ULONG i = 0; i < list->count; i++) {
        if (NlsCompareNoCase(name, list->names[i]) == 0)
            return TRUE;
    }
    return FALSE;
}

/* Adds name to the list, moving the names to a block twice the size when the list is full.
 * FALSE, and the list as it was, when that block cannot be had. */
static BOOL FolderNameAdd(FolderNameList *list, PCSZ name)
{
    if (list->count == list->capacity) {
        PVOID block = NULL;
        if (list->capacity > ULONG_LIMIT / 2 / FOLDER_TEXT_SIZE)
            return FALSE;
        ULONG capacity = list->capacity * 2;
        if (DosAllocMem(&block, capacity * FOLDER_TEXT_SIZE, PAG_HEAP_BLOCK) != NO_ERROR)
            return FALSE;
        memcpy(block, list->names, (size_t)list->count * FOLDER_TEXT_SIZE);
        if (list->block != NULL)
            DosFreeMem(list->block);
        list->block = block;
        list->names = (FolderNameText *)block;
        list->capacity = capacity;
    }
    FolderCopyText(list->names[list->count++], FOLDER_TEXT_SIZE, name);
    return TRUE;
}

/* ExtendFolderChain with the application's table entry found already: the table does not
 * change while a chain is built, so every level's definition is looked up in the entry. */
static void ExtendChainOfEntry(PCSZ appId, const ApplicationEntry *entry, PCSZ firstDefinition,
                               PCHAR location, ULONG size)
{
    CHAR inlineNames[FOLDER_NAMES_INLINE][FOLDER_TEXT_SIZE];
    FolderNameList used = {inlineNames, 0, FOLDER_NAMES_INLINE, NULL};
    CHAR childName[FOLDER_TEXT_SIZE];
    CHAR nextDefinition[FOLDER_TEXT_SIZE];
    CHAR title[FOLDER_TEXT_SIZE];

    FolderNameAdd(&used, FOLDER_FIRST_PARAMETER);
    PCHAR current = FolderDuplicate(firstDefinition);
    if (current == NULL)
        return;

    for (;;) {
        if (!QuerySetupValue(current, FOLDER_CHILD_KEYWORD, childName, sizeof(childName)))
            break;
        if (FolderNameUsed(&used, childName))
            break;
        if (!QueryEntryParameter(entry, childName, nextDefinition, sizeof(nextDefinition)))
            break;
        if (!CreateChainFolder(appId, nextDefinition, location, title, sizeof(title), location, size))
            break;
        /* A name that cannot be remembered could not be checked against later ones. */
        if (!FolderNameAdd(&used, childName))
            break;

        DosFreeMem(current);
        current = FolderDuplicate(nextDefinition);
        if (current == NULL)
            break;
    }

    if (current != NULL)
        DosFreeMem(current);
    if (used.block != NULL)
        DosFreeMem(used.block);
}

void ExtendFolderChain(PCSZ appId, PCSZ firstDefinition, PCHAR location, ULONG size)
{
    ExtendChainOfEntry(appId, FindApplicationEntry(appId), firstDefinition, location, size);
}

void BuildFolderChain(PCSZ appId, PCHAR location, ULONG size)
{
    CHAR definition[FOLDER_TEXT_SIZE];
    CHAR title[FOLDER_TEXT_SIZE];

    if (size == 0)
        return;
    location[0] = 0;
    const ApplicationEntry *entry = FindApplicationEntry(appId);
    if (!QueryEntryParameter(entry, FOLDER_FIRST_PARAMETER, definition, sizeof(definition)))
        return;
    if (!CreateChainFolder(appId, definition, DESKTOP_OBJECT_ID, title, sizeof(title), location, size)) {
        location[0] = 0;
        return;
    }
    ExtendChainOfEntry(appId, entry, definition, location, size);
}
