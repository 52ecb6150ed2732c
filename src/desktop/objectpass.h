// The program object pass: the driver runs it twice per refresh, to remove what the
// previous run created and to create the program objects of the applications now assigned.
#ifndef DESKREFRESH_DESKTOP_OBJECTPASS_H
#define DESKREFRESH_DESKTOP_OBJECTPASS_H

#include "platform/os2def.h"

#define PASS_CREATE 1UL
#define PASS_REMOVE 2UL

#define PROGRAM_OBJECT_ID_SIZE 20     /* "<ZRID_", an ID of at most 8 characters, ">" */
#define PROGRAM_CLASS "WPProgram"
#define UNLOCK_SETUP "ZR_NODELETE=NO"
#define PROFILE_WALK_SLACK 2          /* spare bytes behind a profile value the walks read */

/* Runs one pass over the applications the store lists. Reports nothing. */
void RunObjectPass(ULONG mode);

/* The create branch: one program object per application of list (IDs one after another,
 * closed by an empty text). Cannot fail; an application whose steps fail gets no object. */
void CreateProgramObjects(PCSZ list);

/* TRUE when the environment variable CLEANINI equals "YES" without regard to case. */
BOOL IsCleanIniSet(void);

/* TRUE and "<ZRID_", appId and ">" in the PROGRAM_OBJECT_ID_SIZE buffer; FALSE and the empty
 * text when appId is empty or longer than an application ID may be. */
BOOL MakeProgramObjectId(PCSZ appId, PCHAR buffer);

/* Sets "ZR_NODELETE=NO" on every object that the user profile stores with objectId among
 * its texts. Profile values that cannot be read are passed over. */
void UnlockProfileObjects(PCSZ objectId);

/* Reads a user-profile value (key null: the application's list of keys) in two calls: the
 * size query, a block of that size plus slack bytes, and the read with the same size
 * variable. TRUE, the block (free it with DosFreeMem) and the bytes read in *size, which the
 * block holds; FALSE, *block null and *size 0 when the value cannot be sized, allocated or
 * read. The slack bytes are not data. */
BOOL ReadProfileValue(PCSZ app, PCSZ key, ULONG slack, PBYTE *block /* out */, ULONG *size /* out */);

#endif
