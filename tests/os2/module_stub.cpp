// A loadable module for the module tests: one entry by name and one by ordinal, both
// returning the mark that tells the copies apart, and one that uses the C library, so that
// the library's entries lie among the module's dependencies without being the module's own.
#include <cstdlib>

#include "platform/os2def.h"

extern "C" __attribute__((visibility("default"))) ULONG Os2tModuleMark(void)
{
    return OS2T_MODULE_MARK;
}

extern "C" __attribute__((visibility("default"))) ULONG ORDINAL_10(void)
{
    return 10 * OS2T_MODULE_MARK;
}

extern "C" __attribute__((visibility("default"))) const char *Os2tModuleSetting(void)
{
    return std::getenv("OS2T_MODULE_SETTING");
}
