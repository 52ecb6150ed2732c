// deskctl fleet over what a collecting host holds: 1,000 workstations, two runs a day for 30
// days (60,000 entries) written as journal files by systemd-journal-remote, the report timed
// on 2 cores against its budget of 2 s; the peak of the report's own memory (its resident
// size less the journal files it maps) at 3 and at 30 days shows that it does not grow with
// the entries.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runjournal.h"
#include "support/journalfiles.h"
#include "support/programs.h"

namespace {

namespace fs = std::filesystem;

// Generates journal folders for 3 days and for the requested number of days, runs deskctl fleet on
// each several times and prints one row per size. For each size main has WriteFleet fill a folder,
// then calls RunMeasured, which starts the child, samples its memory until it ends and returns a
// Timed; the run with the median time supplies the whole row. Failures and a missed budget end up
// in the exit status, and the scratch folder is removed at the end unless it is to be kept.
constexpr double BUDGET_SECONDS = 2.0;
constexpr uint64_t DAY_US = 86400ull * 1000000;
constexpr uint64_t T0 = 1798761600ull * 1000000; // 2027-01-01T00:00:00Z

struct Options {
    int workstations = 1000;
    int days = 30;
    int cores = 2;
    int runs = 3;
    bool keep = false; // keep the journal folders, and say where
};

struct Timed {
    double seconds = 0;
    long peakKiB = 0;     // the resident size's peak, mapped journal files included
    long peakAnonKiB = 0; // the peak of its own memory (heap and stacks), sampled
    // Stays -1 when the child was ended by a signal or could not be forked or waited for.
    int exitCode = -1;
};

// RssAnon of /proc/PID/status in KiB, -1 when it cannot be read.
long AnonKiB(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    // atol skips the blanks after the label and stops at the unit. Without a matching line kib
    // keeps its -1.
    while (std::fgets(line, sizeof line, file) != nullptr)
        if (std::strncmp(line, "RssAnon:", 8) == 0)
            kib = std::atol(line + 8);
    std::fclose(file);
    return kib;
}

// Runs the program on the first `cores` CPUs with its output thrown away; its wall time and
// peak resident size.
Timed RunMeasured(const std::vector<std::string> &argv, int cores)
{
    // Text still buffered here would be copied into the child, whose freopen would flush it to the
    // real stdout a second time.
    std::fflush(stdout);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (int cpu = 0; cpu < cores; ++cpu)
            CPU_SET(cpu, &set);
        // Set in the child before execv, which keeps the affinity, so the measured program is
        // confined while this process is not.
        sched_setaffinity(0, sizeof set, &set);
        if (std::freopen("/dev/null", "w", stdout) == nullptr)
            _exit(127);
        std::vector<char *> args;
        for (const std::string &word : argv)
            args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv failed; main then sees exit code 127. _exit leaves the parent's
        // exit handlers and buffers alone.
        _exit(127);
    }
    Timed timed;
    int status = 0;
    struct rusage usage {};
    while (pid > 0) {
        // WNOHANG lets the loop alternate between asking for the end and sampling, about once a
        // millisecond. A shorter burst of heap can escape the samples, whereas ru_maxrss is the
        // kernel's own peak.
        pid_t ended = wait4(pid, &status, WNOHANG, &usage);
        if (ended == pid) {
            timed.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            timed.peakKiB = usage.ru_maxrss;
            break;
        }
        if (ended < 0)
            break;
        // Starting from 0, the maximum ignores the -1 of a failed reading.
        timed.peakAnonKiB = std::max(timed.peakAnonKiB, AnonKiB(pid));
        usleep(1000);
    }
    timed.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return timed;
}

// The fleet's journal: one file per hundred workstations, as a collecting host keeps one per
// sender; runs at 07:00–09:00 and 12:00–14:00, a few from the copy, fewer failed.
std::string WriteFleet(const fs::path &folder, const Options &options)
{
    constexpr int PER_FILE = 100;
    // 1,000 workstations give remote-0 to remote-9; with 250, the third file holds only ws-200 to
    // ws-249.
    for (int first = 0; first < options.workstations; first += PER_FILE) {
        std::string text;
        uint64_t seq = 0;
        for (int day = 0; day < options.days; ++day)
            for (int run = 0; run < 2; ++run)
                for (int ws = first; ws < std::min(first + PER_FILE, options.workstations); ++ws) {
                    // Varies the entries without a random source, so the same options give the
                    // same data. Workstation 1 in the first run of day 0 has mix 7919: 20 + 39 =
                    // 59 applications, 400 + 1519 = 1919 ms, and neither a failure nor a copy.
                    uint32_t mix = static_cast<uint32_t>(ws * 7919 + day * 104729 + run * 13);
                    wks::RunJournalEntry entry;
                    entry.host = "ws-" + std::to_string(ws);
                    entry.user = "user" + std::to_string(ws);
                    entry.domain = "ldap://ldap.example.org/ou=office,dc=example,dc=org";
                    entry.domainKind = "directory";
                    entry.applications = 20 + mix % 40;
                    entry.objectsCreated = entry.applications;
                    entry.objectsRemoved = entry.applications;
                    entry.durationMs = 400 + mix % 1600;
                    entry.message = "refresh for " + entry.user + ": exit 0";
                    // Failure is tested first, so a mix divisible by both 97 and 31, such as 0 or
                    // 3007, counts as failed.
                    if (mix % 97 == 0) {
                        entry.outcome = wks::RunOutcome::Failed;
                        entry.exitCode = 2453;
                        entry.cause = "the domain controller cannot be reached";
                    } else if (mix % 31 == 0) {
                        entry.outcome = wks::RunOutcome::Offline;
                        entry.domainKind = "copy";
                        entry.copyAgeSeconds = 3600 * (1 + mix % 48);
                        entry.cause = "from the copy of 2027-01-01T08:00:00Z: no server answered";
                    }
                    // The start of the run's window plus up to 7,199 s: mix 7919 leaves 719, hence
                    // 07:11:59. Times can step back from one workstation to the next within a run,
                    // while seq keeps rising through the file.
                    uint64_t at = T0 + day * DAY_US + (run == 0 ? 7 : 12) * 3600ull * 1000000 +
                                  (mix % 7200) * 1000000ull;
                    testsupport::AppendExportEntry(&text, {at, entry.host, wks::RunJournalFields(entry)}, seq++);
                }
        std::string why =
            testsupport::WriteJournalFile(folder / ("remote-" + std::to_string(first / PER_FILE) + ".journal"), text);
        if (!why.empty())
            return why;
    }
    return "";
}

} // namespace

