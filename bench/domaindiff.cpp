// The domain diff at scale: a domain of 1,000 users, each assigned 20 to 60 of 2,000
// applications in folder chains three deep, and a change that touches 30 % of the users;
// times `deskctl domain diff` of the two on 2 cores (median of 3) against a budget of 10 s.
// Usage: bench_domaindiff [--cores N] [--runs N] [--keep DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Generates two domain files, the second with a change applied to some users, and times deskctl
// comparing them in a child process held to a few processors. Domain builds both texts from the
// same random sequence, so they differ only where the change is applied. Timed returns the wall
// time and hands back the exit status, and main takes the median. The program succeeds only if the
// last diff exited with 1 and the median is within the budget.
constexpr int USERS = 1000;
constexpr int APPLICATIONS = 2000;
constexpr int ASSIGNED_MIN = 20, ASSIGNED_MAX = 60;
constexpr int TOUCHED_PERCENT = 30;
constexpr double BUDGET_SECONDS = 10.0;

// Pads to four digits, so 7 becomes A0007. The applications and the users' assignments both take
// their IDs from here, which keeps them matching.
std::string Id(int application)
{
    char id[16];
    std::snprintf(id, sizeof id, "A%04d", application);
    return id;
}

// The domain file: applications with chains Group > Team > Desk shared in part, users with
// their assignments; `changed` applies the change to every touched user (one application
// fewer, another more, and an own parameter).
std::string Domain(bool changed)
{
    // The fixed seed makes both calls draw the same numbers. No draw may depend on `changed`, or
    // all users after the first touched one would differ as well.
    std::mt19937 random(22);
    std::string text = "[domain]\nname = \"BENCH\"\ncontroller = \"\\\\\\\\BENCHDC\"\n\n";
    for (int i = 0; i < APPLICATIONS; ++i) {
        // Splits the index like digits of mixed base: 100 gives group 4, team 8 % 6 = 2 and desk 1
        // % 4 = 1. The pattern repeats after 12 * 6 * 4 = 288 applications, which is how chains
        // come to be shared.
        int group = i % 12, team = (i / 12) % 6, desk = (i / 72) % 4;
        text += "[applications." + Id(i) + "]\ntitle = \"Application " + std::to_string(i) + "\"\n";
        text += "[applications." + Id(i) + ".parameters]\n";
        text += "ZRC_FOLDER = \"TITLE=Group " + std::to_string(group) + ";OBJECTID=<ZR_G" + std::to_string(group) +
                ">;ZRC_CHILD_SETUP=TEAM\"\n";
        // The team's ID includes its group, so Team 2 of group 4 is <ZR_G4T2> and stays distinct
        // from Team 2 of group 5.
        text += "TEAM = \"TITLE=Team " + std::to_string(team) + ";OBJECTID=<ZR_G" + std::to_string(group) + "T" +
                std::to_string(team) + ">;ZRC_CHILD_SETUP=DESK\"\n";
        text += "DESK = \"TITLE=Desk " + std::to_string(desk) + "\"\n";
        text += "ZRC_SETUP_POST = \"STARTUPDIR=/srv/a" + std::to_string(i) + "\"\n";
        text += "LINUX_EXEC = \"app" + std::to_string(i) + "\"\n\n";
    }
    for (int u = 0; u < USERS; ++u) {
        // The remainder runs from 0 to 40, so both limits, 20 and 60, can occur.
        int count = ASSIGNED_MIN + static_cast<int>(random() % (ASSIGNED_MAX - ASSIGNED_MIN + 1));
        std::vector<int> chosen;
        // Draws one application more than the user gets, without duplicates. The extra one is
        // drawn for untouched users too, which keeps the random sequence in step between the two
        // files.
        while (static_cast<int>(chosen.size()) < count + 1) {
            int application = static_cast<int>(random() % APPLICATIONS);
            if (std::find(chosen.begin(), chosen.end(), application) == chosen.end())
                chosen.push_back(application);
        }
        int spare = chosen.back();
        chosen.pop_back();
        // Touches the first 30 of every 100 users, 300 of the 1,000.
        bool touched = changed && u % 100 < TOUCHED_PERCENT;
        if (touched) {
            // Dropping the first and adding the spare leaves the count as it was, and the spare is
            // known not to be assigned yet.
            chosen.erase(chosen.begin());
            chosen.push_back(spare);
        }
        char name[16];
        std::snprintf(name, sizeof name, "u%04d", u);
        text += std::string("[users.") + name + "]\napplications = [";
        for (size_t i = 0; i < chosen.size(); ++i)
            text += (i > 0 ? ", \"" : "\"") + Id(chosen[i]) + "\"";
        text += "]\n";
        // After the removal the front is the application drawn second, which the user has in both
        // files, so the parameter is a change of its own.
        if (touched)
            text += std::string("[users.") + name + ".parameters." + Id(chosen.front()) +
                    "]\nZRC_SETUP_PRE = \"MINIMIZED=YES\"\n";
        text += "\n";
    }
    return text;
}

