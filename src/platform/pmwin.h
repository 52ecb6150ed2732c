// The window system: the anchor block that a program needs before it uses the desktop.
#ifndef DESKREFRESH_PLATFORM_PMWIN_H
#define DESKREFRESH_PLATFORM_PMWIN_H

#include "platform/os2def.h"

/* Opens the desktop for this process. Returns the anchor block, or 0 when the workstation is
 * missing, damaged or cannot be used. */
HAB WinInitialize(ULONG options);

/* Gives the anchor block back; the desktop's changes of the run become durable together
 * when the last user of the workstation lets go. */
BOOL WinTerminate(HAB anchor);

#endif
