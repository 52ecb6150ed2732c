// Shared start-up of the fuzz targets: the text state and the converter the program sets
// up at start, made once per process.
#pragma once

#include <cstdlib>

#include "shared/identity.h"
#include "nls/nls.h"
#include "platform/uconv.h"

namespace fuzzstart {

// The text state of code page 932, made at the first call; aborts when its lead bytes are
// not in force, since a target would then test nothing of interest.
inline void StartDoubleByte()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    setenv("WKS_CODEPAGE", "932", 1);
    NlsInitialise();
    if (nlsState.dbcsActive == 0)
        abort();
}

// The converter for the process code page, as the program opens it at start.
inline void OpenCodePageConverter()
{
    static const UniChar PROCESS_CODE_PAGE_NAME[] = {'@', 'p', 'a', 't', 'h', '=', 'y', 'e', 's', 0};
    UniCreateUconvObject(PROCESS_CODE_PAGE_NAME, &CodePageConverter);
}

} // namespace fuzzstart
