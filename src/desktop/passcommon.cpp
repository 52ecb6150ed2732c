// What both passes share: the CLEANINI switch, program object IDs and the two-call profile
// read. Calls the environment, the heap, the user profile and the text operations.
#include "desktop/passcommon.h"

#include <cstring>

#include "nls/nls.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/wpobject.h"

#define CLEANINI_NAME "CLEANINI"
#define CLEANINI_ON "YES"

BOOL IsCleanIniSet(void)
{
    PCSZ value = NULL;

    if (DosScanEnv(CLEANINI_NAME, &value) != NO_ERROR || value == NULL || *value == 0)
        return FALSE;
    return NlsCompareNoCase(value, CLEANINI_ON) == 0;
}

BOOL MakeProgramObjectId(PCSZ appId, PCHAR buffer)
{
    size_t prefixLength = sizeof(PROGRAM_OBJECT_ID_PREFIX) - 1;
    size_t idLength = strlen(appId);

    buffer[0] = 0;
    if (idLength == 0 || idLength > STORE_ID_MAX)
        return FALSE;
    memcpy(buffer, PROGRAM_OBJECT_ID_PREFIX, prefixLength);
    memcpy(buffer + prefixLength, appId, idLength);
    memcpy(buffer + prefixLength + idLength, PROGRAM_OBJECT_ID_CLOSE, sizeof(PROGRAM_OBJECT_ID_CLOSE));
    return TRUE;
}

/* ---- Two-call reads ----------------------------------------------------------------------
 * Each value is read with the size its query reported: a read that reports more than that
 * has been changed under the reader or is damaged, and is not walked. */

/* The block and the read of both profile reads, in line in each. */
static inline BOOL ReadValueOfSize(PCSZ app, PCSZ key, ULONG sizeReported, ULONG slack, PBYTE *block,
                                   ULONG *size)
{
    PVOID data = NULL;
    ULONG length = sizeReported;

    *block = NULL;
    *size = 0;
    if (length > ULONG_LIMIT - slack)
        return FALSE;
    if (DosAllocMem(&data, length + slack, PAG_HEAP_BLOCK) != NO_ERROR)
        return FALSE;
    if (!PrfQueryProfileData(HINI_USERPROFILE, app, key, data, &length) || length > sizeReported) {
        DosFreeMem(data);
        return FALSE;
    }
    *block = (PBYTE)data;
    *size = length;
    return TRUE;
}

BOOL ReadProfileValue(PCSZ app, PCSZ key, ULONG slack, PBYTE *block, ULONG *size)
{
    ULONG length = 0;

    *block = NULL;
    *size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, app, key, &length))
        return FALSE;
    return ReadValueOfSize(app, key, length, slack, block, size);
}

BOOL ReadProfileValueOfSize(PCSZ app, PCSZ key, ULONG sizeReported, ULONG slack, PBYTE *block,
                            ULONG *size)
{
    return ReadValueOfSize(app, key, sizeReported, slack, block, size);
}

BOOL ReadStoreValue(PCSZ appId, PCSZ valueName, PBYTE *block, ULONG *size)
{
    PVOID data = NULL;
    ULONG length = 0;

    *block = NULL;
    *size = 0;
    /* A block of no bytes cannot be had, and a value of none holds nothing to read. */
    if (AppStoreQueryValue(appId, valueName, NULL, &length) != NO_ERROR || length == 0)
        return FALSE;
    if (DosAllocMem(&data, length, PAG_HEAP_BLOCK) != NO_ERROR)
        return FALSE;
    ULONG reported = length;
    if (AppStoreQueryValue(appId, valueName, data, &length) != NO_ERROR || length > reported) {
        DosFreeMem(data);
        return FALSE;
    }
    *block = (PBYTE)data;
    *size = length;
    return TRUE;
}
