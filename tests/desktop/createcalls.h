// Test support: the object creations the system asks for, with every argument as passed.
// The journal names a creation by class, object ID and flags only; the title, setup string
// and location the system composes are kept here, and the call goes on to the workstation.
#pragma once

#include <string>
#include <vector>

#include "platform/os2def.h"

namespace desktoptest {

struct CreateCall {
    std::string className;
    std::string title;
    std::string setup;
    std::string location;
    ULONG flags = 0;
    HOBJECT result = 0;
};

// The creations since the last CreateCallsClear, in order.
const std::vector<CreateCall> &CreateCalls();
void CreateCallsClear();

// False when the workstation's own creation could not be found (the calls then fail).
bool CreateCallsForwarding();

} // namespace desktoptest
