// The program object pass: the driver runs it twice per refresh, to remove what the
// previous run created and to create the program objects of the applications now assigned.
#ifndef DESKREFRESH_DESKTOP_OBJECTPASS_H
#define DESKREFRESH_DESKTOP_OBJECTPASS_H

#include "platform/os2def.h"

#define PASS_CREATE 1UL
#define PASS_REMOVE 2UL

/* Runs one pass over the applications the store lists. Reports nothing. */
void RunObjectPass(ULONG mode);

/* The create branch: one program object per application of list (IDs one after another,
 * closed by an empty text). Cannot fail; an application whose steps fail gets no object. */
void CreateProgramObjects(PCSZ list);

/* Sets "ZR_NODELETE=NO" on every object that the user profile stores with objectId among
 * its texts. Profile values that cannot be read are passed over. */
void UnlockProfileObjects(PCSZ objectId);

#endif
