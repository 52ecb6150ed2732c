// 10,000 object creations in one run: a fresh workstation per iteration, then one session
// that creates the objects and writes them back at its end.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/pmwin.h"
#include "platform/wpobject.h"
#include "os2/objectdesk.h"
#include "state/session.h"

namespace {

constexpr int OBJECT_COUNT = 10000;

// A new workstation with its desktop in a temporary WKS_HOME; its path.
std::filesystem::path FreshWorkstation()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "wks-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    setenv("WKS_HOME", (std::filesystem::path(pattern) / "home").c_str(), 1);
    std::string why;
    if (!wks::SessionBeginCreate({}, &why) || wks::ObjectsCreateDesktop("Desktop") == 0 ||
        !wks::SessionRelease(&why))
        std::abort();
    return pattern;
}

// Creates the objects in one run that ends by writing them back; the write-back's share
// is reported as the counter write_back_ms.
void BM_CreateTenThousandObjectsInOneRun(benchmark::State &state)
{
    std::vector<std::string> titles, setups;
    for (int i = 0; i < OBJECT_COUNT; ++i) {
        titles.push_back("Program " + std::to_string(i));
        setups.push_back("EXENAME=KOVELRUN.EXE;PARAMETERS=A" + std::to_string(i) +
                         ";ZR_FILEICON=/usr/share/pixmaps/a.png;OBJECTID=<ZRID_A" + std::to_string(i) + ">");
    }
    double writeBack = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::path folder = FreshWorkstation();
        state.ResumeTiming();

        HAB anchor = WinInitialize(0);
        for (int i = 0; i < OBJECT_COUNT; ++i)
            if (WinCreateObject("WPProgram", titles[i].c_str(), setups[i].c_str(), "<WP_DESKTOP>",
                                CO_REPLACEIFEXISTS) == 0)
                state.SkipWithError("a creation failed");
        auto ending = std::chrono::steady_clock::now();
        if (!WinTerminate(anchor))
            state.SkipWithError("the write-back failed");
        writeBack += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ending).count();

        state.PauseTiming();
        std::filesystem::remove_all(folder);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * OBJECT_COUNT);
    state.counters["write_back_ms"] = benchmark::Counter(writeBack / double(state.iterations()));
}

BENCHMARK(BM_CreateTenThousandObjectsInOneRun)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
