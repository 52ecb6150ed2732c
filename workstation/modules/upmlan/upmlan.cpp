// The requester module UPMLAN: its one entry, the user's assigned applications, served by
// the workstation library so that it shares the process's domain, journal and faults.
#include <type_traits>

#include "lan/requester.h"
#include "platform/lanapi.h"

extern "C" __attribute__((visibility("default"))) USHORT I_NETUSERGETALLAPPS(PCSZ server, PCSZ userName,
                                                                             PBYTE buffer, USHORT *count)
{
    return wks::RequesterGetAllApps(server, userName, buffer, count);
}

// The entry's type must stay the one the system calls it through.
static_assert(std::is_same_v<PFN_NETUSERGETALLAPPS, decltype(&I_NETUSERGETALLAPPS)>);
