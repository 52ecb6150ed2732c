// The fields of platform records and stored values: little-endian, whatever the host, and
// read byte by byte so that a field needs no alignment.
#ifndef DESKREFRESH_PLATFORM_LITTLEENDIAN_H
#define DESKREFRESH_PLATFORM_LITTLEENDIAN_H

#include "platform/os2def.h"

/* The 16-bit field at `at`; both bytes must lie inside the caller's buffer. */
static inline USHORT ReadLittleEndian16(const BYTE *at)
{
    return (USHORT)(at[0] | (at[1] << 8));
}

/* The 32-bit field at `at`; all four bytes must lie inside the caller's buffer. */
static inline ULONG ReadLittleEndian32(const BYTE *at)
{
    return (ULONG)at[0] | ((ULONG)at[1] << 8) | ((ULONG)at[2] << 16) | ((ULONG)at[3] << 24);
}

/* Writes value as a 32-bit field at `at`, which has room for four bytes. */
static inline void WriteLittleEndian32(BYTE *at, ULONG value)
{
    for (int i = 0; i < 4; i++)
        at[i] = (BYTE)(value >> (8 * i));
}

#endif
