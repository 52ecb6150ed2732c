// How desktop objects are named in the user profile: the object handle of a profile handle,
// the key of a folder's content value and the profile handle such a key names. Calls only the country-aware text operations.
#include "desktop/objectkeys.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "nls/nls.h"
#include "platform/littleendian.h"

#define OBJECTKEYS_DIGITS_SIZE 34 /* what FormatInteger may write in any radix */
#define OBJECTKEYS_KEY_DIGITS_MAX 4
#define OBJECTKEYS_WORD_BYTES 8 /* a key list's bytes taken at once when that many are left */
#define OBJECTKEYS_LOW_BITS 0x0101010101010101ULL
#define OBJECTKEYS_HIGH_BITS 0x8080808080808080ULL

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
/* clang-format off */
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
/* clang-format on */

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

/* The digits of a key of length bytes (at most OBJECTKEYS_KEY_DIGITS_MAX) as a profile
 * handle; FALSE for no digits or a byte that is no digit. */
static BOOL HandleOfDigits(const BYTE *text, ULONG length, USHORT *profileHandle)
{
    ULONG value = 0;
    ULONG notDigit = 0;

    for (ULONG i = 0; i < length; i++) {
        ULONG digit = hexDigitValues[text[i]];
        notDigit |= digit;
        value = value * 16 + (digit & 0xF);
    }
    if (length == 0 || (notDigit & OBJECTKEYS_NOT_DIGIT) != 0)
        return FALSE;
    *profileHandle = (USHORT)value;
    return TRUE;
}

ULONG ReadProfileHandleKey(const BYTE *text, ULONG room, USHORT *profileHandle, BOOL *valid)
{
    ULONG length = 0;

    *valid = FALSE;
    if (room >= OBJECTKEYS_WORD_BYTES) {
        /* The first eight bytes at once: the lowest byte that the test marks is the key's
         * terminating NUL (a mark above a true zero may be false, one below never is). */
        uint64_t word = (uint64_t)ReadLittleEndian32(text) | ((uint64_t)ReadLittleEndian32(text + 4) << 32);
        uint64_t zeros = (word - OBJECTKEYS_LOW_BITS) & ~word & OBJECTKEYS_HIGH_BITS;
        if (zeros != 0) {
            length = (ULONG)std::countr_zero(zeros) / 8;
            if (length <= OBJECTKEYS_KEY_DIGITS_MAX)
                *valid = HandleOfDigits(text, length, profileHandle);
            return length;
        }
        length = OBJECTKEYS_WORD_BYTES;
    } else {
        const BYTE *end = (const BYTE *)memchr(text, 0, room);
        if (end == NULL)
            return room;
        length = (ULONG)(end - text);
        if (length <= OBJECTKEYS_KEY_DIGITS_MAX)
            *valid = HandleOfDigits(text, length, profileHandle);
        return length;
    }
    const BYTE *end = (const BYTE *)memchr(text + length, 0, room - length);
    return end == NULL ? room : (ULONG)(end - text);
}
