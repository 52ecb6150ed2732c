// The frame of every traced platform service: the fault check (an armed fault gives its
// result in place of the call), the call itself, and the journal entry of its result.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/faults.h"
#include "core/journal.h"

namespace wks {

// True while fault injection or the journal may want to see a call. A service made millions
// of times a run may go straight to its work when this is false, and through TracedCall
// (out of line) when it is true: the result is the same, without TracedCall's frame.
inline bool CallsWatched()
{
    return faultsInUse.load(std::memory_order_relaxed) || JournalActive();
}

// Runs call() unless a fault is armed for this call of service, in which case onFault
// (given the injected result) supplies the result. describe() gives the journal arguments
// and runs only when the call is recorded.
template <typename Result, typename Call, typename Describe, typename OnFault>
Result TracedCall(std::string_view service, Call &&call, Describe &&describe, OnFault &&onFault)
{
    int64_t injected = 0;
    // The calls may give their result in a wider or other-signed type (TRUE for a BOOL).
    Result result = FaultCheck(service, &injected) ? static_cast<Result>(onFault(injected))
                                                   : static_cast<Result>(call());
    if (JournalActive())
        JournalRecord(service, describe(), static_cast<int64_t>(result));
    return result;
}

// The same, with the injected result given as the call's result.
template <typename Result, typename Call, typename Describe>
Result TracedCall(std::string_view service, Call &&call, Describe &&describe)
{
    return TracedCall<Result>(service, call, describe,
                              [](int64_t injected) { return static_cast<Result>(injected); });
}

} // namespace wks
