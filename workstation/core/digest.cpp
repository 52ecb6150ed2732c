// SHA-256, HMAC-SHA-256, hexadecimal and base64 through the crypto library.
#include "core/digest.h"

#include <nettle/base64.h>
#include <nettle/hmac.h>

namespace wks {

Sha256::Sha256()
{
    sha256_init(&context_);
}

void Sha256::Add(const void *bytes, size_t size)
{
    sha256_update(&context_, size, static_cast<const uint8_t *>(bytes));
}

Sha256Sum Sha256::Finish()
{
    Sha256Sum sum{};
    sha256_digest(&context_, sum.size(), sum.data());
    return sum;
}

Sha256Sum Sha256Of(std::string_view bytes)
{
    Sha256 hash;
    hash.Add(bytes.data(), bytes.size());
    return hash.Finish();
}

Sha256Sum HmacSha256(std::string_view key, std::string_view bytes)
{
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, key.size(), reinterpret_cast<const uint8_t *>(key.data()));
    hmac_sha256_update(&context, bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()));
    Sha256Sum sum{};
    hmac_sha256_digest(&context, sum.size(), sum.data());
    return sum;
}

std::string HexText(const unsigned char *bytes, size_t size)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(size * 2, '0');
    for (size_t i = 0; i < size; ++i) {
        text[2 * i] = DIGITS[bytes[i] >> 4];
        text[2 * i + 1] = DIGITS[bytes[i] & 0x0F];
    }
    return text;
}

std::string Base64(std::string_view bytes)
{
    std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), '\0');
    base64_encode_raw(text.data(), bytes.size(), reinterpret_cast<const uint8_t *>(bytes.data()));
    return text;
}

} // namespace wks
