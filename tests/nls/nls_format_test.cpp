// Number-to-text conversions and the profile names built from them.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "nls_fixture.h"
#include "desktop/objectkeys.h"

namespace {

using nlstest::NlsStart;
using nlstest::State;

// The row tables here share one pattern: a struct holds the input and the expected text, a
// parameterized test runs once per row, and the row's name becomes the test's suffix. Names must
// therefore be unique within a table and use only letters, digits and underscores. The list-key
// test instead loops over its rows in one test, naming the row in its trace.
struct Hex16Case {
    const char *name;
    USHORT value;
    const char *expected;
};

const Hex16Case HEX16_CASES[] = {
    {"zero", 0, "0"},
    {"one_digit", 0xA, "A"},
    {"ff", 255, "FF"},
    {"inner_zeros", 0x1000, "1000"},
    {"largest", 65535, "FFFF"},
};

class NlsHex16 : public testing::TestWithParam<Hex16Case> {};

TEST_P(NlsHex16, WritesDigitsAndPointsAtTerminator)
{
    char destination[8];
    // Filled with '#' so that a NUL already in the buffer cannot pass for the terminator the call
    // must write.
    memset(destination, '#', sizeof(destination));
    PCHAR end = NlsFormatHex16(GetParam().value, destination);
    EXPECT_STREQ(destination, GetParam().expected);
    // The result points at the NUL, not at the start: for 0x1000 it is destination + 4.
    EXPECT_EQ(end, destination + strlen(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Table, NlsHex16, testing::ValuesIn(HEX16_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

struct IntegerCase {
    const char *name;
    LONG value;
    ULONG radix;
    const char *expected;
};

// Only radix 10 shows a sign; in the other radixes tested a negative value is written as its
// 32-bit pattern, so -1 in radix 2 is 32 ones. A radix outside 2 to 36 gives an empty string.
const IntegerCase INTEGER_CASES[] = {
    {"hex_lower_case", 255, 16, "ff"},
    {"negative_decimal", -5, 10, "-5"},
    {"zero_decimal", 0, 10, "0"},
    {"zero_binary", 0, 2, "0"},
    {"zero_radix_36", 0, 36, "0"},
    {"most_negative_decimal", INT32_MIN, 10, "-2147483648"},
    {"largest_decimal", INT32_MAX, 10, "2147483647"},
    {"negative_unsigned_in_hex", -1, 16, "ffffffff"},
    {"negative_unsigned_in_binary", -1, 2, "11111111111111111111111111111111"},
    {"radix_36_digit", 35, 36, "z"},
    {"radix_8", 8, 8, "10"},
    {"radix_0_empty", 12, 0, ""},
    {"radix_1_empty", 12, 1, ""},
    {"radix_37_empty", 12, 37, ""},
};

class NlsInteger : public testing::TestWithParam<IntegerCase> {};

TEST_P(NlsInteger, WritesDigitsOfRadix)
{
    // The longest row needs 33 bytes, 32 binary digits and the NUL.
    char destination[34];
    EXPECT_EQ(FormatInteger(GetParam().value, destination, GetParam().radix), destination);
    EXPECT_STREQ(destination, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, NlsInteger, testing::ValuesIn(INTEGER_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// mappingRefused fails the case mapping during the call itself, while State::NoCaseMap would fail
// it during the start.
struct KeyCase {
    const char *name;
    State state;
    bool mappingRefused;
    USHORT profileHandle;
    const char *expected;
};

const KeyCase KEY_CASES[] = {
    {"zero", State::SingleByte, false, 0, "0"},
    {"letters_upper_case", State::SingleByte, false, 0x1A, "1A"},
    {"largest", State::SingleByte, false, 0xFFFF, "FFFF"},
    {"inner_zero", State::SingleByte, false, 0xB0C, "B0C"},
    {"double_byte_page", State::DoubleByte, false, 0xABCD, "ABCD"},
    {"mapping_refused", State::SingleByte, true, 0x1A, "1A"},
};

class FolderKey : public testing::TestWithParam<KeyCase> {};

TEST_P(FolderKey, IsUpperCaseHexWithinItsBuffer)
{
    const KeyCase &row = GetParam();
    NlsStart start(row.state);
    char key[FOLDER_CONTENT_KEY_SIZE + 4];
    memset(key, '#', sizeof(key));

    // Armed after NlsStart, whose constructor clears the faults when it ends; its destructor
    // clears them again before the next row. The key must still come out as "1A".
    if (row.mappingRefused)
        wks::FaultInject("DosMapCase", 1, nlstest::FAILED);
    EXPECT_EQ(FolderContentKey(row.profileHandle, key), key);
    EXPECT_STREQ(key, row.expected);
    // The four bytes past the key size are guards: a longer write would change a '#'.
    for (size_t i = FOLDER_CONTENT_KEY_SIZE; i < sizeof(key); i++)
        EXPECT_EQ(key[i], '#');
}

INSTANTIATE_TEST_SUITE_P(Table, FolderKey, testing::ValuesIn(KEY_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A key list's key is read as ProfileHandleFromKey reads the same text, whether eight
// bytes are left to take at once or fewer; its length says where the next key begins, and
// a key that no NUL ends inside the bytes left is cut off.
TEST(ProfileHandle, KeysOfAListReadAsAlone)
{
    struct KeyCase {
        const char *name;
        std::string list; // the bytes left, from the key on
        ULONG length;     // room when no NUL ends the key
        int handle;       // -1: not a handle
    };
    // The lengths are explicit because the texts hold NULs, and must be recounted when a text
    // changes. A digit 0 to 7 directly after "\0" would be read as part of the same octal escape.
    const KeyCase cases[] = {
        {"four_digits_then_more_keys", std::string("1A2B\0C\0\0", 8), 4, 0x1A2B},
        {"lower_case", std::string("ff\0BEEF\0\0", 9), 2, 0xFF},
        {"one_digit_few_bytes_left", std::string("7\0\0", 3), 1, 7},
        {"four_digits_exactly_five_left", std::string("FFFF\0", 5), 4, 0xFFFF},
        {"five_digits", std::string("12345\0\0\0", 8), 5, -1},
        {"long_object_id", std::string("<ZRID_OFFICE>\0\0", 15), 13, -1},
        {"not_hexadecimal", std::string("G1\0C\0\0\0\0", 8), 2, -1},
        {"digit_and_letter_past_f", std::string("1g\0\0", 4), 2, -1},
        {"no_nul_in_eight", std::string("ABCDEFGH", 8), 8, -1},
        {"no_nul_in_fewer", std::string("AB", 2), 2, -1},
        {"nul_past_eight", std::string("ABCDEFGHIJ\0\0", 12), 10, -1},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = reinterpret_cast<const BYTE *>(c.list.data());
        // Both results start at values a rejected key must be told apart from: valid has to turn
        // FALSE, and handle has to stay 0xBEEF.
        USHORT handle = 0xBEEF;
        BOOL valid = TRUE;
        ULONG room = static_cast<ULONG>(c.list.size());
        EXPECT_EQ(ReadProfileHandleKey(bytes, room, &handle, &valid), c.length);
        EXPECT_EQ(valid, c.handle >= 0 ? TRUE : FALSE);
        EXPECT_EQ(handle, c.handle >= 0 ? c.handle : 0xBEEF) << "untouched unless a handle";
        // Skipped for a cut-off key, where the two readings differ: c_str() supplies the NUL the
        // list lacks, so "AB" alone would be a complete key.
        if (c.length < room) {
            USHORT alone = 0;
            EXPECT_EQ(ProfileHandleFromKey(c.list.c_str(), &alone), valid);
            EXPECT_EQ(alone, valid ? handle : 0);
        }
    }
}

TEST(ProfileHandle, AddsBase)
{
    // The base lies above the 16 bits of a profile handle, so even 0xFFFF gives 0x2FFFF without
    // carrying into it.
    EXPECT_EQ(HandleFromProfile(0), 0x20000u);
    EXPECT_EQ(HandleFromProfile(0x1A), 0x2001Au);
    EXPECT_EQ(HandleFromProfile(0xFFFF), 0x2FFFFu);
}

} // namespace
