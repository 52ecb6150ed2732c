// Fuzz target: reading keyword values from setup texts and taking their title fields out,
// on arbitrary bytes with the lead bytes of code page 932 in force; the object services'
// reader must find the value the program finds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "core/setupfields.h"
#include "desktop/setupfields.h"
#include "fuzz_start.h"
#include "nls/nls.h"

namespace {

const char *const KEYWORDS[] = {"TITLE", "OBJECTID", "ZRC_CHILD_SETUP", "T"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzstart::StartDoubleByte();
    if (size < 2)
        return 0;
    const char *keyword = KEYWORDS[data[0] % (sizeof KEYWORDS / sizeof KEYWORDS[0])];
    ULONG bufferSize = (ULONG)(data[1] % 64);
    data += 2;
    size -= 2;

    // The text as exactly its bytes and a terminator, so that a read past it is caught.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    size_t length = strlen(text.data());

    // Exactly bufferSize bytes of room (at least one, for the pointer to be valid).
    std::vector<char> buffer(bufferSize > 0 ? bufferSize : 1, 'u');
    BOOL found = QuerySetupValue(text.data(), keyword, buffer.data(), bufferSize);
    if (found) {
        if (bufferSize == 0 || memchr(buffer.data(), 0, bufferSize) == nullptr)
            abort();
        if (strlen(buffer.data()) > length)
            abort();
    }

    // Both readers find the same keyword field and the same value; the program's copy turns
    // a lead byte that ends the text into a blank, which the object services' view keeps.
    std::vector<char> whole(length + 1, 'u');
    BOOL foundWhole = QuerySetupValue(text.data(), keyword, whole.data(), (ULONG)whole.size());
    std::optional<std::string_view> served = wks::SetupTextValue(std::string_view(text.data(), length), keyword, 932);
    if ((foundWhole != FALSE) != served.has_value())
        abort();
    if (served) {
        std::string_view copied(whole.data());
        bool leadLast = !served->empty() && copied.size() == served->size() && copied.back() == ' ' &&
                        NlsIsLeadByte((UCHAR)served->back());
        if (copied != *served && !(leadLast && copied.substr(0, copied.size() - 1) == served->substr(0, served->size() - 1)))
            abort();
    }

    std::vector<char> title(bufferSize > 0 ? bufferSize : 1, 'u');
    BOOL taken = ExtractSetupTitle(text.data(), title.data(), bufferSize, FALSE);
    size_t after = strlen(text.data());
    if (after > length)
        abort(); // the text only ever gets shorter
    if (taken && bufferSize > 0 && memchr(title.data(), 0, bufferSize) == nullptr)
        abort();
    // Every title field is gone: a second call finds none and writes nothing.
    std::vector<char> again(title);
    if (ExtractSetupTitle(text.data(), again.data(), bufferSize, FALSE))
        abort();
    if (strlen(text.data()) != after || again != title)
        abort();
    return 0;
}
