// Setup strings as the workstation reads them: the fields of a setup text and the value of
// each keyword field, by the rule the program itself reads its folder definitions with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wks {

// The code page to read a text in which no byte begins a double-byte character, UTF-8 among
// them (no byte of a multi-byte UTF-8 character is a blank, "=" or ";").
inline constexpr uint32_t SETUP_NO_LEAD_BYTES = 0;

// One field of a setup text: the bytes from its start up to the next ";" at a character
// boundary (a ";" that is the trail byte of a double-byte character ends nothing) or the end.
struct SetupTextField {
    size_t start = 0;         // the field's first byte in the text
    size_t end = 0;           // the byte behind its last one (a ";" or the end of the text)
    std::string_view keyword; // "" when the field is no keyword field
    std::string_view value;   // a keyword field's value, else ""
};

// Every field of text, the empty ones included, in order. A keyword field begins with its
// keyword: one or more bytes, none of them a blank or "=", followed by a blank or "=". Its
// value begins behind the whole run of blanks and "=" (in any mix) that follows the keyword
// and ends with the field; blanks inside it and at its end stay. A field that begins with a
// blank or "=", or holds neither, is no keyword field ("TITLE" alone, " TITLE=x"). Double-byte
// characters are told apart by the lead bytes of codePage (none for a single-byte one).
// Cannot fail.
std::vector<SetupTextField> SetupTextFields(std::string_view text, uint32_t codePage);

// The value of the first keyword field whose keyword is keyword (ASCII letters compared
// without regard to case), nullopt when there is none. Cannot fail.
std::optional<std::string_view> SetupTextValue(std::string_view text, std::string_view keyword, uint32_t codePage);

// The value of the first title field of text, nullopt when there is none. A title field is
// one whose first six bytes are "TITLE=" (letters in any case); its value is every byte
// behind those six up to the field's end, so a blank or "=" right behind them belongs to
// the title ("TITLE= Lead" gives " Lead", "TITLE==x" gives "=x"). "TITLE =x" is a keyword
// field for TITLE but no title field. Cannot fail.
std::optional<std::string_view> SetupTextTitle(std::string_view text, uint32_t codePage);

} // namespace wks
