// Desktop object services and the user profile in which they keep every object.
#ifndef DESKREFRESH_PLATFORM_WPOBJECT_H
#define DESKREFRESH_PLATFORM_WPOBJECT_H

#include "platform/os2def.h"

/* Object classes and the desktop folder's object ID, as the system and the object services
 * both name them. */
#define PROGRAM_CLASS "WPProgram"
#define FOLDER_CLASS "WPFolder"
#define DESKTOP_OBJECT_ID "<WP_DESKTOP>"

/* An object handle's low 16 bits are the profile handle under which the user profile
 * records the object; the object handle of profile handle h is PROFILE_HANDLE_BASE + h. */
#define PROFILE_HANDLE_BASE 0x20000UL
#define PROFILE_HANDLE_MASK 0xFFFFUL
#define PROFILE_HANDLE_BYTES 2 /* a profile handle in a profile value, low byte first */

#define CO_FAILIFEXISTS 0UL
#define CO_REPLACEIFEXISTS 1UL
#define CO_UPDATEIFEXISTS 2UL

/* Creates an object of the class in the folder whose object ID is location. Returns its
 * handle, or 0 when the location is unknown, the object ID exists and flags forbid it, or
 * an existing object cannot be replaced. CO_UPDATEIFEXISTS returns the existing handle. */
HOBJECT WinCreateObject(PCSZ className, PCSZ title, PCSZ setup, PCSZ location, ULONG flags);

/* The handle of the object with this object ID, or 0. */
HOBJECT WinQueryObject(PCSZ objectId);

/* Applies setup fields to an object. FALSE when the handle names no object. */
BOOL WinSetObjectData(HOBJECT object, PCSZ setup);

/* Destroys an object and, for a folder, everything in it. FALSE, and nothing changes, when
 * the object or anything inside it is locked (ZR_NODELETE=YES) or the handle is unknown. */
BOOL WinDestroyObject(HOBJECT object);

/* ---- User profile ---------------------------------------------------------------------- */

#define HINI_USERPROFILE ((HINI)0xFFFFFFFFUL)

/* The profile applications that hold the desktop's objects. */
#define PROFILE_LOCATIONS "PM_Workplace:Location"        /* object ID: profile handle */
#define PROFILE_FOLDER_CONTENT "PM_Abstract:FldrContent" /* folder key: its objects */
#define PROFILE_OBJECTS "PM_Abstract:Objects"            /* profile key: object's data */

/* TRUE and the size in bytes of the value, or with key null the size of the key list
 * (keys one after another, each NUL-terminated, closed by an empty text); with app null
 * too, the list of applications. FALSE when there is no such value. */
BOOL PrfQueryProfileSize(HINI profile, PCSZ app, PCSZ key, ULONG *size /* out */);

/* Reads a value (or a list as above) into buffer. size in: the buffer's size; out: the
 * bytes written. TRUE when the whole value fit; FALSE when there is no such value, or when
 * it did not fit (then as many bytes as fit were written). */
BOOL PrfQueryProfileData(HINI profile, PCSZ app, PCSZ key, PVOID buffer, ULONG *size);

/* Writes a value; data null removes the key, key null too removes the application. */
BOOL PrfWriteProfileData(HINI profile, PCSZ app, PCSZ key, const void *data, ULONG size);

#endif
