// 1,000,000 profile reads in one run, on a desktop of 1,000 objects: values and key lists
// served from the session's memory.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pmwin.h"
#include "platform/wpobject.h"
#include "os2/objectdesk.h"
#include "state/session.h"

namespace {

// Times reads of the user profile on a workstation filled with objects beforehand. Each benchmark
// first builds a Workstation, outside the timed loop, then opens its own session with
// WinInitialize, reads, and ends it with WinTerminate. The local Workstation is destroyed after
// that, so the folder is removed only once the session is over.
constexpr int READ_COUNT = 1000000;
constexpr int OBJECT_COUNT = 1000;

struct Workstation {
    std::filesystem::path folder;
    Workstation()
    {
        // mkdtemp replaces the X's in place, so the string holds the real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "wks-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        folder = pattern;
        // The session calls are given no path, so the variable has to be set before the first of
        // them.
        setenv("WKS_HOME", (folder / "home").c_str(), 1);
        std::string why;
        if (!wks::SessionBeginCreate({}, &why) || wks::ObjectsCreateDesktop("Desktop") == 0)
            std::abort();
        for (int i = 0; i < OBJECT_COUNT; ++i) {
            std::string setup = "EXENAME=KOVELRUN.EXE;OBJECTID=<ZRID_A" + std::to_string(i) + ">";
            WinCreateObject("WPProgram", "Program", setup.c_str(), "<WP_DESKTOP>", 0);
        }
        if (!wks::SessionRelease(&why))
            std::abort();
    }
    ~Workstation() { std::filesystem::remove_all(folder); }
};

// A value read as the system reads it: its size, then its data.
void BM_MillionValueReadsInOneRun(benchmark::State &state)
{
    Workstation workstation;
    HAB anchor = WinInitialize(0);
    std::vector<char> buffer(64);
    for (auto _ : state) {
        for (int i = 0; i < READ_COUNT; ++i) {
            // The size goes in as the buffer's capacity and comes back as the length read, so it
            // is reset for every read.
            ULONG size = static_cast<ULONG>(buffer.size());
            if (!PrfQueryProfileData(HINI_USERPROFILE, "PM_Workplace:Location", "<WP_DESKTOP>",
                                     buffer.data(), &size))
                state.SkipWithError("a read failed");
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    WinTerminate(anchor);
    state.SetItemsProcessed(state.iterations() * READ_COUNT);
}

// The key list of the objects application (1,004 keys), size query and read.
void BM_KeyListReads(benchmark::State &state)
{
    Workstation workstation;
    HAB anchor = WinInitialize(0);
    // The whole key list has to fit here: 65,536 bytes leave about 65 for each of the 1,004 keys.
    // More objects or longer IDs use up that room.
    std::vector<char> buffer(1 << 16);
    for (auto _ : state) {
        ULONG size = 0;
        // A null key asks for the names of all keys instead of one value.
        PrfQueryProfileSize(HINI_USERPROFILE, "PM_Abstract:Objects", nullptr, &size);
        PrfQueryProfileData(HINI_USERPROFILE, "PM_Abstract:Objects", nullptr, buffer.data(), &size);
        benchmark::DoNotOptimize(buffer.data());
    }
    WinTerminate(anchor);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MillionValueReadsInOneRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyListReads);

} // namespace

BENCHMARK_MAIN();
