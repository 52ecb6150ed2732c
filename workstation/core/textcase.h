// Case in ASCII text: the one folding of letters A-Z and a-z that the workstation's keywords,
// IDs, names and schemes are compared and folded by. Bytes outside ASCII letters never
// change, whatever the process's locale says (a byte of a double-byte or UTF-8 character is
// no letter).
#pragma once

#include <string>
#include <string_view>

namespace wks {

constexpr char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with its ASCII letters in upper or lower case.
inline std::string UpperAsciiText(std::string_view text)
{
    std::string folded(text);
    for (char &c : folded)
        c = UpperAscii(c);
    return folded;
}
inline std::string LowerAsciiText(std::string_view text)
{
    std::string folded(text);
    for (char &c : folded)
        c = LowerAscii(c);
    return folded;
}

// True when both texts are the same but for the case of ASCII letters.
constexpr bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

// True when text begins with prefix, ASCII letters compared without case.
constexpr bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualNoCase(text.substr(0, prefix.size()), prefix);
}

} // namespace wks
