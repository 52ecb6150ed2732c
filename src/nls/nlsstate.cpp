// The process-wide text state: the code page in force, its lead-byte ranges and its
// upper-case map and the table of lead bytes, filled once at start.
// Calls only the country and code-page services of the control program.
#include "nls/nls.h"

#include <cstddef>
#include <cstring>

#include "platform/doscalls.h"

#define NLS_FALLBACK_CODE_PAGE 850
#define NLS_MAP_SIZE 256

static_assert(sizeof(COUNTRYINFO) == 44, "the country information record is 44 bytes");

NlsState nlsState;

/* ---- Code page ------------------------------------------------------------------------- */

/* A code page number that fits the state's 16-bit field, else 0 (none). */
static USHORT NlsUsableCodePage(ULONG codePage)
{
    if (codePage > 0xFFFFUL)
        return 0;
    return (USHORT)codePage;
}

/* The process code page; then the current country's; then the fallback. Cannot fail. */
static USHORT NlsQueryCodePage(void)
{
    ULONG codePages[1] = {0};
    ULONG bytesWritten = 0;
    USHORT codePage;

    /* Only whether a code page came back matters, not the call's result. */
    DosQueryCp(sizeof(codePages), codePages, &bytesWritten);
    codePage = bytesWritten >= sizeof(ULONG) ? NlsUsableCodePage(codePages[0]) : 0;
    if (codePage != 0)
        return codePage;

    COUNTRYCODE current = {0, 0};
    COUNTRYINFO info;
    ULONG infoWritten = 0;
    memset(&info, 0, sizeof(info));
    if (DosQueryCtryInfo(sizeof(info), &current, &info, &infoWritten) == NO_ERROR &&
        infoWritten >= offsetof(COUNTRYINFO, codepage) + sizeof(info.codepage))
        codePage = NlsUsableCodePage(info.codepage);
    if (codePage != 0)
        return codePage;

    return NLS_FALLBACK_CODE_PAGE;
}

/* ---- Lead bytes ------------------------------------------------------------------------ */

/* True when the ranges are a closed list of (low, high) pairs with 1 <= low <= high. A NUL
 * lead byte would let the text walks step over a terminator, so such a list is refused. */
static int NlsLeadByteRangesValid(const UCHAR *ranges)
{
    for (size_t i = 0; i + 1 < NLS_LEAD_BYTE_FIELD_SIZE; i += 2) {
        UCHAR low = ranges[i];
        UCHAR high = ranges[i + 1];
        if (low == 0 && high == 0)
            return 1;
        if (low == 0 || low > high)
            return 0;
    }
    return 0;
}

/* Marks every byte of the state's lead-byte ranges in its table. */
static void NlsFillLeadByteTable(void)
{
    memset(nlsState.leadByteTable, 0, sizeof(nlsState.leadByteTable));
    for (size_t i = 0; i + 1 < NLS_LEAD_BYTE_FIELD_SIZE; i += 2) {
        UCHAR low = nlsState.leadByteRanges[i];
        UCHAR high = nlsState.leadByteRanges[i + 1];
        if (low == 0 && high == 0)
            return;
        for (unsigned byte = low; byte <= high; byte++)
            nlsState.leadByteTable[byte] = 1;
    }
}

/* Fills the lead-byte ranges of the state's code page; none when the query fails. */
static void NlsQueryLeadBytes(void)
{
    COUNTRYCODE which = {nlsState.country, nlsState.codePage};

    /* The field is longer than the query may fill, so the list stays closed. */
    memset(nlsState.leadByteRanges, 0, sizeof(nlsState.leadByteRanges));
    if (DosQueryDBCSEnv(NLS_LEAD_BYTE_QUERY_SIZE, &which, (PCHAR)nlsState.leadByteRanges) != NO_ERROR ||
        !NlsLeadByteRangesValid(nlsState.leadByteRanges))
        memset(nlsState.leadByteRanges, 0, sizeof(nlsState.leadByteRanges));
    nlsState.dbcsActive = (nlsState.leadByteRanges[0] != 0 || nlsState.leadByteRanges[1] != 0) ? 1 : 0;
    NlsFillLeadByteTable();
}

/* ---- Case map -------------------------------------------------------------------------- */

static void NlsFillIdentity(UCHAR *map)
{
    for (size_t b = 0; b < NLS_MAP_SIZE; b++)
        map[b] = (UCHAR)b;
}

/* True when only the NUL maps to the NUL: the comparisons end at a mapped 0, and another
 * byte that mapped there (or a NUL that did not) would end them early or never. */
static int NlsCaseMapValid(const UCHAR *map)
{
    if (map[0] != 0)
        return 0;
    for (size_t b = 1; b < NLS_MAP_SIZE; b++) {
        if (map[b] == 0)
            return 0;
    }
    return 1;
}

/* Fills the upper-case map through the platform; ASCII letters only when it fails. */
static void NlsFillCaseMap(void)
{
    COUNTRYCODE which = {nlsState.country, nlsState.codePage};

    NlsFillIdentity(nlsState.upperCaseMap);
    if (DosMapCase(NLS_MAP_SIZE, &which, (PCHAR)nlsState.upperCaseMap) == NO_ERROR &&
        NlsCaseMapValid(nlsState.upperCaseMap))
        return;

    NlsFillIdentity(nlsState.upperCaseMap);
    for (UCHAR b = 'a'; b <= 'z'; b++)
        nlsState.upperCaseMap[b] = (UCHAR)(b - 'a' + 'A');
}

/* ---- Operations ------------------------------------------------------------------------ */

void NlsInitialise(void)
{
    if (nlsState.initialised != 0)
        return;
    nlsState.initialised = 1;

    USHORT codePage = NlsQueryCodePage();
    nlsState.country = 0;
    nlsState.codePage = codePage;
    NlsQueryLeadBytes();
    NlsFillCaseMap();
}
