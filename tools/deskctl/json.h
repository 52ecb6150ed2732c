// A small JSON writer for deskctl's --json output: one document built in order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace deskctl {

// The text as a JSON string, quotes included. Control characters become escapes ("\r"
// stays the two characters \r); a byte that is not part of well-formed UTF-8 becomes
// U+FFFD, so the document is valid whatever the text holds.
std::string JsonString(std::string_view utf8);

// The text for a line of output: every control character escaped (\n, \r, \t, \x1b, and
// \u0085 for a C1 control), a byte that is not part of well-formed UTF-8 shown as U+FFFD,
// so that no text can end a line, move the cursor or fake lines of a listing.
std::string VisibleText(std::string_view utf8);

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
