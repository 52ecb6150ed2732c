// The fields of platform records, stored values and profile values: little-endian, whatever
// the host, and read and written byte by byte so that a field needs no alignment. The system
// and the workstation both use these; `at` may point at any kind of byte.
#ifndef DESKREFRESH_PLATFORM_LITTLEENDIAN_H
#define DESKREFRESH_PLATFORM_LITTLEENDIAN_H

#include "platform/os2def.h"

/* The 16-bit field at `at`; both bytes must lie inside the caller's buffer. */
static inline USHORT ReadLittleEndian16(const void *at)
{
    const BYTE *bytes = (const BYTE *)at;
    return (USHORT)(bytes[0] | (bytes[1] << 8));
}

/* The 32-bit field at `at`; all four bytes must lie inside the caller's buffer. */
static inline ULONG ReadLittleEndian32(const void *at)
{
    const BYTE *bytes = (const BYTE *)at;
    return (ULONG)bytes[0] | ((ULONG)bytes[1] << 8) | ((ULONG)bytes[2] << 16) | ((ULONG)bytes[3] << 24);
}

/* Writes value as a 16-bit field at `at`, which has room for two bytes. */
static inline void WriteLittleEndian16(void *at, USHORT value)
{
    BYTE *bytes = (BYTE *)at;
    bytes[0] = (BYTE)(value & 0xFF);
    bytes[1] = (BYTE)(value >> 8);
}

/* Writes value as a 32-bit field at `at`, which has room for four bytes. */
static inline void WriteLittleEndian32(void *at, ULONG value)
{
    BYTE *bytes = (BYTE *)at;
    for (int i = 0; i < 4; i++)
        bytes[i] = (BYTE)(value >> (8 * i));
}

#endif
