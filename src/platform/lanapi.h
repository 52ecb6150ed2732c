// LAN services the system calls: the workstation information and the domain controller
// lookup of the requester, the requester module's application list, and the network
// extension library's application parameter query.
#ifndef DESKREFRESH_PLATFORM_LANAPI_H
#define DESKREFRESH_PLATFORM_LANAPI_H

#include "platform/os2def.h"
#include "platform/uconv.h"

/* LAN result codes. */
#define NERR_BufTooSmall 2123      /* the reply does not fit; the size needed is reported */
#define NERR_WkstaNotStarted 2138  /* no domain is set up on this workstation */
#define NERR_NotLoggedOn 2139      /* nobody is logged on at this workstation */
#define NERR_DomainFileFaulty 2140 /* the domain's definition is damaged */
#define NERR_UserNotFound 2221
#define NERR_AppNotFound 2226     /* the domain defines no such application */
#define NERR_InvalidComputer 2351 /* no such server in the domain */
#define NERR_DCNotFound 2453      /* the domain has no domain controller (or is unknown) */
#define ERROR_MORE_DATA 234
#ifndef ERROR_INVALID_LEVEL
#define ERROR_INVALID_LEVEL 124 /* an information level the service does not offer */
#endif

/* Pointers inside platform records are 32-bit: on this platform a pointer field holds the
 * offset of its target from the first byte of the buffer that holds the record, 0 for none.
 * Readers check that the target and its terminator lie inside the buffer. */

/* Level-1 workstation information: a packed record at the start of the buffer, its texts
 * behind it in the same buffer. The fields the system reads, each a 32-bit pointer to a
 * NUL-terminated code-page text. */
#define WKSTA_INFO_1_USERNAME 14
#define WKSTA_INFO_1_LOGON_SERVER 72
#define WKSTA_INFO_1_LOGON_DOMAIN 82
#define WKSTA_INFO_1_SIZE 86 /* the record; its other fields are 0 */

/* server null: this workstation. Returns 0 and the record (*available: the bytes used), or
 * NERR_BufTooSmall with the size needed in *available and the buffer left as it was, or
 * ERROR_INVALID_LEVEL, NERR_InvalidComputer, NERR_WkstaNotStarted (no domain set up),
 * NERR_NotLoggedOn, NERR_DomainFileFaulty. */
APIRET Net32WkstaGetInfo(PCSZ server, ULONG level, PVOID buffer, ULONG size, ULONG *available);

/* The domain controller of a domain, "\\NAME", NUL-terminated in at most size bytes; a
 * null or empty domain is this workstation's. Returns 0, NERR_DCNotFound, or
 * NERR_BufTooSmall (the buffer is then left as it was), or NERR_WkstaNotStarted,
 * NERR_DomainFileFaulty, NERR_InvalidComputer (server not null and not this workstation). */
APIRET Net32GetDCName(PCSZ server, PCSZ domain, PVOID buffer, ULONG size);

/* The requester module "UPMLAN" exports this entry by name. It fills the 16384-byte
 * buffer with the user's assigned applications: entries of a 10-byte NUL-terminated ID
 * field, a 16-bit little-endian entry length, and data of the requester's own. The server
 * is null, the logon server or the domain controller. Returns 0 with the entries and
 * their count, or, writing nothing: NERR_UserNotFound, NERR_InvalidComputer,
 * NERR_BufTooSmall (more applications than the buffer holds), NERR_WkstaNotStarted,
 * NERR_DomainFileFaulty, ERROR_INVALID_PARAMETER. */
#define UPMLAN_ENTRY_NAME "I_NETUSERGETALLAPPS"
typedef USHORT (*PFN_NETUSERGETALLAPPS)(PCSZ server, PCSZ userName, PBYTE buffer,
                                        USHORT *count);

/* The network extension library's application parameter query (ordinal 10). Fills buffer
 * with 28-byte records (name pointer at offset 8, value pointer at offset 16, both to
 * UCS-2 texts) and their texts. Returns 0 with the records, their count and the bytes used
 * in *sizeNeeded; NERR_BufTooSmall with the size needed in *sizeNeeded and nothing else
 * written; or, writing nothing: NERR_InvalidComputer (server not the domain controller),
 * NERR_AppNotFound, NERR_UserNotFound, NERR_WkstaNotStarted, NERR_DomainFileFaulty,
 * ERROR_INVALID_PARAMETER (constants other than NETZR_QUERY_ONE, NETZR_QUERY_FIELDS and
 * NETZR_QUERY_ZERO, or a missing out-value). */
#define NETZR_QUERY_ONE 1UL
#define NETZR_QUERY_FIELDS 0x0F00UL /* the fields every caller asks for */
#define NETZR_QUERY_ZERO 0UL
APIRET NetZrQueryAppParameters(PCSZ server, ULONG *reference /* out */, const UniChar *appId,
                               const UniChar *userName /* null: domain level */,
                               ULONG one /* NETZR_QUERY_ONE */, ULONG fields /* NETZR_QUERY_FIELDS */,
                               PVOID buffer, ULONG size, ULONG *recordCount /* out */,
                               ULONG *reserved /* out */, ULONG *sizeNeeded /* in: size; out */,
                               ULONG zero /* NETZR_QUERY_ZERO */);

#define PARAMETER_RECORD_SIZE 28
#define PARAMETER_RECORD_NAME 8
#define PARAMETER_RECORD_VALUE 16

#endif
