// The refresh driver: the program's entry sequence, from the refresh mutex to the exit code.
#ifndef DESKREFRESH_DRIVER_REFRESH_H
#define DESKREFRESH_DRIVER_REFRESH_H

#include "platform/os2def.h"

#define REFRESH_MUTEX_NAME "\\SEM32\\REFRESHMUTEX"
#define WORKSTATION_INFO_SIZE 1000
#define REINIT_MODULE_NAME "ZRFITS"
#define REINIT_ENTRY_NAME "ZrcAppFitReinit"

/* The entry of the re-initialisation module: no arguments, its result is not used. */
typedef ULONG (*PFN_REINIT)(void);

/* TRUE when argument 1 is the refresh switch: "-" or "/" followed by "r" or "R". */
BOOL IsRefreshSwitch(int argumentCount, char *arguments[]);

/* One whole run: takes the refresh mutex, sets up what the steps share, runs the refresh
 * steps when the switch is given, gives everything back. Returns the exit code: 1 without
 * an anchor block, the workstation query's error when that query fails, else 0. */
ULONG RefreshMain(int argumentCount, char *arguments[]);

#endif
