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

BOOL ReadProfileValue(PCSZ app, PCSZ key, ULONG slack, PBYTE *block, ULONG *size)
{
    PVOID data = NULL;
    ULONG length = 0;

    *block = NULL;
    *size = 0;
    if (!PrfQueryProfileSize(HINI_USERPROFILE, app, key, &length))
        return FALSE;
    if (length > 0xFFFFFFFFUL - slack)
        return FALSE;
    if (DosAllocMem(&data, length + slack, PAG_HEAP_BLOCK) != NO_ERROR)
        return FALSE;
    ULONG reported = length;
    if (!PrfQueryProfileData(HINI_USERPROFILE, app, key, data, &length) || length > reported) {
        DosFreeMem(data);
        return FALSE;
    }
    *block = (PBYTE)data;
    *size = length;
    return TRUE;
}
