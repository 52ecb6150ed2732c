// Digests, signatures and base64 for the workstation's own files: SHA-256 of a file's bytes,
// HMAC-SHA-256 under a key a folder of the user holds, base64 for pictures inlined in a page.
// One small crypto library (the one GnuTLS itself hashes with) does the work, so that a program
// that only reads its state does not load a TLS stack to hash it.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nettle/sha2.h>

namespace wks {

inline constexpr size_t SHA256_BYTES = 32;
using Sha256Sum = std::array<unsigned char, SHA256_BYTES>;

// SHA-256 of bytes given in pieces.
class Sha256 {
public:
    Sha256();
    void Add(const void *bytes, size_t size);
    Sha256Sum Finish();

private:
    sha256_ctx context_;
};

Sha256Sum Sha256Of(std::string_view bytes);

// HMAC-SHA-256 of bytes under key.
Sha256Sum HmacSha256(std::string_view key, std::string_view bytes);

// The bytes in lower-case hexadecimal, two digits a byte.
std::string HexText(const unsigned char *bytes, size_t size);
inline std::string HexText(const Sha256Sum &sum)
{
    return HexText(sum.data(), sum.size());
}

// The bytes in base64 (RFC 4648, with padding, no line breaks).
std::string Base64(std::string_view bytes);

} // namespace wks
