// The workstation core: fault injection and the heap, the journal and its trace file, the
// environment, and the state folder.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "core/faults.h"
#include "os2/memory.h"
#include "core/home.h"
#include "core/journal.h"
#include "os2/os2_fixture.h"
#include "platform/doscalls.h"
#include "platform/uconv.h"

namespace {

using os2test::Os2Test;
using os2test::SetEnv;

// Tests in this group compare the number of outstanding blocks with absolute values, so each has
// to begin with none live and give back what it takes.
class CoreTest : public Os2Test {};

TEST_F(CoreTest, TheThirdAllocationFailsAndTheOthersAreCounted)
{
    // The number counts calls from here on, and the fault strikes once: calls 1 and 2 succeed,
    // call 3 fails, and calls 4 and 5 succeed again.
    wks::FaultInject("DosAllocMem", 3, ERROR_NOT_ENOUGH_MEMORY);
    std::vector<PVOID> blocks;
    for (int n = 1; n <= 5; n++) {
        // A value other than null, so that the null expected after the failure must have been
        // stored by the failing call itself.
        PVOID block = reinterpret_cast<PVOID>(1);
        APIRET result = DosAllocMem(&block, 16, PAG_HEAP_BLOCK);
        if (n == 3) {
            EXPECT_EQ(result, static_cast<APIRET>(ERROR_NOT_ENOUGH_MEMORY));
            EXPECT_EQ(block, nullptr);
        } else {
            ASSERT_EQ(result, NO_ERROR) << "allocation " << n;
            blocks.push_back(block);
        }
    }
    // The failed call counts as a call but leaves no block behind, hence five calls and four
    // blocks.
    EXPECT_EQ(wks::FaultCallCount("DosAllocMem"), 5u);
    EXPECT_EQ(wks::AllocationsOutstanding(), 4);
    for (PVOID block : blocks)
        EXPECT_EQ(DosFreeMem(block), NO_ERROR);
    EXPECT_EQ(wks::AllocationsOutstanding(), 0);

    // A block freed twice, one never handed out, and the edges of the contract.
    EXPECT_EQ(DosFreeMem(blocks[0]), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    int local = 0;
    EXPECT_EQ(DosFreeMem(&local), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(DosFreeMem(nullptr), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    PVOID block = nullptr;
    // A size of zero is an error and not an empty block, so the outstanding count stays at zero.
    EXPECT_EQ(DosAllocMem(&block, 0, PAG_COMMIT), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(wks::AllocationsOutstanding(), 0);
}

// Every address that is not a live block's is refused, wherever it points: inside a live
// block, at the unused end of a slab, at a block given back already, at memory of another
// heap or of the stack. Nothing is changed by a refusal: the live blocks still go back once.
TEST_F(CoreTest, EveryAddressButALiveBlocksIsRefused)
{
    // 1365 slots of 48 bytes leave the last 16 bytes of a 64 KiB slab unused.
    std::vector<PVOID> blocks;
    // A request for 40 bytes takes a slot of 48. The number of blocks is two slabs' worth, so that
    // the last slot of a slab can be expected among them.
    for (int n = 0; n < 1365 * 2; n++) {
        PVOID block = nullptr;
        ASSERT_EQ(DosAllocMem(&block, 40, PAG_HEAP_BLOCK), NO_ERROR) << n;
        blocks.push_back(block);
    }
    PVOID large = nullptr;
    ASSERT_EQ(DosAllocMem(&large, 5000, PAG_HEAP_BLOCK), NO_ERROR);
    // This block is taken and given back after all the others. Another request of the same size
    // after the release could be handed the same address, and the row below would then name a live
    // block.
    PVOID gone = nullptr;
    ASSERT_EQ(DosAllocMem(&gone, 40, PAG_HEAP_BLOCK), NO_ERROR);
    ASSERT_EQ(DosFreeMem(gone), NO_ERROR);
    void *foreign = std::malloc(40);
    int onStack = 0;
    uintptr_t slabEnd = 0;
    // The last slot starts at offset 1364 * 48 = 65472 of its slab. Adding 48 gives 65520, the
    // first of the 16 bytes that belong to no slot.
    for (PVOID block : blocks)
        if ((reinterpret_cast<uintptr_t>(block) & 0xFFFF) == 1364 * 48)
            slabEnd = reinterpret_cast<uintptr_t>(block) + 48;
    auto *first = static_cast<char *>(blocks[0]);
    // If no block lay in a last slot, the slab-end row uses an address 8 bytes into the first
    // block, which has to be refused just the same.
    struct Row {
        const char *name;
        void *address;
    } rows[] = {
        {"inside a live block", first + 16},
        {"one byte into a live block", first + 1},
        {"the unused end of a slab", slabEnd != 0 ? reinterpret_cast<void *>(slabEnd) : first + 8},
        {"a block given back", gone},
        {"inside a large block", static_cast<char *>(large) + 16},
        {"another heap's block", foreign},
        {"the stack", &onStack},
    };
    // Taken before the refusals, with the large block and all the small ones live, so that a
    // refusal that removed a block would change the count.
    const int64_t live = wks::AllocationsOutstanding();
    for (const Row &row : rows)
        EXPECT_EQ(DosFreeMem(row.address), static_cast<APIRET>(ERROR_INVALID_ADDRESS)) << row.name;
    EXPECT_EQ(wks::AllocationsOutstanding(), live);
    std::free(foreign);
    // An address inside this block was refused above; the block itself must still go back, and
    // only once.
    EXPECT_EQ(DosFreeMem(large), NO_ERROR);
    EXPECT_EQ(DosFreeMem(large), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    for (PVOID block : blocks)
        ASSERT_EQ(DosFreeMem(block), NO_ERROR);
    // The large block and 2730 small ones have gone back since the count was taken.
    EXPECT_EQ(wks::AllocationsOutstanding(), live - 1 - 1365 * 2);
}

// Blocks of every size up to past the largest slot are apart from one another, aligned as
// the C heap aligns, and hold all their bytes.
TEST_F(CoreTest, BlocksOfEverySizeHoldTheirBytes)
{
    std::vector<std::pair<PVOID, ULONG>> blocks;
    // Every size from 1 to 80 is tried, then steps of 37 follow: 117, 154 and so on up to 4187.
    for (ULONG size = 1; size <= 4200; size += size < 80 ? 1 : 37) {
        PVOID block = nullptr;
        ASSERT_EQ(DosAllocMem(&block, size, PAG_HEAP_BLOCK), NO_ERROR) << size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
        // Each block is filled to its full requested size with the low byte of that size, 0x75 for
        // 117, so that neighbouring blocks carry different patterns.
        std::memset(block, int(size & 0xFF), size);
        blocks.emplace_back(block, size);
    }
    // The check waits until every block has been written. If two blocks overlapped, the later fill
    // would have damaged the earlier one, which a check straight after each fill would miss.
    for (const auto &[block, size] : blocks) {
        const auto *bytes = static_cast<const unsigned char *>(block);
        for (ULONG i = 0; i < size; ++i)
            ASSERT_EQ(bytes[i], size & 0xFF) << "block of " << size << ", byte " << i;
        EXPECT_EQ(DosFreeMem(block), NO_ERROR) << size;
    }
    EXPECT_EQ(wks::AllocationsOutstanding(), 0);
}

// The heap keeps its live blocks by address: thousands of them, given back in an order
// unlike the one they came in, are each taken back exactly once.
TEST_F(CoreTest, ManyBlocksAreEachFreedOnce)
{
    constexpr int COUNT = 5000;
    std::vector<PVOID> blocks;
    for (int n = 0; n < COUNT; n++) {
        PVOID block = nullptr;
        // The sizes run from 8 to 71 bytes and repeat every 64 blocks, so blocks of different
        // sizes are live side by side.
        ASSERT_EQ(DosAllocMem(&block, 8 + n % 64, PAG_READ | PAG_WRITE | PAG_COMMIT), NO_ERROR) << n;
        blocks.push_back(block);
    }
    EXPECT_EQ(wks::AllocationsOutstanding(), COUNT);
    // Every third block first, then the rest backwards: removals from the middle of runs.
    std::vector<PVOID> order;
    // The order begins with blocks 0, 3, 6 up to 4998, then goes down from 4999 through those
    // whose number is not a multiple of 3. Each block appears exactly once.
    for (int n = 0; n < COUNT; n += 3)
        order.push_back(blocks[n]);
    for (int n = COUNT - 1; n >= 0; n--)
        if (n % 3 != 0)
            order.push_back(blocks[n]);
    for (size_t i = 0; i < order.size(); i++) {
        ASSERT_EQ(DosFreeMem(order[i]), NO_ERROR) << i;
        // The second release follows at once, with no allocation in between that could make the
        // address valid again.
        ASSERT_EQ(DosFreeMem(order[i]), static_cast<APIRET>(ERROR_INVALID_ADDRESS)) << i;
    }
    EXPECT_EQ(wks::AllocationsOutstanding(), 0);
}

// A read takes a block and frees it again, over and over: each free of a block taken again
// right after the last free of its size is accepted once, and a second free is refused,
// whichever blocks of the size came and went in between; the count of live blocks follows.
TEST_F(CoreTest, BlocksTakenAgainAfterTheirFreeGoBackOnce)
{
    const ULONG sizes[] = {1, 40, 300, 4096};
    for (ULONG size : sizes) {
        SCOPED_TRACE(size);
        for (int round = 0; round < 3; round++) {
            PVOID first = nullptr;
            PVOID second = nullptr;
            ASSERT_EQ(DosAllocMem(&first, size, PAG_HEAP_BLOCK), NO_ERROR);
            ASSERT_EQ(DosFreeMem(first), NO_ERROR);
            ASSERT_EQ(DosFreeMem(first), static_cast<APIRET>(ERROR_INVALID_ADDRESS)) << "freed block";
            ASSERT_EQ(DosAllocMem(&first, size, PAG_HEAP_BLOCK), NO_ERROR);
            ASSERT_EQ(DosAllocMem(&second, size, PAG_HEAP_BLOCK), NO_ERROR);
            EXPECT_NE(first, second);
            EXPECT_EQ(wks::AllocationsOutstanding(), 2);
            ASSERT_EQ(DosFreeMem(first), NO_ERROR);
            ASSERT_EQ(DosFreeMem(second), NO_ERROR); // takes the place of the first
            EXPECT_EQ(DosFreeMem(first), static_cast<APIRET>(ERROR_INVALID_ADDRESS)) << "block let go";
            EXPECT_EQ(DosFreeMem(second), static_cast<APIRET>(ERROR_INVALID_ADDRESS)) << "block kept";
            EXPECT_EQ(wks::AllocationsOutstanding(), 0);
        }
    }
}

// Blocks taken while the process has one thread, and blocks that threads take and give back
// side by side afterwards: no block is handed to two threads at once, every byte a thread
// writes stays its own, and each block goes back exactly once.
TEST_F(CoreTest, ThreadsShareTheHeapWithBlocksTakenBeforeThemselves)
{
    constexpr int THREADS = 4;
    constexpr int ROUNDS = 2000;
    std::vector<PVOID> early;
    for (ULONG size : {16u, 40u, 700u, 5000u}) {
        PVOID block = nullptr;
        ASSERT_EQ(DosAllocMem(&block, size, PAG_HEAP_BLOCK), NO_ERROR);
        early.push_back(block);
    }
    // The threads add their failures to this counter, and the test's own thread reads the total
    // once all of them have been joined.
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    // The thread's number is captured by value because the loop goes on changing it. The early
    // blocks are shared by reference, which holds because the vector outlives the threads and
    // nobody changes it while they run.
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([t, &faults, &early] {
            // The first thread gives back what the process took before any thread started.
            if (t == 0)
                for (PVOID block : early)
                    if (DosFreeMem(block) != NO_ERROR)
                        ++faults;
            std::vector<std::pair<PVOID, ULONG>> held;
            for (int n = 0; n < ROUNDS; ++n) {
                // Every fiftieth round asks for 4500 bytes, the others for 8 to 307. Adding the
                // thread number gives the threads different sizes in the same round, for example
                // 15 and 16 bytes in round 1 for threads 0 and 1.
                ULONG size = n % 50 == 0 ? 4500 : 8 + ULONG((n * 7 + t) % 300);
                PVOID block = nullptr;
                if (DosAllocMem(&block, size, PAG_HEAP_BLOCK) != NO_ERROR) {
                    ++faults;
                    // The round ends here because there is no block to fill or hold.
                    continue;
                }
                // Each thread has its own letter, 'a' to 'd', so a byte written by another thread
                // can be recognised when the block is checked.
                std::memset(block, 'a' + t, size);
                held.emplace_back(block, size);
                // One block goes back for every three taken, so each thread's stock keeps growing:
                // after 2000 rounds 666 have been released and 1334 are left for the loop at the
                // end.
                if (n % 3 == 2) { // a block taken earlier goes back, checked first
                    // The pair is copied out before the erase. A reference to the front element
                    // would name the next block as soon as the list had moved up.
                    auto [oldest, oldSize] = held.front();
                    held.erase(held.begin());
                    const char *bytes = static_cast<const char *>(oldest);
                    if (std::any_of(bytes, bytes + oldSize, [t](char c) { return c != 'a' + t; }))
                        ++faults;
                    if (DosFreeMem(oldest) != NO_ERROR)
                        ++faults;
                }
            }
            for (auto [block, size] : held)
                if (DosFreeMem(block) != NO_ERROR)
                    ++faults;
        });
    for (std::thread &thread : threads)
        thread.join();
    // This must follow the joins, since the threads add to the counter and release their last
    // blocks until they end.
    EXPECT_EQ(faults.load(), 0);
    EXPECT_EQ(wks::AllocationsOutstanding(), 0);
    // The first thread gave these blocks back, so the test's own thread must now be refused,
    // although it was the one that took them.
    for (PVOID block : early)
        EXPECT_EQ(DosFreeMem(block), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
}

// Every service can be made to fail through its own name, with the injected result.
TEST_F(CoreTest, EachServiceFailsWhenItsNameIsArmed)
{
    // Each service has to return exactly this value, so a failure with an error code of the
    // service's own would not pass for the injected one.
    constexpr int64_t INJECTED = 4711;
    SetEnv("WKS_CODEPAGE", "850");
    ULONG codePages[2];
    ULONG count = 0;
    COUNTRYCODE current{0, 0};
    COUNTRYINFO info;
    char text[8] = "abc";
    // The calls that would fill this handle and the conversion object are themselves made to fail.
    // The rows that use them therefore rely on the injected result coming before any complaint
    // about the handle.
    HMTX mutex = 0;
    HMODULE module = 0;
    PCSZ value = nullptr;
    UconvObject object = nullptr;
    const UniChar *processPage = os2test::Units(u"@path=yes");
    const UniChar *source = os2test::Units(u"x");

    struct Row {
        const char *service;
        // The call is wrapped in a function so that it runs only after its fault has been armed,
        // and not while the table is being built.
        std::function<int64_t()> call;
    };
    const Row rows[] = {
        {"DosQueryCp", [&] { return DosQueryCp(sizeof(codePages), codePages, &count); }},
        {"DosQueryCtryInfo", [&] { return DosQueryCtryInfo(sizeof(info), &current, &info, &count); }},
        {"DosQueryDBCSEnv", [&] { return DosQueryDBCSEnv(sizeof(text), &current, text); }},
        {"DosMapCase", [&] { return DosMapCase(3, &current, text); }},
        {"DosScanEnv", [&] { return DosScanEnv("HOME", &value); }},
        {"DosCreateMutexSem", [&] { return DosCreateMutexSem("\\SEM32\\OS2T", &mutex, 0, FALSE); }},
        {"DosOpenMutexSem", [&] { return DosOpenMutexSem("\\SEM32\\OS2T", &mutex); }},
        {"DosRequestMutexSem", [&] { return DosRequestMutexSem(mutex, 0); }},
        {"DosLoadModule", [&] { return DosLoadModule(nullptr, 0, "OS2TNONE", &module); }},
        {"DosAllocMem", [&] { PVOID block; return DosAllocMem(&block, 8, PAG_COMMIT); }},
        {"UniCreateUconvObject", [&] { return UniCreateUconvObject(processPage, &object); }},
        {"UniStrFromUcs", [&] { return UniStrFromUcs(object, text, source, sizeof(text)); }},
        {"UniStrToUcs", [&] { UniChar units[4]; return UniStrToUcs(object, units, "x", 4); }},
    };
    for (const Row &row : rows) {
        // Each row arms the first call of its service and clears everything afterwards. The count
        // of 1 shows that the service reports itself under the armed name and does so once per
        // call.
        wks::FaultInject(row.service, 1, INJECTED);
        EXPECT_EQ(row.call(), INJECTED) << row.service;
        EXPECT_EQ(wks::FaultCallCount(row.service), 1u) << row.service;
        wks::FaultReset();
    }
    // The injected failure of DosAllocMem must not leave a block counted as live.
    EXPECT_EQ(wks::AllocationsOutstanding(), 0);
}

TEST_F(CoreTest, TheJournalHoldsTheCallsMade)
{
    SetEnv("OS2T_SCANNED", "yes");
    unsetenv("OS2T_MISSING");
    PCSZ value = nullptr;
    ULONG codePages[1];
    ULONG count = 0;
    SetEnv("WKS_CODEPAGE", "932");

    DosScanEnv("OS2T_SCANNED", &value); // not recorded: the journal is not started yet
    // Only the three calls between the start and the stop may appear in the journal; the same scan
    // is made once before and once after to show both limits.
    wks::JournalStart();
    EXPECT_TRUE(wks::JournalActive());
    EXPECT_EQ(DosScanEnv("OS2T_SCANNED", &value), NO_ERROR);
    EXPECT_EQ(DosScanEnv("OS2T_MISSING", &value), static_cast<APIRET>(ERROR_ENVVAR_NOT_FOUND));
    EXPECT_EQ(DosQueryCp(sizeof(codePages), codePages, &count), NO_ERROR);
    wks::JournalStop();
    DosScanEnv("OS2T_SCANNED", &value);

    // The entries can still be taken after the stop, in the order of the calls, and a call that
    // failed is recorded with its error as the result.
    std::vector<wks::JournalEntry> entries = wks::JournalTake();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].service, "DosScanEnv");
    EXPECT_EQ(entries[0].arguments, "OS2T_SCANNED");
    EXPECT_EQ(entries[0].result, 0);
    EXPECT_EQ(entries[1].result, ERROR_ENVVAR_NOT_FOUND);
    EXPECT_EQ(entries[2].service, "DosQueryCp");
    // Taking the entries also empties the journal, so a second take finds nothing.
    EXPECT_TRUE(wks::JournalTake().empty());
}

TEST_F(CoreTest, TheTraceFileGetsOneLinePerCall)
{
    std::filesystem::path trace = folder_ / "trace.txt";
    SetEnv("WKS_TRACE", trace.string());
    // Each change of the variable is followed by a reload, here to begin the trace and further
    // down to end it. The journal then counts as active although JournalStart has not been called.
    wks::JournalTraceReload();
    EXPECT_TRUE(wks::JournalActive());
    PCSZ value = nullptr;
    unsetenv("OS2T_MISSING");
    DosScanEnv("OS2T_MISSING", &value);
    DosScanEnv("OS2T\nFORGED", &value); // a line break in an argument must not start a line
    unsetenv("WKS_TRACE");
    wks::JournalTraceReload();
    EXPECT_FALSE(wks::JournalActive());
    // Made after the trace has ended, so it must not add a third line.
    DosScanEnv("OS2T_MISSING", &value);

    std::ifstream file(trace);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    // An unescaped line break in the second call's argument would give three lines here.
    ASSERT_EQ(lines.size(), 2u);
    // 203 is the number of ERROR_ENVVAR_NOT_FOUND, so the trace shows a failed call together with
    // its result.
    EXPECT_NE(lines[0].find("DosScanEnv(OS2T_MISSING) = 203"), std::string::npos) << lines[0];
    // The line break appears as the four characters \x0a, and the text on both sides of it stays
    // on one line.
    EXPECT_NE(lines[1].find("OS2T\\x0aFORGED"), std::string::npos) << lines[1];
    struct stat status {};
    ASSERT_EQ(stat(trace.c_str(), &status), 0);
    // Only the owner may read or write the trace, which holds the arguments of the calls.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(CoreTest, ScannedValuesStayValidWhenTheEnvironmentChanges)
{
    SetEnv("OS2T_CHANGING", "first");
    PCSZ first = nullptr;
    ASSERT_EQ(DosScanEnv("OS2T_CHANGING", &first), NO_ERROR);
    SetEnv("OS2T_CHANGING", "second value, longer");
    PCSZ second = nullptr;
    ASSERT_EQ(DosScanEnv("OS2T_CHANGING", &second), NO_ERROR);
    // The first pointer must still give the old text after the variable was replaced by a longer
    // value and scanned again, so the service cannot simply pass on a pointer into the
    // environment.
    EXPECT_STREQ(first, "first");
    EXPECT_STREQ(second, "second value, longer");

    // A failed scan must leave the caller's pointer alone; the text set here would otherwise be
    // lost.
    PCSZ untouched = "as before";
    // An empty name and one containing an equals sign give the same error as a name that is not
    // set.
    for (const char *name : {"", "OS2T=CHANGING", "OS2T_UNSET_NAME"})
        EXPECT_EQ(DosScanEnv(name, &untouched), static_cast<APIRET>(ERROR_ENVVAR_NOT_FOUND)) << name;
    EXPECT_STREQ(untouched, "as before");
}

TEST_F(CoreTest, HomePathFollowsTheSettings)
{
    struct Row {
        const char *name;
        const char *wksHome;
        const char *stateHome;
        const char *userHome;
        const char *expected;
    };
    // WKS_HOME is taken as it stands and comes first. XDG_STATE_HOME gets the folder name
    // appended, but counts only if it is absolute: "state" is passed over in favour of the path
    // below HOME.
    const Row rows[] = {
        {"WKS_HOME first", "/w/home", "/state", "/users/a", "/w/home"},
        {"state folder", nullptr, "/state", "/users/a", "/state/deskrefresh"},
        {"relative state folder ignored", nullptr, "state", "/users/a", "/users/a/.local/state/deskrefresh"},
        {"user home", nullptr, nullptr, "/users/a", "/users/a/.local/state/deskrefresh"},
    };
    for (const Row &row : rows) {
        // Variables without a value are removed and not just skipped. The first row sets WKS_HOME,
        // which would otherwise decide the rows after it as well.
        for (auto [name, value] : {std::pair{"WKS_HOME", row.wksHome}, std::pair{"XDG_STATE_HOME", row.stateHome},
                                   std::pair{"HOME", row.userHome}}) {
            if (value != nullptr)
                SetEnv(name, value);
            else
                unsetenv(name);
        }
        EXPECT_EQ(wks::HomePath(), std::filesystem::path(row.expected)) << row.name;
    }
}

TEST_F(CoreTest, HomeEnsureMakesAPrivateFolderAndRefusesUnsafeOnes)
{
    // Neither of the two levels exists yet, so both have to be made, and both must end up open to
    // their owner only.
    std::filesystem::path nested = folder_ / "made" / "state";
    SetEnv("WKS_HOME", nested.string());
    std::string why;
    ASSERT_TRUE(wks::HomeEnsure(&why)) << why;
    for (const std::filesystem::path &made : {folder_ / "made", nested}) {
        struct stat status {};
        // lstat looks at the entry itself, so a link to a folder would not pass as a folder here.
        ASSERT_EQ(lstat(made.c_str(), &status), 0);
        EXPECT_TRUE(S_ISDIR(status.st_mode));
        EXPECT_EQ(status.st_mode & 0777, 0700u) << made;
    }
    EXPECT_TRUE(wks::HomeEnsure(&why)) << "an existing folder is fine";

    // The link leads to the folder accepted just above, so a refusal can only be due to the link
    // itself.
    std::filesystem::create_symlink(nested, folder_ / "link");
    std::filesystem::create_directory(folder_ / "open");
    // The rights are set explicitly because the process's umask may have removed some of them when
    // the folder was created.
    std::filesystem::permissions(folder_ / "open", std::filesystem::perms::all);
    std::ofstream(folder_ / "file") << "x";
    std::filesystem::create_symlink(folder_ / "nowhere", folder_ / "dangling");
    for (const char *refused : {"link", "open", "file", "dangling"}) {
        SetEnv("WKS_HOME", (folder_ / refused).string());
        // Cleared for each row, so that the reason found afterwards comes from this refusal and
        // not from the one before.
        why.clear();
        EXPECT_FALSE(wks::HomeEnsure(&why)) << refused;
        EXPECT_FALSE(why.empty()) << refused;
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "nowhere")) << "a dangling link is not followed";
}

// The build tree has the installed tree's shape: the library in its private folder, the
// modules in modules/ inside it.
TEST_F(CoreTest, TheModuleFolderLiesBesideTheWorkstationLibrary)
{
    std::filesystem::path modules = wks::ModuleFolder();
    EXPECT_EQ(modules.filename(), "modules");
    EXPECT_EQ(modules.parent_path().filename(), "deskrefresh");
    EXPECT_TRUE(std::filesystem::exists(modules.parent_path() / "libwks.so.0")) << modules;
    EXPECT_TRUE(std::filesystem::exists(modules / "UPMLAN.so")) << modules;
}

} // namespace
