// Little-endian fields of platform records, stored values and profile values, whatever the
// host: read and written byte by byte, so that a field needs no alignment. Byte is char,
// unsigned char or uint8_t; every byte of a field must lie inside the caller's buffer.
#pragma once

#include <cstdint>

namespace wks {

template <typename Byte> inline uint16_t GetLe16(const Byte *at)
{
    return static_cast<uint16_t>(static_cast<uint8_t>(at[0]) | (static_cast<uint8_t>(at[1]) << 8));
}

template <typename Byte> inline uint32_t GetLe32(const Byte *at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<uint8_t>(at[i]);
    return value;
}

template <typename Byte> inline void PutLe16(Byte *at, uint16_t value)
{
    at[0] = static_cast<Byte>(value & 0xFF);
    at[1] = static_cast<Byte>(value >> 8);
}

template <typename Byte> inline void PutLe32(Byte *at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<Byte>((value >> (8 * i)) & 0xFF);
}

} // namespace wks
