// The enumeration of the user's assigned applications: one call of the requester module,
// then per application its table entry, its registration in the store and its parameters.
// Calls the module loader, the requester entry, the store and the parameter retrieval.
#include "catalogue/catalogue.h"

#include <cstring>

#include "shared/identity.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/littleendian.h"
#include "platform/lanapi.h"

#define REQUESTER_MODULE_NAME "UPMLAN"

/* An entry: the NUL-terminated ID in a 10-byte field, then its 16-bit length word at 10. */
#define ENTRY_LENGTH_OFFSET 10
#define ENTRY_HEADER_SIZE 12

/* Receives the requester's reply; read in place while the table is filled. */
static BYTE enumerationBuffer[ENUMERATION_BUFFER_SIZE];

/* ---- Reply walk -------------------------------------------------------------------------- */

/* The length of the entry at offset, or 0 when no whole entry lies there: its header
 * would pass the buffer's end, its length is below the header, or its data would. */
static ULONG EntryLengthAt(const BYTE *buffer, ULONG bufferSize, ULONG offset)
{
    ULONG entryLength;

    if (offset > bufferSize || bufferSize - offset < ENTRY_HEADER_SIZE)
        return 0;
    entryLength = ReadLittleEndian16(buffer + offset + ENTRY_LENGTH_OFFSET);
    if (entryLength < ENTRY_HEADER_SIZE || entryLength > bufferSize - offset)
        return 0;
    return entryLength;
}

/* The length of the entry's ID when it can be recorded (1 to 8 characters, terminated
 * inside the table's field), else 0. A longer ID is never shortened: a cut ID could name
 * another application. */
static ULONG RecordableIdLength(const BYTE *entry)
{
    const void *terminator = memchr(entry, '\0', APP_ID_FIELD_SIZE);

    if (terminator == NULL)
        return 0;
    return (ULONG)((const BYTE *)terminator - entry);
}

/* How many of the first count entries the walk will record. */
static USHORT CountRecordableEntries(const BYTE *buffer, ULONG bufferSize, USHORT count)
{
    ULONG offset = 0;
    ULONG entryLength;
    USHORT index;
    USHORT recordable = 0;

    for (index = 0; index < count; index++) {
        entryLength = EntryLengthAt(buffer, bufferSize, offset);
        if (entryLength == 0)
            break;
        if (RecordableIdLength(buffer + offset) != 0)
            recordable++;
        offset += entryLength;
    }
    return recordable;
}

void RecordAssignedApplications(const BYTE *buffer, ULONG bufferSize, USHORT count)
{
    ULONG offset = 0;
    ULONG entryLength;
    ULONG idLength;
    USHORT index;
    ULONG tableIndex = 0;
    const BYTE *current;
    PCSZ appId;
    ApplicationEntry *entry;

    if (buffer == NULL)
        bufferSize = 0;
    /* The table is sized by what the walk will record, so it never claims entries that a
     * short or damaged reply leaves unwritten. */
    AllocateApplicationTable(CountRecordableEntries(buffer, bufferSize, count));

    for (index = 0; index < count; index++) {
        entryLength = EntryLengthAt(buffer, bufferSize, offset);
        if (entryLength == 0)
            break;
        current = buffer + offset;
        idLength = RecordableIdLength(current);
        if (idLength != 0) {
            appId = (PCSZ)current;
            entry = NULL;
            if (tableIndex < applicationTable.count) {
                entry = &applicationTable.entries[tableIndex];
                memcpy(entry->id, current, idLength + 1);
                entry->domainCount = 0;
                entry->userCount = 0;
                tableIndex++;
            }
            AppStoreAddApplication(current, current);
            if (RetrieveApplicationParameters(appId, LEVEL_DOMAIN, entry) != 0)
                RetrieveApplicationParameters(appId, LEVEL_USER, entry);
        }
        offset += entryLength;
    }
}

/* ---- Requester call ---------------------------------------------------------------------- */

void EnumerateAssignedApplications(PCSZ logonServer)
{
    HMODULE module = NULLHANDLE;
    PFN entryPoint = NULL;
    PFN_NETUSERGETALLAPPS getAllApps;
    USHORT count = 0;
    USHORT result;

    if (DosLoadModule(NULL, 0, REQUESTER_MODULE_NAME, &module) != NO_ERROR)
        return;
    if (DosQueryProcAddr(module, 0, UPMLAN_ENTRY_NAME, &entryPoint) != NO_ERROR || entryPoint == NULL)
        goto done;

    memset(enumerationBuffer, 0, sizeof(enumerationBuffer));
    /* The module exports the entry with exactly this type. */
    getAllApps = (PFN_NETUSERGETALLAPPS)(void (*)(void))entryPoint;
    result = getAllApps(logonServer, logonIdentity.userName, enumerationBuffer, &count);
    if (result != 0)
        goto done;

    AppStoreSetDomainController(logonIdentity.dcName);
    RecordAssignedApplications(enumerationBuffer, sizeof(enumerationBuffer), count);

done:
    DosFreeModule(module);
}
