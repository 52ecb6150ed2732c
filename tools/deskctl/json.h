// A small JSON writer for deskctl's --json output: one document built in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace deskctl {

// The layout of deskctl's --json documents, their "version" member: a change that could
// break a reader raises it.
inline constexpr uint64_t JSON_VERSION = 1;

// The text as a JSON string, quotes included; the text must be UTF-8. Control characters
// become escapes ("\r" stays the two characters \r).
std::string JsonString(std::string_view utf8);

// Appends members and elements with the commas between them.
class JsonWriter {
public:
    void BeginObject() { Open('{'); }
    void EndObject() { Close('}'); }
    void BeginArray() { Open('['); }
    void EndArray() { Close(']'); }
    void Key(std::string_view name);
    void String(std::string_view utf8);
    void Number(uint64_t number);
    void Bool(bool value);
    void Null();
    const std::string &Text() const { return text_; }

private:
    void Open(char bracket);
    void Close(char bracket);
    void Separate();
    std::string text_;
    bool first_ = true;
    bool afterKey_ = false;
};

} // namespace deskctl
