// Fuzz target: the site configuration's reader over arbitrary documents; a document gives
// its settings or one line that says what is wrong, never both.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/site.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view document(reinterpret_cast<const char *>(data), size);
    wks::SiteState site = wks::SiteTextRead(document, "/etc/deskrefresh/site.toml");
    if (!site.problem.empty() && (site.values.domain || site.values.codePage))
        __builtin_trap();
    if (!site.problem.empty() &&
        (site.problem.find('\n') != std::string::npos || site.problem.rfind("/etc/deskrefresh/site.toml:", 0) != 0))
        __builtin_trap();
    if (site.values.domain && site.values.domain->empty())
        __builtin_trap();
    return 0;
}
