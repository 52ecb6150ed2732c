// The retrieval of one application's parameters at one level: the query to the domain
// controller, the pair list it fills in the table, and the setup texts and reply it hands
// to the store. Calls the parameter query, the Unicode conversion, the heap and the store.
#include "catalogue/catalogue.h"

#include <climits>
#include <cstring>

#include "shared/identity.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/littleendian.h"
#include "platform/lanapi.h"
#include "platform/uconv.h"

#define APP_ID_UCS_UNITS 9 /* 8 characters and the terminator */

/* A code-page form of a UCS-2 text takes at most two bytes per code unit in every code
 * page of the workstation (a surrogate pair is two units and at most two bytes); its
 * terminator, one unit, takes as much. */
#define CODE_PAGE_BYTES_PER_UNIT 2UL

/* ---- Record reading ---------------------------------------------------------------------- */

/* The UCS-2 text that the pointer field at fieldOffset of the record leads to, or null
 * when the field is 0 or the text, its alignment or its terminator is not inside the
 * buffer. On this platform the field holds the text's offset from the buffer's start. */
static const UniChar *UcsTextAt(const BYTE *records, ULONG recordsSize, const BYTE *record,
                                ULONG fieldOffset)
{
    ULONG textOffset = ReadLittleEndian32(record + fieldOffset);
    ULONG at;

    if (textOffset == 0 || textOffset >= recordsSize)
        return NULL;
    if (((uintptr_t)(records + textOffset)) % alignof(UniChar) != 0)
        return NULL;
    for (at = textOffset; recordsSize - at >= sizeof(UniChar); at += sizeof(UniChar)) {
        if (records[at] == 0 && records[at + 1] == 0)
            return (const UniChar *)(const void *)(records + textOffset);
    }
    return NULL;
}

/* A block for the code-page form of a UCS-2 text, and its size in *blockSize; null when
 * it cannot be had. */
static PCHAR AllocateConversionBuffer(const UniChar *text, int *blockSize)
{
    PVOID block = NULL;
    size_t units = UniStrlen(text);
    size_t size;

    /* The size, terminator included, must fit the converter's int. */
    if (units >= (size_t)INT_MAX / CODE_PAGE_BYTES_PER_UNIT)
        return NULL;
    size = (units + 1) * CODE_PAGE_BYTES_PER_UNIT;
    if (DosAllocMem(&block, (ULONG)size, PAG_HEAP_BLOCK) != NO_ERROR)
        return NULL;
    *blockSize = (int)size;
    return (PCHAR)block;
}

/* An exact-size heap copy of text, or null without memory. */
static PSZ CopyText(PCSZ text)
{
    PVOID block = NULL;
    ULONG size = (ULONG)strlen(text) + 1;

    if (DosAllocMem(&block, size, PAG_HEAP_BLOCK) != NO_ERROR)
        return NULL;
    memcpy(block, text, size);
    return (PSZ)block;
}

static BOOL IsSetupTextName(PCSZ name)
{
    return strcmp(name, SETUP_POST_VALUE) == 0 || strcmp(name, SETUP_PRE_VALUE) == 0;
}

/* ---- Keeping the records ----------------------------------------------------------------- */

/* Frees the entry's pair list of the level and gives it a zero-filled one of count pairs.
 * Returns the new list, or null when entry is null, the level is neither LEVEL_DOMAIN nor
 * LEVEL_USER, or there is no memory (the level then has no list and a count of 0). */
static ParameterPair *ReplaceLevelPairs(ApplicationEntry *entry, ULONG level, ULONG count)
{
    ParameterPair **levelPairs = NULL;
    ULONG *levelCount = NULL;
    PVOID block = NULL;

    if (entry != NULL && level == LEVEL_DOMAIN) {
        levelPairs = &entry->domainPairs;
        levelCount = &entry->domainCount;
    } else if (entry != NULL && level == LEVEL_USER) {
        levelPairs = &entry->userPairs;
        levelCount = &entry->userCount;
    }
    if (levelPairs == NULL)
        return NULL;
    if (*levelCount != 0)
        ReleaseParameterPairs(*levelPairs, *levelCount);
    *levelPairs = NULL;
    *levelCount = 0;
    if (DosAllocMem(&block, count * (ULONG)sizeof(ParameterPair), PAG_HEAP_BLOCK) != NO_ERROR)
        return NULL;
    memset(block, 0, count * sizeof(ParameterPair));
    *levelPairs = (ParameterPair *)block;
    *levelCount = count;
    return *levelPairs;
}

/* The code-page form of a UCS-2 text in a block of its own (free it with DosFreeMem), or
 * null when there is no memory or the text does not convert: a partial form could match
 * another parameter's name or carry a cut value. */
static PCHAR ConvertText(const UniChar *text)
{
    int size = 0;
    PCHAR converted = AllocateConversionBuffer(text, &size);

    if (converted == NULL)
        return NULL;
    if (UniStrFromUcs(CodePageConverter, converted, text, size) != ULS_SUCCESS) {
        DosFreeMem(converted);
        return NULL;
    }
    return converted;
}

