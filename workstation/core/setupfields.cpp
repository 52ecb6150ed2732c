// Setup strings as the workstation reads them: fields split at the separators that stand at
// a character boundary, and each keyword field's value behind its run of blanks and "=".
#include "core/setupfields.h"

#include <string>

#include "core/codepage.h"
#include "core/textcase.h"

namespace wks {

namespace {

constexpr char SETUP_SEPARATOR = ';';

bool IsBlankOrAssign(char c) { return c == ' ' || c == '='; }

// The lead-byte ranges of one code page, read once per text.
class LeadBytes {
public:
    explicit LeadBytes(uint32_t codePage) : ranges_(LeadByteRanges(codePage)) {}

    bool Is(char byte) const
    {
        auto c = static_cast<unsigned char>(byte);
        for (size_t i = 0; i + 1 < ranges_.size(); i += 2)
            if (c >= static_cast<unsigned char>(ranges_[i]) && c <= static_cast<unsigned char>(ranges_[i + 1]))
                return true;
        return false;
    }
    bool Any() const { return !ranges_.empty(); }

private:
    std::string ranges_;
};

// The separator that ends the field starting at start, or the end of the text. A lead
// byte takes the byte behind it along, whatever it is; one at the very end stands alone.
size_t FieldEnd(std::string_view text, size_t start, const LeadBytes &leadBytes)
{
    if (!leadBytes.Any()) {
        size_t separator = text.find(SETUP_SEPARATOR, start);
        return separator == std::string_view::npos ? text.size() : separator;
    }
    size_t at = start;
    while (at < text.size() && text[at] != SETUP_SEPARATOR)
        at += leadBytes.Is(text[at]) && at + 1 < text.size() ? 2 : 1;
    return at < text.size() ? at : text.size();
}

} // namespace

std::vector<SetupTextField> SetupTextFields(std::string_view text, uint32_t codePage)
{
    LeadBytes leadBytes(codePage);
    std::vector<SetupTextField> fields;
    size_t start = 0;
    for (;;) {
        SetupTextField field;
        field.start = start;
        field.end = FieldEnd(text, start, leadBytes);
        std::string_view bytes = text.substr(field.start, field.end - field.start);
        // A blank or "=" never lies inside a double-byte character of the supported code
        // pages, so the keyword's end can be searched for byte by byte.
        size_t keywordEnd = bytes.find_first_of(" =");
        if (keywordEnd != std::string_view::npos && keywordEnd > 0) {
            size_t valueStart = keywordEnd;
            while (valueStart < bytes.size() && IsBlankOrAssign(bytes[valueStart]))
                ++valueStart;
            field.keyword = bytes.substr(0, keywordEnd);
            field.value = bytes.substr(valueStart);
        }
        fields.push_back(field);
        if (field.end >= text.size())
            break;
        start = field.end + 1;
    }
    return fields;
}

std::optional<std::string_view> SetupTextValue(std::string_view text, std::string_view keyword, uint32_t codePage)
{
    for (const SetupTextField &field : SetupTextFields(text, codePage)) {
        if (!keyword.empty() && EqualNoCase(field.keyword, keyword))
            return field.value;
    }
    return std::nullopt;
}

std::optional<std::string_view> SetupTextTitle(std::string_view text, uint32_t codePage)
{
    constexpr std::string_view TITLE_FIELD = "TITLE=";
    for (const SetupTextField &field : SetupTextFields(text, codePage)) {
        std::string_view bytes = text.substr(field.start, field.end - field.start);
        if (StartsWithNoCase(bytes, TITLE_FIELD))
            return bytes.substr(TITLE_FIELD.size());
    }
    return std::nullopt;
}

} // namespace wks
