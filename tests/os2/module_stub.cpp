// A loadable module for the module tests: one entry by name and one by ordinal, both
// returning the mark that tells the copies apart.
#include "platform/os2def.h"

extern "C" __attribute__((visibility("default"))) ULONG Os2tModuleMark(void)
{
    return OS2T_MODULE_MARK;
}

extern "C" __attribute__((visibility("default"))) ULONG ORDINAL_10(void)
{
    return 10 * OS2T_MODULE_MARK;
}
