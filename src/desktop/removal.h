// The removal pass: destroys the program objects and folders an earlier run created for the
// applications the store lists, and with CLEANINI the desktop objects no object ID names.
#ifndef DESKREFRESH_DESKTOP_REMOVAL_H
#define DESKREFRESH_DESKTOP_REMOVAL_H

#include "platform/os2def.h"

#define FOLDER_HANDLE_LIMIT 1000UL /* recorded folders a pass collects before destroying */

struct FolderHandleEntry {
    LONG pending;   /* 1 from collection until this handle has been destroyed */
    HOBJECT handle; /* the folder's object handle as "FoldersCreated" holds it */
};

struct FolderHandleTable {
    FolderHandleEntry entries[FOLDER_HANDLE_LIMIT];
    ULONG count; /* records in use, 0 to FOLDER_HANDLE_LIMIT */
};

/* The process-wide table, empty at start. Each RemoveCreatedFolders call fills it afresh and
 * works it off: every record in use has pending 0 when the call returns. */
extern FolderHandleTable folderHandleTable;

/* The remove branch over list (IDs one after another, closed by an empty text): each
 * application's program object, then with CLEANINI the desktop sweep, then the recorded
 * folders. Cannot fail; what cannot be destroyed stays. */
void RemoveProgramObjects(PCSZ list);

/* Unlocks and destroys every object in the desktop's content that no "PM_Workplace:Location"
 * value names. Ends quietly where a profile read fails. */
void SweepDesktop(void);

/* Collects the "FoldersCreated" handles of list's applications into folderHandleTable
 * (handles beyond the table's size are destroyed as read), unlocks them and destroys each
 * distinct one once. The store values are left as they were. */
void RemoveCreatedFolders(PCSZ list);

/* Sets "ZR_NODELETE=NO" on the first count records' folders and, with CLEANINI, on the
 * objects their content values list. Cannot fail. */
void UnlockFolders(const FolderHandleEntry *table, ULONG count);

/* Destroys the object; when that fails, unlocks it and tries once more. */
void ForceDestroyObject(HOBJECT handle);

#endif
