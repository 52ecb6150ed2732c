// Unicode conversion services: code-page texts to and from UCS-2.
#ifndef DESKREFRESH_PLATFORM_UCONV_H
#define DESKREFRESH_PLATFORM_UCONV_H

#include "platform/os2def.h"

typedef uint16_t UniChar;
typedef void *UconvObject;

#define ULS_SUCCESS 0
#define ULS_INVALID 1         /* bad object, name or argument */
#define ULS_BUFFERFULL 2      /* the target is too small; it holds what fit, terminated */
#define ULS_ILLEGALSEQUENCE 3 /* the source is not valid in its encoding */
#define ULS_NOMEMORY 4
#define ULS_UNSUPPORTED 5 /* a code page the workstation does not know */

/* Creates a conversion object. The name (UCS-2) is "CP<n>" for code page n, or empty for
 * the process code page, either optionally followed by "@path=yes" or "@path=no"; so
 * "@path=yes" means the process code page. Returns ULS_SUCCESS and the object, or
 * ULS_INVALID (malformed name), ULS_UNSUPPORTED (a code page the workstation does not know)
 * and leaves *object as it was. */
int UniCreateUconvObject(const UniChar *name, UconvObject *object);

/* Frees an object of UniCreateUconvObject; ULS_INVALID for anything else. */
int UniFreeUconvObject(UconvObject object);

/* Converts a NUL-terminated code-page text to UCS-2. targetUnits is the target's size in
 * code units, terminator included; nothing is written beyond it, and when it is at least 1
 * the target is always terminated (on ULS_BUFFERFULL it holds the characters that fit; on
 * any other error it is empty). ULS_ILLEGALSEQUENCE for bytes that are no character of the
 * code page, ULS_INVALID for a bad object or argument. */
int UniStrToUcs(UconvObject object, UniChar *target, PCSZ source, int targetUnits);

/* Converts a NUL-terminated UCS-2 text to the code page. targetBytes is the target's size
 * in bytes, terminator included; the same guarantees as above, and a double-byte character
 * is never cut in two. A character that the code page cannot hold is ULS_ILLEGALSEQUENCE
 * (nothing is substituted for it). */
int UniStrFromUcs(UconvObject object, PCHAR target, const UniChar *source, int targetBytes);

/* The number of code units before the terminator; 0 for null. */
size_t UniStrlen(const UniChar *text);

#endif