int main(int argc, char *argv[])
{
    Options options;
    for (int i = 1; i < argc; i += 2) {
        std::string word = argv[i];
        if (word == "--keep") {
            options.keep = true;
            // The loop steps over a word and its value; --keep has no value, so one step is taken
            // back.
            --i;
            continue;
        }
        if (i + 1 >= argc)
            break;
        int value = std::atoi(argv[i + 1]);
        if (word == "--workstations")
            options.workstations = value;
        else if (word == "--days")
            options.days = value;
        else if (word == "--cores")
            options.cores = value;
        else if (word == "--runs")
            options.runs = value;
    }
    // atoi gives 0 for text that is no number, which is refused here too.
    if (options.workstations < 1 || options.days < 3 || options.cores < 1 || options.runs < 1) {
        std::fprintf(stderr, "usage: bench_fleet [--workstations N] [--days D>=3] [--cores C] [--runs R] [--keep]\n");
        return 2;
    }
    if (!std::getenv("WKS_TEST_BIN")) {
        // The programs beside this one.
        std::error_code error;
        fs::path self = fs::read_symlink("/proc/self/exe", error);
        setenv("WKS_TEST_BIN", self.parent_path().c_str(), 1);
    }
    fs::path deskctl = testsupport::Program("deskctl");
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/bench-fleet-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    fs::path scratch = pattern;
    int status = 0;
    std::printf("bench_fleet: deskctl fleet of %d workstations, 2 runs a day, on %d cores (median of %d)\n",
                options.workstations, options.cores, options.runs);
    std::printf("%8s %9s %10s %12s %14s\n", "days", "entries", "seconds", "peak KiB", "own peak KiB");
    for (int days : {3, options.days}) {
        // A copy, since options.days must keep the full size for the budget test below.
        Options size = options;
        size.days = days;
        fs::path folder = scratch / ("days-" + std::to_string(days));
        if (std::string why = WriteFleet(folder, size); !why.empty()) {
            std::fprintf(stderr, "bench_fleet: %s\n", why.c_str());
            status = 1;
            // Leaves the loop rather than main, so that the scratch folder is still dealt with
            // below.
            break;
        }
        std::vector<Timed> runs;
        for (int run = 0; run < options.runs; ++run)
            runs.push_back(RunMeasured({deskctl.string(), "fleet", "--journal", folder.string(), "--json"},
                                       options.cores));
        std::sort(runs.begin(), runs.end(), [](const Timed &a, const Timed &b) { return a.seconds < b.seconds; });
        // With 3 runs this is index 1; with 4 it is index 2, the slower of the middle two. The
        // memory peaks and the exit code belong to this same run and are not medians of their own.
        const Timed &median = runs[runs.size() / 2];
        // Both 0 and 1 are accepted as a finished report; 127 or -1 means that there is nothing to
        // time.
        if (median.exitCode != 0 && median.exitCode != 1) {
            std::fprintf(stderr, "bench_fleet: deskctl fleet exited %d\n", median.exitCode);
            status = 1;
            break;
        }
        std::printf("%8d %9d %10.3f %12ld %14ld\n", days, options.workstations * days * 2, median.seconds,
                    median.peakKiB, median.peakAnonKiB);
        // Only the full size is held to the budget. A miss sets the exit status after its row has
        // been printed.
        if (days == options.days && median.seconds > BUDGET_SECONDS) {
            std::printf("bench_fleet: over the budget of %.1f s\n", BUDGET_SECONDS);
            status = 1;
        }
    }
    // With an error code remove_all reports a failed removal without throwing, and the status
    // stays as measured.
    std::error_code error;
    if (options.keep)
        std::printf("bench_fleet: the journal folders are in %s\n", scratch.c_str());
    else
        fs::remove_all(scratch, error);
    return status;
}
