// The digests of the desktop export's earlier formats, for taking their files over once.
#include "xdg/exportupgrade.h"

#include <cstdio>

namespace xdg {

namespace {

// Computes two digests as hexadecimal text. The keyed one runs eight-byte words through SipState,
// closes with a word holding the length, and then squeezes out two halves in turn, the second from
// the state the first left behind. The unkeyed one folds in a byte at a time.
uint64_t Rotate(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

uint64_t LittleEndian64(const uint8_t *bytes)
{
    uint64_t value = 0;
    // Starts at the highest byte, so the result does not depend on the machine's own byte order.
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

struct SipState {
    uint64_t v0, v1, v2, v3;
    void Round()
    {
        v0 += v1;
        v1 = Rotate(v1, 13);
        v1 ^= v0;
        v0 = Rotate(v0, 32);
        v2 += v3;
        v3 = Rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotate(v1, 17);
        v1 ^= v2;
        v2 = Rotate(v2, 32);
    }
    void Absorb(uint64_t word)
    {
        v3 ^= word;
        Round();
        Round();
        v0 ^= word;
    }
    uint64_t Squeeze(uint64_t mark)
    {
        v2 ^= mark;
        for (int i = 0; i < 4; ++i)
            Round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

} // namespace

std::string EarlierKeyedDigest(const std::array<uint8_t, 16> &key, std::string_view bytes)
{
    uint64_t k0 = LittleEndian64(key.data()), k1 = LittleEndian64(key.data() + 8);
    SipState state{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL ^ 0xee, k0 ^ 0x6c7967656e657261ULL,
                   k1 ^ 0x7465646279746573ULL};
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t whole = bytes.size() - bytes.size() % 8;
    for (size_t at = 0; at < whole; at += 8)
        state.Absorb(LittleEndian64(data + at));
    // The top byte holds the length modulo 256 and the bytes left over fill the word from the
    // bottom. Ten bytes give one whole word, then a last one with two bytes and 0x0a on top.
    uint64_t last = static_cast<uint64_t>(bytes.size()) << 56;
    for (size_t i = 0; i < bytes.size() % 8; ++i)
        last |= static_cast<uint64_t>(data[whole + i]) << (8 * i);
    state.Absorb(last);
    uint64_t first = state.Squeeze(0xee);
    state.v1 ^= 0xdd;
    for (int i = 0; i < 4; ++i)
        state.Round();
    uint64_t second = state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(first),
                  static_cast<unsigned long long>(second));
    return text;
}

std::string ManifestDigest(std::string_view bytes)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        // Goes through unsigned char, since a negative char would set the upper bits of the hash
        // as well.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

} // namespace xdg
