// Double-byte-aware text operations over the process-wide state: case-insensitive
// comparison, bounded copy, character search and upper-casing in place.
// Calls only the control program's case mapping.
#include "nls/nls.h"

#include <cstring>

#include "platform/doscalls.h"

#define NLS_BLANK ' '
#define NLS_NO_COUNT_LIMIT 0xFFFFFFFFUL

/* The difference of two bytes, each taken as 0 to 255. */
static LONG NlsByteDifference(UCHAR first, UCHAR second)
{
    return (LONG)first - (LONG)second;
}

/* The comparison of both operations; limit is the number of bytes of the first text that
 * may be looked at. */
static LONG NlsCompareBounded(PCSZ first, PCSZ second, ULONG limit)
{
    const UCHAR *a = (const UCHAR *)first;
    const UCHAR *c = (const UCHAR *)second;
    ULONG remaining = limit;

    while (remaining > 0) {
        remaining--;
        if (NlsIsLeadByte(*a)) {
            /* Double-byte characters compare exactly; the first text decides. */
            if (*a != *c)
                return NlsByteDifference(*a, *c);
            if (remaining == 0)
                return 0;
            remaining--;
            a++;
            c++;
            if (*a != *c)
                return NlsByteDifference(*a, *c);
            if (*a == 0)
                return 0;
        } else {
            UCHAR mappedFirst = nlsState.upperCaseMap[*a];
            UCHAR mappedSecond = nlsState.upperCaseMap[*c];
            if (mappedFirst != mappedSecond)
                return NlsByteDifference(mappedFirst, mappedSecond);
            if (mappedFirst == 0)
                return 0;
        }
        a++;
        c++;
    }
    return 0;
}

LONG NlsCompareNoCase(PCSZ first, PCSZ second)
{
    return NlsCompareBounded(first, second, NLS_NO_COUNT_LIMIT);
}

LONG NlsCompareNoCaseN(PCSZ first, PCSZ second, USHORT count)
{
    return NlsCompareBounded(first, second, count);
}

PCHAR NlsCopyN(PCHAR destination, PCSZ source, USHORT count)
{
    size_t i = 0;

    if (nlsState.dbcsActive == 0) {
        while (i < count) {
            destination[i] = source[i];
            if (source[i] == 0)
                break;
            i++;
        }
        return destination;
    }

    while (i < count) {
        CHAR byte = source[i];
        if (NlsIsLeadByte((UCHAR)byte)) {
            if (count - i == 1) {
                /* No room for the trail byte: never leave half a character. */
                destination[i] = NLS_BLANK;
                break;
            }
            destination[i] = byte;
            destination[i + 1] = source[i + 1];
            if (source[i + 1] == 0)
                break;
            i += 2;
        } else {
            destination[i] = byte;
            if (byte == 0)
                break;
            i++;
        }
    }
    return destination;
}

PCHAR NlsFindChar(PCSZ text, CHAR ch)
{
    const CHAR *at = text;

    if (ch == 0)
        return (PCHAR)(text + strlen(text));

    if (nlsState.dbcsActive == 0) {
        for (; *at != 0; at++) {
            if (*at == ch)
                return (PCHAR)at;
        }
        return nullptr;
    }

    while (*at != 0) {
        if (NlsIsLeadByte((UCHAR)*at)) {
            /* Neither byte of a double-byte character can be the one sought. */
            if (at[1] == 0)
                return nullptr;
            at += 2;
            continue;
        }
        if (*at == ch)
            return (PCHAR)at;
        at++;
    }
    return nullptr;
}

/* Upper-cases the single-byte characters through the state's map, passing over double-byte
 * ones; used when the platform's mapping refuses the text. */
static void NlsUpperCaseByMap(PCHAR text, USHORT length)
{
    size_t i = 0;

    while (i < length) {
        UCHAR byte = (UCHAR)text[i];
        if (NlsIsLeadByte(byte)) {
            i += 2;
            continue;
        }
        text[i] = (CHAR)nlsState.upperCaseMap[byte];
        i++;
    }
}

PCHAR NlsUpperCase(PCHAR text)
{
    COUNTRYCODE which = {nlsState.country, nlsState.codePage};
    USHORT length = (USHORT)strlen(text);

    /* The platform leaves double-byte characters as they are. A refusal must not leave the
     * text as it was while the caller takes it as upper case, so the state's map stands in. */
    if (DosMapCase(length, &which, text) != NO_ERROR)
        NlsUpperCaseByMap(text, length);
    return text;
}
