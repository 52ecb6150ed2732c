// Reading a keyword's value from a setup text and taking the title fields out of one, in a
// single-byte code page and with the lead bytes of code page 932 in force.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/setupfields.h"
#include "desktop/setupfields.h"
#include "nls/nls.h"
#include "support/textstate.h"

namespace {

// Runs three tables of setup texts through the functions that read them, one test per row. The
// first table checks QuerySetupValue, which copies one keyword's value into a caller's buffer. The
// second feeds the same text to QuerySetupValue and wks::SetupTextValue and expects one answer
// from both. The third checks ExtractSetupTitle, which edits the text in place and hands the title
// out. Each test fills the text state for its row's code page before the first call, because
// whether a byte such as a semicolon separates fields depends on that page.
enum class Page { SingleByte,
                  DoubleByte };

// The text state of the code page, filled afresh.
void StartCodePage(Page page)
{
    // Any page but DoubleByte gets 850. The environment variable is removed after the state is
    // filled, so it is not set while the test body runs.
    testsupport::StartTextState(page == Page::DoubleByte ? "932" : "850");
    unsetenv("WKS_CODEPAGE");
}

// Buffers are filled with this before a call, and its nine characters are compared afterwards to
// show that nothing was written.
const char UNTOUCHED[] = "untouched";

/* ---- QuerySetupValue ------------------------------------------------------------------- */

struct QueryCase {
    const char *name;
    Page page;
    const char *text;
    const char *keyword;
    // The size counts the terminator, so 4 leaves room for three bytes. It must stay below 300,
    // since the guard goes at that index. A row that expects null needs 0 or at least 9, or the
    // guard itself would overwrite part of the nine bytes compared.
    ULONG size;
    const char *expected; // null: not found, and the buffer left as it was
};

// In page 932 the byte 81 is a lead byte and takes the next byte with it, so the semicolon in
// "A=\x81;TITLE=x" belongs to a character and no TITLE field exists; in page 850 the same bytes
// are two fields. When "ab\x81\x40" is cut to size 4, the room for three bytes ends on the lead
// byte, which becomes a blank: "ab ". Size 5 holds all four bytes and the terminator.
const QueryCase QUERY_CASES[] = {
    {"empty_text", Page::SingleByte, "", "TITLE", 261, nullptr},
    {"single_separator", Page::SingleByte, ";", "TITLE", 261, nullptr},
    {"two_separators", Page::SingleByte, ";;", "TITLE", 261, nullptr},
    {"all_fields_empty", Page::SingleByte, ";;;", "TITLE", 261, nullptr},
    {"leading_separator", Page::SingleByte, ";TITLE=Office", "TITLE", 261, "Office"},
    {"first_field", Page::SingleByte, "TITLE=Office;OBJECTID=<A>", "TITLE", 261, "Office"},
    {"second_field", Page::SingleByte, "TITLE=Office;OBJECTID=<A>", "OBJECTID", 261, "<A>"},
    {"keyword_any_case", Page::SingleByte, "title=Office", "TITLE", 261, "Office"},
    {"blank_before_keyword", Page::SingleByte, " TITLE=Office", "TITLE", 261, nullptr},
    {"longer_keyword", Page::SingleByte, "TITLEBAR=x", "TITLE", 261, nullptr},
    {"keyword_at_end", Page::SingleByte, "A=1;TITLE", "TITLE", 261, nullptr},
    {"keyword_then_separator", Page::SingleByte, "TITLE;x", "TITLE", 261, nullptr},
    {"blank_separates", Page::SingleByte, "TITLE x", "TITLE", 261, "x"},
    {"double_equals", Page::SingleByte, "TITLE==x", "TITLE", 261, "x"},
    {"blank_equals_blank", Page::SingleByte, "TITLE = x", "TITLE", 261, "x"},
    {"inner_blank_kept", Page::SingleByte, "TITLE=a b", "TITLE", 261, "a b"},
    {"trailing_blanks_kept", Page::SingleByte, "TITLE=x  ", "TITLE", 261, "x  "},
    {"empty_value_then_field", Page::SingleByte, "TITLE=;OBJECTID=<A>", "TITLE", 261, ""},
    {"empty_value_alone", Page::SingleByte, "TITLE=", "TITLE", 261, ""},
    {"only_blanks_and_equals", Page::SingleByte, "TITLE= = ;B=1", "TITLE", 261, ""},
    {"first_keyword_field_wins", Page::SingleByte, "TITLE=a;TITLE=b", "TITLE", 261, "a"},
    {"cut_to_size", Page::SingleByte, "TITLE=abcdef", "TITLE", 4, "abc"},
    {"size_one_gives_empty", Page::SingleByte, "TITLE=abc", "TITLE", 1, ""},
    {"size_zero_holds_nothing", Page::SingleByte, "TITLE=abc", "TITLE", 0, nullptr},
    {"not_found_after_fields", Page::SingleByte, "A=1;B=2;", "TITLE", 261, nullptr},
    {"lead_byte_cut_becomes_blank", Page::DoubleByte, "TITLE=ab\x81\x40", "TITLE", 4, "ab "},
    {"double_byte_whole_when_it_fits", Page::DoubleByte, "TITLE=ab\x81\x40", "TITLE", 5, "ab\x81\x40"},
    {"trail_semicolon_no_separator", Page::DoubleByte, "TITLE=\x81;x;B=1", "TITLE", 261, "\x81;x"},
    {"trail_semicolon_hides_field", Page::DoubleByte, "A=\x81;TITLE=x", "TITLE", 261, nullptr},
    {"same_bytes_single_byte_page", Page::SingleByte, "A=\x81;TITLE=x", "TITLE", 261, "x"},
    {"lead_byte_before_terminator", Page::DoubleByte, "TITLE=a\x81", "TITLE", 261, "a "},
};

class SetupQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(SetupQuery, FindsFirstKeywordField)
{
    const QueryCase &row = GetParam();
    StartCodePage(row.page);
    char buffer[300];
    strcpy(buffer, UNTOUCHED);
    // A guard byte behind the size given shows a write past it.
    if (row.size > 0)
        buffer[row.size] = '#';

