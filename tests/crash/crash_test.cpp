// Crash tests of the workstation state. A refresh of a large domain runs in a child process
// whose database file layer ends it at one write, sync, truncation or deletion; for every
// one of them in turn the workstation must open, hold exactly the state of before the run
// or of after it, and the next refresh must succeed and converge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crash/crashvfs.h"
#include "driver/entry.h"
#include "state/session.h"
#include "support/bigdomain.h"
#include "support/dbcontent.h"
#include "support/programs.h"

namespace {

using testsupport::DatabaseContent;
using testsupport::Program;

constexpr int APPLICATIONS = 300;

// Runs a refresh of the workstation of WKS_HOME in a child of this process, through the
// crash layer (crashAt as for CrashLayerInstall). The child's exit code, or -1; with
// `operations`, the number of operations the run made; with `recorded`, what it did.
int RefreshInChild(uint64_t crashAt, uint64_t *operations = nullptr, std::string *recorded = nullptr)
{
    int channel[2] = {-1, -1};
    bool report = operations != nullptr || recorded != nullptr;
    if (report && pipe(channel) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        if (!crashtest::CrashLayerInstall(crashAt))
            _exit(125);
        if (recorded != nullptr)
            crashtest::CrashLayerRecord();
        int exitCode = int(drivertest::RunEntry({"/r"}));
        if (report) {
            uint64_t counted = crashtest::CrashLayerOperations();
            std::string bytes = crashtest::CrashLayerRecorded();
            if (write(channel[1], &counted, sizeof counted) != ssize_t(sizeof counted) ||
                write(channel[1], bytes.data(), bytes.size()) != ssize_t(bytes.size()))
                _exit(124);
        }
        _exit(exitCode);
    }
    if (report) {
        close(channel[1]);
        std::string bytes = testsupport::DrainPipe(channel[0]);
        uint64_t counted = 0;
        if (bytes.size() >= sizeof counted)
            std::memcpy(&counted, bytes.data(), sizeof counted);
        if (operations != nullptr)
            *operations = counted;
        if (recorded != nullptr)
            *recorded = bytes.size() >= sizeof counted ? bytes.substr(sizeof counted) : std::string();
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The workstation opens as a run would open it (the engine's full check included).
bool Opens(std::string *why)
{
    if (!wks::SessionAcquire(why))
        return false;
    return wks::SessionRelease(why);
}

void Restore(const std::filesystem::path &home, const std::filesystem::path &saved)
{
    std::filesystem::create_directories(home);
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(home / (std::string("workstation.db") + suffix));
    std::filesystem::copy_file(saved, home / "workstation.db");
}

struct States {
    std::string before, after, afterTwo; // the saved state, one refresh on, two refreshes on
};

// Which crash points are also made by ending a real run there (every one, but where the
// sanitizers make a run slow); the others are made by doing to the files what the
// recorded run had done before them, which the real ones show to give the same bytes.
#if defined(__SANITIZE_ADDRESS__)
constexpr uint64_t REAL_CRASH_EVERY = 32;
#else
constexpr uint64_t REAL_CRASH_EVERY = 1;
#endif

std::string CrashFiles(const std::filesystem::path &database)
{
    std::string files;
    for (const char *suffix : {"", "-wal"})
        files += testsupport::FileBytes(database.string() + suffix) + '\0';
    return files;
}

// One worker's share of the crash points (first, first + step, …): the lines of what was
// wrong, one per fault. Once the workstation has opened a crash's files (the engine moves
// its log into the file then), the next refresh runs from each distinct set of file bytes:
// the same bytes make the same run.
std::string CheckCrashPoints(const std::filesystem::path &home, const std::filesystem::path &saved,
                             const States &states, uint64_t first, uint64_t last, uint64_t step)
{
    setenv("WKS_HOME", home.c_str(), 1);
    std::string faults;
    const std::filesystem::path database = home / "workstation.db";
    Restore(home, saved);
    uint64_t counted = 0;
    std::string recorded;
    if (RefreshInChild(0, &counted, &recorded) != 0 || counted != last)
        return "the recorded run differs from the counted one\n";
    const std::vector<crashtest::CrashOperation> operations = crashtest::CrashOperationsRead(recorded);
    std::set<std::string> converged;
    for (uint64_t n = first; n <= last; n += step) {
        const std::string at = "crash at operation " + std::to_string(n) + ": ";
        Restore(home, saved);
        if (!crashtest::CrashReplay(operations, n)) {
            faults += at + "the recorded operations cannot be done again\n";
            continue;
        }
        if (n % REAL_CRASH_EVERY == 0) {
            const std::string replayed = CrashFiles(database);
            Restore(home, saved);
            int crashed = RefreshInChild(n);
            if (crashed != crashtest::CRASH_EXIT_CODE)
                faults += at + "the run did not reach it (exit " + std::to_string(crashed) + ")\n";
            else if (CrashFiles(database) != replayed)
                faults += at + "the run ended there left other bytes than the recorded operations\n";
        }
        std::string why;
        if (!Opens(&why)) {
            faults += at + "the workstation does not open: " + why + "\n";
            continue;
        }
        std::string content = DatabaseContent(database);
        bool before = content == states.before;
        if (!before && content != states.after) {
            faults += at + "the state is neither the one before the run nor the one after it\n";
            continue;
        }
        if (!converged.insert(CrashFiles(database)).second)
            continue;
        int next = RefreshInChild(0);
        if (next != 0)
            faults += at + "the next refresh exits " + std::to_string(next) + "\n";
        else if (DatabaseContent(database) != (before ? states.after : states.afterTwo))
            faults += at + "the next refresh does not converge\n";
    }
    return faults;
}

class CrashTest : public testing::Test {
protected:
    void SetUp() override
    {
        auto domain = testsupport::WriteFile(home_, "domain.toml", testsupport::BigDomain(APPLICATIONS));
        ASSERT_EQ(testsupport::SetUpWorkstation(domain, testsupport::BIG_DOMAIN_USER), "");
        // The run under test removes what an earlier run made and makes it again.
        ASSERT_EQ(RefreshInChild(0), 0);
        std::string why;
        ASSERT_TRUE(Opens(&why)) << why;
        saved_ = home_.path() / "saved.db";
        std::filesystem::copy_file(Database(), saved_);
    }
    std::filesystem::path Home() const { return home_.path() / "home"; }
    std::filesystem::path Database() const { return Home() / "workstation.db"; }

    testsupport::TempHome home_;
    std::filesystem::path saved_;
};

TEST_F(CrashTest, EveryWriteOfARefreshLeavesTheStateOfBeforeOrAfter)
{
    States states;
    states.before = DatabaseContent(saved_);
    uint64_t operations = 0;
    Restore(Home(), saved_);
    ASSERT_EQ(RefreshInChild(0, &operations), 0);
    states.after = DatabaseContent(Database());
    ASSERT_EQ(RefreshInChild(0), 0);
    states.afterTwo = DatabaseContent(Database());
    ASSERT_NE(states.before, states.after);
    ASSERT_GT(operations, 50u) << "the refresh writes its state";
    // The same run again makes the same operations: the crash points are the same ones.
    Restore(Home(), saved_);
    uint64_t again = 0;
    ASSERT_EQ(RefreshInChild(0, &again), 0);
    ASSERT_EQ(again, operations);
    ASSERT_EQ(DatabaseContent(Database()), states.after);
    std::cout << "crash points: " << operations << "\n";

    const uint64_t workers = std::clamp<uint64_t>(std::thread::hardware_concurrency(), 2, 6);
    std::vector<pid_t> children;
    std::vector<int> reports;
    for (uint64_t worker = 0; worker < workers; ++worker) {
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        pid_t child = fork();
        if (child == 0) {
            close(channel[0]);
            std::filesystem::path home = home_.path() / ("worker" + std::to_string(worker));
            std::string faults = CheckCrashPoints(home, saved_, states, worker + 1, operations, workers);
            bool sent = write(channel[1], faults.data(), faults.size()) == ssize_t(faults.size());
            _exit(sent ? 0 : 1);
        }
        close(channel[1]);
        children.push_back(child);
        reports.push_back(channel[0]);
    }
    for (size_t worker = 0; worker < children.size(); ++worker) {
        std::string faults = testsupport::DrainPipe(reports[worker]);
        EXPECT_EQ(testsupport::Wait(children[worker]), 0) << "worker " << worker;
        EXPECT_EQ(faults, "") << "worker " << worker;
    }
}

} // namespace
