// deskctl's JSON writer and string escaper.
#include "json.h"

#include <cstdio>

namespace deskctl {

std::string JsonString(std::string_view utf8)
{
    std::string out = "\"";
    for (char c : utf8) {
        unsigned char byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

void JsonWriter::Separate()
{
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
