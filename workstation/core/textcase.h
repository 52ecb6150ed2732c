// Comparisons of ASCII text that disregard case, for the schemes and keywords the
// workstation reads.
#pragma once

#include <cctype>
#include <string_view>

namespace wks {

// True when text begins with prefix, letters compared without case. prefix is given in
// lower case.
inline bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

} // namespace wks
