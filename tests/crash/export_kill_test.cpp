// Kills of real exports at random moments, SIGKILL and SIGTERM in turn, of a first export
// and of a re-export of a 300-application desktop; and exports that run at once while their
// lock is attacked. After each, the next export makes what an uninterrupted one makes and
// no temporary file is left. The moments come from a seeded generator (printed, so a round
// can be rerun); WKS_KILLS sets the number of kills of the long round.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "crash/exportcrash.h"

namespace {

namespace fs = std::filesystem;
using exportcrash::ExportCase;
using exportcrash::RootsIn;

// Points the environment of this process (which the started programs inherit) at the
// workstation and the export's folders below base.
void UseFolders(const fs::path &workstation, const fs::path &base)
{
    setenv("WKS_HOME", workstation.c_str(), 1);
    for (const auto &[name, value] : exportcrash::EnvironmentFor(base))
        setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> ExportWords(const fs::path &base)
{
    return {"export", "--xdg", "--desktop-dir", (base / "desktop").string()};
}

testsupport::ProgramResult DeskctlExport(const fs::path &workstation, const fs::path &base)
{
    UseFolders(workstation, base);
    return testsupport::RunProgram(testsupport::Program("deskctl"), ExportWords(base));
}

// The folders an uninterrupted export of the after workstation leaves (after one of the
// before workstation, when again).
exportcrash::Tree Reference(const ExportCase &c, bool again, const fs::path &base)
{
    fs::remove_all(base);
    if (again) {
        EXPECT_EQ(DeskctlExport(c.BeforeHome(), base).exitCode, 0);
    }
    auto run = DeskctlExport(c.AfterHome(), base);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return exportcrash::Folders(base);
}

struct Tally {
    int killed = 0, finished = 0, unlike = 0;
};

void KillRound(int kills)
{
    std::random_device device;
    const unsigned seed =
        std::getenv("WKS_KILL_SEED") != nullptr ? unsigned(std::atol(std::getenv("WKS_KILL_SEED"))) : device();
    std::cout << "seed (WKS_KILL_SEED): " << seed << "\n";
    std::mt19937 random(seed);
    ExportCase c;
    ASSERT_TRUE(c.SetUp(300));
    const exportcrash::Tree first = Reference(c, false, c.Scratch() / "first");
    const exportcrash::Tree again = Reference(c, true, c.Scratch() / "again");
    const fs::path run = c.Scratch() / "run";
    fs::remove_all(run);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(DeskctlExport(c.AfterHome(), run).exitCode, 0);
    auto longest = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    std::uniform_int_distribution<long> moment(0, long(longest.count()) * 5 / 4);
    Tally tally;
    for (int kill = 0; kill < kills && !testing::Test::HasFailure(); ++kill) {
        int signal = kill % 2 == 0 ? SIGKILL : SIGTERM;
        bool reexport = kill % 4 >= 2;
        SCOPED_TRACE("kill " + std::to_string(kill) + (signal == SIGKILL ? " SIGKILL" : " SIGTERM") +
                     (reexport ? " of a re-export" : " of a first export"));
        fs::remove_all(run);
        if (reexport) {
            EXPECT_EQ(DeskctlExport(c.BeforeHome(), run).exitCode, 0);
        }
        UseFolders(c.AfterHome(), run);
        pid_t child = testsupport::Start(testsupport::Program("deskctl"), ExportWords(run));
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(child, signal);
        int exitCode = testsupport::Wait(child);
        (exitCode == 0 ? tally.finished : tally.killed) += 1;
        auto next = DeskctlExport(c.AfterHome(), run);
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(next.err, "");
        std::vector<std::string> differences = exportcrash::Differences(reexport ? again : first, exportcrash::Folders(run));
        EXPECT_EQ(differences, std::vector<std::string>{});
        tally.unlike += !differences.empty();
        EXPECT_EQ(exportcrash::RecordFolderNames(RootsIn(run)), (std::vector<std::string>{"key", "record"}));
    }
    std::cout << "export kills: " << kills << ", killed before their end: " << tally.killed
              << ", finished: " << tally.finished << ", next exports unlike an uninterrupted one: " << tally.unlike
              << "\n";
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int SHORT_ROUND = 4;
#else
constexpr int SHORT_ROUND = 16;
#endif

TEST(ExportKills, NoKillLeavesTheNextExportUnlikeAnUninterruptedOne)
{
    KillRound(SHORT_ROUND);
}

// The long round: scripts/kill-soak runs it (300 kills by default).
TEST(ExportKills, DISABLED_ManyKills)
{
    const char *text = std::getenv("WKS_KILLS");
    KillRound(text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : 300);
}

// Exports that run at once take turns, whatever is done to their folder meanwhile: every
// one succeeds, and the last leaves what an uninterrupted export leaves.
TEST(ExportKills, ConcurrentExportsTakeTurnsWhileTheirLockIsAttacked)
{
    ExportCase c;
    ASSERT_TRUE(c.SetUp(60));
    const exportcrash::Tree expected = Reference(c, true, c.Scratch() / "again");
    const fs::path run = c.Scratch() / "run";
    const fs::path record = RootsIn(run).record;
    // What a person or a clean-up job might do to the folder that is the lock.
    const std::vector<std::pair<std::string, std::function<void()>>> attacks = {
        {"rmdir", [&] { ::rmdir(record.c_str()); }},
        {"an old lock file", [&] { ::unlink((record.parent_path() / "xdg-export.lock").c_str()); }},
    };
    for (const auto &[name, attack] : attacks) {
        SCOPED_TRACE(name);
        fs::remove_all(run);
        EXPECT_EQ(DeskctlExport(c.BeforeHome(), run).exitCode, 0);
        std::atomic<bool> done{false};
        std::thread attacker([&, attack = attack] {
            while (!done.load())
                attack();
        });
        UseFolders(c.AfterHome(), run);
        std::vector<pid_t> exports;
        for (int i = 0; i < 6; ++i)
            exports.push_back(testsupport::Start(testsupport::Program("deskctl"), ExportWords(run)));
        for (pid_t pid : exports)
            EXPECT_EQ(testsupport::Wait(pid), 0);
        done = true;
        attacker.join();
        EXPECT_EQ(exportcrash::Differences(expected, exportcrash::Folders(run)), std::vector<std::string>{});
        EXPECT_EQ(exportcrash::RecordFolderNames(RootsIn(run)), (std::vector<std::string>{"key", "record"}));
    }
}

// deskctl export under a file-size limit of `bytes`.
testsupport::ProgramResult ExportLimited(const fs::path &workstation, const fs::path &base, rlim_t bytes)
{
    UseFolders(workstation, base);
    return exportcrash::RunLimited(testsupport::Program("deskctl"), ExportWords(base), bytes);
}

// A file-size limit makes the export fail with one line, never ends it, and the next
// export makes what an uninterrupted one makes.
TEST(ExportLimits, AFileSizeLimitFailsTheExportWhichTheNextOneFinishes)
{
    ExportCase c;
    ASSERT_TRUE(c.SetUp(300));
    const exportcrash::Tree first = Reference(c, false, c.Scratch() / "first");
    const exportcrash::Tree again = Reference(c, true, c.Scratch() / "again");
    const fs::path run = c.Scratch() / "run";
    for (rlim_t bytes : {rlim_t(8), rlim_t(1024), rlim_t(64 * 1024), rlim_t(16 << 20)}) {
        for (bool reexport : {false, true}) {
            SCOPED_TRACE("limit " + std::to_string(bytes) + (reexport ? ", a re-export" : ", a first export"));
            fs::remove_all(run);
            if (reexport) {
                EXPECT_EQ(DeskctlExport(c.BeforeHome(), run).exitCode, 0);
            }
            auto limited = ExportLimited(c.AfterHome(), run, bytes);
            int exitCode = limited.exitCode;
            const std::string &err = limited.err;
            EXPECT_TRUE(exitCode == 0 || exitCode == 1) << exitCode;
            if (exitCode == 1) {
                EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
                EXPECT_NE(err.find("File too large"), std::string::npos) << err;
            }
            EXPECT_EQ(exitCode == 0, bytes == rlim_t(16 << 20)) << err;
            auto next = DeskctlExport(c.AfterHome(), run);
            EXPECT_EQ(next.exitCode, 0) << next.err;
            EXPECT_EQ(exportcrash::Differences(reexport ? again : first, exportcrash::Folders(run)),
                      std::vector<std::string>{});
            EXPECT_EQ(exportcrash::RecordFolderNames(RootsIn(run)), (std::vector<std::string>{"key", "record"}));
        }
    }
}

} // namespace
