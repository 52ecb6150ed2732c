// Fuzz target: splitting an application's command line as the launcher does, expanding its
// field codes, and quoting the arguments back: what splits must split again the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "xdg/execline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string line(reinterpret_cast<const char *>(data), size);
    std::string why;
    auto arguments = xdg::ExecSplit(line, &why);
    if (!arguments)
        return 0;
    xdg::ExecExpandFieldCodes(*arguments, &why);
    std::string quoted;
    for (const std::string &argument : *arguments)
        quoted += (quoted.empty() ? "" : " ") + xdg::ExecQuote(argument);
    auto again = xdg::ExecSplit(quoted, &why);
    if (!again || *again != *arguments)
        std::abort();
    return 0;
}
