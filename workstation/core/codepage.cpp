// Code pages of the workstation: the table of supported ones and conversions through iconv
// (one cached descriptor per direction and thread).
#include "core/codepage.h"

#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>

#include <iconv.h>

#include "core/home.h"
#include "core/number.h"

namespace wks {

namespace {

// Ties a code page number to the name iconv knows it by. Two numbers may share a name, as 932 and
// 943 do, and then convert alike.
struct CodePageInfo {
    uint32_t number;
    const char *iconvName;
    // Both ends of a pair belong to the range: "\x81\x9f\xe0\xfc" means 0x81 to 0x9F and 0xE0 to
    // 0xFC. Empty for pages whose characters are all single bytes.
    std::string_view leadBytes; // (low, high) pairs
};

const std::array<CodePageInfo, 9> CODE_PAGES = {{
    {850, "CP850", ""},
    {437, "CP437", ""},
    {852, "CP852", ""},
    {1252, "CP1252", ""},
    {932, "CP932", "\x81\x9f\xe0\xfc"},
    {943, "CP932", "\x81\x9f\xe0\xfc"},
    {949, "CP949", "\x81\xfe"},
    {950, "CP950", "\x81\xfe"},
    // The lead bytes of the simplified Chinese PC code page; its characters are those of
    // the GB 2312 set, which iconv converts as EUC-CN.
    {1381, "EUC-CN", "\x8c\xfe"},
}};

// Native byte order lets the converted bytes be copied straight to and from char16_t without
// swapping.
const char *const UCS2_NAME = std::endian::native == std::endian::little ? "UCS-2LE" : "UCS-2BE";
const char *const UTF8_NAME = "UTF-8";

// The result points into the constant table, so callers may keep it and must not free it.
const CodePageInfo *Find(uint32_t codePage)
{
    for (const CodePageInfo &info : CODE_PAGES)
        if (info.number == codePage)
            return &info;
    return nullptr;
}

// Closes each cached descriptor when its thread's cache is destroyed.
struct IconvCloser {
    void operator()(void *descriptor) const { iconv_close(static_cast<iconv_t>(descriptor)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

// A descriptor for from → to, opened once per thread; null when iconv does not know them.
iconv_t Descriptor(const char *from, const char *to)
{
    // An iconv descriptor carries conversion state and must not be used by two threads at once,
    // hence a cache for each thread rather than a shared one.
    thread_local std::map<std::pair<std::string, std::string>, IconvHandle> cache;
    auto key = std::make_pair(std::string(from), std::string(to));
    auto found = cache.find(key);
    if (found == cache.end()) {
        // iconv_open takes the target first, the reverse of this function's order. A failure is
        // not cached, so the next call tries again.
        iconv_t opened = iconv_open(to, from);
        if (opened == reinterpret_cast<iconv_t>(-1))
            return nullptr;
        found = cache.emplace(key, IconvHandle(opened)).first;
    }
    iconv_t descriptor = static_cast<iconv_t>(found->second.get());
    // An earlier conversion may have stopped at an error halfway through a character; its state
    // must not leak into this one.
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr); // back to the initial state
    return descriptor;
}

// Converts all of input; nullopt when any of it cannot be converted or is cut short.
std::optional<std::string> Convert(std::string_view input, const char *from, const char *to)
{
    iconv_t descriptor = Descriptor(from, to);
    if (descriptor == nullptr)
        return std::nullopt;
    std::string output;
    // A first guess that also leaves room for empty input: 3 bytes of input get 20 of output.
    output.resize(input.size() * 4 + 8);
    char *in = const_cast<char *>(input.data());
    size_t inLeft = input.size();
    size_t used = 0;
    for (;;) {
        char *out = output.data() + used;
        size_t outLeft = output.size() - used;
        size_t converted = iconv(descriptor, inLeft != 0 ? &in : nullptr, &inLeft, &out, &outLeft);
        // Taken before the result is judged, because iconv may have written output before it ran
        // out of room.
        used = output.size() - outLeft;
        if (converted != static_cast<size_t>(-1)) {
            if (inLeft == 0)
                break;
            continue;
        }
        if (errno != E2BIG)
            return std::nullopt; // EILSEQ: not representable; EINVAL: cut short
        // Only a full buffer leads here. in and inLeft already stand past what was converted, so
        // the loop goes on from there; out is worked out afresh since the resize may move the
        // buffer.
        output.resize(output.size() * 2);
    }
    output.resize(used);
    return output;
}

std::u16string ToUnits(const std::string &bytes)
{
    // Two bytes make one unit; an odd last byte would be dropped.
    std::u16string units(bytes.size() / 2, u'\0');
    std::memcpy(units.data(), bytes.data(), units.size() * 2);
    return units;
}

// Only a view: the units must outlive its use.
std::string_view AsBytes(std::u16string_view units)
{
    return {reinterpret_cast<const char *>(units.data()), units.size() * 2};
}

} // namespace

bool CodePageSupported(uint32_t codePage)
{
    return Find(codePage) != nullptr;
}

// Three outcomes: nullopt when the variable is unset or empty, 0 when it names no supported page,
// else the number. "850" gives 850, while "851" and "70000" both give 0.
std::optional<uint32_t> CodePageSetting()
{
    std::optional<std::string> setting = EnvValue("WKS_CODEPAGE");
    if (!setting || setting->empty())
        return std::nullopt;
    std::optional<uint32_t> codePage = ParseDecimal<uint32_t>(*setting, 1, UINT16_MAX);
    if (!codePage || !CodePageSupported(*codePage))
        return 0;
    return *codePage;
}

bool CodePageSettingUsable(std::string *why)
{
    // An unset variable counts as usable; the 1 merely stands for anything but 0.
    if (CodePageSetting().value_or(1) != 0)
        return true;
    std::string setting = EnvValue("WKS_CODEPAGE").value_or("");
    std::string shown;
    // At most 32 bytes are shown, and those outside printable ASCII become '?', so the message
    // stays short and readable whatever the variable holds.
    for (char c : setting.substr(0, 32))
        shown += c >= 0x20 && c < 0x7F ? c : '?';
    std::string supported;
    for (const CodePageInfo &info : CODE_PAGES)
        supported += (supported.empty() ? "" : ", ") + std::to_string(info.number);
    *why = "WKS_CODEPAGE '" + shown + (setting.size() > 32 ? "...'" : "'") +
           " names no supported code page (" + supported + ")";
    return false;
}

// An empty result means either a page without lead bytes or an unsupported one; CodePageSupported
// tells them apart.
std::string LeadByteRanges(uint32_t codePage)
{
    const CodePageInfo *info = Find(codePage);
    return info == nullptr ? std::string() : std::string(info->leadBytes);
}

bool IsLeadByte(uint32_t codePage, unsigned char byte)
{
    const CodePageInfo *info = Find(codePage);
    if (info == nullptr)
        return false;
    std::string_view ranges = info->leadBytes;
    // The casts matter where char is signed, as 0x81 would otherwise compare as negative. For page
    // 932, 0x85 and 0xE0 are lead bytes and 0xA5 is not.
    for (size_t i = 0; i + 1 < ranges.size(); i += 2)
        if (byte >= static_cast<unsigned char>(ranges[i]) && byte <= static_cast<unsigned char>(ranges[i + 1]))
            return true;
    return false;
}

std::optional<std::string> CodePageToUtf8(std::string_view text, uint32_t codePage)
{
    const CodePageInfo *info = Find(codePage);
    if (info == nullptr)
        return std::nullopt;
    // nullopt can mean an unsupported page or text that does not convert whole; no partial text is
    // returned.
    return Convert(text, info->iconvName, UTF8_NAME);
}

std::optional<std::string> Utf8ToCodePage(std::string_view utf8, uint32_t codePage)
{
    const CodePageInfo *info = Find(codePage);
    if (info == nullptr)
        return std::nullopt;
    return Convert(utf8, UTF8_NAME, info->iconvName);
}

std::optional<std::u16string> CodePageToUcs2(std::string_view text, uint32_t codePage)
{
    const CodePageInfo *info = Find(codePage);
    if (info == nullptr)
        return std::nullopt;
    // Goes through bytes because Convert works on bytes only; ToUnits then regroups them into
    // units.
    std::optional<std::string> bytes = Convert(text, info->iconvName, UCS2_NAME);
    if (!bytes)
        return std::nullopt;
    return ToUnits(*bytes);
}

std::optional<std::string> Ucs2ToCodePage(std::u16string_view ucs, uint32_t codePage)
{
    const CodePageInfo *info = Find(codePage);
    if (info == nullptr)
        return std::nullopt;
    return Convert(AsBytes(ucs), UCS2_NAME, info->iconvName);
}

std::optional<std::u16string> Utf8ToUcs2(std::string_view utf8)
{
    std::optional<std::string> bytes = Convert(utf8, UTF8_NAME, UCS2_NAME);
    if (!bytes)
        return std::nullopt;
    return ToUnits(*bytes);
}

std::optional<std::string> Ucs2ToUtf8(std::u16string_view ucs)
{
    // No code page is involved, so only iconv can fail here. AppStoreSetParameters refuses a whole
    // reply on such a nullopt.
    return Convert(AsBytes(ucs), UCS2_NAME, UTF8_NAME);
}

} // namespace wks
