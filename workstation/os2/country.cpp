// Country and code-page services: DosQueryCp, DosQueryCtryInfo, DosQueryDBCSEnv and
// DosMapCase, all derived from the workstation's code page tables and iconv.
#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/codepage.h"
#include "core/journal.h"
#include "core/traced.h"
#include "platform/doscalls.h"
#include "state/recorded.h"

namespace {

// ---- Countries ----------------------------------------------------------------------------

struct CountryRules {
    ULONG country;
    ULONG dateFormat;        // 0 mdy, 1 dmy, 2 ymd
    const char *currency;    // UTF-8
    const char *currencyAlt; // ASCII, for a code page that cannot hold the symbol
    char thousands;
    char decimal;
    char date;
    char time;
    UCHAR currencyFormat; // 0 symbol before, 1 after, 2 before with a blank, 3 after with a blank
    UCHAR timeFormat;     // 0 12-hour, 1 24-hour
    char data;
};

const std::array<CountryRules, 10> COUNTRIES = {{
    {1, 0, "$", "$", ',', '.', '/', ':', 0, 0, ','},
    {44, 1, "\u00a3", "GBP", ',', '.', '/', ':', 0, 1, ','},
    {33, 1, "\u20ac", "EUR", ' ', ',', '.', ':', 3, 1, ';'},
    {49, 1, "\u20ac", "EUR", '.', ',', '.', ':', 3, 1, ';'},
    {48, 2, "z\u0142", "PLN", ' ', ',', '-', ':', 3, 1, ';'},
    {42, 1, "K\u010d", "CZK", ' ', ',', '.', ':', 3, 1, ';'},
    {81, 2, "\u00a5", "\\", ',', '.', '-', ':', 0, 1, ','},
    {82, 2, "\u20a9", "W", ',', '.', '.', ':', 0, 1, ','},
    {86, 2, "\u00a5", "Y", ',', '.', '-', ':', 0, 1, ','},
    {88, 2, "NT$", "NT$", ',', '.', '/', ':', 0, 1, ','},
}};

// The current country: the one whose code page the workstation runs in.
ULONG CurrentCountry(ULONG codePage)
{
    switch (codePage) {
    case 852: return 48;
    case 932:
    case 943: return 81;
    case 949: return 82;
    case 950: return 88;
    case 1381: return 86;
    default: return 1;
    }
}

const CountryRules *FindCountry(ULONG country)
{
    for (const CountryRules &rules : COUNTRIES)
        if (rules.country == country)
            return &rules;
    return nullptr;
}

// The code page a request names: its own, else the process's; 0 when not supported.
ULONG RequestedCodePage(const COUNTRYCODE *which)
{
    ULONG codePage = (which != nullptr && which->codepage != 0) ? which->codepage : wks::ProcessCodePage();
    return wks::CodePageSupported(codePage) ? codePage : 0;
}

std::string Describe(const COUNTRYCODE *which)
{
    if (which == nullptr)
        return "null";
    return std::to_string(which->country) + "," + std::to_string(which->codepage);
}

// ---- Case mapping -------------------------------------------------------------------------

// Simple upper case of the letters that the supported single-byte code pages hold: Latin-1,
// Latin Extended-A, Greek and Cyrillic. Characters without a one-character upper case
// (such as the sharp s) stay as they are.
char16_t UpperCase(char16_t c)
{
    if (c >= u'a' && c <= u'z')
        return c - 0x20;
    if (c >= 0x00e0 && c <= 0x00fe && c != 0x00f7)
        return c - 0x20;
    if (c == 0x00ff)
        return 0x0178;
    if (c >= 0x0100 && c <= 0x017f) {
        if (c == 0x0131)
            return u'I';
        if (c == 0x0130 || c == 0x0138 || c == 0x0149 || c == 0x017f)
            return c;
        bool evenIsLower = (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017e);
        if (evenIsLower)
            return (c & 1) != 0 ? c : c - 1;
        return (c & 1) != 0 ? c - 1 : c;
    }
    if (c == 0x0192)
        return 0x0191;
    if (c == 0x03c2)
        return 0x03a3;
    if (c >= 0x03b1 && c <= 0x03c9)
        return c - 0x20;
    if (c >= 0x0430 && c <= 0x044f)
        return c - 0x20;
    if (c >= 0x0450 && c <= 0x045f)
        return c - 0x50;
    return c;
}

using CaseMap = std::array<unsigned char, 256>;

// The upper-case map of the single-byte characters of a code page: a byte maps to another
// when iconv shows that its character has an upper case that the code page also holds.
CaseMap BuildCaseMap(ULONG codePage)
{
    CaseMap map;
    for (size_t b = 0; b < map.size(); b++)
        map[b] = static_cast<unsigned char>(b);
    for (size_t b = 1; b < map.size(); b++) {
        if (wks::IsLeadByte(codePage, static_cast<unsigned char>(b)))
            continue;
        std::optional<std::u16string> unit = wks::CodePageToUcs2(std::string(1, static_cast<char>(b)), codePage);
        if (!unit || unit->size() != 1)
            continue;
        char16_t upper = UpperCase((*unit)[0]);
        if (upper == (*unit)[0])
            continue;
        std::optional<std::string> back = wks::Ucs2ToCodePage(std::u16string(1, upper), codePage);
        if (back && back->size() == 1 && !wks::IsLeadByte(codePage, static_cast<unsigned char>((*back)[0])) &&
            (*back)[0] != 0)
            map[b] = static_cast<unsigned char>((*back)[0]);
    }
    return map;
}

const CaseMap &CaseMapOf(ULONG codePage)
{
    // Built once per code page on first use; map nodes never move, so the reference stays.
    static std::mutex lock;
    static std::map<ULONG, CaseMap> built;
    std::lock_guard guard(lock);
    auto found = built.find(codePage);
    if (found == built.end())
        found = built.emplace(codePage, BuildCaseMap(codePage)).first;
    return found->second;
}

// ---- Services ------------------------------------------------------------------------------

APIRET QueryCp(ULONG size, ULONG *codePages, ULONG *count)
{
    if (count != nullptr)
        *count = 0;
    if (codePages == nullptr || count == nullptr)
        return ERROR_INVALID_PARAMETER;
    ULONG codePage = RequestedCodePage(nullptr);
    if (codePage == 0)
        return ERROR_INVALID_CODE_PAGE;
    if (size < sizeof(ULONG))
        return ERROR_CPLIST_TOO_SMALL;
    // The process code page, then the one prepared code page: the same.
    const ULONG list[2] = {codePage, codePage};
    ULONG entries = std::min<ULONG>(size / sizeof(ULONG), 2);
    std::memcpy(codePages, list, entries * sizeof(ULONG));
    *count = entries * sizeof(ULONG);
    return NO_ERROR;
}

APIRET QueryCtryInfo(ULONG size, const COUNTRYCODE *which, COUNTRYINFO *info, ULONG *written)
{
    if (written != nullptr)
        *written = 0;
    if (info == nullptr || written == nullptr)
        return ERROR_INVALID_PARAMETER;
    ULONG codePage = RequestedCodePage(which);
    if (codePage == 0)
        return ERROR_INVALID_CODE_PAGE;
    ULONG country = (which != nullptr && which->country != 0) ? which->country : CurrentCountry(codePage);
    const CountryRules *rules = FindCountry(country);
    if (rules == nullptr)
        return ERROR_NLS_NO_COUNTRY_FILE;

    COUNTRYINFO record;
    std::memset(&record, 0, sizeof(record));
    record.country = rules->country;
    record.codepage = codePage;
    record.dateFormat = rules->dateFormat;
    std::optional<std::string> currency = wks::Utf8ToCodePage(rules->currency, codePage);
    if (!currency || currency->size() >= sizeof(record.currency))
        currency = rules->currencyAlt;
    std::memcpy(record.currency, currency->data(), std::min(currency->size(), sizeof(record.currency) - 1));
    record.thousandsSeparator[0] = rules->thousands;
    record.decimalSeparator[0] = rules->decimal;
    record.dateSeparator[0] = rules->date;
    record.timeSeparator[0] = rules->time;
    record.currencyFormat = rules->currencyFormat;
    record.currencyDecimals = 2;
    record.timeFormat = rules->timeFormat;
    record.dataSeparator[0] = rules->data;

    ULONG copied = std::min<ULONG>(size, sizeof(record));
    std::memcpy(info, &record, copied);
    *written = copied;
    return copied < sizeof(record) ? ERROR_NLS_TABLE_TRUNCATED : NO_ERROR;
}

APIRET QueryDbcsEnv(ULONG size, const COUNTRYCODE *which, PCHAR buffer)
{
    if (buffer == nullptr && size != 0)
        return ERROR_INVALID_PARAMETER;
    ULONG codePage = RequestedCodePage(which);
    if (codePage == 0)
        return ERROR_INVALID_CODE_PAGE;
    std::string ranges = wks::LeadByteRanges(codePage);
    ranges.append(2, '\0');
    if (size >= ranges.size()) {
        std::memcpy(buffer, ranges.data(), ranges.size());
        return NO_ERROR;
    }
    // Too small for every range: the ranges that fit, still closed, and an error, because
    // a caller that took a shortened list would split double-byte characters.
    if (size >= 2) {
        size_t pairs = size / 2 - 1;
        std::memcpy(buffer, ranges.data(), pairs * 2);
        std::memset(buffer + pairs * 2, 0, 2);
    }
    return ERROR_NLS_TABLE_TRUNCATED;
}

APIRET MapCase(ULONG size, const COUNTRYCODE *which, PCHAR text)
{
    if (text == nullptr && size != 0)
        return ERROR_INVALID_PARAMETER;
    ULONG codePage = RequestedCodePage(which);
    if (codePage == 0)
        return ERROR_INVALID_CODE_PAGE;
    const CaseMap &map = CaseMapOf(codePage);
    auto *bytes = reinterpret_cast<unsigned char *>(text);
    for (ULONG i = 0; i < size; i++) {
        if (wks::IsLeadByte(codePage, bytes[i])) {
            i++; // the trail byte, when there is one, stays as it is
            continue;
        }
        bytes[i] = map[bytes[i]];
    }
    return NO_ERROR;
}

} // namespace

