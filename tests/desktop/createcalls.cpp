// Test support: keeps the arguments of every object creation of the system and passes the
// call on to the workstation's own (see createcalls.h). The test program's definition takes
// the place of the workstation library's for the system, which is linked into it.
#include "createcalls.h"

#include <dlfcn.h>

#include "platform/wpobject.h"

namespace desktoptest {

namespace {

using CreateFunction = HOBJECT (*)(PCSZ, PCSZ, PCSZ, PCSZ, ULONG);

std::vector<CreateCall> &Calls()
{
    static std::vector<CreateCall> calls;
    return calls;
}

CreateFunction Forward()
{
    // The workstation library's WinCreateObject(PCSZ, PCSZ, PCSZ, PCSZ, ULONG).
    static CreateFunction forward =
        reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "_Z15WinCreateObjectPKcS0_S0_S0_j"));
    return forward;
}

std::string Text(PCSZ text) { return text != nullptr ? text : "<null>"; }

} // namespace

const std::vector<CreateCall> &CreateCalls() { return Calls(); }

void CreateCallsClear() { Calls().clear(); }

bool CreateCallsForwarding() { return Forward() != nullptr; }

} // namespace desktoptest

HOBJECT WinCreateObject(PCSZ className, PCSZ title, PCSZ setup, PCSZ location, ULONG flags)
{
    using namespace desktoptest;
    CreateCall call{Text(className), Text(title), Text(setup), Text(location), flags, 0};
    if (Forward() != nullptr)
        call.result = Forward()(className, title, setup, location, flags);
    Calls().push_back(call);
    return call.result;
}