// Runs the program on the first `cores` processors allowed; the wall time in seconds and
// its exit status.
double Timed(const std::vector<std::string> &argv, int cores, int *status)
{
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        cpu_set_t allowed, chosen;
        // Takes the lowest allowed processors: with 4 to 7 allowed and two wanted, 4 and 5. The
        // mask is set before execv because it carries over to the new program.
        CPU_ZERO(&chosen);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cores; ++cpu)
                if (CPU_ISSET(cpu, &allowed)) {
                    CPU_SET(cpu, &chosen);
                    ++taken;
                }
        ::sched_setaffinity(0, sizeof chosen, &chosen);
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            ::_exit(127);
        std::vector<char *> args;
        for (const std::string &arg : argv)
            args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Should the wait fail, this stays 0 and is reported as status 0, which main rejects because
    // it expects 1. An end by signal gives -1.
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    int cores = 2, runs = 3;
    std::string keep;
    // Options are read in pairs, so a last word without a value is ignored, as are unknown names.
    // Counts below 1 or not numeric become 1, so there is at least one run.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--cores")
            cores = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (option == "--keep")
            keep = argv[i + 1];
    }
    std::error_code error;
    fs::path bin = fs::read_symlink("/proc/self/exe", error).parent_path();
    fs::path folder = keep.empty() ? fs::temp_directory_path() / ("bench-domaindiff-" + std::to_string(::getpid()))
                                   : fs::path(keep);
    fs::create_directories(folder);
    fs::path old = folder / "old.toml", now = folder / "new.toml";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // diff reads it.
    std::ofstream(old) << Domain(false);
    std::ofstream(now) << Domain(true);
    ::setenv("WKS_HOME", (folder / "no-workstation").c_str(), 1);
    ::unsetenv("WKS_DOMAIN");
    ::unsetenv("WKS_TRACE");
    std::vector<double> times;
    int status = 0;
    for (int run = 0; run < runs; ++run) {
        times.push_back(Timed({(bin / "deskctl").string(), "domain", "diff", old.string(), now.string()}, cores,
                              &status));
        if (status != 1) {
            std::cerr << "bench_domaindiff: deskctl domain diff exited with " << status << " (1 expected)\n";
            break;
        }
    }
    std::sort(times.begin(), times.end());
    // With an even number of runs this is the upper of the two middle times: of 4 runs, the third
    // fastest.
    double median = times[times.size() / 2];
    std::printf("domain diff: %d users, %d applications, %d-%d each, %d %% touched, %d cores: median %.2f s of %d "
                "(budget %.0f s) %s\n",
                USERS, APPLICATIONS, ASSIGNED_MIN, ASSIGNED_MAX, TOUCHED_PERCENT, cores, median,
                static_cast<int>(times.size()), BUDGET_SECONDS, median <= BUDGET_SECONDS ? "within" : "OVER");
    if (keep.empty())
        fs::remove_all(folder, error);
    return status == 1 && median <= BUDGET_SECONDS ? 0 : 1;
}
