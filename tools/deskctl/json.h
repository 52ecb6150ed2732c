// deskctl's --json output: one document built in order through nlohmann-json, and the
// escaping of texts for lines of output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace deskctl {

// The layout of deskctl's --json documents, their "version" member: a change that could
// break a reader raises it.
inline constexpr uint64_t JSON_VERSION = 1;

// The text for a line of output: every control character escaped (\n, \r, \t, \x1b, and
// \u0085 for a C1 control), a byte that is not part of well-formed UTF-8 shown as U+FFFD,
// so that no text can end a line, move the cursor or fake lines of a listing.
std::string VisibleText(std::string_view utf8);

// Builds one document in order (an nlohmann::ordered_json, so members keep the order they
// were given in) and gives its text on one line: ", " between members and elements, ": "
// behind a key. Control characters in texts become escapes ("\r" stays the two characters
// \r, DEL is \u007f); a byte that is not part of well-formed UTF-8 becomes U+FFFD, so the
// document is valid whatever the texts hold. Every Begin has its End before Text().
class JsonWriter {
public:
    void BeginObject() { Open(nlohmann::ordered_json::object()); }
    void EndObject() { open_.pop_back(); }
    void BeginArray() { Open(nlohmann::ordered_json::array()); }
    void EndArray() { open_.pop_back(); }
    void Key(std::string_view name);
    void String(std::string_view utf8);
    void Number(uint64_t number) { Put(number); }
    void Bool(bool value) { Put(value); }
    void Null() { Put(nullptr); }
    const std::string &Text();

private:
    nlohmann::ordered_json *Put(nlohmann::ordered_json value);
    void Open(nlohmann::ordered_json container) { open_.push_back(Put(std::move(container))); }
    nlohmann::ordered_json document_;
    bool started_ = false;
    // The containers not yet ended, outermost first. A container only grows while it is the
    // innermost, so the pointers to the outer ones stay valid.
    std::vector<nlohmann::ordered_json *> open_;
    std::string key_;
    std::string text_;
};

} // namespace deskctl
