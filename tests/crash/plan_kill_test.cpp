// Kills of real plans at random moments, SIGKILL and SIGTERM in turn: the copy's refresh
// ends with its plan, and the next plan removes the copies the dead ones left, so that no
// copy and no process of a killed plan is left after it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include "support/bigdomain.h"
#include "support/programs.h"

namespace {

namespace fs = std::filesystem;

// The processes whose environment names the folder.
std::vector<std::string> ProcessesUsing(const fs::path &folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        std::string pid = entry.path().filename().string();
        // In /proc the names made of digits alone are the processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // This is the environment a process was started with. A plan started here is given the
        // parent folder in its variables, not the copies' own path, so it does not match through
        // them.
        std::string environment = testsupport::FileBytes(entry.path() / "environ");
        if (environment.find(folder.string()) != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

size_t Entries(const fs::path &folder)
{
    std::error_code error;
    size_t count = 0;
    // A folder that does not exist counts as empty, because the error stops the loop before its
    // first step.
    for (auto it = fs::directory_iterator(folder, error); !error && it != fs::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

TEST(PlanKills, AKilledPlanLeavesNoCopyOrProcessAfterTheNextPlan)
{
    testsupport::TempHome home;
    auto domain = testsupport::WriteFile(home, "domain.toml", testsupport::BigDomain(300));
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, testsupport::BIG_DOMAIN_USER), "");
    for (bool runtime : {false, true}) {
        SCOPED_TRACE(runtime ? "copies in XDG_RUNTIME_DIR" : "copies in TMPDIR");
        fs::path temporary = home.path() / (runtime ? "runtime" : "tmp");
        fs::create_directories(temporary);
        fs::permissions(temporary, fs::perms::owner_all);
        fs::path copies = temporary / "deskrefresh-plan";
        if (runtime) {
            setenv("XDG_RUNTIME_DIR", temporary.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
            setenv("TMPDIR", temporary.c_str(), 1);
        }
        auto started = std::chrono::steady_clock::now();
        auto plan = testsupport::RunProgram(testsupport::Program("deskctl"), {"plan"});
        ASSERT_EQ(plan.exitCode, 0) << plan.err;
        // In TMPDIR the plans keep their copies in a folder of an unpredictable name.
        for (const auto &entry : fs::directory_iterator(temporary))
            if (!runtime && entry.path().filename().string().rfind("deskrefresh-plan-" + std::to_string(geteuid()) + "-", 0) == 0)
                copies = entry.path();
        auto longest = std::chrono::steady_clock::now() - started;
        std::mt19937 random(std::random_device{}());
        std::uniform_int_distribution<long> moment(
            0, long(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
        int left = 0;
        const int kills = 12;
        for (int kill = 0; kill < kills; ++kill) {
            pid_t child = testsupport::Start(testsupport::Program("deskctl"), {"plan"});
            std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
            ::kill(child, kill % 2 == 0 ? SIGKILL : SIGTERM);
            testsupport::Wait(child);
            left += Entries(copies) > 0;
        }
        // The killed plans' refreshes end with them: give the system a moment to deliver that.
        for (int wait = 0; wait < 100 && !ProcessesUsing(copies).empty(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ProcessesUsing(copies), std::vector<std::string>{});
        plan = testsupport::RunProgram(testsupport::Program("deskctl"), {"plan"});
        EXPECT_EQ(plan.exitCode, 0) << plan.err;
        EXPECT_EQ(Entries(copies), 0u) << "a dead plan's copy is left";
        std::cout << kills << " plans killed; " << left << " left a copy, which the next plan removed\n";
    }
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
}

} // namespace
