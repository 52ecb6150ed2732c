// Fuzz target: the double-byte-aware comparison, bounded copy and character search on
// arbitrary bytes, with the lead bytes of code page 932 in force.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_start.h"
#include "nls/nls.h"

namespace {

// The bytes as a text of exactly their length and a terminator, so that any read past the
// terminator reaches the end of the block.
std::vector<char> Text(const uint8_t *data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back(0);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzstart::StartDoubleByte();
    if (size < 3)
        return 0;
    USHORT count = (USHORT)(data[0] | (data[1] << 8));
    CHAR ch = (CHAR)data[2];
    data += 3;
    size -= 3;
    size_t half = size / 2;
    std::vector<char> first = Text(data, half);
    std::vector<char> second = Text(data + half, size - half);

    if (NlsCompareNoCase(first.data(), first.data()) != 0)
        abort();
    LONG whole = NlsCompareNoCase(first.data(), second.data());
    if (NlsCompareNoCaseN(first.data(), second.data(), 0xFFFF) != whole && strlen(first.data()) < 0xFFFE)
        abort();
    (void)NlsCompareNoCaseN(first.data(), second.data(), count);
    (void)NlsCompareNoCaseN(second.data(), first.data(), count);

    // Exactly count bytes of room: a byte written beyond them is caught.
    std::vector<char> destination(count);
    NlsCopyN(destination.data(), first.data(), count);

    size_t length = strlen(first.data());
    PCHAR found = NlsFindChar(first.data(), ch);
    if (found != nullptr && (found < first.data() || found > first.data() + length || *found != ch))
        abort();
    return 0;
}
