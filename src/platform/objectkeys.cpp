// How desktop objects are named in the user profile: the object handle of a profile handle
// and the key of a folder's content value. Calls only the country-aware text operations.
#include "platform/objectkeys.h"

#include <cstring>

#include "nls/nls.h"

#define OBJECTKEYS_DIGITS_SIZE 34   /* what FormatInteger may write in any radix */

HOBJECT HandleFromProfile(USHORT profileHandle)
{
    return (HOBJECT)(PROFILE_HANDLE_BASE + profileHandle);
}

PCHAR FolderContentKey(USHORT profileHandle, PCHAR key)
{
    CHAR digits[OBJECTKEYS_DIGITS_SIZE];
    size_t length;

    FormatInteger((LONG)profileHandle, digits, 16);
    length = strlen(digits);
    if (length > FOLDER_CONTENT_KEY_SIZE - 1)
        length = FOLDER_CONTENT_KEY_SIZE - 1;
    memcpy(key, digits, length);
    key[length] = 0;
    return NlsUpperCase(key);
}
