// Test support: the system's text state as a start in a code page makes it.
#pragma once

#include <cstdlib>
#include <cstring>

#include "nls/nls.h"

namespace testsupport {

// Fills the text state afresh for the code page; WKS_CODEPAGE stays set to it.
inline void StartTextState(const char *codePage)
{
    setenv("WKS_CODEPAGE", codePage, 1);
    memset(&nlsState, 0, sizeof nlsState);
    NlsInitialise();
}

} // namespace testsupport
