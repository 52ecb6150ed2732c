// Country-aware text operations: lead-byte test, case-insensitive comparison, bounded copy,
// character search and upper-casing of code-page texts that may hold double-byte characters,
// and the two number-to-text conversions. They share one process-wide state record.
#ifndef DESKREFRESH_NLS_NLS_H
#define DESKREFRESH_NLS_NLS_H

#include "platform/os2def.h"

#define NLS_LEAD_BYTE_QUERY_SIZE 6 /* two ranges and the closing pair */
#define NLS_LEAD_BYTE_FIELD_SIZE 8 /* room for a closing pair behind whatever the query fills */

struct NlsState {
    ULONG dbcsActive;                               /* non-zero when a lead-byte range exists */
    USHORT country;                                 /* 0: the current country */
    USHORT codePage;                                /* the code page in force */
    UCHAR leadByteRanges[NLS_LEAD_BYTE_FIELD_SIZE]; /* (low, high) pairs closed by (0, 0) */
    ULONG initialised;                              /* 0 until NlsInitialise has run */
    UCHAR upperCaseMap[256];                        /* upper-case form of every byte value */
    UCHAR leadByteTable[256];                       /* 1 for every lead byte of the ranges */
};

/* The process-wide state; filled once by NlsInitialise and read-only afterwards. */
extern NlsState nlsState;

/* Fills nlsState the first time it runs; later calls do nothing. Cannot fail: it falls back
 * to code page 850, no lead bytes, and ASCII-only case mapping. */
void NlsInitialise(void);

/* 1 when byte is a lead byte of the code page in force, else 0. Read from a table the ranges
 * fill, since the text walks ask it of every byte. */
inline USHORT NlsIsLeadByte(UCHAR byte)
{
    return nlsState.leadByteTable[byte];
}

/* 0 when the texts are equal without regard to case (double-byte characters compared
 * exactly), else the difference of the first differing bytes; the first text decides
 * what is a double-byte character. */
LONG NlsCompareNoCase(PCSZ first, PCSZ second);

/* As NlsCompareNoCase over at most count bytes of the first text. */
LONG NlsCompareNoCaseN(PCSZ first, PCSZ second, USHORT count);

#define NLS_COUNT_MAX 0xFFFFUL /* the most bytes one counted operation takes */

/* Copies at most count bytes and stops after a NUL; never cuts a double-byte character in
 * two (a lead byte that would be the last byte becomes a blank). Writes no terminator of
 * its own. Returns destination. */
PCHAR NlsCopyN(PCHAR destination, PCSZ source, USHORT count);

/* The first byte equal to ch at a character boundary, or null; for ch 0 the terminator. */
PCHAR NlsFindChar(PCSZ text, CHAR ch);

/* Upper-cases text in place through the platform's case mapping; returns text. */
PCHAR NlsUpperCase(PCHAR text);

/* Writes value in hexadecimal, upper case, without leading zeros (at most 4 digits and a
 * NUL); returns a pointer to the NUL written. */
PCHAR NlsFormatHex16(USHORT value, PCHAR destination);

/* Writes value in radix (2 to 36) with lower-case digits and a NUL; signed in radix 10,
 * unsigned otherwise. destination must hold 34 bytes. Returns destination. */
PCHAR FormatInteger(LONG value, PCHAR destination, ULONG radix);

#endif
