// Number-to-text conversions: hexadecimal of a 16-bit value and integers in a radix.
// Calls nothing.
#include "nls/nls.h"

#define NLS_RADIX_MIN 2UL
#define NLS_RADIX_MAX 36UL
#define NLS_HEX16_DIGITS 4
#define NLS_INTEGER_DIGITS 32 /* a 32-bit value in radix 2 */

static const char NLS_UPPER_DIGITS[] = "0123456789ABCDEF";
static const char NLS_LOWER_DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";

PCHAR NlsFormatHex16(USHORT value, PCHAR destination)
{
    CHAR reversed[NLS_HEX16_DIGITS];
    int digits = 0;
    ULONG rest = value;

    do {
        reversed[digits++] = NLS_UPPER_DIGITS[rest % 16];
        rest /= 16;
    } while (rest != 0 && digits < NLS_HEX16_DIGITS);

    PCHAR at = destination;
    while (digits > 0)
        *at++ = reversed[--digits];
    *at = 0;
    return at;
}

PCHAR FormatInteger(LONG value, PCHAR destination, ULONG radix)
{
    CHAR reversed[NLS_INTEGER_DIGITS];
    int digits = 0;
    PCHAR at = destination;
    ULONG rest = (ULONG)value;

    /* A radix without digits for it gives the empty text rather than a division by 0. */
    if (radix < NLS_RADIX_MIN || radix > NLS_RADIX_MAX) {
        *at = 0;
        return destination;
    }
    if (radix == 10 && value < 0) {
        *at++ = '-';
        rest = 0UL - rest; /* unsigned, so the most negative value has its magnitude too */
    }
    do {
        reversed[digits++] = NLS_LOWER_DIGITS[rest % radix];
        rest /= radix;
    } while (rest != 0 && digits < NLS_INTEGER_DIGITS);

    while (digits > 0)
        *at++ = reversed[--digits];
    *at = 0;
    return destination;
}
