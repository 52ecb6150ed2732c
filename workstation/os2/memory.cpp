// The heap of the system: DosAllocMem/DosFreeMem, with fault injection, the count of blocks
// not yet freed, and a refusal of blocks that this heap did not hand out (or handed out and
// took back already). Small blocks come from slabs of one size class each, whose slots are
// marked live in a bitmap of the slab; larger ones from the C heap, kept by address in one
// open-addressed table. A free never reads memory that may not be a block of ours: it finds
// the slab by the address's alignment in a table of our own slabs, or the address in the
// table of large blocks, before it touches anything. The block freed last of each class is
// kept aside for the next request of its class (a read takes a block and frees it again,
// millions of times a run): it counts as freed and is refused as freed, but its slot stays
// marked until it is handed out again or another block of its class takes its place.
#include "os2/memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/single_threaded.h>

#include "core/traced.h"
#include "platform/doscalls.h"

namespace {

// A set of slots found by a key: linear probing in a power-of-two table at most half full,
// Slot{} for a free slot, removal by shifting the probe run back (no tombstones). Keys says
// of a slot its key (Key), of a key the number its home is hashed from (Spread), and the
// table's first size (FIRST_SIZE, a power of two). No slot in the table is Slot{}.
template <typename Slot, typename Keys> class ProbingTable {
public:
    // The slot whose key is key, Slot{} when there is none.
    Slot Find(uintptr_t key) const
    {
        if (slots_.empty())
            return Slot{};
        size_t mask = slots_.size() - 1;
        for (size_t at = Home(key);; at = (at + 1) & mask) {
            Slot slot = slots_[at];
            if (slot == Slot{} || Keys::Key(slot) == key)
                return slot;
        }
    }

    // False when the table could not grow; nothing changes then.
    bool Insert(Slot slot)
    {
        if ((count_ + 1) * 2 > slots_.size() && !Grow())
            return false;
        Place(slot);
        ++count_;
        return true;
    }

    // False when no slot has the key.
    bool Erase(uintptr_t key)
    {
        if (slots_.empty())
            return false;
        size_t mask = slots_.size() - 1;
        size_t at = Home(key);
        while (Keys::Key(slots_[at]) != key) {
            if (slots_[at] == Slot{})
                return false;
            at = (at + 1) & mask;
        }
        // Moves later members of the run into the gap when their home does not lie
        // between the gap and their slot.
        size_t gap = at;
        for (size_t next = (gap + 1) & mask; slots_[next] != Slot{}; next = (next + 1) & mask) {
            size_t home = Home(Keys::Key(slots_[next]));
            if (((next - home) & mask) >= ((next - gap) & mask)) {
                slots_[gap] = slots_[next];
                gap = next;
            }
        }
        slots_[gap] = Slot{};
        --count_;
        return true;
    }

    size_t Count() const { return count_; }

private:
    size_t Home(uintptr_t key) const
    {
        return static_cast<size_t>((Keys::Spread(key) * 0x9E3779B97F4A7C15ULL) >> shift_);
    }

    void Place(Slot slot)
    {
        size_t mask = slots_.size() - 1;
        size_t at = Home(Keys::Key(slot));
        while (slots_[at] != Slot{})
            at = (at + 1) & mask;
        slots_[at] = slot;
    }

    [[gnu::noinline]] bool Grow()
    {
        std::vector<Slot> old;
        try {
            old.assign(slots_.empty() ? Keys::FIRST_SIZE : slots_.size() * 2, Slot{});
        } catch (...) {
            return false;
        }
        old.swap(slots_);
        shift_ = 64;
        for (size_t size = slots_.size(); size > 1; size >>= 1)
            --shift_;
        for (Slot slot : old)
            if (slot != Slot{})
                Place(slot);
        return true;
    }

    std::vector<Slot> slots_;
    size_t count_ = 0;
    unsigned shift_ = 64;
};

// The addresses of the live blocks, 0 for a free slot.
struct LiveBlockKeys {
    static uintptr_t Key(uintptr_t address) { return address; }
    // Blocks are 16-byte aligned: the low bits say nothing.
    static uint64_t Spread(uintptr_t address) { return address >> 4; }
    static constexpr size_t FIRST_SIZE = 64;
};
using LiveBlocks = ProbingTable<uintptr_t, LiveBlockKeys>;

// Held for the few instructions of a table update, so one exchange when nobody else wants
// it; a thread that finds it taken lets others run.
//
// While the process has one thread, nobody else can want it: the lock is marked taken with
// a plain store, not an exchange, which is most of what a block costs. That stays sound if
// a thread appears while the lock is held so: only the holder runs, so the thread can only
// be started by it, after the store; starting a thread orders what its starter did before
// the start before everything the new thread does, so the new thread finds the lock taken
// and waits for the release store as for any holder. The release is the same store in both
// cases, so it never matters how the lock was taken. The other way round, a process is
// seen as having one thread again only when every other thread has ended, and a thread
// ends with the lock let go (it is held only inside one call of this file).
class HeapLock {
public:
    void lock()
    {
        if (__libc_single_threaded) {
            taken_.store(true, std::memory_order_relaxed);
            return;
        }
        while (taken_.exchange(true, std::memory_order_acquire))
            std::this_thread::yield();
    }
    void unlock() { taken_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> taken_{false};
};

// ---- Slabs of small blocks ---------------------------------------------------------------

// A slab is SLAB_SIZE bytes aligned to SLAB_SIZE, cut into slots of one size class; its
// bookkeeping lives apart from it, so that a block's neighbours hold nothing of the heap's.
constexpr size_t SLAB_SIZE = 64 * 1024;
constexpr size_t SLOT_GRAIN = 16; // every block 16-byte aligned, as the C heap gives them
constexpr uint32_t SLOT_SIZES[] = {16, 32, 48, 64, 96, 128, 192, 256, 384, 512, 768, 1024, 1536, 2048, 4096};
constexpr size_t CLASS_COUNT = std::size(SLOT_SIZES);
constexpr size_t SLAB_BLOCK_MAX = SLOT_SIZES[CLASS_COUNT - 1];
constexpr size_t WORDS_MAX = SLAB_SIZE / SLOT_GRAIN / 64;

// AddressSanitizer builds give every block to the C heap, whose quarantine catches a use
// after DosFreeMem that a reused slot would hide.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SLABS_IN_USE = false;
#else
constexpr bool SLABS_IN_USE = true;
#endif

// The size class of a block, by its number of grains.
constexpr std::array<uint8_t, SLAB_BLOCK_MAX / SLOT_GRAIN + 1> CLASS_OF_GRAINS = [] {
    std::array<uint8_t, SLAB_BLOCK_MAX / SLOT_GRAIN + 1> table{};
    size_t sizeClass = 0;
    for (size_t grains = 0; grains < table.size(); ++grains) {
        while (SLOT_SIZES[sizeClass] < grains * SLOT_GRAIN)
            ++sizeClass;
        table[grains] = static_cast<uint8_t>(sizeClass);
    }
    return table;
}();

struct Slab {
    uintptr_t base = 0;
    uint32_t slotSize = 0;
    uint32_t slots = 0;
    uint32_t reciprocal = 0; // ceil(2^32 / slotSize): offset * reciprocal >> 32 is the slot
    uint32_t live = 0;
    uint32_t firstFreeWord = 0; // no free slot in the words before it
    uint8_t sizeClass = 0;
    bool partial = false;           // listed among its class's slabs with a free slot
    uint64_t liveBits[WORDS_MAX]{}; // bit i: slot i is handed out
};

// Slabs by base address.
struct SlabKeys {
    // A free slot's key, 0, is no slab's base.
    static uintptr_t Key(const Slab *slab) { return slab == nullptr ? 0 : slab->base; }
    static uint64_t Spread(uintptr_t base) { return base / SLAB_SIZE; }
    static constexpr size_t FIRST_SIZE = 16;
};
using SlabTable = ProbingTable<Slab *, SlabKeys>;

void ReleaseSlab(Slab *slab)
{
    std::free(reinterpret_cast<void *>(slab->base));
    delete slab;
}

struct HeapState {
    HeapLock lock;
    LiveBlocks large; // blocks over SLAB_BLOCK_MAX (every block in sanitizer builds)
    SlabTable slabs;
    std::vector<Slab *> partial[CLASS_COUNT]; // per class, the slabs with a free slot
    size_t slabBlocksLive = 0;
    // The slab that the last free found, null when none or given back: a read that takes a
    // block and frees it again, millions of times, finds its slab without the table.
    Slab *lastFreed = nullptr;
    // Per class, the block freed last and its slab (0 and null for none): freed as far as
    // the caller and the count of live blocks go, still marked in its slab.
    uintptr_t kept[CLASS_COUNT]{};
    Slab *keptSlab[CLASS_COUNT]{};
    // The kept block handed out last, while it is live (0 when none), with its slab: its
    // free needs no check of the address, as any free of it clears this.
    uintptr_t handed = 0;
    Slab *handedSlab = nullptr;

