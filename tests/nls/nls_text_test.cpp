// Comparison, bounded copy, character search and upper-casing in single-byte and
// double-byte code pages, and with the case mapping failed at start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nls_fixture.h"

namespace {

using nlstest::NlsStart;
using nlstest::State;

// Negative, so that it cannot be mistaken for a real count; 0 is a count of its own and makes any
// two texts equal.
const int UNBOUNDED = -1;

/* ---- Comparison ------------------------------------------------------------------------ */

struct CompareCase {
    const char *name;
    State state;
    const char *first;
    const char *second;
    int count; // UNBOUNDED: NlsCompareNoCase, and NlsCompareNoCaseN with the largest count
    // The exact difference and not just its sign, taken between bytes as unsigned values: 0xFF
    // against "a" gives 0xFF - 'A', which is positive.
    LONG expected;
};

// Single bytes are compared after mapping, trail bytes as they are, so 81 61 against 81 41 differs
// by 0x20 in 932 but is equal in 850. A lead byte in the first text makes the comparison raw (0x81
// - 'a'); one in the second text alone leaves the first text's byte mapped ('A' - 0x81). The count
// is in bytes: in 81 61 x a, a count of 3 ends before the last letter and a count of 4 reaches it.
const CompareCase COMPARE_CASES[] = {
    {"yes_Yes", State::SingleByte, "yes", "Yes", UNBOUNDED, 0},
    {"yes_YES", State::SingleByte, "yes", "YES", UNBOUNDED, 0},
    {"ABC_ABD", State::SingleByte, "ABC", "ABD", UNBOUNDED, 'C' - 'D'},
    {"ABD_ABC", State::SingleByte, "ABD", "ABC", UNBOUNDED, 'D' - 'C'},
    {"difference_of_mapped_bytes", State::SingleByte, "z", "{", UNBOUNDED, 'Z' - '{'},
    {"shorter_first", State::SingleByte, "ab", "abc", UNBOUNDED, -'C'},
    {"longer_first", State::SingleByte, "abc", "AB", UNBOUNDED, 'C'},
    {"both_empty", State::SingleByte, "", "", UNBOUNDED, 0},
    {"bytes_above_127_unsigned", State::SingleByte, "\xFF", "a", UNBOUNDED, 0xFF - 'A'},
    {"e_acute_by_code_page", State::SingleByte, "\x82t\x82", "\x90T\x90", UNBOUNDED, 0},
    {"e_acute_without_map", State::NoCaseMap, "\x82t\x82", "\x90T\x90", UNBOUNDED, 0x82 - 0x90},
    {"ascii_without_map", State::NoCaseMap, "Yes", "yES", UNBOUNDED, 0},
    {"trail_bytes_exact", State::DoubleByte, "\x81\x61", "\x81\x41", UNBOUNDED, 0x61 - 0x41},
    {"same_bytes_single_byte_page", State::SingleByte, "\x81\x61", "\x81\x41", UNBOUNDED, 0},
    {"single_byte_letters_in_932", State::DoubleByte, "a", "A", UNBOUNDED, 0},
    {"mixed_text_in_932", State::DoubleByte, "x\x88\x9F-y", "X\x88\x9F-Y", UNBOUNDED, 0},
    {"lead_against_other_byte_raw", State::DoubleByte, "\x81\x40", "a", UNBOUNDED, 0x81 - 'a'},
    {"lead_only_in_second_mapped", State::DoubleByte, "a", "\x81\x40", UNBOUNDED, 'A' - 0x81},
    {"trail_in_lead_range_then_letter", State::DoubleByte, "\x81\x81"
                                                           "a",
     "\x81\x81"
     "A",
     UNBOUNDED, 0},
    {"lead_bytes_differ_raw", State::DoubleByte, "\xE0\x40", "\x81\x40", UNBOUNDED, 0xE0 - 0x81},
    {"lead_then_terminator_both", State::DoubleByte, "a\x81", "A\x81", UNBOUNDED, 0},
    {"lead_then_terminator_first", State::DoubleByte, "\x81", "\x81\x40", UNBOUNDED, -0x40},
    {"count_0", State::SingleByte, "abc", "xyz", 0, 0},
    {"count_stops_before_difference", State::SingleByte, "abX", "ABY", 2, 0},
    {"count_reaches_difference", State::SingleByte, "abX", "ABY", 3, 'X' - 'Y'},
    {"count_past_terminators", State::SingleByte, "ab", "AB", 10, 0},
    {"count_1_skips_trail", State::DoubleByte, "\x81\x61", "\x81\x62", 1, 0},
    {"count_1_lead_bytes_differ", State::DoubleByte, "\x81\x61", "\x82\x61", 1, -1},
    {"count_2_takes_trail", State::DoubleByte, "\x81\x61", "\x81\x62", 2, -1},
    {"count_double_byte_uses_two", State::DoubleByte, "\x81\x61xa", "\x81\x61XB", 3, 0},
    {"count_double_byte_then_letter", State::DoubleByte, "\x81\x61xa", "\x81\x61XB", 4, 'A' - 'B'},
};

class NlsCompare : public testing::TestWithParam<CompareCase> {};

TEST_P(NlsCompare, GivesDifferenceOfFirstDifferingBytes)
{
    const CompareCase &row = GetParam();
    // The comparison reads the global text state, so the start has to come before it in each row.
    NlsStart start(row.state);

    if (row.count == UNBOUNDED) {
        EXPECT_EQ(NlsCompareNoCase(row.first, row.second), row.expected);
        // The largest USHORT is longer than any text in the table, so the bounded comparison must
        // end at the terminators and agree with the unbounded one.
        EXPECT_EQ(NlsCompareNoCaseN(row.first, row.second, 0xFFFF), row.expected);
    } else {
        EXPECT_EQ(NlsCompareNoCaseN(row.first, row.second, (USHORT)row.count), row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NlsCompare, testing::ValuesIn(COMPARE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Bounded copy ---------------------------------------------------------------------- */

struct CopyCase {
    const char *name;
    State state;
    // A std::string and not a pointer, so that a row can hold a terminator in the middle with
    // bytes behind it, as "a", 81, 0, "zz" does.
    std::string source;
    USHORT count;
    std::string written; // the bytes the copy stores; the rest of the destination is untouched
};

// The count is in bytes and includes the terminator, which is stored only if it fits: "abcde"
// needs a count of 6. In 932 a lead byte that would take the last place becomes a blank, so 3
// bytes of "ab", 81, 40 are "ab "; in 850 the same byte is copied as it is. A terminator in the
// trail position still ends the copy.
const CopyCase COPY_CASES[] = {
    {"count_short_no_terminator", State::SingleByte, "abcde", 3, "abc"},
    {"count_exact_with_terminator", State::SingleByte, "abcde", 6, std::string("abcde\0", 6)},
    {"count_longer_stops_at_terminator", State::SingleByte, "abcde", 9, std::string("abcde\0", 6)},
    {"count_0", State::SingleByte, "abcde", 0, ""},
    {"lead_byte_plain_in_850", State::SingleByte, "ab\x81\x40"
                                                  "e",
     3, "ab\x81"},
    {"lead_byte_last_becomes_blank", State::DoubleByte, "ab\x81\x40"
                                                        "e",
     3, "ab "},
    {"double_byte_fits", State::DoubleByte, "ab\x81\x40"
                                            "e",
     4, "ab\x81\x40"},
    {"double_byte_whole_text", State::DoubleByte, "ab\x81\x40"
                                                  "e",
     8, std::string("ab\x81\x40"
                    "e\0",
                    6)},
    {"only_lead_byte_count_1", State::DoubleByte, "\xE0\x40", 1, " "},
    {"trail_byte_in_lead_range", State::DoubleByte, "\x81\x81"
                                                    "a",
     2, "\x81\x81"},
    {"terminator_as_trail_byte", State::DoubleByte, std::string("a\x81\0zz", 5), 5,
     std::string("a\x81\0", 3)},
};

class NlsCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(NlsCopy, WritesAtMostCountAndNeverHalfACharacter)
{
    const CopyCase &row = GetParam();
    NlsStart start(row.state);
    // The largest count in the table is 9, so an overrun of several bytes stays inside the array
    // and shows as a changed filler byte.
    char destination[16];
    memset(destination, '#', sizeof(destination));

    EXPECT_EQ(NlsCopyN(destination, row.source.c_str(), row.count), destination);
    // The length is given explicitly because the written bytes may lack a terminator or may
    // include one that has to be compared too.
    EXPECT_EQ(std::string(destination, row.written.size()), row.written);
    // The remaining filler shows that a short copy gets no added terminator and that a long count
    // causes no padding with zeros: "abcde" with a count of 9 writes 6 bytes.
    for (size_t i = row.written.size(); i < sizeof(destination); i++)
        EXPECT_EQ(destination[i], '#') << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Table, NlsCopy, testing::ValuesIn(COPY_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Character search ------------------------------------------------------------------ */

struct FindCase {
    const char *name;
    State state;
    const char *text;
    char ch;
    int offset; // -1: null
};

// In 932 the search steps over both bytes of a double-byte character. In "a", 81, ";b;" the
// semicolon at offset 2 is a trail byte, so the answer is offset 4, and a lead byte's own value is
// not found either. Searching for the terminator gives its position, even straight after a lone
// lead byte, where a step of two would run past the end of the text.
const FindCase FIND_CASES[] = {
    {"first_of_several", State::SingleByte, "a;b;c", ';', 1},
    {"not_there", State::SingleByte, "abc", ';', -1},
    {"terminator", State::SingleByte, "abc", '\0', 3},
    {"terminator_of_empty", State::SingleByte, "", '\0', 0},
    {"trail_byte_matches_in_850", State::SingleByte, "a\x81;b", ';', 2},
    {"trail_byte_only_in_932", State::DoubleByte, "a\x81;b", ';', -1},
    {"after_double_byte", State::DoubleByte, "a\x81;b;", ';', 4},
    {"lead_byte_value_not_found", State::DoubleByte, "\x81\x40", '\x81', -1},
    {"trail_equal_to_lead_range", State::DoubleByte, "\x81\x81x", 'x', 2},
    {"lead_before_terminator", State::DoubleByte, "ab\x81", 'z', -1},
    {"terminator_after_lead", State::DoubleByte, "ab\x81", '\0', 3},
};

class NlsFind : public testing::TestWithParam<FindCase> {};

TEST_P(NlsFind, MatchesOnlyAtCharacterBoundaries)
{
    const FindCase &row = GetParam();
    NlsStart start(row.state);

    PCHAR found = NlsFindChar(row.text, row.ch);
    // The null result is checked apart from the others, since row.text - 1 would not be a valid
    // pointer to compare with.
    if (row.offset < 0)
        EXPECT_EQ(found, nullptr);
    else
        EXPECT_EQ(found, row.text + row.offset);
}

INSTANTIATE_TEST_SUITE_P(Table, NlsFind, testing::ValuesIn(FIND_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Upper-casing ---------------------------------------------------------------------- */

struct UpperCase {
    const char *name;
    State state;
    // Unlike State::NoCaseMap, this leaves the start undisturbed and fails only the mapping that
    // the upper-casing asks for.
    bool mappingRefused; // the platform's mapping fails for this call
    const char *text;
    const char *expected;
};

// A trail byte that looks like a letter must survive: 81 61 keeps its 0x61 and E0 "z" keeps its
// "z", while the single bytes around them are mapped. The refused rows expect the same kind of
// result, so a failed platform call must not show in the text.
const UpperCase UPPER_CASES[] = {
    {"hex_digits", State::SingleByte, false, "1a2b3c4d5e6f", "1A2B3C4D5E6F"},
    {"e_acute", State::SingleByte, false, "caf\x82", "CAF\x90"},
    {"empty", State::SingleByte, false, "", ""},
    {"double_byte_kept", State::DoubleByte, false, "a\x81\x61"
                                                   "b\xE0z",
     "A\x81\x61"
     "B\xE0z"},
    {"refused_hex_digits", State::SingleByte, true, "ff1a", "FF1A"},
    {"refused_double_byte_kept", State::DoubleByte, true, "a\x81\x61"
                                                          "b",
     "A\x81\x61"
     "B"},
};

class NlsUpper : public testing::TestWithParam<UpperCase> {};

TEST_P(NlsUpper, MapsInPlaceAndKeepsDoubleByteCharacters)
{
    const UpperCase &row = GetParam();
    NlsStart start(row.state);
    // The mapping works in place, so each row's literal is copied into writable memory; the
    // longest needs 13 bytes.
    char text[32];
    strcpy(text, row.text);

    // Armed after the start, which clears all faults when it ends and would also have used up this
    // one for its own mapping of 256 bytes.
    if (row.mappingRefused)
        wks::FaultInject("DosMapCase", 1, nlstest::FAILED);
    // Recording begins only now, so the calls made by the start do not mix with the single call
    // expected below.
    wks::JournalStart();
    EXPECT_EQ(NlsUpperCase(text), text);
    wks::JournalStop();
    EXPECT_STREQ(text, row.expected);
    // One mapping of the text's length for the state's country and code page.
    std::string arguments = std::to_string(strlen(row.text)) + ",0," + std::to_string(nlsState.codePage);
    // The same call is expected in every row: a refused mapping is recorded too and is not tried
    // again, and the empty text still makes a call, DosMapCase(0,0,850).
    EXPECT_EQ(nlstest::JournalCalls(), std::vector<std::string>{"DosMapCase(" + arguments + ")"});
}

INSTANTIATE_TEST_SUITE_P(Table, NlsUpper, testing::ValuesIn(UPPER_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
