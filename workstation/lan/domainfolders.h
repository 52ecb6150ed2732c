// What a refresh reads of a long folder definition: the value as its 261-byte buffer
// holds it, and the words that tell a person what the cut does to the folder and the chain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wks {

// The value as a refresh reads it, and how many of its bytes it keeps as they are (one
// fewer than the text's length when a lead byte gave way to a blank).
std::string DomainValueAsRead(std::string_view text, uint32_t codePage, size_t *kept);

// What a refresh does with the folder definition NAME of application APPID that is longer
// than it reads: the fields it loses or cuts short, and what becomes of the folder and the
// chain.
std::string DomainFolderCutMessage(const std::string &name, const std::string &appId, std::string_view value,
                                   uint32_t codePage);

} // namespace wks
