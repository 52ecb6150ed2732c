// The application store: what one refresh records per application and the next removes.
#ifndef DESKREFRESH_PLATFORM_APPSTORE_H
#define DESKREFRESH_PLATFORM_APPSTORE_H

#include "platform/os2def.h"

/* Store results: 0 success, STORE_MORE_DATA with the size needed, anything else a failure. */
#define STORE_MORE_DATA 1000
#define STORE_NOT_OPEN 1001  /* the store is not open, or the workstation cannot be used */
#define STORE_NOT_FOUND 1002 /* unknown application ID or value name */
#define STORE_INVALID 1003   /* a bad argument: null, too long, or a damaged record */
#define STORE_NO_MEMORY 1004
#define STORE_WRITE_FAILED 1005 /* the close could not make the run's changes durable */

#define STORE_TITLE_SIZE 44 /* a title of at most 43 bytes and its terminator */
#define STORE_ICON_SIZE 274 /* an icon file name of at most 273 bytes and its terminator */
#define STORE_ID_MAX 8      /* characters of an application ID */

/* The values the system keeps per application. */
#define SETUP_PRE_VALUE "ZRC_SETUP_PRE" /* texts with their NUL */
#define SETUP_POST_VALUE "ZRC_SETUP_POST"
#define FOLDERS_CREATED_VALUE "FoldersCreated"
#define FOLDER_HANDLE_BYTES 4 /* one handle of "FoldersCreated", low byte first */

/* Opens the store (reserved must be 0): 0, or STORE_NOT_OPEN when the workstation is
 * missing or cannot be used, STORE_INVALID for another reserved value. Each open is
 * matched by one close. */
ULONG AppStoreOpen(ULONG reserved);

/* Closes the store; the last user of the workstation makes the run's changes durable.
 * 0, STORE_NOT_OPEN when it was not open, STORE_WRITE_FAILED when the changes were lost
 * (the state from before the run stays). */
ULONG AppStoreClose(void);

/* Every operation below returns 0, or a store code and changes nothing: after a failure
 * the store holds what it held before the call, and a query leaves its buffer and *size as
 * they were unless it says otherwise. Every one fails with STORE_NOT_OPEN outside an open. */

/* The domain controller from which titles and icons come. STORE_INVALID for null. */
ULONG AppStoreSetDomainController(PCSZ dcName);

/* Registers the application whose ID the enumeration entry begins with (both arguments
 * point at the entry); a registered ID is listed from now on, behind those before it, and
 * registering it again changes nothing. STORE_INVALID when the entry's ID is empty, longer
 * than STORE_ID_MAX or not terminated inside its field. */
ULONG AppStoreAddApplication(const void *entry, const void *sameEntry);

/* Hands the store one level's parameter reply (records and texts in one buffer); it
 * replaces what the store kept of that level. STORE_NOT_FOUND for an unregistered ID;
 * STORE_INVALID for a level other than 0 or 1, records that do not fit size, or a text
 * that does not convert, and then nothing of the reply is kept. */
ULONG AppStoreSetParameters(PCSZ appId, const void *records, ULONG size, ULONG reference,
                            ULONG recordCount, ULONG level);

/* Replaces the whole value, or adds it. STORE_NOT_FOUND for an unregistered ID;
 * STORE_INVALID for an empty name or data null with a length. */
ULONG AppStoreWriteValue(PCSZ appId, PCSZ valueName, const void *data, ULONG length);

/* buffer null: 0 and the value's size in *size. Otherwise 0 and the value in buffer, its
 * length in *size; STORE_MORE_DATA and the size needed when *size is too small (the buffer
 * is then left as it was); STORE_NOT_FOUND for an unknown ID or value. */
ULONG AppStoreQueryValue(PCSZ appId, PCSZ valueName, PVOID buffer, ULONG *size);

/* The list of registered IDs in registration order: NUL-terminated texts closed by an empty
 * text. The same size rules as AppStoreQueryValue. */
ULONG AppStoreQueryAppIds(PVOID buffer, ULONG *size);

/* Forgets every ID of the list and all its values; IDs the store does not know are passed
 * over. STORE_INVALID for null, and then nothing is forgotten. */
ULONG AppStoreRemoveAppIds(PCSZ appIdList);

/* Fill a STORE_TITLE_SIZE / STORE_ICON_SIZE buffer with a NUL-terminated text: the
 * domain's title and icon, or for an ID the domain does not know the ID and "". 0, or
 * STORE_NOT_FOUND for an unregistered ID (the buffer is then left as it was). */
ULONG AppStoreQueryTitle(PCSZ appId, PCHAR title);
ULONG AppStoreQueryIcon(PCSZ appId, PCHAR icon);

#endif
