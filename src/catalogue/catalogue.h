// The network application catalogue: the in-memory application table of one run, the
// enumeration of the user's assigned applications, and the retrieval of their parameters.
#ifndef DESKREFRESH_CATALOGUE_CATALOGUE_H
#define DESKREFRESH_CATALOGUE_CATALOGUE_H

#include "platform/os2def.h"

#define LEVEL_DOMAIN 0UL
#define LEVEL_USER 1UL

#define APP_ID_FIELD_SIZE 9           /* an ID of at most 8 characters and its terminator */
#define ENUMERATION_BUFFER_SIZE 16384
#define QUERY_BUFFER_SIZE 8096

struct ParameterPair {
    PSZ name;   /* heap text of exactly its length plus one, or null */
    PSZ value;  /* likewise */
};

struct ApplicationEntry {
    CHAR id[APP_ID_FIELD_SIZE];
    ULONG domainCount;
    ParameterPair *domainPairs;   /* null exactly when domainCount is 0 */
    ULONG userCount;
    ParameterPair *userPairs;     /* null exactly when userCount is 0 */
};

struct ApplicationTable {
    ApplicationEntry *entries;    /* one heap block, or null */
    ULONG count;                  /* entries in the block; 0 when there is none */
};

/* The process-wide table: null and 0 until the enumeration fills it. */
extern ApplicationTable applicationTable;

/* ---- Application table ------------------------------------------------------------------ */

/* Makes a zero-filled table of count entries (nothing for 0). Without memory the table stays
 * empty (null, 0). */
void AllocateApplicationTable(USHORT count);

/* Frees every text, every pair array and the block. entries may be null. */
void ReleaseApplicationTable(ApplicationEntry *entries, ULONG count);

/* 1 and the value (user level before domain level) copied into buffer, cut at length - 1
 * bytes and terminated; 0 and the buffer untouched when the parameter is not found.
 * length is 1 to 65536. */
ULONG QueryApplicationParameter(PCSZ appId, PCSZ parameterName, PCHAR buffer, LONG length);

/* The search of one pair array, as QueryApplicationParameter. */
ULONG FindPairValue(const ParameterPair *pairs, ULONG count, PCSZ parameterName,
                    PCHAR buffer, LONG length);

/* ---- Enumeration ------------------------------------------------------------------------- */

/* Asks the requester for the user's applications and records each one. logonServer may be
 * null. */
void EnumerateAssignedApplications(PCSZ logonServer);

/* Walks count entries of the reply in buffer (bufferSize bytes) and fills the table; the
 * walk never leaves the buffer. */
void RecordAssignedApplications(const BYTE *buffer, ULONG bufferSize, USHORT count);

/* ---- Parameter retrieval ----------------------------------------------------------------- */

/* Queries one level of the application's parameters and keeps them. 0 only when the first
 * query buffer could not be allocated; 1 otherwise, also when the query failed. */
ULONG RetrieveApplicationParameters(PCSZ appId, ULONG level, ApplicationEntry *entry);

/* Fills the entry's pair list of the level from count records at the start of records
 * (recordsSize bytes, the texts they point at inside it) and writes the setup texts. */
void KeepParameterRecords(PCSZ appId, const BYTE *records, ULONG recordsSize, ULONG count,
                          ULONG level, ApplicationEntry *entry);

#endif