    BOOL found = QuerySetupValue(row.text, row.keyword, buffer, row.size);
    if (row.expected == nullptr) {
        EXPECT_FALSE(found);
        EXPECT_EQ(std::string(buffer, sizeof UNTOUCHED - 1), UNTOUCHED);
    } else {
        // Not found and found but empty are different results: "A=1;TITLE" has no value, while
        // "TITLE=" gives an empty string.
        ASSERT_TRUE(found);
        EXPECT_STREQ(buffer, row.expected);
        // A row with a value needs a size of at least 1, because no guard is placed for size 0.
        EXPECT_EQ(buffer[row.size], '#');
    }
}

// The row's name becomes part of the test name, so it must be unique within its table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SetupQuery, testing::ValuesIn(QUERY_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- One rule on both sides -------------------------------------------------------------- */

// The forms of keyword fields that the program's reader and the workstation's object
// service must read alike: what the folder chain takes for a title or an object ID is what
// the object service gives the folder.
struct SharedForm {
    const char *name;
    Page page;
    const char *text;
    const char *keyword;
    const char *expected; // null: no keyword field
};

// The whole run of blanks and equals signs behind the keyword is skipped, and whatever follows is
// kept as it stands: "TITLE = =a=b c " gives "a=b c ", with its inner equals sign and last blank.
// A blank before the keyword spoils the match, so " TITLE=x;TITLE=y" gives "y".
const SharedForm SHARED_FORMS[] = {
    {"equals", Page::SingleByte, "TITLE=x", "TITLE", "x"},
    {"blank", Page::SingleByte, "TITLE x", "TITLE", "x"},
    {"run_of_equals", Page::SingleByte, "TITLE==x", "TITLE", "x"},
    {"run_of_blanks", Page::SingleByte, "TITLE   x", "TITLE", "x"},
    {"blank_equals_blank", Page::SingleByte, "TITLE = x", "TITLE", "x"},
    {"equals_blank_equals", Page::SingleByte, "OBJECTID= =<A>;TITLE=t", "OBJECTID", "<A>"},
    {"mixed_run_then_inner_equals", Page::SingleByte, "TITLE = =a=b c ", "TITLE", "a=b c "},
    {"keyword_any_case", Page::SingleByte, "objectid=<A>", "OBJECTID", "<A>"},
    {"keyword_at_the_end", Page::SingleByte, "A=1;TITLE", "TITLE", nullptr},
    {"keyword_then_separator", Page::SingleByte, "TITLE;OBJECTID=<A>", "TITLE", nullptr},
    {"no_value", Page::SingleByte, "TITLE=", "TITLE", ""},
    {"no_value_blank", Page::SingleByte, "TITLE ;OBJECTID=<A>", "TITLE", ""},
    {"no_value_only_the_run", Page::SingleByte, "TITLE = = ", "TITLE", ""},
    {"blank_before_keyword", Page::SingleByte, " TITLE=x;TITLE=y", "TITLE", "y"},
    {"longer_keyword", Page::SingleByte, "TITLEBAR=x;TITLE=y", "TITLE", "y"},
    {"empty_fields_between", Page::SingleByte, ";;OBJECTID=<A>;", "OBJECTID", "<A>"},
    {"two_fields_first_applies", Page::SingleByte, "OBJECTID=<A>;OBJECTID=<B>", "OBJECTID", "<A>"},
    {"two_forms_first_applies", Page::SingleByte, "TITLE x;TITLE=y", "TITLE", "x"},
    {"double_byte_value", Page::DoubleByte, "TITLE=\x95\xd2\x8f\x57", "TITLE", "\x95\xd2\x8f\x57"},
    {"trail_semicolon_no_separator", Page::DoubleByte, "TITLE=\x81;x;B=1", "TITLE", "\x81;x"},
    {"trail_semicolon_hides_field", Page::DoubleByte, "A=\x81;TITLE=x", "TITLE", nullptr},
    {"same_bytes_single_byte_page", Page::SingleByte, "A=\x81;TITLE=x", "TITLE", "x"},
};

class SharedSetupForms : public testing::TestWithParam<SharedForm> {};

TEST_P(SharedSetupForms, ProgramAndObjectServiceReadTheSameValue)
{
    const SharedForm &row = GetParam();
    StartCodePage(row.page);
    char buffer[261];
    BOOL found = QuerySetupValue(row.text, row.keyword, buffer, sizeof buffer);
    // This reader is handed the code page as a number, while QuerySetupValue gets none and depends
    // on the text state, so both must be derived from the same row.
    std::optional<std::string_view> served =
        wks::SetupTextValue(row.text, row.keyword, row.page == Page::DoubleByte ? 932 : 850);
    if (row.expected == nullptr) {
        EXPECT_FALSE(found);
        EXPECT_EQ(served, std::nullopt);
    } else {
        ASSERT_TRUE(found);
        EXPECT_STREQ(buffer, row.expected);
        // Stops the test before an empty optional is dereferenced, which would be undefined.
        ASSERT_TRUE(served);
        // The view is compared by its length, so it must end where the value ends and not run on
        // into the next field.
        EXPECT_EQ(*served, row.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SharedSetupForms, testing::ValuesIn(SHARED_FORMS),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- ExtractSetupTitle ----------------------------------------------------------------- */

struct ExtractCase {
    const char *name;
    Page page;
    const char *text; // null: no text
    // True stands for a title taken by an earlier call: title fields are still removed, but the
    // title buffer is left alone.
    BOOL takenBefore;
    // Counts the terminator and must stay below 64, the index limit for the guard. Rows with a
    // null title need at least 9, so that the guard lies behind the nine bytes compared.
    ULONG titleSize;
    const char *textAfter;
    const char *title; // null: the title buffer is not written
    // True once a title has been taken, now or before; with a null text the result is simply
    // takenBefore.
    BOOL result;
};

// A title field goes together with the separator behind it, so "A=1;TITLE=Office;B=2" leaves
// "A=1;B=2", but a last field has none and "A=1;" remains. Matching is stricter than in
// QuerySetupValue: "TITLE =x" is no title, and "TITLE= x" keeps its blank. A cut drops a halved
// character instead of putting a blank in its place: "ab\x81\x40" at size 4 gives "ab".
const ExtractCase EXTRACT_CASES[] = {
    {"middle_field", Page::SingleByte, "A=1;TITLE=Office;B=2", FALSE, 44, "A=1;B=2", "Office", TRUE},
    {"first_of_two_titles", Page::SingleByte, "TITLE=x;TITLE=y;C=3", FALSE, 44, "C=3", "x", TRUE},
    {"last_field_keeps_separator", Page::SingleByte, "A=1;TITLE=x", FALSE, 44, "A=1;", "x", TRUE},
    {"title_alone", Page::SingleByte, "TITLE=x", FALSE, 44, "", "x", TRUE},
    {"empty_title", Page::SingleByte, "TITLE=;A=1", FALSE, 44, "A=1", "", TRUE},
    {"keyword_any_case", Page::SingleByte, "title=x;A=1", FALSE, 44, "A=1", "x", TRUE},
    {"blank_after_equals_kept", Page::SingleByte, "TITLE= x", FALSE, 44, "", " x", TRUE},
    {"blank_before_equals_not_a_title", Page::SingleByte, "TITLE =x", FALSE, 44, "TITLE =x", nullptr, FALSE},
    {"no_title_field", Page::SingleByte, "A=1;B=2", FALSE, 44, "A=1;B=2", nullptr, FALSE},
    {"taken_before_not_written", Page::SingleByte, "A=1;TITLE=x", TRUE, 44, "A=1;", nullptr, TRUE},
    {"null_text", Page::SingleByte, nullptr, TRUE, 44, nullptr, nullptr, TRUE},
    {"null_text_not_taken", Page::SingleByte, nullptr, FALSE, 44, nullptr, nullptr, FALSE},
    {"empty_text", Page::SingleByte, "", FALSE, 44, "", nullptr, FALSE},
    {"title_cut_to_buffer", Page::SingleByte, "TITLE=abcdef;A=1", FALSE, 4, "A=1", "abc", TRUE},
    {"double_byte_at_end_whole", Page::DoubleByte, "TITLE=a\x81\x40;A=1", FALSE, 44, "A=1", "a\x81\x40", TRUE},
    {"trail_semicolon_inside_title", Page::DoubleByte, "TITLE=\x81;x;A=1", FALSE, 44, "A=1", "\x81;x", TRUE},
    {"trail_semicolon_hides_field", Page::DoubleByte, "A=\x81;TITLE=x", FALSE, 44, "A=\x81;TITLE=x", nullptr, FALSE},
    {"lead_byte_before_terminator", Page::DoubleByte, "B=2;TITLE=a\x81", FALSE, 44, "B=2;", "a", TRUE},
    {"cut_never_halves_character", Page::DoubleByte, "TITLE=ab\x81\x40", FALSE, 4, "", "ab", TRUE},
    {"cut_after_whole_character", Page::DoubleByte, "TITLE=a\x81\x40z", FALSE, 4, "", "a\x81\x40", TRUE},
};

class SetupExtract : public testing::TestWithParam<ExtractCase> {};

TEST_P(SetupExtract, RemovesEveryTitleFieldAndTakesTheFirst)
{
    const ExtractCase &row = GetParam();
    StartCodePage(row.page);
    char title[64];
    strcpy(title, UNTOUCHED);
    title[row.titleSize] = '#';
    // The function writes into the text, so it gets a copy and not the row's literal.
    std::string text = row.text != nullptr ? row.text : "";

    // A null text is passed on as null, since the empty copy would test a different case.
    BOOL result = ExtractSetupTitle(row.text != nullptr ? text.data() : nullptr, title, row.titleSize,
                                    row.takenBefore);
    EXPECT_EQ(result, row.result);
    if (row.textAfter != nullptr) {
        // The string object keeps its old length after the edit in place, so the comparison goes
        // through c_str and stops at the new terminator.
        EXPECT_STREQ(text.c_str(), row.textAfter);
    }
    if (row.title == nullptr) {
        EXPECT_EQ(std::string(title, sizeof UNTOUCHED - 1), UNTOUCHED);
    } else {
        EXPECT_STREQ(title, row.title);
        EXPECT_EQ(title[row.titleSize], '#');
    }
}

INSTANTIATE_TEST_SUITE_P(Table, SetupExtract, testing::ValuesIn(EXTRACT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
