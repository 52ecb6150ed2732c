// Code page, country, double-byte environment and case mapping of the workstation.
#include <cstring>
#include <string>

#include "core/codepage.h"
#include "os2/os2_fixture.h"
#include "platform/doscalls.h"

namespace {

using os2test::Os2Test;
using os2test::SetEnv;

// Checks what the code page, country, double-byte and case mapping calls answer when the process
// code page comes from the environment variable WKS_CODEPAGE. Most checks run from tables: a row
// sets the variable or names a code page, the call is made, and its result and output are
// compared. A COUNTRYCODE of two zeros asks for the settings of the process. Buffers are filled
// with a mark byte beforehand, so that a write past the size given shows up. The fixture clears
// the variable before each test, so a test that depends on it sets it.
class CountryTest : public Os2Test {};

// Takes the size explicitly because the tables hold zero bytes, at which a string built from the
// pointer alone would end.
std::string Bytes(const char *text, size_t size) { return std::string(text, size); }

TEST_F(CountryTest, QueriesFollowTheProcessCodePage)
{
    struct Row {
        const char *name;
        const char *setting; // WKS_CODEPAGE, null for unset
        ULONG codePage;
        ULONG country;
        // Pairs of first and last lead byte, ended by a pair of zeros. For 932 that is 81-9f,
        // e0-fc, 0-0, six bytes; a single-byte code page has just the closing pair.
        std::string leadBytes; // with the closing pair
    };
    const Row rows[] = {
        {"unset: no workstation recorded one", nullptr, 850, 1, std::string(2, '\0')},
        {"850", "850", 850, 1, std::string(2, '\0')},
        {"852", "852", 852, 48, std::string(2, '\0')},
        {"437", "437", 437, 1, std::string(2, '\0')},
        {"1252", "1252", 1252, 1, std::string(2, '\0')},
        {"932", "932", 932, 81, Bytes("\x81\x9f\xe0\xfc\0\0", 6)},
        {"943", "943", 943, 81, Bytes("\x81\x9f\xe0\xfc\0\0", 6)},
        {"949", "949", 949, 82, Bytes("\x81\xfe\0\0", 4)},
        {"950", "950", 950, 88, Bytes("\x81\xfe\0\0", 4)},
        {"1381", "1381", 1381, 86, Bytes("\x8c\xfe\0\0", 4)},
    };
    for (const Row &row : rows) {
        if (row.setting != nullptr)
            SetEnv("WKS_CODEPAGE", row.setting);
        else
            unsetenv("WKS_CODEPAGE");
        // Four slots, though the call below is told of one, so that a write into the second can be
        // seen.
        ULONG codePages[4] = {};
        ULONG written = 0;
        ASSERT_EQ(DosQueryCp(sizeof(ULONG), codePages, &written), NO_ERROR) << row.name;
        EXPECT_EQ(written, sizeof(ULONG)) << row.name;
        EXPECT_EQ(codePages[0], row.codePage) << row.name;
        EXPECT_EQ(codePages[1], 0u) << row.name << ": only the room given is filled";

        COUNTRYCODE current{0, 0};
        COUNTRYINFO info;
        std::memset(&info, 0, sizeof(info));
        ASSERT_EQ(DosQueryCtryInfo(sizeof(info), &current, &info, &written), NO_ERROR) << row.name;
        EXPECT_EQ(written, sizeof(COUNTRYINFO)) << row.name;
        EXPECT_EQ(info.codepage, row.codePage) << row.name;
        EXPECT_EQ(info.country, row.country) << row.name;
        EXPECT_NE(info.currency[0], 0) << row.name;
        EXPECT_EQ(info.currency[sizeof(info.currency) - 1], 0) << row.name;

        char ranges[8];
        // Six bytes are exactly what the longest row needs, two ranges and the closing pair, which
        // makes ranges[6] the first byte that must keep its mark. For shorter rows the comparison
        // stops after the closing pair.
        std::memset(ranges, 0x55, sizeof(ranges));
        ASSERT_EQ(DosQueryDBCSEnv(6, &current, ranges), NO_ERROR) << row.name;
        EXPECT_EQ(std::string(ranges, row.leadBytes.size()), row.leadBytes) << row.name;
        EXPECT_EQ(ranges[6], 0x55) << row.name << ": nothing beyond the size";
    }
}

TEST_F(CountryTest, QueriesRefuseWhatTheyCannotAnswer)
{
    SetEnv("WKS_CODEPAGE", "932");
    ULONG codePages[2] = {};
    // Starts at a value that no call here should give, so the 0 expected below must have been
    // stored by the failing call itself.
    ULONG written = 99;
    // Three bytes are one short of a single ULONG, so not even the process code page fits.
    EXPECT_EQ(DosQueryCp(3, codePages, &written), static_cast<APIRET>(ERROR_CPLIST_TOO_SMALL));
    EXPECT_EQ(written, 0u);

    // Two ranges do not fit in four bytes: one range, closed, and the truncation reported.
    char ranges[6];
    std::memset(ranges, 0x55, sizeof(ranges));
    COUNTRYCODE current{0, 0};
    EXPECT_EQ(DosQueryDBCSEnv(4, &current, ranges), static_cast<APIRET>(ERROR_NLS_TABLE_TRUNCATED));
    EXPECT_EQ(std::string(ranges, 6), Bytes("\x81\x9f\0\0\x55\x55", 6));

    // A code page named in the request wins over the process's.
    COUNTRYCODE singleByte{0, 437};
    // The buffer still begins with 81 9f from the call before, so the two zeros can only come from
    // this one.
    ASSERT_EQ(DosQueryDBCSEnv(sizeof(ranges), &singleByte, ranges), NO_ERROR);
    EXPECT_EQ(std::string(ranges, 2), std::string(2, '\0'));

    COUNTRYINFO info;
    std::memset(&info, 0x55, sizeof(info));
    // Eight bytes reach to the end of codepage and stop before currency: the first is filled
    // although the call reports truncation, the second keeps its mark.
    EXPECT_EQ(DosQueryCtryInfo(8, &current, &info, &written), static_cast<APIRET>(ERROR_NLS_TABLE_TRUNCATED));
    EXPECT_EQ(written, 8u);
    EXPECT_EQ(info.codepage, 932u);
    EXPECT_EQ(static_cast<unsigned char>(info.currency[0]), 0x55u) << "nothing beyond the size";
    COUNTRYCODE unknownCountry{9999, 0};
    EXPECT_EQ(DosQueryCtryInfo(sizeof(info), &unknownCountry, &info, &written),
              static_cast<APIRET>(ERROR_NLS_NO_COUNTRY_FILE));

    // A well-formed number that is no supported code page. It is not replaced by a default: the
    // query fails, and DosMapCase, which gets the process code page through the zeros in current,
    // fails without touching the text.
    SetEnv("WKS_CODEPAGE", "1234");
    EXPECT_EQ(DosQueryCp(sizeof(codePages), codePages, &written), static_cast<APIRET>(ERROR_INVALID_CODE_PAGE));
    EXPECT_EQ(written, 0u);
    char text[] = "abc";
    EXPECT_EQ(DosMapCase(3, &current, text), static_cast<APIRET>(ERROR_INVALID_CODE_PAGE));
    EXPECT_STREQ(text, "abc");
}

TEST_F(CountryTest, MapCaseUpperCasesSingleByteLetters)
{
    struct Row {
        ULONG codePage;
        const char *lowerUtf8;
        const char *upperUtf8;
    };
    // Letters without an upper case in the same code page (ß, and ÿ in 850) stay.
    const Row rows[] = {
        {850, "abz éçñåæø ß ÿ 1;<", "ABZ ÉÇÑÅÆØ ß ÿ 1;<"},
        {437, "äöü σ é", "ÄÖÜ Σ É"},
        {852, "ąćęłńśźż čřš", "ĄĆĘŁŃŚŹŻ ČŘŠ"},
        {1252, "éþšœÿ ž", "ÉÞŠŒŸ Ž"},
    };
    for (const Row &row : rows) {
        // DosMapCase works on code page bytes in place, while the table is kept in UTF-8 to stay
        // readable. An é is two bytes in UTF-8 but one in 850, so the size passed below is that of
        // the converted text. A row with a letter its code page lacks stops at the assertion.
        std::optional<std::string> lower = wks::Utf8ToCodePage(row.lowerUtf8, row.codePage);
        std::optional<std::string> upper = wks::Utf8ToCodePage(row.upperUtf8, row.codePage);
        ASSERT_TRUE(lower && upper) << row.codePage;
        COUNTRYCODE which{0, row.codePage};
        std::string text = *lower;
        ASSERT_EQ(DosMapCase(static_cast<ULONG>(text.size()), &which, text.data()), NO_ERROR);
        EXPECT_EQ(wks::CodePageToUtf8(text, row.codePage), row.upperUtf8) << row.codePage;
    }
}

TEST_F(CountryTest, MapCaseLeavesDoubleByteCharactersAlone)
{
    // Rows with code page 0 rely on this setting; the 949 and 950 rows name their own and so
    // override it.
    SetEnv("WKS_CODEPAGE", "932");
    struct Row {
        const char *name;
        ULONG codePage; // 0: the process code page
        std::string text;
        // Bytes handed to DosMapCase, which may be fewer than text holds; what lies behind them
        // must come back unchanged.
        ULONG size;
        std::string expected;
    };
    // In 932 the byte b1 lies between the two lead byte ranges, so it stands alone and the x after
    // it is mapped. In the row with a lead byte at the end, the size of 2 cuts the pair 83 61 in
    // half: the walk has to stop at 83 and leave the 61 behind it as it is.
    const Row rows[] = {
        // 0x83 0x61 is a katakana letter whose trail byte is an ASCII "a".
        {"trail bytes untouched", 0, Bytes("a\x83\x61"
                                           "b\x88\x9fz",
                                           7),
         7, Bytes("A\x83\x61"
                  "B\x88\x9fZ",
                  7)},
        {"half-width katakana", 0, Bytes("\xb1x", 2), 2, Bytes("\xb1X", 2)},
        {"size bounds the walk", 0, Bytes("abc", 3), 2, Bytes("ABc", 3)},
        {"a lead byte at the end", 0, Bytes("a\x83\x61", 3), 2, Bytes("A\x83\x61", 3)},
        // Korean and traditional Chinese characters whose trail byte is an ASCII "a".
        {"949 trail byte", 949, Bytes("a\x81\x61z", 4), 4, Bytes("A\x81\x61Z", 4)},
        {"950 trail byte", 950, Bytes("a\xa4\x61z", 4), 4, Bytes("A\xa4\x61Z", 4)},
    };
    for (const Row &row : rows) {
        COUNTRYCODE which{0, row.codePage};
        std::string text = row.text;
        ASSERT_EQ(DosMapCase(row.size, &which, text.data()), NO_ERROR) << row.name;
        EXPECT_EQ(text, row.expected) << row.name;
    }
}

} // namespace
