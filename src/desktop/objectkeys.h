// How the system names desktop objects in the user profile: object handles from profile
// handles, and the key of a folder's content value.
#ifndef DESKREFRESH_DESKTOP_OBJECTKEYS_H
#define DESKREFRESH_DESKTOP_OBJECTKEYS_H

#include "platform/os2def.h"
#include "platform/wpobject.h"

#define FOLDER_CONTENT_KEY_SIZE 8 /* at most four hexadecimal digits and the terminator */

/* The object handle of a 16-bit profile handle: 0x20000 plus it. Cannot fail. */
HOBJECT HandleFromProfile(USHORT profileHandle);

/* Writes the profile key of a folder's content value: the handle in hexadecimal, upper
 * case, without leading zeros ("0" for zero), into a FOLDER_CONTENT_KEY_SIZE buffer.
 * Returns key. */
PCHAR FolderContentKey(USHORT profileHandle, PCHAR key);

/* TRUE and the profile handle when key reads back as one: one to four hexadecimal digits
 * (either case) and nothing else, as FolderContentKey writes them; FALSE and *profileHandle
 * untouched otherwise. */
BOOL ProfileHandleFromKey(PCSZ key, USHORT *profileHandle);

/* The same for a key of a key list, where room bytes are left: returns the key's length (the
 * bytes before its NUL), or room when no NUL ends it inside them; *valid says whether it
 * reads back as a profile handle, which is then in *profileHandle. */
ULONG ReadProfileHandleKey(const BYTE *text, ULONG room, USHORT *profileHandle, BOOL *valid /* out */);

#endif