/* Converts one record's name and value; fills pair (when given) with exact copies and
 * writes a setup text to the store. A name or value that cannot be had stops the record
 * there: the pair keeps what it got, and nothing goes to the store. */
static void KeepParameterRecord(PCSZ appId, const BYTE *records, ULONG recordsSize,
                                const BYTE *record, ParameterPair *pair)
{
    const UniChar *nameUcs = UcsTextAt(records, recordsSize, record, PARAMETER_RECORD_NAME);
    if (nameUcs == NULL)
        return;
    PCHAR nameText = ConvertText(nameUcs);
    if (nameText == NULL)
        return;
    if (pair != NULL)
        pair->name = CopyText(nameText);

    const UniChar *valueUcs = UcsTextAt(records, recordsSize, record, PARAMETER_RECORD_VALUE);
    PCHAR valueText = valueUcs != NULL ? ConvertText(valueUcs) : NULL;
    if (valueText != NULL) {
        if (IsSetupTextName(nameText))
            AppStoreWriteValue(appId, nameText, valueText, (ULONG)strlen(valueText) + 1);
        if (pair != NULL)
            pair->value = CopyText(valueText);
        DosFreeMem(valueText);
    }
    DosFreeMem(nameText);
}

void KeepParameterRecords(PCSZ appId, const BYTE *records, ULONG recordsSize, ULONG count,
                          ULONG level, ApplicationEntry *entry)
{
    if (count == 0 || records == NULL)
        return;
    ULONG wholeRecords = recordsSize / PARAMETER_RECORD_SIZE;
    if (count > wholeRecords)
        count = wholeRecords;
    if (count == 0)
        return;

    ParameterPair *pairs = ReplaceLevelPairs(entry, level, count);
    /* Record i fills pair i, so a record that yields nothing leaves its pair empty. */
    for (ULONG i = 0; i < count; i++)
        KeepParameterRecord(appId, records, recordsSize, records + i * PARAMETER_RECORD_SIZE,
                            pairs != NULL ? &pairs[i] : NULL);
}

/* ---- The query --------------------------------------------------------------------------- */

ULONG RetrieveApplicationParameters(PCSZ appId, ULONG level, ApplicationEntry *entry)
{
    UniChar appIdUcs[APP_ID_UCS_UNITS];
    const UniChar *userName;
    PVOID buffer = NULL;
    ULONG bufferSize;
    ULONG sizeVariable;
    ULONG reference = 0;
    ULONG recordCount;
    ULONG reserved;
    APIRET result;

    if (appId == NULL)
        return 1;
    /* The enumeration hands over IDs of at most 8 bytes, which always fit the UCS-2 form;
     * should the conversion fail, the ID goes out empty, never unterminated. */
    memset(appIdUcs, 0, sizeof(appIdUcs));
    UniStrToUcs(CodePageConverter, appIdUcs, appId, APP_ID_UCS_UNITS);
    appIdUcs[APP_ID_UCS_UNITS - 1] = 0;
    userName = level == LEVEL_USER ? logonIdentity.userNameUcs : NULL;

    sizeVariable = QUERY_BUFFER_SIZE;
    bufferSize = QUERY_BUFFER_SIZE;
    if (DosAllocMem(&buffer, bufferSize, PAG_HEAP_BLOCK) != NO_ERROR)
        return 0;
    /* The reply need not fill the block; the walk must not meet leftovers. */
    memset(buffer, 0, bufferSize);
    recordCount = 0;
    reserved = 0;

    result = NetZrQueryAppParameters(logonIdentity.dcName, &reference, appIdUcs, userName,
                                     NETZR_QUERY_ONE, NETZR_QUERY_FIELDS, buffer, sizeVariable, &recordCount,
                                     &reserved, &sizeVariable, NETZR_QUERY_ZERO);
    if (result == NERR_BufTooSmall && sizeVariable != 0) {
        DosFreeMem(buffer);
        buffer = NULL;
        bufferSize = sizeVariable;
        if (DosAllocMem(&buffer, bufferSize, PAG_HEAP_BLOCK) == NO_ERROR) {
            memset(buffer, 0, bufferSize);
            result = NetZrQueryAppParameters(logonIdentity.dcName, &reference, appIdUcs, userName,
                                             NETZR_QUERY_ONE, NETZR_QUERY_FIELDS, buffer, sizeVariable,
                                             &recordCount, &reserved, &sizeVariable, NETZR_QUERY_ZERO);
        } else {
            buffer = NULL;
        }
    }
    if (result != NO_ERROR)
        goto done;

    KeepParameterRecords(appId, (const BYTE *)buffer, bufferSize, recordCount, level, entry);
    /* The store reads as many bytes as the size variable says; a reply that claims more
     * than the buffer holds must not make it read past the buffer. */
    if (sizeVariable > bufferSize)
        sizeVariable = bufferSize;
    AppStoreSetParameters(appId, buffer, sizeVariable, reference, recordCount, level);

done:
    if (buffer != NULL)
        DosFreeMem(buffer);
    return 1;
}
