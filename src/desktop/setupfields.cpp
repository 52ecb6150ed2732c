// Setup-string fields: the value of a keyword field, and taking the title fields out of a
// setup text. Calls only the country-aware text operations, so that the byte ";" inside a
// double-byte character is never taken for a separator.
#include "desktop/setupfields.h"

#include <cstring>

#include "nls/nls.h"

#define SETUP_BLANK ' '
#define SETUP_ASSIGN '='
#define SETUP_TITLE_FIELD "TITLE="
#define SETUP_TITLE_FIELD_LENGTH (sizeof(SETUP_TITLE_FIELD) - 1)

/* The separator that ends the field starting at fieldStart, or the text's terminator. */
static PCSZ SetupFieldEnd(PCSZ fieldStart)
{
    PCSZ separator = NlsFindChar(fieldStart, SETUP_SEPARATOR);
    if (separator == NULL)
        return fieldStart + strlen(fieldStart);
    return separator;
}

/* TRUE when the field [fieldStart, fieldEnd) begins with the keyword and a blank or "=".
 * The field must be longer than the keyword, so the byte behind it lies inside the field. */
static BOOL SetupIsKeywordField(PCSZ fieldStart, PCSZ fieldEnd, PCSZ keyword, size_t keywordLength)
{
    if ((size_t)(fieldEnd - fieldStart) <= keywordLength)
        return FALSE;
    if (NlsCompareNoCaseN(fieldStart, keyword, (USHORT)keywordLength) != 0)
        return FALSE;
    CHAR behind = fieldStart[keywordLength];
    return behind == SETUP_BLANK || behind == SETUP_ASSIGN;
}

BOOL QuerySetupValue(PCSZ text, PCSZ keyword, PCHAR buffer, ULONG size)
{
    size_t keywordLength = strlen(keyword);
    PCSZ fieldStart = text;
    PCSZ fieldEnd;

    if (*text == 0 || size == 0 || keywordLength == 0 || keywordLength > NLS_COUNT_MAX)
        return FALSE;

    for (;;) {
        fieldEnd = SetupFieldEnd(fieldStart);
        if (SetupIsKeywordField(fieldStart, fieldEnd, keyword, keywordLength))
            break;
        if (*fieldEnd == 0)
            return FALSE;
        fieldStart = fieldEnd + 1;
        if (*fieldStart == 0)
            return FALSE;
    }

    PCSZ valueStart = fieldStart + keywordLength + 1;
    while (valueStart < fieldEnd && (*valueStart == SETUP_BLANK || *valueStart == SETUP_ASSIGN))
        valueStart++;

    ULONG valueLength = (ULONG)(fieldEnd - valueStart);
    if (valueLength + 1 > size)
        valueLength = size - 1;
    if (valueLength > NLS_COUNT_MAX)
        valueLength = NLS_COUNT_MAX;
    if (valueLength > 0)
        NlsCopyN(buffer, valueStart, (USHORT)valueLength);
    buffer[valueLength] = 0;
    return TRUE;
}

/* The end of a title value that starts at valueStart: the first ";" or terminator at a
 * character boundary. A lead byte in front of the terminator ends the value there. */
static PCHAR SetupTitleValueEnd(PCHAR valueStart)
{
    PCHAR at = valueStart;

    if (*at == SETUP_SEPARATOR || *at == 0)
        return at;
    do {
        if (NlsIsLeadByte((UCHAR)*at) && at[1] != 0)
            at += 2;
        else
            at += 1;
    } while (*at != SETUP_SEPARATOR && *at != 0);
    return at;
}

/* Copies the whole characters of [valueStart, valueEnd) that fit titleSize - 1 bytes and
 * terminates them. A lead byte without its trail byte is half a character and is left out. */
static void SetupCopyTitle(PCSZ valueStart, PCSZ valueEnd, PCHAR title, ULONG titleSize)
{
    size_t copied = 0;
    PCSZ at = valueStart;

    if (titleSize == 0)
        return;
    while (at < valueEnd) {
        size_t characterLength = NlsIsLeadByte((UCHAR)*at) ? 2 : 1;
        if (at + characterLength > valueEnd || copied + characterLength > titleSize - 1)
            break;
        memcpy(title + copied, at, characterLength);
        copied += characterLength;
        at += characterLength;
    }
    title[copied] = 0;
}

BOOL ExtractSetupTitle(PCHAR text, PCHAR title, ULONG titleSize, BOOL taken)
{
    PCHAR position = text;

    if (text == NULL || *text == 0)
        return taken;

    while (*position != 0) {
        if (NlsCompareNoCaseN(position, SETUP_TITLE_FIELD, SETUP_TITLE_FIELD_LENGTH) != 0) {
            PCHAR separator = NlsFindChar(position, SETUP_SEPARATOR);
            if (separator == NULL)
                break;
            position = separator + 1;
            continue;
        }

        PCHAR valueStart = position + SETUP_TITLE_FIELD_LENGTH;
        PCHAR valueEnd = SetupTitleValueEnd(valueStart);
        if (!taken) {
            SetupCopyTitle(valueStart, valueEnd, title, titleSize);
            taken = TRUE;
        }

        if (*valueEnd == SETUP_SEPARATOR) {
            /* The field and its separator go; the field behind moves up to this position. */
            memmove(position, valueEnd + 1, strlen(valueEnd + 1) + 1);
        } else {
            /* The last field goes; a separator in front of it stays. */
            *position = 0;
        }
    }
    return taken;
}
