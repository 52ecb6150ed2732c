// deskctl's JSON writer, its string escaper, and the escaping of texts for lines of output.
#include "json.h"

#include <cstdio>

namespace deskctl {

namespace {

// Turns text of unknown quality into output that stays well-formed. SequenceLength judges the
// bytes at one position, and JsonString and VisibleText walk their input by its answer: they copy
// whole sequences, replace bad bytes one at a time and escape controls. JsonWriter builds on
// JsonString and appends to a single string, with two flags shared by its methods to decide
// whether a comma goes before the next item. It checks no nesting, so callers must pair each Begin
// with its End and follow each Key with one value.
constexpr char REPLACEMENT_CHARACTER[] = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at text[at], 0 when the bytes there are not
// one (a stray continuation byte, an overlong form, a surrogate, a code point beyond
// U+10FFFF, or a sequence cut short).
size_t SequenceLength(std::string_view text, size_t at)
{
    unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms and F5 upwards would pass U+10FFFF, so they give
    // 0, as do the continuation bytes 80 to BF.
    size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                                   : lead >= 0xF0 && lead <= 0xF4   ? 4
                                                                                    : 0;
    // Must come before any read past the lead byte: E2 82 at the end of the text needs three
    // bytes, has two, and gives 0.
    if (length == 0 || at + length > text.size())
        return 0;
    unsigned char second = static_cast<unsigned char>(text[at + 1]);
    // Four leads narrow the range of the second byte: E0 80 and F0 80 would be overlong, ED A0 a
    // surrogate, F4 90 beyond U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;
    if (second < low || second > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80)
            return 0;
    return length;
}

void AppendHexEscape(std::string *out, const char *form, unsigned value)
{
    char escape[8];
    std::snprintf(escape, sizeof escape, form, value);
    *out += escape;
}

} // namespace

std::string JsonString(std::string_view utf8)
{
    std::string out = "\"";
    for (size_t at = 0; at < utf8.size();) {
        char c = utf8[at];
        unsigned char byte = static_cast<unsigned char>(c);
        size_t length = SequenceLength(utf8, at);
        if (length == 0) {
            out += REPLACEMENT_CHARACTER; // never raw: the document must stay UTF-8
            // Only one byte is skipped, so a good character behind a broken lead survives: C3 41
            // becomes U+FFFD and then A.
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(utf8, at, length);
            at += length;
            continue;
        }
        ++at;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F)
                AppendHexEscape(&out, "\\u%04x", byte);
            else
                out += c;
        }
    }
    out += '"';
    return out;
}

std::string VisibleText(std::string_view utf8)
{
    std::string out;
    for (size_t at = 0; at < utf8.size();) {
        unsigned char byte = static_cast<unsigned char>(utf8[at]);
        size_t length = SequenceLength(utf8, at);
        if (length == 0) {
            out += REPLACEMENT_CHARACTER;
            ++at;
        } else if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(utf8[at + 1]) < 0xA0) {
            // C1 controls (U+0080 to U+009F) are taken by some terminals as commands.
            AppendHexEscape(&out, "\\u%04x", static_cast<unsigned char>(utf8[at + 1]));
            at += 2;
        } else if (length > 1) {
            out.append(utf8, at, length);
            at += length;
        } else {
            ++at;
            if (byte == '\n')
                out += "\\n";
            else if (byte == '\r')
                out += "\\r";
            else if (byte == '\t')
                out += "\\t";
            else if (byte < 0x20 || byte == 0x7F)
                AppendHexEscape(&out, "\\x%02x", byte);
            else
                out += static_cast<char>(byte);
        }
    }
    return out;
}

void JsonWriter::Separate()
{
    // A value behind its key takes no comma. first_ needs no change here, as the key's own call
    // has already cleared it.
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_)
        text_ += ", ";
    first_ = false;
}

void JsonWriter::Open(char bracket)
{
    Separate();
    text_ += bracket;
    first_ = true;
}

void JsonWriter::Close(char bracket)
{
    text_ += bracket;
    // The closed container is itself an item of the one around it, so the next sibling needs a
    // comma even if the container was empty, as in [{}, 1].
    first_ = false;
}

void JsonWriter::Key(std::string_view name)
{
    Separate();
    text_ += JsonString(name);
    text_ += ": ";
    afterKey_ = true;
}

void JsonWriter::String(std::string_view utf8)
{
    Separate();
    text_ += JsonString(utf8);
}

void JsonWriter::Number(uint64_t number)
{
    Separate();
    text_ += std::to_string(number);
}

void JsonWriter::Bool(bool value)
{
    Separate();
    text_ += value ? "true" : "false";
}

void JsonWriter::Null()
{
    Separate();
    text_ += "null";
}

} // namespace deskctl