APIRET DosQueryCp(ULONG size, ULONG *codePages, ULONG *count)
{
    // A failed query, injected or not, reports no code page.
    if (count != nullptr)
        *count = 0;
    return wks::TracedCall<APIRET>(
        "DosQueryCp", [&] { return QueryCp(size, codePages, count); },
        [&] { return std::to_string(size); });
}

APIRET DosQueryCtryInfo(ULONG size, const COUNTRYCODE *which, COUNTRYINFO *info, ULONG *written)
{
    if (written != nullptr)
        *written = 0;
    return wks::TracedCall<APIRET>(
        "DosQueryCtryInfo", [&] { return QueryCtryInfo(size, which, info, written); },
        [&] { return std::to_string(size) + "," + Describe(which); });
}

APIRET DosQueryDBCSEnv(ULONG size, const COUNTRYCODE *which, PCHAR buffer)
{
    return wks::TracedCall<APIRET>(
        "DosQueryDBCSEnv", [&] { return QueryDbcsEnv(size, which, buffer); },
        [&] { return std::to_string(size) + "," + Describe(which); });
}

APIRET DosMapCase(ULONG size, const COUNTRYCODE *which, PCHAR text)
{
    return wks::TracedCall<APIRET>(
        "DosMapCase", [&] { return MapCase(size, which, text); },
        [&] { return std::to_string(size) + "," + Describe(which); });
}
