// Fault injection: tests make the nth call of a named service fail with a chosen result,
// or answer with chosen bytes and size, and count the calls, without the system knowing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wks {

// From now on, the nth call (1-based, counted from this call) of service fails with
// result; only that one call fails, the ones after it run normally; nth 0 disarms service.
// Allocations are the service "DosAllocMem". Several services may be armed at once; arming
// a service again replaces its earlier arming.
void FaultInject(std::string_view service, uint64_t nth, int64_t result);

// A crafted answer of a service that reads bytes out: its result, the size it writes to the
// caller's size variable (whatever the bytes given), and the bytes it copies to the start of
// the caller's buffer (at most the buffer's size; none without a buffer).
struct FaultAnswer {
    int64_t result = 0;
    uint32_t size = 0;
    std::vector<uint8_t> bytes;
};

// From now on, the nth call (1-based, counted from this call) of service answers with answer
// in place of its own, so that a test can hand the system a reply no real state gives (a
// size that changed between two queries, a list without its end). Only the services that
// consult FaultTakeAnswer honour it: "PrfQueryProfileData" and "AppStoreQueryAppIds". One
// answer armed for each service; a call that an armed fault decides uses none.
void FaultInjectAnswer(std::string_view service, uint64_t nth, FaultAnswer answer);

// Copies what answer gives into the caller's buffer and size variable, as described above,
// and returns its result.
int64_t FaultGiveAnswer(const FaultAnswer &answer, void *buffer, uint32_t *size);

// Disarms every service, drops every armed answer and restarts every call counter.
void FaultReset();

// Calls of service since the last FaultReset. Calls are counted from the first FaultReset
// or FaultInject of the process on: a process that never uses fault injection does not
// pay for counting.
uint64_t FaultCallCount(std::string_view service);

// Set by the first FaultReset or FaultInject; read by FaultCheck.
extern std::atomic<bool> faultsInUse;

// Counts the call and decides it; the part of FaultCheck behind the gate.
bool FaultCheckCounted(std::string_view service, int64_t *result);

// Set while an answer is armed; read by FaultTakeAnswer.
extern std::atomic<bool> answersArmed;

// The part of FaultTakeAnswer behind the gate.
std::optional<FaultAnswer> FaultTakeAnswerArmed(std::string_view service);

// Used by each service at its entry: counts the call and returns true, with the result to
// give in *result, when this call must fail. One relaxed load while no test has used fault
// injection.
inline bool FaultCheck(std::string_view service, int64_t *result)
{
    if (!faultsInUse.load(std::memory_order_relaxed))
        return false;
    return FaultCheckCounted(service, result);
}

// Used by a service inside its call, after FaultCheck counted it: the answer armed for this
// call of service, taken off, or nullopt. One relaxed load while no answer is armed.
inline std::optional<FaultAnswer> FaultTakeAnswer(std::string_view service)
{
    if (!answersArmed.load(std::memory_order_relaxed))
        return std::nullopt;
    return FaultTakeAnswerArmed(service);
}

} // namespace wks
