// Fault injection: tests make the nth call of a named service fail with a chosen result,
// and count the calls and the heap blocks the system takes, without the system knowing.
#pragma once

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

// Calls of service since the last FaultReset (or process start).
uint64_t FaultCallCount(std::string_view service);

// Used by each service at its entry: counts the call and returns true, with the result to
// give in *result, when this call must fail.
bool FaultCheck(std::string_view service, int64_t *result);

// Heap blocks of DosAllocMem not yet given back with DosFreeMem.
int64_t AllocationsOutstanding();

} // namespace wks
