// Arguments of the LAN services: bounded reading, comparison and journal forms of texts.
#include "lan/arguments.h"

#include <cstring>

#include <unistd.h>

#include "core/codepage.h"

namespace wks {

namespace {

// Bounds the caller's texts at LAN_TEXT_MAX before they are converted, so a missing terminator
// cannot lead to an endless scan. The bounded text is converted from the code page or UCS-2 to
// UTF-8, and the name comparisons and journal forms build on that result, with nullopt standing
// for a text that cannot be used.
std::optional<std::string_view> Bounded(const char *text)
{
    if (!text)
        return std::nullopt;
    size_t length = strnlen(text, LAN_TEXT_MAX + 1);
    if (length > LAN_TEXT_MAX)
        return std::nullopt;
    return std::string_view(text, length);
}

std::optional<std::u16string> BoundedUcs(const UniChar *text)
{
    if (!text)
        return std::nullopt;
    std::u16string units;
    // The index reaches LAN_TEXT_MAX itself, so 256 units followed by a zero are accepted, while a
    // nonzero 257th unit ends in nullopt.
    for (size_t i = 0; i <= LAN_TEXT_MAX; ++i) {
        if (text[i] == 0)
            return units;
        units.push_back(static_cast<char16_t>(text[i]));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> LanTextUtf8(const char *text, uint32_t codePage)
{
    std::optional<std::string_view> bounded = Bounded(text);
    if (!bounded)
        return std::nullopt;
    return CodePageToUtf8(*bounded, codePage);
}

std::optional<std::string> LanUcsUtf8(const UniChar *text)
{
    std::optional<std::u16string> units = BoundedUcs(text);
    if (!units)
        return std::nullopt;
    return Ucs2ToUtf8(*units);
}

std::string LanJournalText(const char *text, uint32_t codePage)
{
    if (!text)
        return "null";
    std::optional<std::string> utf8 = LanTextUtf8(text, codePage);
    // One overlong or unconvertible text gives a single "?" in place of the whole text.
    return utf8 ? *utf8 : "?";
}

std::string LanJournalUcs(const UniChar *text)
{
    if (!text)
        return "null";
    std::optional<std::string> utf8 = LanUcsUtf8(text);
    return utf8 ? *utf8 : "?";
}

bool LanIsThisWorkstation(const char *server, uint32_t codePage)
{
    if (!server || server[0] == '\0')
        return true;
    std::optional<std::string> name = LanTextUtf8(server, codePage);
    if (!name)
        return false;
    std::string_view bare(*name);
    if (bare.substr(0, 2) == "\\\\")
        bare.remove_prefix(2);
    // The call gets one byte less than the zeroed array holds, so a terminator remains even when
    // the host name is cut.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return false;
    // A server of just two backslashes leaves bare empty and does not match.
    return !bare.empty() && DomainFold(bare) == DomainFold(host);
}

// Unlike LanIsThisWorkstation, a null or empty server gives false here, and leading backslashes
// take part in the comparison.
bool LanIsDomainServer(const DomainRecord &domain, const char *server, bool logonServerToo)
{
    std::optional<std::string> name = LanTextUtf8(server, domain.codePage);
    if (!name || name->empty())
        return false;
    std::string folded = DomainFold(*name);
    if (folded == DomainFold(domain.controller))
        return true;
    return logonServerToo && domain.logonServer && folded == DomainFold(*domain.logonServer);
}

} // namespace wks
