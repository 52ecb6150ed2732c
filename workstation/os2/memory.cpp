// The heap of the system: DosAllocMem/DosFreeMem, with fault injection, the count of blocks
// not yet freed, and a refusal of blocks that this heap did not hand out.
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#include "core/faults.h"
#include "core/journal.h"
#include "platform/doscalls.h"

namespace {

struct HeapState {
    std::mutex lock;
    std::unordered_set<void *> live; // blocks handed out and not yet freed
};

HeapState &Heap()
{
    static HeapState heap;
    return heap;
}

APIRET Allocate(PPVOID block, ULONG size, ULONG flags)
{
    if (block == nullptr)
        return ERROR_INVALID_PARAMETER;
    *block = nullptr;
    int64_t injected = 0;
    if (wks::FaultCheck("DosAllocMem", &injected))
        return static_cast<APIRET>(injected);
    // Every block is committed, readable and writable, whatever flags ask for.
    (void)flags;
    if (size == 0)
        return ERROR_INVALID_PARAMETER;
    void *memory = std::malloc(size);
    if (memory == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    HeapState &heap = Heap();
    try {
        std::lock_guard guard(heap.lock);
        heap.live.insert(memory);
    } catch (...) {
        std::free(memory);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *block = memory;
    return NO_ERROR;
}

APIRET Free(PVOID block)
{
    int64_t injected = 0;
    if (wks::FaultCheck("DosFreeMem", &injected))
        return static_cast<APIRET>(injected);
    if (block == nullptr)
        return ERROR_INVALID_ADDRESS;
    HeapState &heap = Heap();
    {
        std::lock_guard guard(heap.lock);
        if (heap.live.erase(block) == 0)
            return ERROR_INVALID_ADDRESS; // not ours, or freed already
    }
    std::free(block);
    return NO_ERROR;
}

} // namespace

APIRET DosAllocMem(PPVOID block, ULONG size, ULONG flags)
{
    APIRET result = Allocate(block, size, flags);
    if (wks::JournalActive())
        wks::JournalRecord("DosAllocMem", std::to_string(size), result);
    return result;
}

APIRET DosFreeMem(PVOID block)
{
    APIRET result = Free(block);
    if (wks::JournalActive())
        wks::JournalRecord("DosFreeMem", wks::JournalAddress(block), result);
    return result;
}

int64_t wks::AllocationsOutstanding()
{
    HeapState &heap = Heap();
    std::lock_guard guard(heap.lock);
    return static_cast<int64_t>(heap.live.size());
}
