// Fault injection: per-service call counters and the armed failures and answers that tests
// set. Until a test first arms or resets, a service's check is one relaxed load of
// faultsInUse; while no answer is armed, a service's look for one is one relaxed load of
// answersArmed.
#include "core/faults.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace wks {

std::atomic<bool> faultsInUse{false};
std::atomic<bool> answersArmed{false};

namespace {

struct Arming {
    uint64_t failAt = 0; // the call count at which the service fails
    int64_t result = 0;
};

struct ArmedAnswer {
    uint64_t answerAt = 0; // the call count at which the service answers
    FaultAnswer answer;
};

struct ServiceHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct FaultState {
    std::mutex lock;
    std::unordered_map<std::string, uint64_t, ServiceHash, std::equal_to<>> calls;
    std::unordered_map<std::string, Arming, ServiceHash, std::equal_to<>> armed;
    std::unordered_map<std::string, ArmedAnswer, ServiceHash, std::equal_to<>> answers;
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
    state.answers.clear();
    answersArmed.store(false, std::memory_order_relaxed);
}

void FaultInjectAnswer(std::string_view service, uint64_t nth, FaultAnswer answer)
{
    FaultState &state = State();
    std::lock_guard guard(state.lock);
    // The calls are counted only once fault injection is in use.
    faultsInUse.store(true, std::memory_order_relaxed);
    if (nth == 0) {
        state.answers.erase(std::string(service));
    } else {
        state.answers[std::string(service)] = ArmedAnswer{CallsLocked(state, service) + nth, std::move(answer)};
    }
    answersArmed.store(!state.answers.empty(), std::memory_order_relaxed);
}

int64_t FaultGiveAnswer(const FaultAnswer &answer, void *buffer, uint32_t *size)
{
    if (buffer != nullptr && size != nullptr)
        std::copy_n(answer.bytes.begin(), std::min<size_t>(answer.bytes.size(), *size), static_cast<uint8_t *>(buffer));
    if (size != nullptr)
        *size = answer.size;
    return answer.result;
}

std::optional<FaultAnswer> FaultTakeAnswerArmed(std::string_view service)
{
    FaultState &state = State();
    std::lock_guard guard(state.lock);
    auto armed = state.answers.find(service);
    if (armed == state.answers.end())
        return std::nullopt;
    uint64_t count = CallsLocked(state, service);
    if (count < armed->second.answerAt)
        return std::nullopt;
    // The call it was meant for may have been decided by a fault: the answer goes all the same.
    std::optional<FaultAnswer> answer;
    if (count == armed->second.answerAt)
        answer = std::move(armed->second.answer);
    state.answers.erase(armed);
    answersArmed.store(!state.answers.empty(), std::memory_order_relaxed);
    return answer;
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
