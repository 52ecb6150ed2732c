// Kills of real programs at random moments: a writer of many objects and a refresh of a
// large domain. Wherever a kill lands, the workstation opens and is sound, its state is the
// one before the killed run or the one after it, and the next run succeeds. The moments
// come from a seeded generator (printed, so a round can be rerun); the verdict does not
// depend on them. WKS_KILLS sets the number of kills of each kind of the long round.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <signal.h>

#include <nlohmann/json.hpp>

#include "support/bigdomain.h"
#include "support/dbcontent.h"
#include "support/programs.h"

namespace {

using testsupport::Program;
using testsupport::RunProgram;

// Every row of every table, in a fixed order. A run's record says when it ran, which
// differs between the run on the copy and the killed one: everything else of it is compared.
std::string Content(const std::filesystem::path &database)
{
    return testsupport::DatabaseContent(
        database, {{"runs", "SELECT id, user, refresh, exit_code, applications, objects_created, folders_created,"
                            " objects_removed, folders_removed, failure FROM runs ORDER BY rowid"}});
}

struct Tally {
    int kept = 0, lost = 0, refused = 0;
};

// Starts the program, kills it after a moment drawn up to `longest`, and waits for it.
int RunAndKill(const std::vector<std::string> &command, std::chrono::microseconds longest, std::mt19937 &random)
{
    std::uniform_int_distribution<long> moment(0, long(longest.count()));
    pid_t child = testsupport::Start(Program(command[0]), {command.begin() + 1, command.end()});
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(child, SIGKILL);
    return testsupport::Wait(child);
}

std::chrono::microseconds TimeOf(const std::vector<std::string> &command)
{
    auto started = std::chrono::steady_clock::now();
    auto run = RunProgram(Program(command[0]), {command.begin() + 1, command.end()});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
}

// Kills a refresh of the large domain `kills` times; returns what came of the kills.
Tally KillRefreshes(int kills, std::mt19937 &random)
{
    Tally tally;
    testsupport::TempHome home;
    auto domain = testsupport::WriteFile(home, "domain.toml", testsupport::BigDomain(300));
    EXPECT_EQ(testsupport::SetUpWorkstation(domain, testsupport::BIG_DOMAIN_USER), "");
    const std::filesystem::path database = home.path() / "home" / "workstation.db";
    const std::filesystem::path scratch = home.path() / "scratch";
    auto longest = TimeOf({"deskrefresh", "/r"}) * 5 / 4;
    for (int kill = 0; kill < kills && !testing::Test::HasFatalFailure(); ++kill) {
        SCOPED_TRACE("refresh kill " + std::to_string(kill));
        // The state a refresh from here makes, found on a copy.
        const std::string before = Content(database);
        std::filesystem::remove_all(scratch);
        std::filesystem::create_directories(scratch);
        std::filesystem::copy_file(database, scratch / "workstation.db");
        EXPECT_EQ(RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_HOME", scratch.string()}}).exitCode, 0);
        const std::string after = Content(scratch / "workstation.db");

        int exitCode = RunAndKill({"deskrefresh", "/r"}, longest, random);
        auto check = RunProgram(Program("deskctl"), {"check"});
        EXPECT_EQ(check.exitCode, 0) << check.err;
        tally.refused += check.exitCode != 0;
        const std::string now = Content(database);
        EXPECT_TRUE(now == before || now == after) << "the state is neither before nor after the run";
        if (exitCode == 0) {
            EXPECT_TRUE(now == after) << "a run that ended well kept its changes";
        }
        (now == after ? tally.kept : tally.lost) += 1;
        auto next = RunProgram(Program("deskrefresh"), {"/r"});
        EXPECT_EQ(next.exitCode, 0) << next.err;
        EXPECT_EQ(RunProgram(Program("deskctl"), {"check"}).exitCode, 0);
    }
    return tally;
}

// Kills a writer of 2000 objects and 20 store entries `kills` times.
Tally KillWriters(int kills, std::mt19937 &random)
{
    Tally tally;
    testsupport::TempHome home;
    auto domain = testsupport::WriteFile(home, "domain.toml", testsupport::BigDomain(1));
    EXPECT_EQ(testsupport::SetUpWorkstation(domain, ""), "");
    const std::filesystem::path database = home.path() / "home" / "workstation.db";
    const std::filesystem::path base = home.path() / "base.db";
    std::filesystem::copy_file(database, base);
    auto longest = TimeOf({"state_writer", "run", "2000", (home.path() / "m").string(), "W"}) * 5 / 4;
    const std::string before = Content(base);
    for (int kill = 0; kill < kills && !testing::Test::HasFatalFailure(); ++kill) {
        SCOPED_TRACE("writer kill " + std::to_string(kill));
        const std::string tag = "K" + std::to_string(kill);
        // Every writer starts from the same small desktop; nothing runs between kills.
        for (const char *suffix : {"", "-wal", "-shm"})
            std::filesystem::remove(database.string() + suffix);
        std::filesystem::copy_file(base, database);
        int exitCode = RunAndKill({"state_writer", "run", "2000", (home.path() / "m").string(), tag}, longest, random);
        auto check = RunProgram(Program("deskctl"), {"check"});
        EXPECT_EQ(check.exitCode, 0) << check.err;
        tally.refused += check.exitCode != 0;
        auto shown = RunProgram(Program("deskctl"), {"desktop", "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        if (shown.exitCode != 0)
            break;
        const nlohmann::json desktop = nlohmann::json::parse(shown.out);
        size_t made = 0;
        for (const auto &object : desktop["objects"])
            made += object["title"].get<std::string>().rfind(tag + "-", 0) == 0;
        if (made == 0) {
            EXPECT_NE(exitCode, 0) << "a run that ended well kept its changes";
            EXPECT_TRUE(Content(database) == before) << "a lost run left nothing";
            ++tally.lost;
        } else {
            EXPECT_EQ(made, 2000u) << "all of the run or none of it";
            ++tally.kept;
        }
        auto next = RunProgram(Program("deskctl"), {"create", "WPFolder", "N" + tag, "OBJECTID=<N" + tag + ">", "<WP_DESKTOP>"});
        EXPECT_EQ(next.exitCode, 0) << next.err;
    }
    return tally;
}

int KillsWanted(int fallback)
{
    const char *text = std::getenv("WKS_KILLS");
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

void KillRound(int kills)
{
    std::random_device device;
    const unsigned seed = std::getenv("WKS_KILL_SEED") != nullptr ? unsigned(std::atol(std::getenv("WKS_KILL_SEED"))) : device();
    std::cout << "seed (WKS_KILL_SEED): " << seed << "\n";
    std::mt19937 random(seed);
    Tally writers = KillWriters(kills, random);
    std::cout << "writer kills: " << kills << ", workstations refused: " << writers.refused
              << ", runs kept: " << writers.kept << ", runs lost: " << writers.lost << "\n";
    Tally refreshes = KillRefreshes(kills, random);
    std::cout << "refresh kills: " << kills << ", workstations refused: " << refreshes.refused
              << ", runs kept: " << refreshes.kept << ", runs lost: " << refreshes.lost << "\n";
    EXPECT_EQ(writers.refused + refreshes.refused, 0);
}

// A short round; the sanitizers make every run slow, so they get fewer kills.
#if defined(__SANITIZE_ADDRESS__)
constexpr int SHORT_ROUND = 3;
#else
constexpr int SHORT_ROUND = 8;
#endif

TEST(RandomKills, NoKillLeavesTheWorkstationRefusedOrHalfWritten)
{
    KillRound(SHORT_ROUND);
}

// The long round: scripts/kill-soak runs it (300 kills of each kind by default).
TEST(RandomKills, DISABLED_ManyKills) { KillRound(KillsWanted(300)); }

} // namespace
