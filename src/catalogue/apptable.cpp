// The application table of one run: its allocation and release, and the lookup of a
// parameter value that prefers the user level. Calls the heap and the text operations only.
#include "catalogue/catalogue.h"

#include <cstring>

#include "nls/nls.h"
#include "platform/doscalls.h"

ApplicationTable applicationTable = {NULL, 0};

/* A copy of at most length - 1 bytes, and the copy's 16-bit limit, must stay within this. */
#define QUERY_LENGTH_MAX ((LONG)NLS_COUNT_MAX + 1)

/* ---- Allocation and release ------------------------------------------------------------ */

void AllocateApplicationTable(USHORT count)
{
    PVOID block = NULL;
    ULONG blockSize = (ULONG)count * (ULONG)sizeof(ApplicationEntry);

    applicationTable.entries = NULL;
    applicationTable.count = 0;
    if (count == 0)
        return;
    if (DosAllocMem(&block, blockSize, PAG_HEAP_BLOCK) != NO_ERROR || block == NULL)
        return;
    memset(block, 0, blockSize);
    applicationTable.entries = (ApplicationEntry *)block;
    applicationTable.count = count;
}

void ReleaseParameterPairs(ParameterPair *pairs, ULONG count)
{
    ULONG i;

    if (pairs == NULL)
        return;
    for (i = 0; i < count; i++) {
        if (pairs[i].name != NULL)
            DosFreeMem(pairs[i].name);
        if (pairs[i].value != NULL)
            DosFreeMem(pairs[i].value);
    }
    DosFreeMem(pairs);
}

void ReleaseApplicationTable(ApplicationEntry *entries, ULONG count)
{
    ULONG i;

    if (entries == NULL)
        return;
    for (i = 0; i < count; i++) {
        if (entries[i].domainCount != 0)
            ReleaseParameterPairs(entries[i].domainPairs, entries[i].domainCount);
        if (entries[i].userCount != 0)
            ReleaseParameterPairs(entries[i].userPairs, entries[i].userCount);
    }
    DosFreeMem(entries);
}

/* ---- Lookup ------------------------------------------------------------------------------ */

ULONG FindPairValue(const ParameterPair *pairs, ULONG count, PCSZ parameterName,
                    PCHAR buffer, LONG length)
{
    ULONG i;

    if (count == 0 || pairs == NULL || parameterName == NULL || buffer == NULL)
        return 0;
    if (length < 1 || length > QUERY_LENGTH_MAX)
        return 0;
    for (i = 0; i < count; i++) {
        /* A pair whose value could not be kept is no definition: the search goes on, so a
         * later pair or the other level can still supply the parameter. */
        if (pairs[i].name == NULL || pairs[i].value == NULL)
            continue;
        if (NlsCompareNoCase(pairs[i].name, parameterName) != 0)
            continue;
        NlsCopyN(buffer, pairs[i].value, (USHORT)(length - 1));
        buffer[length - 1] = '\0';
        return 1;
    }
    return 0;
}

const ApplicationEntry *FindApplicationEntry(PCSZ appId)
{
    if (applicationTable.count == 0 || applicationTable.entries == NULL || appId == NULL)
        return NULL;
    for (ULONG i = 0; i < applicationTable.count; i++) {
        if (NlsCompareNoCase(applicationTable.entries[i].id, appId) == 0)
            return &applicationTable.entries[i];
    }
    return NULL;
}

ULONG QueryEntryParameter(const ApplicationEntry *entry, PCSZ parameterName, PCHAR buffer, LONG length)
{
    ULONG found = 0;

    if (entry == NULL)
        return 0;
    /* Only the first entry of an ID is searched, even when it holds nothing: a requester that
     * lists an ID twice gives two entries, and a lookup that went on to the second would mix
     * one application's parameters from two definitions. */
    if (entry->userCount != 0)
        found = FindPairValue(entry->userPairs, entry->userCount, parameterName, buffer, length);
    if (found == 0 && entry->domainCount != 0)
        found = FindPairValue(entry->domainPairs, entry->domainCount, parameterName, buffer, length);
    return found;
}

ULONG QueryApplicationParameter(PCSZ appId, PCSZ parameterName, PCHAR buffer, LONG length)
{
    return QueryEntryParameter(FindApplicationEntry(appId), parameterName, buffer, length);
}
