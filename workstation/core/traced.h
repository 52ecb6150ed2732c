// The frame of every traced platform service: the fault check (an armed fault gives its
// result in place of the call), the call itself, and the journal entry of its result.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/faults.h"
#include "core/journal.h"

namespace wks {

// The parts of TracedCall that run only while tests watch the calls, kept out of line so
// that an unwatched call carries neither their code nor the registers it needs.
template <typename Result, typename Call, typename OnFault>
[[gnu::noinline, gnu::cold]] Result TracedCallCounted(std::string_view service, Call &call, OnFault &onFault)
{
    int64_t injected = 0;
    return FaultCheckCounted(service, &injected) ? static_cast<Result>(onFault(injected))
                                                 : static_cast<Result>(call());
}

template <typename Describe>
[[gnu::noinline, gnu::cold]] void TracedCallRecord(std::string_view service, Describe &describe, int64_t result)
{
    JournalRecord(service, describe(), result);
}

// Runs call() unless a fault is armed for this call of service, in which case onFault
// (given the injected result) supplies the result. describe() gives the journal arguments
// and runs only when the call is recorded.
template <typename Result, typename Call, typename Describe, typename OnFault>
Result TracedCall(std::string_view service, Call &&call, Describe &&describe, OnFault &&onFault)
{
    // The calls may give their result in a wider or other-signed type (TRUE for a BOOL).
    Result result;
    if (faultsInUse.load(std::memory_order_relaxed)) [[unlikely]]
        result = TracedCallCounted<Result>(service, call, onFault);
    else
        result = static_cast<Result>(call());
    if (JournalActive()) [[unlikely]]
        TracedCallRecord(service, describe, static_cast<int64_t>(result));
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
