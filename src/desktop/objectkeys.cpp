// How desktop objects are named in the user profile: the object handle of a profile handle,
// the key of a folder's content value and the profile handle such a key names. Calls only the country-aware text operations.
#include "desktop/objectkeys.h"

#include <cstring>

#include "nls/nls.h"

#define OBJECTKEYS_DIGITS_SIZE 34 /* what FormatInteger may write in any radix */
#define OBJECTKEYS_KEY_DIGITS_MAX 4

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

BOOL ProfileHandleFromKey(PCSZ key, USHORT *profileHandle)
{
    ULONG value = 0;
    size_t digits = 0;

    for (; key[digits] != 0; digits++) {
        CHAR c = key[digits];
        ULONG digit;
        if (digits >= OBJECTKEYS_KEY_DIGITS_MAX)
            return FALSE;
        if (c >= '0' && c <= '9')
            digit = (ULONG)(c - '0');
        else if (c >= 'A' && c <= 'F')
            digit = (ULONG)(c - 'A' + 10);
        else if (c >= 'a' && c <= 'f')
            digit = (ULONG)(c - 'a' + 10);
        else
            return FALSE;
        value = value * 16 + digit;
    }
    if (digits == 0)
        return FALSE;
    *profileHandle = (USHORT)value;
    return TRUE;
}
