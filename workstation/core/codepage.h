// Code pages of the workstation: which one is in force, and conversions between its texts,
// UTF-8 and UCS-2 (through iconv).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wks {

// True for the code pages the workstation supports: 850, 437, 852, 1252 (single-byte);
// 932, 943, 949, 950, 1381 (double-byte).
bool CodePageSupported(uint32_t codePage);

// The code page that WKS_CODEPAGE names: nullopt when it is unset or empty, 0 when it names
// no supported code page (anything but plain decimal digits, or an unsupported number).
std::optional<uint32_t> CodePageSetting();

// False, with one line for a person in *why, when WKS_CODEPAGE is set but names no supported
// code page: nothing can then be read or written in the right code page, so the workstation
// cannot be used. True when it is unset, empty or sound.
bool CodePageSettingUsable(std::string *why);

// Lead-byte ranges of a code page as (low, high) pairs; empty for a single-byte one.
std::string LeadByteRanges(uint32_t codePage);

// True when byte begins a double-byte character of the code page.
bool IsLeadByte(uint32_t codePage, unsigned char byte);

// Conversions; nullopt when a text cannot be represented or is not valid in its encoding.
std::optional<std::string> CodePageToUtf8(std::string_view text, uint32_t codePage);
std::optional<std::string> Utf8ToCodePage(std::string_view utf8, uint32_t codePage);
std::optional<std::u16string> CodePageToUcs2(std::string_view text, uint32_t codePage);
std::optional<std::string> Ucs2ToCodePage(std::u16string_view ucs, uint32_t codePage);
std::optional<std::u16string> Utf8ToUcs2(std::string_view utf8);
std::optional<std::string> Ucs2ToUtf8(std::u16string_view ucs);

} // namespace wks
