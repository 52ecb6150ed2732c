// Fault injection: per-service call counters and the armed failures that tests set. Until
// a test first arms or resets, a service's check is one relaxed load of faultsInUse.
#include "core/faults.h"

#include <mutex>
#include <string>
#include <unordered_map>

namespace wks {

std::atomic<bool> faultsInUse{false};

namespace {

struct Arming {
    uint64_t failAt = 0; // the call count at which the service fails
    int64_t result = 0;
};

struct ServiceHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct FaultState {
    std::mutex lock;
    std::unordered_map<std::string, uint64_t, ServiceHash, std::equal_to<>> calls;
    std::unordered_map<std::string, Arming, ServiceHash, std::equal_to<>> armed;
};

FaultState &State()
{
    static FaultState state;
    return state;
}

uint64_t CallsLocked(FaultState &state, std::string_view service)
{
    auto found = state.calls.find(service);
    return found == state.calls.end() ? 0 : found->second;
}

} // namespace

void FaultInject(std::string_view service, uint64_t nth, int64_t result)
{
    FaultState &state = State();
    std::lock_guard guard(state.lock);
    faultsInUse.store(true, std::memory_order_relaxed);
    if (nth == 0) {
        state.armed.erase(std::string(service));
        return;
    }
    state.armed[std::string(service)] = Arming{CallsLocked(state, service) + nth, result};
}

void FaultReset()
{
    FaultState &state = State();
    std::lock_guard guard(state.lock);
    faultsInUse.store(true, std::memory_order_relaxed);
    state.calls.clear();
    state.armed.clear();
}

uint64_t FaultCallCount(std::string_view service)
{
    FaultState &state = State();
    std::lock_guard guard(state.lock);
    return CallsLocked(state, service);
}

bool FaultCheckCounted(std::string_view service, int64_t *result)
{
    FaultState &state = State();
    std::lock_guard guard(state.lock);
    auto counter = state.calls.find(service);
    if (counter == state.calls.end())
        counter = state.calls.emplace(std::string(service), 0).first;
    uint64_t count = ++counter->second;
    if (state.armed.empty())
        return false;
    auto arming = state.armed.find(service);
    if (arming == state.armed.end() || arming->second.failAt != count)
        return false;
    if (result != nullptr)
        *result = arming->second.result;
    // One armed call fails once; the calls after it run normally.
    state.armed.erase(arming);
    return true;
}

} // namespace wks
