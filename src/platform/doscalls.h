// The control program's services that the system calls: named mutex semaphores, module
// loading, the environment, the country and code-page queries, and the heap.
#ifndef DESKREFRESH_PLATFORM_DOSCALLS_H
#define DESKREFRESH_PLATFORM_DOSCALLS_H

#include "platform/os2def.h"

/* ---- Named mutex semaphores ------------------------------------------------------------
 * Names begin with "\SEM32\" and are shared by every process of the workstation. A mutex is
 * owned by a thread and is recursive for it; other threads of the same process wait for it
 * as other processes do. A process that ends releases what it held. */

#define SEM_INDEFINITE_WAIT ((ULONG)-1)
#define SEM_IMMEDIATE_RETURN 0UL
#define DC_SEM_SHARED 0x01UL

/* Creates the semaphore and opens it for this process. Returns 0 and the handle, or
 * ERROR_DUPLICATE_NAME when the name exists already, ERROR_INVALID_NAME for a bad name;
 * the handle is then left as it was. */
APIRET DosCreateMutexSem(PCSZ name, HMTX *mutex /* out */, ULONG attributes, BOOL owned);

/* Opens an existing semaphore by name. Returns 0 and a handle, or ERROR_SEM_NOT_FOUND. */
APIRET DosOpenMutexSem(PCSZ name, HMTX *mutex /* in: 0; out: handle */);

/* Waits until the calling thread owns the semaphore; SEM_INDEFINITE_WAIT waits without limit,
 * SEM_IMMEDIATE_RETURN does not wait (ERROR_TIMEOUT, 640, when another thread or process owns
 * it). ERROR_INVALID_HANDLE for a handle that is not open. */
APIRET DosRequestMutexSem(HMTX mutex, ULONG timeoutMs);

/* Gives up one request (the semaphore is free again when every request of its owner is
 * given up); ERROR_NOT_OWNER when the calling thread does not own it. */
APIRET DosReleaseMutexSem(HMTX mutex);

/* Closes the handle; a closed handle is no longer valid. ERROR_SEM_BUSY, and the handle stays
 * open, when this is the process's last handle of a semaphore that a thread of the process
 * owns or is waiting for. */
APIRET DosCloseMutexSem(HMTX mutex);

#define ERROR_TIMEOUT 640

/* ---- Modules ---------------------------------------------------------------------------
 * A module is found by its plain name (no folder, no extension) in the module path only. */

/* Loads a module. A name is 1 to 8 letters, digits or '_', in any case. On failure returns
 * ERROR_MOD_NOT_FOUND (or ERROR_INVALID_NAME for a name that is a path or not a module
 * name) and, when failedName is given, the name that failed in it, cut to failedNameSize
 * bytes and terminated. */
APIRET DosLoadModule(PSZ failedName, ULONG failedNameSize, PCSZ moduleName, HMODULE *module);

/* Finds an entry by name (ordinal 0) or by ordinal (name null; a module exports ordinal n
 * under the name "ORDINAL_<n>"). ERROR_PROC_NOT_FOUND when the module has no such entry,
 * ERROR_INVALID_HANDLE for a module that is not loaded. */
APIRET DosQueryProcAddr(HMODULE module, ULONG ordinal, PCSZ procName, PFN *entry);

/* Releases a module loaded by DosLoadModule. */
APIRET DosFreeModule(HMODULE module);

/* ---- Environment ----------------------------------------------------------------------- */

/* Finds a variable of the process environment. Returns 0 and a pointer to its value, which
 * stays valid for the process, or ERROR_ENVVAR_NOT_FOUND and leaves value as it was. */
APIRET DosScanEnv(PCSZ name, PCSZ *value);

/* ---- Country and code page -------------------------------------------------------------- */

typedef struct _COUNTRYCODE {
    ULONG country;  /* 0: the current country */
    ULONG codepage; /* 0: the process code page */
} COUNTRYCODE;

/* The country information record: 44 bytes. */
typedef struct _COUNTRYINFO {
    ULONG country;    /* country code */
    ULONG codepage;   /* code page of the country */
    ULONG dateFormat; /* 0 mdy, 1 dmy, 2 ymd */
    CHAR currency[5]; /* currency symbol, NUL-terminated */
    CHAR thousandsSeparator[2];
    CHAR decimalSeparator[2];
    CHAR dateSeparator[2];
    CHAR timeSeparator[2];
    UCHAR currencyFormat;
    UCHAR currencyDecimals;
    UCHAR timeFormat; /* 0 12-hour, 1 24-hour */
    USHORT reserved1[2];
    CHAR dataSeparator[2];
    USHORT reserved2[5];
} COUNTRYINFO;

/* Fills codePages with the process code page first and the prepared ones behind it, as
 * many as size (in bytes) holds; count receives the bytes written (0 on failure).
 * ERROR_CPLIST_TOO_SMALL when size holds none; ERROR_INVALID_CODE_PAGE when the process
 * code page is not one the workstation supports. */
APIRET DosQueryCp(ULONG size, ULONG *codePages, ULONG *count);

/* Fills at most size bytes of the country information for country and code page (0 for
 * either: the current one); written receives the bytes filled. ERROR_NLS_TABLE_TRUNCATED
 * when size is smaller than the record (the part that fits is filled),
 * ERROR_NLS_NO_COUNTRY_FILE for an unknown country, ERROR_INVALID_CODE_PAGE. */
APIRET DosQueryCtryInfo(ULONG size, const COUNTRYCODE *which, COUNTRYINFO *info, ULONG *written);

/* Fills at most size bytes of buffer with the lead-byte ranges of the code page as
 * (low, high) pairs closed by (0, 0); a single-byte code page gives (0, 0) alone. When
 * size cannot hold them all: the ranges that fit, still closed, and
 * ERROR_NLS_TABLE_TRUNCATED. ERROR_INVALID_CODE_PAGE for an unsupported code page. */
APIRET DosQueryDBCSEnv(ULONG size, const COUNTRYCODE *which, PCHAR buffer);

/* Maps size bytes of text in place to upper case; double-byte characters (a lead byte and
 * the byte after it) stay as they are. ERROR_INVALID_CODE_PAGE leaves the text as it was. */
APIRET DosMapCase(ULONG size, const COUNTRYCODE *which, PCHAR text);

/* ---- Memory ----------------------------------------------------------------------------
 * The system takes every heap block through this pair. */

#define PAG_READ 0x0001UL
#define PAG_WRITE 0x0002UL
#define PAG_COMMIT 0x0010UL
#define PAG_HEAP_BLOCK (PAG_READ | PAG_WRITE | PAG_COMMIT) /* what the system's blocks are */

/* Returns 0 and a block of size bytes (contents undefined), or ERROR_NOT_ENOUGH_MEMORY and
 * leaves *block null. A size of 0 is ERROR_INVALID_PARAMETER. */
APIRET DosAllocMem(PPVOID block /* out */, ULONG size, ULONG flags);

/* Frees a block of DosAllocMem; ERROR_INVALID_ADDRESS for null. */
APIRET DosFreeMem(PVOID block);

#endif
