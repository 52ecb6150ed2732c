// The bounds of an application's Linux settings. A desktop entry is a few lines that a
// desktop reads whole at every start; a value of megabytes has no use there, and an entry
// that large could not be told from the user's own files by the export.
#include "lan/linuxvalues.h"

namespace wks {

namespace {

const char LINUX_PREFIX[] = "LINUX_";
constexpr size_t LINUX_OTHER_BYTES_MAX = 4096; // a setting of the name that nothing reads yet

struct LinuxValueBound {
    const char *name;
    size_t bytes;
};

constexpr LinuxValueBound LINUX_VALUE_BOUNDS[] = {
    {"LINUX_EXEC", 4096},       // a command line
    {"LINUX_ICON", 4096},       // an icon name or a path
    {"LINUX_COMMENT", 4096},    // a tooltip
    {"LINUX_CATEGORIES", 4096}, // a few menu categories
    {"LINUX_MIMETYPES", 16384}, // the types an office program opens fill a few kilobytes
    {"LINUX_TERMINAL", 16},     // yes or no
};

constexpr size_t BoundsTotal()
{
    size_t total = 0;
    for (const LinuxValueBound &bound : LINUX_VALUE_BOUNDS)
        total += bound.bytes;
    return total;
}
static_assert(BoundsTotal() == LINUX_VALUES_BYTES_TOTAL, "the total names every bound");

} // namespace

std::optional<size_t> LinuxValueBytesMax(std::string_view name)
{
    if (name.substr(0, sizeof LINUX_PREFIX - 1) != LINUX_PREFIX)
        return std::nullopt;
    for (const LinuxValueBound &bound : LINUX_VALUE_BOUNDS)
        if (name == bound.name)
            return bound.bytes;
    return LINUX_OTHER_BYTES_MAX;
}

bool LinuxValueWithinBound(std::string_view name, size_t valueBytes)
{
    std::optional<size_t> bound = LinuxValueBytesMax(name);
    return !bound || valueBytes <= *bound;
}

std::optional<std::string> LinuxValueBoundWarning(std::string_view name, size_t valueBytes, const std::string &owner)
{
    if (LinuxValueWithinBound(name, valueBytes))
        return std::nullopt;
    return "parameter " + std::string(name) + " of " + owner + " has " + std::to_string(valueBytes) +
           " bytes, past the bound of " + std::to_string(*LinuxValueBytesMax(name)) +
           " for a Linux setting: the desktop entries are written, and the launcher runs, without it";
}

} // namespace wks
