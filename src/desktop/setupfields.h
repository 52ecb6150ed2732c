// Setup-string fields: reading a keyword's value from a setup text and taking the title
// fields out of one. Pure text operations on caller-owned buffers.
#ifndef DESKREFRESH_DESKTOP_SETUPFIELDS_H
#define DESKREFRESH_DESKTOP_SETUPFIELDS_H

#include "platform/os2def.h"

#define SETUP_SEPARATOR ';'

/* Finds the first field of text that begins with keyword (compared without regard to case)
 * followed by a blank or "=". Returns TRUE and its value (leading blanks and "=" skipped,
 * cut to at most size - 1 bytes at a character boundary, NUL-terminated) in buffer; or FALSE
 * and leaves the buffer as it was (also for size 0, which holds no result). At most 65535
 * bytes of a value are copied. keyword holds no ";". Cannot fail. */
BOOL QuerySetupValue(PCSZ text, PCSZ keyword, PCHAR buffer, ULONG size);

/* Removes every "TITLE=" field from text (edited in place; it only gets shorter; null is
 * allowed). When taken is FALSE and a title field exists, the first one's value goes into
 * title (whole characters only, cut to titleSize - 1 bytes, NUL-terminated) and the title
 * counts as taken; otherwise title is not written. Returns taken as it is afterwards.
 * Cannot fail. */
BOOL ExtractSetupTitle(PCHAR text, PCHAR title, ULONG titleSize, BOOL taken);

#endif
