// The workstation's digests, signatures and base64 against published test vectors.
#include <gtest/gtest.h>

#include <string>

#include "core/digest.h"

namespace {

struct DigestCase {
    const char *name;
    std::string key; // empty: SHA-256 of the text, else HMAC-SHA-256 under it
    std::string text;
    const char *hex;
};

// The 56-byte text needs a second 64-byte block, since its padding byte and 8-byte length bring it
// to 65. The 131-byte key exceeds a block, so HMAC hashes it first.
const DigestCase DIGEST_CASES[] = {
    {"sha256_empty", "", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256_abc", "", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256_two_blocks", "", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"hmac_rfc4231_case_2", "Jefe", "what do ya want for nothing?",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"hmac_key_longer_than_a_block", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
};

class Digest : public testing::TestWithParam<DigestCase> {};

TEST_P(Digest, MatchesThePublishedValue)
{
    const DigestCase &row = GetParam();
    // An HMAC row needs a non-empty key, or it is checked as plain SHA-256.
    wks::Sha256Sum sum = row.key.empty() ? wks::Sha256Of(row.text) : wks::HmacSha256(row.key, row.text);
    EXPECT_EQ(wks::HexText(sum), row.hex);
}

// Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, Digest, testing::ValuesIn(DIGEST_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(DigestPieces, APieceAtATimeGivesTheWholeTextsDigest)
{
    std::string text(100000, 'x');
    // The odd factor 31 runs through all 256 byte values, zero included, before repeating.
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = char(i * 31 + 7);
    wks::Sha256 hash;
    // As 777 is 12 * 64 + 9, piece ends shift against the block boundaries; the 129th piece holds
    // the last 544 bytes.
    for (size_t at = 0; at < text.size(); at += 777)
        hash.Add(text.data() + at, std::min<size_t>(777, text.size() - at));
    EXPECT_EQ(hash.Finish(), wks::Sha256Of(text));
}

TEST(Base64, PadsEveryLengthAsRfc4648Does)
{
    const std::pair<const char *, const char *> rows[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto &[text, expected] : rows)
        EXPECT_EQ(wks::Base64(text), expected) << text;
    // The explicit length keeps the zero byte; the sextets 63, 48, 3, 62 reach both
    // non-alphanumeric digits.
    EXPECT_EQ(wks::Base64(std::string("\xff\x00\xfe", 3)), "/wD+");
}

} // namespace
