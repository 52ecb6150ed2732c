// The bounds of an application's Linux settings (its LINUX_* parameters): what the domain
// check warns of, and what the desktop export and the launcher leave unused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wks {

// The most bytes (in the code page) the value of the parameter may have when it is a Linux
// setting (its name begins LINUX_); nullopt for any other parameter. Cannot fail.
std::optional<size_t> LinuxValueBytesMax(std::string_view name);

// The bounds of all Linux settings an entry carries, added up.
inline constexpr size_t LINUX_VALUES_BYTES_TOTAL = 4 * 4096 + 16384 + 16;

// True when the value of the parameter is usable as far as its length goes: within its
// bound, or the parameter is no Linux setting.
bool LinuxValueWithinBound(std::string_view name, size_t valueBytes);

// The warning for a Linux setting past its bound, nullopt when there is none to give.
// owner: whose parameter it is ("application EDITOR").
std::optional<std::string> LinuxValueBoundWarning(std::string_view name, size_t valueBytes, const std::string &owner);

} // namespace wks
