// Unicode conversion services: conversion objects for a code page, and NUL-terminated texts
// between that code page and UCS-2 into targets whose size is a hard limit.
#include <charconv>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/codepage.h"
#include "core/journal.h"
#include "core/textcase.h"
#include "core/traced.h"
#include "platform/uconv.h"
#include "state/recorded.h"

namespace {

// Keeps a table of live conversion objects, each holding one code page, and converts
// NUL-terminated text between that page and UCS-2. Creation parses the object's name into a code
// page and stores a converter whose address becomes the caller's handle; freeing erases that
// entry. Each conversion looks the handle up, copies the converter, tries the whole text at once
// and, if that fails or does not fit, goes piece by piece to find where to stop. The public
// functions wrap these steps in traced calls. The table has its own mutex, held for lookups and
// changes but not while text is converted.
constexpr size_t OBJECT_NAME_MAX = 64; // code units of a conversion object's name

struct Converter {
    uint32_t codePage = 0;
};

// Owns the converters. The key is the converter's own address and is only compared, so an unknown
// or already freed handle is simply not found and is never dereferenced.
struct ConverterTable {
    std::mutex lock;
    std::map<const void *, std::unique_ptr<Converter>> live;
};

ConverterTable &Table()
{
    static ConverterTable table;
    return table;
}

// The converter behind an object, copied out so that a concurrent free cannot pull it away.
std::optional<Converter> Find(UconvObject object)
{
    ConverterTable &table = Table();
    std::lock_guard guard(table.lock);
    auto found = table.live.find(object);
    if (found == table.live.end())
        return std::nullopt;
    return *found->second;
}

std::string Lower(std::string text) { return wks::LowerAsciiText(text); }

// The code page a conversion object's name asks for: "" or "CP<n>", optionally followed
// by "@" and modifiers, of which only "path=yes" and "path=no" are known. Returns ULS_SUCCESS
// and the code page, ULS_INVALID for a malformed name, ULS_UNSUPPORTED for an unknown page.
int ParseObjectName(const UniChar *name, uint32_t *codePage)
{
    if (name == nullptr)
        return ULS_INVALID;
    std::string text;
    for (size_t i = 0; name[i] != 0; i++) {
        // The terminator ends the loop first, so a name of exactly 64 units passes and a 65th unit
        // fails. The range check also makes the narrowing to char below lossless.
        if (i == OBJECT_NAME_MAX || name[i] > 0x7e || name[i] < 0x20)
            return ULS_INVALID;
        text += static_cast<char>(name[i]);
    }
    text = Lower(text);
    // For "CP850@path=no" the page is "cp850" and the modifiers are "path=no". With no "@", find
    // gives npos and substr takes the whole name as the page.
    size_t at = text.find('@');
    std::string page = text.substr(0, at);
    if (at != std::string::npos) {
        std::string modifiers = text.substr(at + 1);
        size_t start = 0;
        // The test is <=, so an empty last piece is still examined: "@" alone and "@path=yes," are
        // both malformed. After a final "path=yes" start is 9, past the size of 8, and the loop
        // ends.
        while (start <= modifiers.size()) {
            size_t end = modifiers.find(',', start);
            if (end == std::string::npos)
                end = modifiers.size();
            std::string modifier = modifiers.substr(start, end - start);
            if (modifier != "path=yes" && modifier != "path=no")
                return ULS_INVALID;
            start = end + 1;
        }
    }
    if (page.empty()) {
        *codePage = wks::ProcessCodePage();
        return *codePage != 0 ? ULS_SUCCESS : ULS_UNSUPPORTED;
    }
    const std::string prefix = "cp";
    if (page.compare(0, prefix.size(), prefix) != 0 || page.size() == prefix.size())
        return ULS_INVALID;
    uint32_t number = 0;
    const char *first = page.data() + prefix.size();
    const char *last = page.data() + page.size();
    auto [stop, error] = std::from_chars(first, last, number);
    // Digits must run to the end: "cp850x" stops early, and a number too large for 32 bits sets
    // error. Both count as malformed, not as unsupported.
    if (error != std::errc() || stop != last)
        return ULS_INVALID;
    if (!wks::CodePageSupported(number))
        return ULS_UNSUPPORTED;
    *codePage = number;
    return ULS_SUCCESS;
}

// The caller's handle is written only once the table owns the converter, so on failure it keeps
// its former value.
int CreateObject(const UniChar *name, UconvObject *object)
{
    if (object == nullptr)
        return ULS_INVALID;
    uint32_t codePage = 0;
    if (int result = ParseObjectName(name, &codePage); result != ULS_SUCCESS)
        return result;
    try {
        auto converter = std::make_unique<Converter>();
        converter->codePage = codePage;
        ConverterTable &table = Table();
        std::lock_guard guard(table.lock);
        // The address is taken before the move empties the pointer. If emplace throws, the
        // converter is freed by its owner and the call reports no memory.
        void *key = converter.get();
        table.live.emplace(key, std::move(converter));
        *object = key;
    } catch (...) {
        return ULS_NOMEMORY;
    }
    return ULS_SUCCESS;
}

// Freeing a null, unknown or already freed handle erases nothing and gives ULS_INVALID. A
// conversion that has already copied its converter carries on unaffected.
int FreeObject(UconvObject object)
{
    ConverterTable &table = Table();
    std::lock_guard guard(table.lock);
    return table.live.erase(object) == 1 ? ULS_SUCCESS : ULS_INVALID;
}

int ToUcs(UconvObject object, UniChar *target, PCSZ source, int targetUnits)
{
    if (target == nullptr || targetUnits < 0)
        return ULS_INVALID;
    // Done before the handle and source are checked, so those failures also leave an empty text.
    if (targetUnits > 0)
        target[0] = 0;
    std::optional<Converter> converter = Find(object);
    if (!converter || source == nullptr)
        return ULS_INVALID;
    size_t limit = static_cast<size_t>(targetUnits);
    std::string_view text(source);

    // Most texts fit: convert them whole.
    if (std::optional<std::u16string> whole = wks::CodePageToUcs2(text, converter->codePage);
        whole && whole->size() < limit) {
        // The size was strictly below the limit, which leaves room for the terminator: a limit of
        // 4 takes at most 3 units.
        std::memcpy(target, whole->data(), whole->size() * sizeof(UniChar));
        target[whole->size()] = 0;
        return ULS_SUCCESS;
    }
    // Otherwise one character at a time, keeping those that fit before the terminator.
    size_t written = 0;
    for (size_t at = 0; at < text.size();) {
        // The step must match the character's width, or a trail byte would be read as a character
        // of its own.
        size_t length = wks::IsLeadByte(converter->codePage, static_cast<unsigned char>(text[at])) ? 2 : 1;
        if (at + length > text.size()) {
            target[0] = 0; // a lead byte without its trail byte
            return ULS_ILLEGALSEQUENCE;
        }
        std::optional<std::u16string> units = wks::CodePageToUcs2(text.substr(at, length), converter->codePage);
        if (!units) {
            target[0] = 0;
            return ULS_ILLEGALSEQUENCE;
        }
        // The 1 reserves the terminator. With limit 4 and 3 units written, one more needs 5, so
        // the text is ended at index 3 and the prefix stays, unlike an illegal sequence, which
        // empties the target.
        if (limit == 0 || written + units->size() + 1 > limit) {
            if (limit > 0)
                target[written] = 0;
            return ULS_BUFFERFULL;
        }
        std::memcpy(target + written, units->data(), units->size() * sizeof(UniChar));
        written += units->size();
        at += length;
    }
    if (limit == 0)
        return ULS_BUFFERFULL; // not even the terminator fits
    target[written] = 0;
    return ULS_SUCCESS;
}

int FromUcs(UconvObject object, PCHAR target, const UniChar *source, int targetBytes)
{
    if (target == nullptr || targetBytes < 0)
        return ULS_INVALID;
    if (targetBytes > 0)
        target[0] = 0;
    std::optional<Converter> converter = Find(object);
    if (!converter || source == nullptr)
        return ULS_INVALID;
    size_t limit = static_cast<size_t>(targetBytes);
    std::u16string_view text(reinterpret_cast<const char16_t *>(source), UniStrlen(source));

    if (std::optional<std::string> whole = wks::Ucs2ToCodePage(text, converter->codePage);
        whole && whole->size() < limit) {
        std::memcpy(target, whole->data(), whole->size());
        target[whole->size()] = 0;
        return ULS_SUCCESS;
    }
    // A character goes in whole or not at all, so a double-byte one is never cut.
    size_t written = 0;
    // The first obstacle decides the result: a unit the page cannot express gives
    // ULS_ILLEGALSEQUENCE only if the text before it fitted.
    for (size_t at = 0; at < text.size(); at++) {
        std::optional<std::string> bytes = wks::Ucs2ToCodePage(text.substr(at, 1), converter->codePage);
        if (!bytes) {
            target[0] = 0;
            return ULS_ILLEGALSEQUENCE;
        }
        // With limit 4 and 2 bytes written, a double-byte character needs 5, so the text ends at
        // index 2 and the last byte goes unused.
        if (limit == 0 || written + bytes->size() + 1 > limit) {
            if (limit > 0)
                target[written] = 0;
            return ULS_BUFFERFULL;
        }
        std::memcpy(target + written, bytes->data(), bytes->size());
        written += bytes->size();
    }
    // Reached with a zero limit only for an empty source, since otherwise the loop has returned.
    if (limit == 0)
        return ULS_BUFFERFULL;
    target[written] = 0;
    return ULS_SUCCESS;
}

} // namespace

