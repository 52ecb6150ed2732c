// What the program object pass and the removal pass share: the CLEANINI switch, program
// object IDs, the unlock setup and the two-call read of a user-profile value.
#ifndef DESKREFRESH_DESKTOP_PASSCOMMON_H
#define DESKREFRESH_DESKTOP_PASSCOMMON_H

#include "platform/os2def.h"

#define PROGRAM_OBJECT_ID_PREFIX "<ZRID_"
#define PROGRAM_OBJECT_ID_CLOSE ">"
#define PROGRAM_OBJECT_ID_SIZE 20 /* "<ZRID_", an ID of at most 8 characters, ">" */
#define UNLOCK_SETUP "ZR_NODELETE=NO"
#define PROFILE_WALK_SLACK 2 /* spare bytes behind a profile value the walks read */

/* TRUE when the environment variable CLEANINI equals "YES" without regard to case. */
BOOL IsCleanIniSet(void);

/* TRUE and "<ZRID_", appId and ">" in the PROGRAM_OBJECT_ID_SIZE buffer; FALSE and the empty
 * text when appId is empty or longer than an application ID may be. */
BOOL MakeProgramObjectId(PCSZ appId, PCHAR buffer);

/* Reads a user-profile value (key null: the application's list of keys) in two calls: the
 * size query, a block of that size plus slack bytes, and the read with the same size
 * variable. TRUE, the block (free it with DosFreeMem) and the bytes read in *size, which the
 * block holds; FALSE, *block null and *size 0 when the value cannot be sized, allocated or
 * read. The slack bytes are not data. */
BOOL ReadProfileValue(PCSZ app, PCSZ key, ULONG slack, PBYTE *block /* out */, ULONG *size /* out */);

/* The second half of ReadProfileValue, for a caller that has made the size query itself:
 * a block of sizeReported plus slack bytes and the read. The same results. */
BOOL ReadProfileValueOfSize(PCSZ app, PCSZ key, ULONG sizeReported, ULONG slack,
                            PBYTE *block /* out */, ULONG *size /* out */);

/* Reads a store value in two calls: the size query without a buffer, a block of exactly that
 * size, and the read with the same size variable. TRUE, the block (free it with DosFreeMem)
 * and the bytes read in *size; FALSE, *block null and *size 0 when the value is absent, has
 * no bytes, or cannot be allocated or read (a read that reports more than its size query
 * counts as failed). */
BOOL ReadStoreValue(PCSZ appId, PCSZ valueName, PBYTE *block /* out */, ULONG *size /* out */);

#endif
