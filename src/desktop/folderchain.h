// Folder chains: the folders an application's parameters describe, made one inside the
// other on the desktop and recorded under the application in the store.
#ifndef DESKREFRESH_DESKTOP_FOLDERCHAIN_H
#define DESKREFRESH_DESKTOP_FOLDERCHAIN_H

#include "platform/os2def.h"

#define FOLDER_TEXT_SIZE 261 /* titles, object IDs, definitions: 260 bytes and a NUL */
#define FOLDER_FIRST_PARAMETER "ZRC_FOLDER"
#define FOLDER_CHILD_KEYWORD "ZRC_CHILD_SETUP"
#define FOLDER_OBJECT_ID_PREFIX "<ZR_FOLDERID_"

/* Makes the application's folder chain, the first folder on the desktop. Afterwards the
 * location buffer (size bytes, at least 1) holds the innermost folder's object ID, or the
 * empty text when no folder was made. Cannot fail. */
void BuildFolderChain(PCSZ appId, PCHAR location, ULONG size);

/* Makes the folders behind the first: each definition's "ZRC_CHILD_SETUP" names the
 * parameter of the next. location holds the first folder's object ID on entry and the
 * innermost made folder's on return. The chain stops at a name used before in it, which
 * bounds it by the application's parameters; it has no bound of its own. It also stops
 * where a definition is missing or its folder cannot be made, or when there is no memory to
 * remember a longer chain's names. Cannot fail. */
void ExtendFolderChain(PCSZ appId, PCSZ firstDefinition, PCHAR location, ULONG size);

/* Makes one folder from definition inside the folder whose object ID is location. TRUE:
 * the folder exists, is recorded, and objectId holds its object ID (cut to objectIdSize - 1
 * bytes); FALSE: objectId is untouched. title receives the folder's title either way once
 * the definition has one. location and objectId may be the same buffer. */
BOOL CreateChainFolder(PCSZ appId, PCSZ definition, PCSZ location, PCHAR title, ULONG titleSize,
                       PCHAR objectId, ULONG objectIdSize);

/* TRUE, the title and the given or generated object ID in their buffers, and *generated
 * telling which; FALSE when the definition has no "TITLE" field (both buffers empty then). */
BOOL ReadFolderIdentity(PCSZ definition, PCSZ location, PCHAR title, ULONG titleSize,
                        PCHAR objectId, ULONG objectIdSize, BOOL *generated /* out */);

/* Writes "<ZR_FOLDERID_", the title, the hexadecimal low 16 bits of the location object's
 * handle (left out when no object has that ID) and ">" into buffer, cut to size - 1 bytes
 * and terminated. */
void MakeFolderObjectId(PCSZ title, PCSZ location, PCHAR buffer, ULONG size);

/* Appends the handle, 4 bytes little-endian, to the application's "FoldersCreated" value.
 * Without memory, or when the value cannot be read, the value stays as it was. */
void RecordCreatedFolder(PCSZ appId, HOBJECT handle);

#endif