int UniCreateUconvObject(const UniChar *name, UconvObject *object)
{
    return wks::TracedCall<int>(
        "UniCreateUconvObject", [&] { return CreateObject(name, object); },
        [&] {
            std::string shown;
            // The name is not yet validated here, so null shows as empty, the length is capped and
            // units from 0x80 up become "?".
            for (size_t i = 0; name != nullptr && name[i] != 0 && i < OBJECT_NAME_MAX; i++)
                shown += name[i] < 0x80 ? static_cast<char>(name[i]) : '?';
            return shown;
        });
}

int UniFreeUconvObject(UconvObject object)
{
    return wks::TracedCall<int>(
        "UniFreeUconvObject", [&] { return FreeObject(object); },
        [&] { return wks::JournalAddress(object); });
}

int UniStrToUcs(UconvObject object, UniChar *target, PCSZ source, int targetUnits)
{
    // A failed conversion, injected or not, leaves an empty text.
    if (target != nullptr && targetUnits > 0)
        target[0] = 0;
    return wks::TracedCall<int>(
        "UniStrToUcs", [&] { return ToUcs(object, target, source, targetUnits); },
        [&] { return std::to_string(targetUnits); });
}

int UniStrFromUcs(UconvObject object, PCHAR target, const UniChar *source, int targetBytes)
{
    if (target != nullptr && targetBytes > 0)
        target[0] = 0;
    return wks::TracedCall<int>(
        "UniStrFromUcs", [&] { return FromUcs(object, target, source, targetBytes); },
        [&] { return std::to_string(targetBytes); });
}

// Counts code units, not characters, without the terminator; null counts as 0.
size_t UniStrlen(const UniChar *text)
{
    size_t length = 0;
    if (text != nullptr)
        while (text[length] != 0)
            length++;
    return length;
}
