// What a refresh reads of a long folder definition, and the words for a person that say
// what the cut does.
#include "lan/domainfolders.h"

#include <optional>
#include <vector>

#include "core/codepage.h"
#include "core/setupfields.h"
#include "lan/domainfile.h"

namespace wks {

namespace {

// The quoted text is for messages only: when the bytes do not convert from the code page, a
// question mark stands in for them, so a message can still be built.
std::string ShownText(std::string_view codePageText, uint32_t codePage)
{
    return "'" + CodePageToUtf8(codePageText, codePage).value_or("?") + "'";
}

std::string JoinedNames(const std::vector<std::string> &names)
{
    std::string joined;
    // The separator depends on what is left: one name stands alone, two give "A and B", three give
    // "A, B and C". An empty list gives an empty string.
    for (size_t i = 0; i < names.size(); ++i)
        joined += (i == 0 ? "" : i + 1 == names.size() ? " and "
                                                       : ", ") +
                  names[i];
    return joined;
}

} // namespace

// Walks the text character by character, since whether a byte is a lead byte can only be told from
// the start of a character. *kept is written on both ways out, so it must not be null.
std::string DomainValueAsRead(std::string_view text, uint32_t codePage, size_t *kept)
{
    std::string read;
    size_t at = 0;
    while (at < text.size() && at < DOMAIN_FOLDER_DEFINITION_MAX) {
        if (IsLeadByte(codePage, static_cast<unsigned char>(text[at]))) {
            // A lead byte at offset 259 would have its second byte outside the 260. A blank takes
            // its place: the result is still 260 bytes long, but *kept is 259.
            if (at + 1 == DOMAIN_FOLDER_DEFINITION_MAX) {
                *kept = at;
                return read + ' ';
            }
            // When the text ends in a lone lead byte, substr gives just that byte while the offset
            // still moves by two; the count kept is therefore taken from the result's size, not
            // from the offset.
            read.append(text.substr(at, 2));
            at += 2;
        } else {
            read += text[at++];
        }
    }
    *kept = read.size();
    return read;
}

std::string DomainFolderCutMessage(const std::string &name, const std::string &appId, std::string_view value,
                                   uint32_t codePage)
{
    size_t kept = 0;
    std::string read = DomainValueAsRead(value, codePage, &kept);
    std::vector<std::string> cutShort, lost;
    for (const SetupTextField &field : SetupTextFields(value, codePage)) {
        // Offsets refer to the uncut value. With 260 bytes kept, a field over 200 to 260 survives
        // whole, one over 250 to 270 is cut short, and one starting at 260 is lost. Empty fields
        // have nothing to lose.
        if (field.end <= kept || field.start == field.end)
            continue;
        std::string named = field.keyword.empty() ? "a field without a keyword"
                                                  : CodePageToUtf8(field.keyword, codePage).value_or("?");
        (field.start < kept ? cutShort : lost).push_back(named);
    }
    std::string message = "the folder definition " + name + " of application " + appId + " is " +
                          std::to_string(value.size()) + " bytes in code page " + std::to_string(codePage) +
                          "; a refresh cuts it to " + std::to_string(DOMAIN_FOLDER_DEFINITION_MAX) + " bytes";
    std::vector<std::string> parts;
    if (!cutShort.empty())
        parts.push_back(JoinedNames(cutShort) + (cutShort.size() == 1 ? " is" : " are") + " cut short");
    if (!lost.empty())
        parts.push_back(JoinedNames(lost) + (lost.size() == 1 ? " is" : " are") + " lost after byte " +
                        std::to_string(DOMAIN_FOLDER_DEFINITION_MAX));
    if (!parts.empty())
        message += ": " + parts.front() + (parts.size() > 1 ? ", " + parts.back() : "");
    // What the refresh reads of the three fields it uses.
    std::vector<std::string> effects;
    // Looks the keyword up in the whole value and in the cut one, and notes an effect only if the
    // two differ; a field that the whole value lacks is not reported.
    auto compare = [&](const char *keyword, const std::string &gone, const std::string &changed) {
        std::optional<std::string_view> whole = SetupTextValue(value, keyword, codePage);
        std::optional<std::string_view> cut = SetupTextValue(read, keyword, codePage);
        if (whole && !cut)
            effects.push_back(gone);
        else if (whole && cut && *whole != *cut)
            effects.push_back(changed + ShownText(*cut, codePage));
    };
    compare("TITLE", "no folder is made of it", "the folder's title becomes ");
    compare("OBJECTID", "the folder gets a generated object ID", "the folder's object ID becomes ");
    compare("ZRC_CHILD_SETUP", "the chain ends with this folder", "the next folder is looked up as ");
    if (!effects.empty())
        message += "; " + JoinedNames(effects);
    return message;
}

std::string DomainValueAsRead(std::string_view codePageText, uint32_t codePage)
{
    // The count is dropped here, but the other overload needs somewhere to write it.
    size_t kept = 0;
    return DomainValueAsRead(codePageText, codePage, &kept);
}

} // namespace wks
