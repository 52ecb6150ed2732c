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

#define OBJECTKEYS_NOT_DIGIT 16 /* the table's value for a byte that is no hexadecimal digit */

/* The value of each byte as a hexadecimal digit of either case, OBJECTKEYS_NOT_DIGIT for
 * any other byte: a key's digits are read by one lookup each. */
static const UCHAR hexDigitValues[256] = {
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
     0,  1,  2,  3,  4,  5,  6,  7,  8,  9, 16, 16, 16, 16, 16, 16,
    16, 10, 11, 12, 13, 14, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 10, 11, 12, 13, 14, 15, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
    16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16,
};

BOOL ProfileHandleFromKey(PCSZ key, USHORT *profileHandle)
{
    ULONG value = 0;
    size_t digits = 0;

    for (; key[digits] != 0; digits++) {
        if (digits >= OBJECTKEYS_KEY_DIGITS_MAX)
            return FALSE;
        ULONG digit = hexDigitValues[(UCHAR)key[digits]];
        if (digit == OBJECTKEYS_NOT_DIGIT)
            return FALSE;
        value = value * 16 + digit;
    }
    if (digits == 0)
        return FALSE;
    *profileHandle = (USHORT)value;
    return TRUE;
}

ULONG ReadProfileHandleKey(const BYTE *text, ULONG room, USHORT *profileHandle, BOOL *valid)
{
    ULONG value = 0;
    ULONG notDigit = 0;
    ULONG length = 0;
    /* A key that reads as a handle ends within five bytes: the digits are taken on the way
     * to its end, and any other key's end is searched for behind them. */
    ULONG limit = room < OBJECTKEYS_KEY_DIGITS_MAX + 1 ? room : OBJECTKEYS_KEY_DIGITS_MAX + 1;

    *valid = FALSE;
    for (; length < limit && text[length] != 0; length++) {
        ULONG digit = hexDigitValues[text[length]];
        notDigit |= digit;
        value = value * 16 + (digit & 0xF);
    }
    if (length < limit) {
        if (length > 0 && (notDigit & OBJECTKEYS_NOT_DIGIT) == 0) {
            *valid = TRUE;
            *profileHandle = (USHORT)value;
        }
        return length;
    }
    if (length >= room)
        return room;
    const BYTE *end = (const BYTE *)memchr(text + length, 0, room - length);
    return end == NULL ? room : (ULONG)(end - text);
}
