// The process environment as the system sees it: DosScanEnv.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "core/journal.h"
#include "core/traced.h"
#include "platform/doscalls.h"

namespace {

// Values handed out are kept for the process, because the environment itself may change
// (and move its strings) while a caller still holds a pointer.
const char *KeepForProcess(const char *value)
{
    static std::mutex lock;
    static std::set<std::string, std::less<>> kept;
    std::lock_guard guard(lock);
    return kept.emplace(value).first->c_str();
}

APIRET ScanEnv(PCSZ name, PCSZ *value)
{
    if (name == nullptr || value == nullptr)
        return ERROR_INVALID_PARAMETER;
    if (*name == 0 || std::strchr(name, '=') != nullptr)
        return ERROR_ENVVAR_NOT_FOUND;
    const char *found = std::getenv(name);
    if (found == nullptr)
        return ERROR_ENVVAR_NOT_FOUND;
    try {
        *value = KeepForProcess(found);
    } catch (...) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    return NO_ERROR;
}

} // namespace

APIRET DosScanEnv(PCSZ name, PCSZ *value)
{
    return wks::TracedCall<APIRET>(
        "DosScanEnv", [&] { return ScanEnv(name, value); },
        [&] { return std::string(name != nullptr ? name : "null"); });
}
