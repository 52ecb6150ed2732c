// A module planted where it should not be trusted: its constructor appends a line to the
// file that HOSTILE_MARK names, so a test sees whether it was ever loaded.
#include <cstdio>
#include <cstdlib>

#include "platform/os2def.h"

__attribute__((constructor)) static void LeaveMark()
{
    const char *mark = std::getenv("HOSTILE_MARK");
    if (mark == nullptr)
        return;
    if (FILE *file = std::fopen(mark, "a")) {
        std::fputs("loaded\n", file);
        std::fclose(file);
    }
}

extern "C" __attribute__((visibility("default"))) ULONG ZrcAppFitReinit(void) { return 0; }
