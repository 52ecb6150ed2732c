// The program object pass: the driver runs it twice per refresh, to remove what the
// previous run created and to create the program objects of the applications now assigned.
#ifndef DESKREFRESH_DESKTOP_OBJECTPASS_H
#define DESKREFRESH_DESKTOP_OBJECTPASS_H

#include "platform/os2def.h"

#define PASS_CREATE 1UL
#define PASS_REMOVE 2UL

/* Runs one pass over the applications the store lists. Reports nothing. */
void RunObjectPass(ULONG mode);

#endif
