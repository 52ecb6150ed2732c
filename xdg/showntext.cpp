// The conversions of showntext.h, in the code page that the workstation records.
#include "xdg/showntext.h"

#include <cstdint>

#include "core/codepage.h"
#include "state/recorded.h"

namespace xdg {

namespace {

// Looked up once: without a session every lookup reads the committed state, and a view
// converts every text it prints.
uint32_t ShownCodePage()
{
    static const uint32_t codePage = wks::ProcessCodePage();
    return codePage;
}

} // namespace

std::string ShowText(std::string_view codePageText)
{
    if (std::optional<std::string> utf8 = wks::CodePageToUtf8(codePageText, ShownCodePage()))
        return *utf8;
    std::string shown;
    for (char c : codePageText)
        shown += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
    return shown;
}

std::optional<std::string> CodePageText(std::string_view utf8)
{
    return wks::Utf8ToCodePage(utf8, ShownCodePage());
}

} // namespace xdg
