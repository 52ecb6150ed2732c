// A stand-in re-initialisation module for the tests: its entry only leaves a journal line,
// so a test can count how often a refresh called it.
#include "core/journal.h"
#include "platform/os2def.h"

extern "C" __attribute__((visibility("default"))) ULONG ZrcAppFitReinit(void)
{
    wks::JournalRecord("ZrcAppFitReinit", "", 0);
    return 0;
}
