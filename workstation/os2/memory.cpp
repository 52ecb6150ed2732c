// The heap of the system: DosAllocMem/DosFreeMem, with fault injection, the count of blocks
// not yet freed, and a refusal of blocks that this heap did not hand out (or handed out and
// took back already). Live blocks are kept by address in one open-addressed table, so a
// free never reads memory that may not be a block of ours.
#include "os2/memory.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include "core/traced.h"
#include "platform/doscalls.h"

namespace {

// The addresses of the live blocks: linear probing in a power-of-two table at most half
// full, 0 for a free slot, removal by shifting the probe run back (no tombstones).
class LiveBlocks {
public:
    // False when the table could not grow; nothing changes then.
    bool Insert(uintptr_t address)
    {
        if ((count_ + 1) * 2 > slots_.size() && !Grow())
            return false;
        Place(address);
        ++count_;
        return true;
    }

    // False when the address is not a live block.
    bool Erase(uintptr_t address)
    {
        if (slots_.empty())
            return false;
        size_t mask = slots_.size() - 1;
        size_t at = Home(address);
        while (slots_[at] != address) {
            if (slots_[at] == 0)
                return false;
            at = (at + 1) & mask;
        }
        // Moves later members of the run into the gap when their home does not lie
        // between the gap and their slot.
        size_t gap = at;
        for (size_t next = (gap + 1) & mask; slots_[next] != 0; next = (next + 1) & mask) {
            size_t home = Home(slots_[next]);
            if (((next - home) & mask) >= ((next - gap) & mask)) {
                slots_[gap] = slots_[next];
                gap = next;
            }
        }
        slots_[gap] = 0;
        --count_;
        return true;
    }

    size_t Count() const { return count_; }

private:
    size_t Home(uintptr_t address) const
    {
        // Blocks are 16-byte aligned: the low bits say nothing.
        return static_cast<size_t>(((address >> 4) * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    void Place(uintptr_t address)
    {
        size_t mask = slots_.size() - 1;
        size_t at = Home(address);
        while (slots_[at] != 0)
            at = (at + 1) & mask;
        slots_[at] = address;
    }

    bool Grow()
    {
        std::vector<uintptr_t> old;
        try {
            old.assign(slots_.empty() ? 64 : slots_.size() * 2, 0);
        } catch (...) {
            return false;
        }
        old.swap(slots_);
        shift_ = 64;
        for (size_t size = slots_.size(); size > 1; size >>= 1)
            --shift_;
        for (uintptr_t address : old)
            if (address != 0)
                Place(address);
        return true;
    }

    std::vector<uintptr_t> slots_;
    size_t count_ = 0;
    unsigned shift_ = 64;
};

// Held for the few instructions of a table update, so one exchange when nobody else wants
// it; a thread that finds it taken lets others run.
class HeapLock {
public:
    void lock()
    {
        while (taken_.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// A program that reads its values one by one frees each small block just before it asks for
// the next: the last small block freed is kept for that next request instead of going back
// to the C heap. Builds with AddressSanitizer give every block back, so that a use after
// DosFreeMem is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t SPARE_LIMIT = 0;
#else
constexpr size_t SPARE_LIMIT = 256; // bytes: a profile value, not a key list
#endif

struct HeapState {
    HeapLock lock;
    LiveBlocks live;
    void *spare = nullptr; // a freed block of spareSize usable bytes, not live
    size_t spareSize = 0;

    ~HeapState() { std::free(spare); }
};

constinit HeapState theHeap;

HeapState &Heap() { return theHeap; }

// The spare block when it holds size bytes (it is no longer spare then), else null.
void *TakeSpare(HeapState &heap, size_t size)
{
    std::lock_guard guard(heap.lock);
    if (heap.spare == nullptr || size > heap.spareSize)
        return nullptr;
    void *memory = heap.spare;
    heap.spare = nullptr;
    return memory;
}

APIRET Allocate(PPVOID block, ULONG size, ULONG flags)
{
    if (block == nullptr)
        return ERROR_INVALID_PARAMETER;
    // Every block is committed, readable and writable, whatever flags ask for.
    (void)flags;
    if (size == 0)
        return ERROR_INVALID_PARAMETER;
    HeapState &heap = Heap();
    void *memory = TakeSpare(heap, size);
    if (memory == nullptr)
        memory = std::malloc(size);
    if (memory == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    bool kept;
    {
        std::lock_guard guard(heap.lock);
        kept = heap.live.Insert(reinterpret_cast<uintptr_t>(memory));
    }
    if (!kept) {
        std::free(memory);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *block = memory;
    return NO_ERROR;
}

APIRET Free(PVOID block)
{
    if (block == nullptr)
        return ERROR_INVALID_ADDRESS;
    HeapState &heap = Heap();
    {
        std::lock_guard guard(heap.lock);
        if (!heap.live.Erase(reinterpret_cast<uintptr_t>(block)))
            return ERROR_INVALID_ADDRESS; // not ours, or freed already
        // Only now is it known to be a block of the C heap that may be asked its size.
        size_t usable = SPARE_LIMIT > 0 && heap.spare == nullptr ? malloc_usable_size(block) : 0;
        if (usable > 0 && usable <= SPARE_LIMIT) {
            heap.spare = block;
            heap.spareSize = usable;
            return NO_ERROR;
        }
    }
    std::free(block);
    return NO_ERROR;
}

} // namespace

APIRET DosAllocMem(PPVOID block, ULONG size, ULONG flags)
{
    // A failed allocation, injected or not, leaves no stale pointer behind.
    if (block != nullptr)
        *block = nullptr;
    return wks::TracedCall<APIRET>(
        "DosAllocMem", [&] { return Allocate(block, size, flags); }, [&] { return std::to_string(size); });
}

APIRET DosFreeMem(PVOID block)
{
    return wks::TracedCall<APIRET>(
        "DosFreeMem", [&] { return Free(block); }, [&] { return wks::JournalAddress(block); });
}

int64_t wks::AllocationsOutstanding()
{
    HeapState &heap = Heap();
    std::lock_guard guard(heap.lock);
    return static_cast<int64_t>(heap.live.Count());
}