    ~HeapState()
    {
        for (size_t sizeClass = 0; sizeClass < CLASS_COUNT; ++sizeClass)
            if (keptSlab[sizeClass] != nullptr)
                --keptSlab[sizeClass]->live; // a kept block is free: its slab may be empty
        for (auto &list : partial)
            for (Slab *slab : list)
                if (slab->live == 0)
                    ReleaseSlab(slab);
    }
};

constinit HeapState theHeap;

HeapState &Heap() { return theHeap; }

// A new slab of the class, listed as partial; null when memory is short. heap.lock held.
// Out of line, as every function on the way of a rare case here: the common case then
// needs few registers, and a block costs few more instructions than its bookkeeping.
[[gnu::noinline]] Slab *NewSlab(HeapState &heap, size_t sizeClass)
{
    void *memory = std::aligned_alloc(SLAB_SIZE, SLAB_SIZE);
    if (memory == nullptr)
        return nullptr;
    Slab *slab = new (std::nothrow) Slab;
    if (slab == nullptr) {
        std::free(memory);
        return nullptr;
    }
    slab->base = reinterpret_cast<uintptr_t>(memory);
    slab->slotSize = SLOT_SIZES[sizeClass];
    slab->slots = static_cast<uint32_t>(SLAB_SIZE / slab->slotSize);
    slab->reciprocal = static_cast<uint32_t>(((uint64_t(1) << 32) + slab->slotSize - 1) / slab->slotSize);
    slab->sizeClass = static_cast<uint8_t>(sizeClass);
    // Bits past the last slot read as handed out, so that no search takes them.
    if (slab->slots % 64 != 0)
        slab->liveBits[slab->slots / 64] = ~uint64_t(0) << (slab->slots % 64);
    for (size_t word = (slab->slots + 63) / 64; word < WORDS_MAX; ++word)
        slab->liveBits[word] = ~uint64_t(0);
    std::vector<Slab *> &partial = heap.partial[sizeClass];
    bool listed = false;
    try {
        partial.push_back(slab);
        listed = true;
    } catch (...) {
    }
    if (!listed || !heap.slabs.Insert(slab)) {
        if (listed)
            partial.pop_back();
        ReleaseSlab(slab);
        return nullptr;
    }
    slab->partial = true;
    return slab;
}

// A slot of the class marked live; null when memory is short. heap.lock held.
[[gnu::noinline]] void *TakeSlot(HeapState &heap, size_t sizeClass)
{
    std::vector<Slab *> &partial = heap.partial[sizeClass];
    Slab *slab = partial.empty() ? NewSlab(heap, sizeClass) : partial.back();
    if (slab == nullptr)
        return nullptr;
    // A partial slab has a free slot at or after firstFreeWord, inside its slots.
    size_t word = slab->firstFreeWord;
    while (slab->liveBits[word] == ~uint64_t(0))
        ++word;
    unsigned bit = static_cast<unsigned>(std::countr_one(slab->liveBits[word]));
    slab->liveBits[word] |= uint64_t(1) << bit;
    slab->firstFreeWord = static_cast<uint32_t>(word);
    if (++slab->live == slab->slots) {
        partial.pop_back();
        slab->partial = false;
    }
    ++heap.slabBlocksLive;
    return reinterpret_cast<void *>(slab->base + (word * 64 + bit) * slab->slotSize);
}

// Lists a full slab among its class's slabs with a free slot; false when memory is short.
// heap.lock held.
[[gnu::noinline]] bool ListPartial(HeapState &heap, Slab *slab)
{
    try {
        heap.partial[slab->sizeClass].push_back(slab);
    } catch (...) {
        return false;
    }
    slab->partial = true;
    return true;
}

// Gives an empty slab back. heap.lock held.
[[gnu::noinline]] void DropSlab(HeapState &heap, Slab *slab)
{
    std::erase(heap.partial[slab->sizeClass], slab);
    heap.slabs.Erase(slab->base);
    if (heap.lastFreed == slab)
        heap.lastFreed = nullptr;
    ReleaseSlab(slab);
}

// The slot of address in the slab, when address is a slot's that is marked in its bitmap;
// -1 otherwise (inside a slot, in the slab's unused end, freed, or never handed out).
int64_t MarkedSlot(const Slab *slab, uintptr_t address)
{
    auto offset = static_cast<uint32_t>(address - slab->base);
    auto slot = static_cast<uint32_t>((uint64_t(offset) * slab->reciprocal) >> 32);
    if (slot >= slab->slots || slot * slab->slotSize != offset)
        return -1;
    if ((slab->liveBits[slot / 64] & (uint64_t(1) << (slot % 64))) == 0)
        return -1;
    return slot;
}

// Unmarks a marked slot; false, with nothing changed, when memory is short for the slab's
// listing among those with room. heap.lock held.
[[gnu::noinline]] bool UnmarkSlot(HeapState &heap, Slab *slab, uint32_t slot)
{
    if (!slab->partial && !ListPartial(heap, slab))
        return false;
    slab->liveBits[slot / 64] &= ~(uint64_t(1) << (slot % 64));
    slab->firstFreeWord = std::min(slab->firstFreeWord, slot / 64);
    --slab->live;
    // An empty slab goes back when its class has another with room.
    if (slab->live == 0 && heap.partial[slab->sizeClass].size() > 1)
        DropSlab(heap, slab);
    return true;
}

// Gives the kept block of a class back to its slab for good; false, with it still kept,
// when memory is short. heap.lock held.
[[gnu::noinline]] bool ReleaseKept(HeapState &heap, size_t sizeClass)
{
    Slab *slab = heap.keptSlab[sizeClass];
    auto slot = static_cast<uint32_t>(MarkedSlot(slab, heap.kept[sizeClass]));
    if (!UnmarkSlot(heap, slab, slot))
        return false;
    heap.kept[sizeClass] = 0;
    heap.keptSlab[sizeClass] = nullptr;
    return true;
}

// Memory is short for keeping a freed block: it goes back at once, or is refused as the
// block stays live. heap.lock held.
[[gnu::noinline]] bool GiveSlotAtOnce(HeapState &heap, Slab *slab, uint32_t slot)
{
    if (!UnmarkSlot(heap, slab, slot))
        return false;
    --heap.slabBlocksLive;
    return true;
}

// Gives a slot back; false, with nothing changed, when address is no live slot of the slab
// (the kept block of its class is freed already). The block is kept for the next request of
// its class, and the one kept before goes back to its slab. heap.lock held.
bool GiveSlot(HeapState &heap, Slab *slab, uintptr_t address)
{
    if (address == heap.handed)
        heap.handed = 0;
    int64_t slot = MarkedSlot(slab, address);
    size_t sizeClass = slab->sizeClass;
    if (slot < 0 || heap.kept[sizeClass] == address)
        return false;
    if (heap.kept[sizeClass] != 0 && !ReleaseKept(heap, sizeClass))
        return GiveSlotAtOnce(heap, slab, static_cast<uint32_t>(slot));
    heap.kept[sizeClass] = address;
    heap.keptSlab[sizeClass] = slab;
    --heap.slabBlocksLive;
    return true;
}

// The kept block of a class, handed out again; null when none is kept. heap.lock held.
inline void *TakeKept(HeapState &heap, size_t sizeClass)
{
    uintptr_t address = heap.kept[sizeClass];
    if (address == 0)
        return nullptr;
    heap.handed = address;
    heap.handedSlab = heap.keptSlab[sizeClass];
    heap.kept[sizeClass] = 0;
    heap.keptSlab[sizeClass] = nullptr;
    ++heap.slabBlocksLive;
    return reinterpret_cast<void *>(address);
}

// ---- The two calls -------------------------------------------------------------------------

// A block from the C heap, kept among the large blocks.
[[gnu::noinline]] APIRET AllocateLarge(HeapState &heap, PPVOID block, ULONG size)
{
    void *memory = std::malloc(size);
    if (memory == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    bool kept;
    {
        std::lock_guard guard(heap.lock);
        kept = heap.large.Insert(reinterpret_cast<uintptr_t>(memory));
    }
    if (!kept) {
        std::free(memory);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *block = memory;
    return NO_ERROR;
}

// Gives a block of the C heap back; ERROR_INVALID_ADDRESS when it is no live large block.
[[gnu::noinline]] APIRET FreeLarge(HeapState &heap, PVOID block)
{
    {
        std::lock_guard guard(heap.lock);
        if (!heap.large.Erase(reinterpret_cast<uintptr_t>(block)))
            return ERROR_INVALID_ADDRESS; // not ours, or freed already
    }
    std::free(block);
    return NO_ERROR;
}

// A block from a slab, a kept one or a new slot. heap.lock not held.
[[gnu::noinline]] APIRET AllocateSlot(HeapState &heap, PPVOID block, size_t sizeClass)
{
    std::lock_guard guard(heap.lock);
    void *memory = TakeKept(heap, sizeClass);
    if (memory == nullptr)
        memory = TakeSlot(heap, sizeClass);
    if (memory == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    *block = memory;
    return NO_ERROR;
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
    if (SLABS_IN_USE && size <= SLAB_BLOCK_MAX) {
        size_t sizeClass = CLASS_OF_GRAINS[(size + SLOT_GRAIN - 1) / SLOT_GRAIN];
        {
            std::lock_guard guard(heap.lock);
            if (void *memory = TakeKept(heap, sizeClass)) {
                *block = memory;
                return NO_ERROR;
            }
        }
        return AllocateSlot(heap, block, sizeClass);
    }
    return AllocateLarge(heap, block, size);
}

// Free of any block but the kept block handed out last. heap.lock not held.
[[gnu::noinline]] APIRET FreeChecked(HeapState &heap, PVOID block)
{
    auto address = reinterpret_cast<uintptr_t>(block);
    {
        std::lock_guard guard(heap.lock);
        uintptr_t base = address & ~uintptr_t(SLAB_SIZE - 1);
        Slab *slab = heap.lastFreed;
        if (slab == nullptr || slab->base != base)
            slab = heap.slabs.Find(base);
        if (slab != nullptr) {
            heap.lastFreed = slab;
            return GiveSlot(heap, slab, address) ? NO_ERROR : ERROR_INVALID_ADDRESS;
        }
    }
    return FreeLarge(heap, block);
}

APIRET Free(PVOID block)
{
    if (block == nullptr)
        return ERROR_INVALID_ADDRESS;
    HeapState &heap = Heap();
    auto address = reinterpret_cast<uintptr_t>(block);
    if (SLABS_IN_USE) {
        // A read's block, freed right after it was handed out: kept again at once when its
        // class keeps none.
        std::lock_guard guard(heap.lock);
        if (address == heap.handed) {
            Slab *slab = heap.handedSlab;
            size_t sizeClass = slab->sizeClass;
            if (heap.kept[sizeClass] == 0) {
                heap.kept[sizeClass] = address;
                heap.keptSlab[sizeClass] = slab;
                heap.handed = 0;
                --heap.slabBlocksLive;
                return NO_ERROR;
            }
        }
    }
    return FreeChecked(heap, block);
}

// The calls as fault injection and the journal see them; out of line, so that an unwatched
// call goes straight to the heap without the frame that a watched one needs.
[[gnu::noinline]] APIRET AllocateWatched(PPVOID block, ULONG size, ULONG flags)
{
    return wks::TracedCall<APIRET>(
        "DosAllocMem", [&] { return Allocate(block, size, flags); }, [&] { return std::to_string(size); });
}

[[gnu::noinline]] APIRET FreeWatched(PVOID block)
{
    return wks::TracedCall<APIRET>(
        "DosFreeMem", [&] { return Free(block); }, [&] { return wks::JournalAddress(block); });
}

} // namespace

APIRET DosAllocMem(PPVOID block, ULONG size, ULONG flags)
{
    // A failed allocation, injected or not, leaves no stale pointer behind.
    if (block != nullptr)
        *block = nullptr;
    return wks::CallsWatched() ? AllocateWatched(block, size, flags) : Allocate(block, size, flags);
}

APIRET DosFreeMem(PVOID block) { return wks::CallsWatched() ? FreeWatched(block) : Free(block); }

int64_t wks::AllocationsOutstanding()
{
    HeapState &heap = Heap();
    std::lock_guard guard(heap.lock);
    return static_cast<int64_t>(heap.large.Count() + heap.slabBlocksLive);
}
