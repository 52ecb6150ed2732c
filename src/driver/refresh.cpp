// The refresh sequence: one run takes the refresh mutex, sets up the text operations, the
// anchor block, the code-page converter, the logon identity and the application store,
// runs the refresh steps in their fixed order and gives everything back in reverse.
#include "driver/refresh.h"

#include <cstring>

#include "catalogue/catalogue.h"
#include "desktop/objectpass.h"
#include "shared/identity.h"
#include "nls/nls.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/lanapi.h"
#include "platform/littleendian.h"
#include "platform/pmwin.h"
#include "platform/uconv.h"

/* Receives the level-1 workstation information; logonServer points into it for the run. */
static BYTE workstationInfo[WORKSTATION_INFO_SIZE];

/* "@path=yes" in UCS-2: the process code page, with path mode. */
static const UniChar PROCESS_CODE_PAGE_NAME[] = {'@', 'p', 'a', 't', 'h', '=', 'y', 'e', 's', 0};

/* A name longer than its identity field would be cut, and a cut user name can name
 * another user: such a record counts as a failed workstation query with this code. */
#define EXIT_NAME_TOO_LONG ERROR_BUFFER_OVERFLOW

/* The store's close and the anchor block's release make the run's changes durable; when
 * either reports a failure the changes were not kept, and the run must not end as a success. */
#define EXIT_NOT_SAVED 1

/* ---- Argument and record reading -------------------------------------------------------- */

BOOL IsRefreshSwitch(int argumentCount, char *arguments[])
{
    if (argumentCount <= 1 || arguments == NULL || arguments[1] == NULL)
        return FALSE;
    const char *first = arguments[1];
    if (first[0] != '-' && first[0] != '/')
        return FALSE;
    return first[1] == 'r' || first[1] == 'R';
}

/* The text that the 32-bit pointer field at fieldOffset leads to: the field holds the
 * text's offset from the buffer's first byte. Null when the field is 0, or the text or its
 * terminator does not lie inside the buffer. */
static PCSZ ReadInfoText(const BYTE *buffer, ULONG bufferSize, ULONG fieldOffset)
{
    if (fieldOffset + 4 > bufferSize)
        return NULL;
    ULONG target = ReadLittleEndian32(buffer + fieldOffset);
    if (target == 0 || target >= bufferSize)
        return NULL;
    if (memchr(buffer + target, 0, bufferSize - target) == NULL)
        return NULL;
    return (PCSZ)(buffer + target);
}

/* Copies text into a field of fieldSize bytes. FALSE, and the field untouched, when the
 * text does not fit whole. A missing text leaves the field as it was. */
static BOOL CopyIdentityText(PCHAR field, ULONG fieldSize, PCSZ text)
{
    if (text == NULL)
        return TRUE;
    size_t length = strlen(text);
    if (length + 1 > fieldSize)
        return FALSE;
    memcpy(field, text, length + 1);
    return TRUE;
}

/* ---- Re-initialisation hook -------------------------------------------------------------- */

/* Calls the re-initialisation entry of its module when both exist. Returns the load error,
 * or the result of freeing the module. */
static APIRET RunReinitialisationHook(void)
{
    HMODULE module = NULLHANDLE;
    APIRET rc = DosLoadModule(NULL, 0, REINIT_MODULE_NAME, &module);
    if (rc != NO_ERROR)
        return rc;

    PFN entry = NULL;
    if (DosQueryProcAddr(module, 0, REINIT_ENTRY_NAME, &entry) == NO_ERROR && entry != NULL)
        ((PFN_REINIT)entry)();
    return DosFreeModule(module);
}

/* ---- The run ----------------------------------------------------------------------------- */

/* Fills the identity from the workstation information. Returns 0, the query's result as a
 * 16-bit value, or EXIT_NAME_TOO_LONG. */
static USHORT FillLogonIdentity(void)
{
    ULONG available = 0;
    APIRET rc = Net32WkstaGetInfo(NULL, 1, workstationInfo, WORKSTATION_INFO_SIZE, &available);
    if ((USHORT)rc != 0)
        return (USHORT)rc;

    PCSZ userName = ReadInfoText(workstationInfo, WORKSTATION_INFO_SIZE, WKSTA_INFO_1_USERNAME);
    PCSZ logonDomain = ReadInfoText(workstationInfo, WORKSTATION_INFO_SIZE, WKSTA_INFO_1_LOGON_DOMAIN);
    if (!CopyIdentityText(logonIdentity.userName, USER_NAME_SIZE, userName) ||
        !CopyIdentityText(logonIdentity.logonDomain, LOGON_DOMAIN_SIZE, logonDomain)) {
        memset(&logonIdentity, 0, sizeof logonIdentity);
        return EXIT_NAME_TOO_LONG;
    }
    logonIdentity.logonServer = ReadInfoText(workstationInfo, WORKSTATION_INFO_SIZE,
                                             WKSTA_INFO_1_LOGON_SERVER);

    UniStrToUcs(CodePageConverter, logonIdentity.userNameUcs, logonIdentity.userName,
                USER_NAME_UCS_UNITS);
    Net32GetDCName(NULL, logonIdentity.logonDomain, logonIdentity.dcName, DC_NAME_SIZE);
    return 0;
}

/* The refresh steps, in their fixed order. A step reports nothing, and none is skipped
 * because the one before failed: each works from the store and the desktop as it finds
 * them, so a failed removal leaves stale objects that the next run removes, while stopping
 * would leave the user without the applications assigned now. */
static void RunRefreshSteps(void)
{
    RunObjectPass(PASS_REMOVE);
    RunReinitialisationHook();
    EnumerateAssignedApplications(logonIdentity.logonServer);
    RunObjectPass(PASS_CREATE);
    ReleaseApplicationTable(applicationTable.entries, applicationTable.count);
}

ULONG RefreshMain(int argumentCount, char *arguments[])
{
    USHORT exitCode = 0;
    HMTX mutex = NULLHANDLE;
    APIRET openResult = 0;

    APIRET createResult = DosCreateMutexSem(REFRESH_MUTEX_NAME, &mutex, 0, FALSE);
    if (createResult == NO_ERROR || createResult == ERROR_DUPLICATE_NAME) {
        openResult = DosOpenMutexSem(REFRESH_MUTEX_NAME, &mutex);
        if (openResult == NO_ERROR)
            DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT);
    }

    NlsInitialise();
    BOOL refresh = IsRefreshSwitch(argumentCount, arguments);

    HAB anchor = WinInitialize(0);
    if (anchor == NULLHANDLE) {
        exitCode = 1;
        goto release_mutex;
    }
    if (UniCreateUconvObject(PROCESS_CODE_PAGE_NAME, &CodePageConverter) != ULS_SUCCESS)
        goto release_anchor;

    exitCode = FillLogonIdentity();
    if (exitCode != 0)
        goto free_converter;

    if (AppStoreOpen(0) != 0)
        goto free_converter;
    if (refresh)
        RunRefreshSteps();
    if (AppStoreClose() != 0)
        exitCode = EXIT_NOT_SAVED;

free_converter:
    UniFreeUconvObject(CodePageConverter);
    CodePageConverter = NULL;
release_anchor:
    if (!WinTerminate(anchor) && exitCode == 0)
        exitCode = EXIT_NOT_SAVED;
release_mutex:
    if ((createResult == NO_ERROR || createResult == ERROR_DUPLICATE_NAME) && openResult == NO_ERROR) {
        DosReleaseMutexSem(mutex);
        DosCloseMutexSem(mutex);
    }
    return (ULONG)exitCode;
}
