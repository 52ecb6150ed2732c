// Base types and result codes of the workstation platform, as the system sees them.
// Every platform header of the system includes this one; it holds no functions.
#ifndef DESKREFRESH_PLATFORM_OS2DEF_H
#define DESKREFRESH_PLATFORM_OS2DEF_H

#include <cstddef>
#include <cstdint>

typedef char CHAR;
typedef unsigned char UCHAR;
typedef uint8_t BYTE;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t BOOL;   /* 0 false, anything else true */
typedef uint32_t APIRET; /* 0 success, else a platform error code */
typedef uint16_t APIRET16;

#define ULONG_LIMIT 0xFFFFFFFFUL /* the largest ULONG: a size is checked against it before it grows */

typedef CHAR *PSZ;
typedef const CHAR *PCSZ;
typedef CHAR *PCHAR;
typedef BYTE *PBYTE;
typedef USHORT *PUSHORT;
typedef ULONG *PULONG;
typedef void *PVOID;
typedef PVOID *PPVOID;

typedef ULONG HMTX;    /* named mutex semaphore */
typedef ULONG HMODULE; /* loaded module */
typedef ULONG HAB;     /* anchor block, 0 for none */
typedef ULONG HOBJECT; /* desktop object handle, 0 for none */
typedef ULONG HINI;    /* profile handle */

typedef int (*PFN)(void); /* an entry point, cast to its real type before the call */

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#ifndef NULLHANDLE
#define NULLHANDLE 0
#endif

/* Control program result codes. */
#define NO_ERROR 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_INVALID_PARAMETER 87
#define ERROR_SEM_OWNER_DIED 105
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_INVALID_NAME 123
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_SEM_NOT_FOUND 187
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_DUPLICATE_NAME 285
#define ERROR_NOT_OWNER 288
#define ERROR_TOO_MANY_HANDLES 290
#define ERROR_TOO_MANY_SEM_REQUESTS 291
#define ERROR_NLS_NO_COUNTRY_FILE 396
#define ERROR_NLS_TABLE_TRUNCATED 398
#define ERROR_INVALID_CODE_PAGE 470
#define ERROR_CPLIST_TOO_SMALL 473
#define ERROR_SEM_BUSY 301
#define ERROR_INVALID_ADDRESS 487
#define ERROR_INTERRUPT 95

#endif
