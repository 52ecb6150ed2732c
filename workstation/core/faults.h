// Fault injection: tests make the nth call of a named service fail with a chosen result,
// and count the calls, without the system knowing.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace wks {

// From now on, the nth call (1-based, counted from this call) of service fails with
// result; only that one call fails, the ones after it run normally; nth 0 disarms service.
// Allocations are the service "DosAllocMem". Several services may be armed at once; arming
// a service again replaces its earlier arming.
void FaultInject(std::string_view service, uint64_t nth, int64_t result);

// Disarms every service and restarts every call counter.
void FaultReset();

// Calls of service since the last FaultReset. Calls are counted from the first FaultReset
// or FaultInject of the process on: a process that never uses fault injection does not
// pay for counting.
uint64_t FaultCallCount(std::string_view service);

// Set by the first FaultReset or FaultInject; read by FaultCheck.
extern std::atomic<bool> faultsInUse;

// Counts the call and decides it; the part of FaultCheck behind the gate.
bool FaultCheckCounted(std::string_view service, int64_t *result);

// Used by each service at its entry: counts the call and returns true, with the result to
// give in *result, when this call must fail. One relaxed load while no test has used fault
// injection.
inline bool FaultCheck(std::string_view service, int64_t *result)
{
    if (!faultsInUse.load(std::memory_order_relaxed))
        return false;
    return FaultCheckCounted(service, result);
}

} // namespace wks
