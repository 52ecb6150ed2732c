// Whole numbers read from settings, records and command lines: one rule for all of them, plain
// decimal digits only (no sign, no blank, no hex, no leading '+'), within a range the caller names.
#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace wks {

// The number that text spells in decimal digits, when all of text is digits and the number lies
// within [minimum, maximum]; nothing otherwise, an empty text and one too large for T included.
template <std::unsigned_integral T>
std::optional<T> ParseDecimal(std::string_view text, T minimum, T maximum)
{
    if (text.empty())
        return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9')
            return std::nullopt;
    T value{};
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || stop != text.data() + text.size())
        return std::nullopt;
    if (value < minimum || value > maximum)
        return std::nullopt;
    return value;
}

} // namespace wks
