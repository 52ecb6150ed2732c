// The network application catalogue: the in-memory application table of one run, the
// enumeration of the user's assigned applications, and the retrieval of their parameters.
#ifndef DESKREFRESH_CATALOGUE_CATALOGUE_H
#define DESKREFRESH_CATALOGUE_CATALOGUE_H

#include "platform/os2def.h"

#define LEVEL_DOMAIN 0UL
#define LEVEL_USER 1UL

#define APP_ID_FIELD_SIZE 9 /* an ID of at most 8 characters and its terminator */
#define ENUMERATION_BUFFER_SIZE 16384
#define QUERY_BUFFER_SIZE 8096

struct ParameterPair {
    PSZ name;  /* heap text of exactly its length plus one, or null */
    PSZ value; /* likewise */
};

struct ApplicationEntry {
    CHAR id[APP_ID_FIELD_SIZE];
    ULONG domainCount;
    ParameterPair *domainPairs; /* null exactly when domainCount is 0 */
    ULONG userCount;
    ParameterPair *userPairs; /* null exactly when userCount is 0 */
};

struct ApplicationTable {
    ApplicationEntry *entries; /* one heap block, or null */
    ULONG count;               /* entries in the block; 0 when there is none */
};

/* The process-wide table: null and 0 until the enumeration fills it. */
extern ApplicationTable applicationTable;

/* ---- Application table ------------------------------------------------------------------ */

/* Makes a zero-filled table of count entries (nothing for 0); the table it had before is
 * forgotten, not freed. Without memory the table stays empty (null, 0). */
void AllocateApplicationTable(USHORT count);

/* Frees every text, every pair array and the block. entries may be null. The table's
 * pointer and count are left as they were. */
void ReleaseApplicationTable(ApplicationEntry *entries, ULONG count);

/* Frees the texts of count pairs and the array itself. pairs may be null. */
void ReleaseParameterPairs(ParameterPair *pairs, ULONG count);

/* 1 and the value (user level before domain level) copied into buffer, cut at length - 1
 * bytes and terminated; 0 and the buffer untouched when the parameter is not found.
 * IDs and names compare without regard to case; the first entry of an ID is the only one
 * searched, and the first pair of a name with a value wins (a pair without a value is
 * passed over). length is 1 to 65536; outside that, 0 and the buffer untouched. */
ULONG QueryApplicationParameter(PCSZ appId, PCSZ parameterName, PCHAR buffer, LONG length);

/* The same in two steps, for a caller that asks for several parameters of one ID while the
 * table stays as it is: the first entry of the ID (null when there is none, or no table),
 * then the lookup in it (0 for null). */
const ApplicationEntry *FindApplicationEntry(PCSZ appId);
ULONG QueryEntryParameter(const ApplicationEntry *entry, PCSZ parameterName, PCHAR buffer, LONG length);

/* The search of one pair array, as QueryApplicationParameter. */
ULONG FindPairValue(const ParameterPair *pairs, ULONG count, PCSZ parameterName,
                    PCHAR buffer, LONG length);

/* ---- Enumeration ------------------------------------------------------------------------- */

/* Asks the requester for the user's applications and records each one. logonServer may be
 * null. When the requester module or its entry cannot be had, or the call fails, nothing is
 * recorded or registered: the table stays as it was (empty at the start of a run) and the
 * store is not told the domain controller. */
void EnumerateAssignedApplications(PCSZ logonServer);

/* Walks count entries of the reply in buffer (bufferSize bytes), makes a table of the
 * applications it can record, registers each in the store and retrieves its parameters.
 * The walk never leaves the buffer: it stops at an entry whose length is below 12 or that
 * runs past the buffer's end. An entry whose ID is empty or longer than 8 characters is
 * passed over. The table holds exactly the applications recorded, in reply order; without
 * memory for it the table stays empty, and the applications are still registered and
 * their parameters still go to the store. */
void RecordAssignedApplications(const BYTE *buffer, ULONG bufferSize, USHORT count);

/* ---- Parameter retrieval ----------------------------------------------------------------- */

/* Queries one level of the application's parameters, keeps them in entry (null: keeps
 * nothing) and hands the reply to the store. 0 only when the first query buffer could not
 * be allocated; 1 otherwise, also when the query failed. After a failed query, or when the
 * enlarged buffer cannot be had, the entry's pair list of the level and the store are left
 * as they were. */
ULONG RetrieveApplicationParameters(PCSZ appId, ULONG level, ApplicationEntry *entry);

/* Fills the entry's pair list of the level from count records at the start of records
 * (recordsSize bytes, the texts they point at inside it) and writes the setup texts.
 * Records beyond recordsSize are not read; a text whose offset, alignment or terminator
 * does not lie inside the buffer is absent. An existing list of the level is freed first;
 * entry null, or a level other than LEVEL_DOMAIN and LEVEL_USER, keeps nothing but still
 * writes the setup texts. */
void KeepParameterRecords(PCSZ appId, const BYTE *records, ULONG recordsSize, ULONG count,
                          ULONG level, ApplicationEntry *entry);

#endif
