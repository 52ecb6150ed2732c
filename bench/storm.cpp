// The morning logon storm: N workstations refresh P at a time from a directory of a provider
// and two replicas of the bench's own, and from the same domain as a file, in one run; then
// a second storm in which one replica is killed half-way, and a last refresh with every
// server stopped. Between them: what a refresh of a 20- and of a 1,365-application user
// costs (CPU on the workstation and in slapd, bytes received), and a storm during a publish
// of changed applications, each result compared with the old domain and the new.
// Usage: bench_storm [--workstations N] [--parallel P] [--applications N] [--users N]
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>

#include "bench/countingrelay.h"
#include "bench/stormdomain.h"
#include "core/number.h"
#include "lan/domainfile.h"
#include "lan/ldapclient.h"
#include "support/programs.h"
#include "support/slapd.h"

namespace {

using namespace testsupport;
using namespace storm;

using Clock = std::chrono::steady_clock;

// The ticks are summed over all rounds before dividing, so a reading that is off by one 10 ms tick
// shifts the mean by only 10 / 50 = 0.2 ms per refresh.
constexpr int SIZED_ROUNDS = 50; // slapd's CPU is read in ticks of 10 ms
// One deadline for all the replicas together, not one for each.
constexpr auto REPLICATION_WAIT = std::chrono::seconds(300);

// The cores this process may run on (taskset, a cgroup's cpuset), not the machine's.
unsigned UsableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // The mask may be unreadable, in which case the number of hardware threads serves. That call
    // may answer 0, so the result is held at 1 or more: the allowed throughput is computed from
    // it.
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

// ---- Running many programs, P at a time ----

// Servers (and other processes of the bench's) whose end a wait for a refresh took up: they
// are not to be signalled again. Their wait status.
std::set<pid_t> serversEnded;
// Filled together with serversEnded. A child that RunAll has reaped cannot be waited for again, so
// this is the one place its status can still be read; Storm takes the exit status of the publish
// from here when that happened.
std::map<pid_t, int> endedStatus;

// One run of a program. The home becomes WKS_HOME in the child, which is how many workstations can
// live side by side on one machine.
struct Job {
    std::filesystem::path home;
    std::vector<std::string> arguments; // of the program
    std::string program;
    std::filesystem::path output; // "" : /dev/null
};

// The defaults stand for a job that never ran or whose end was not seen: exit code -1, which every
// caller that looks at the code counts as a failure.
struct Outcome {
    int exitCode = -1;
    double startedMs = 0, endedMs = 0; // since the batch began
    double cpuSeconds = 0;             // the program's own, user and system
    double Latency() const { return endedMs - startedMs; }
};

double Since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Starts the job and returns at once with its process ID, or a negative number when fork fails;
// the caller has to reap it. The program is run by its path, without a search of PATH. Standard
// error is dropped, and standard output too unless the job names a file for it.
pid_t Launch(const Job &job)
{
    // The argument pointers below point into these strings, so the vector must be complete before
    // the first pointer is taken: growing it later could move the strings.
    std::vector<std::string> words{job.program};
    words.insert(words.end(), job.arguments.begin(), job.arguments.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(word.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    // From here to execv this is the child. If execv fails, it must leave through _exit with 127
    // and not return, or a second copy of the bench would run on and its destructors would stop
    // the servers.
    if (pid == 0) {
        ::setenv("WKS_HOME", job.home.c_str(), 1);
        int out = job.output.empty() ? ::open("/dev/null", O_WRONLY)
                                     : ::open(job.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(null, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// Runs the jobs, at most parallel at once; tick is called after each job ends with the
// number ended so far.
std::vector<Outcome> RunAll(const std::vector<Job> &jobs, size_t parallel,
                            const std::function<void(size_t)> &tick = nullptr)
{
    // Indexed like the jobs, whatever order they end in; Failures and the fail-over figures pair
    // outcomes with workstations by this index.
    std::vector<Outcome> outcomes(jobs.size());
    std::map<pid_t, size_t> running;
    Clock::time_point start = Clock::now();
    size_t next = 0, ended = 0;
    // Fills the free places, then waits for one child to end, so a new job starts as soon as
    // another is done. With parallel 2 and three jobs, the third starts when either of the first
    // two ends. parallel must be at least 1, or no job would ever start.
    while (ended < jobs.size()) {
        while (running.size() < parallel && next < jobs.size()) {
            outcomes[next].startedMs = Since(start);
            pid_t pid = Launch(jobs[next]);
            // A job that could not be forked counts as ended with exit code -1. Without the count
            // the loop would wait for a job that never ran.
            if (pid < 0) {
                outcomes[next].endedMs = Since(start);
                ++ended;
            } else {
                running[pid] = next;
            }
            ++next;
        }
        // Reached when the last forks all failed. Waiting here would block on a server, which is
        // also a child but has no reason to end; the loop condition finishes the batch instead.
        if (running.empty())
            continue;
        int status = 0;
        struct rusage usage {};
        // Waits for any child, not just the jobs, since it cannot know which job ends first. wait4
        // also hands over the CPU time of exactly the child it reaped, which a plain wait does
        // not.
        pid_t pid = ::wait4(-1, &status, 0, &usage);
        // Nothing more can be collected, so the jobs not yet accounted for keep their exit code of
        // -1.
        if (pid < 0)
            break;
        // The child may also be a server or the publish that Storm started with Launch. Its end is
        // recorded for those who would otherwise signal or wait for it, and it does not count
        // towards this batch.
        auto found = running.find(pid);
        if (found == running.end()) {
            serversEnded.insert(pid); // a server of ours that ended by itself or was killed
            endedStatus[pid] = status;
            continue;
        }
        Outcome &outcome = outcomes[found->second];
        outcome.endedMs = Since(start);
        // A program ended by a signal has no exit code and is reported as -1.
        outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        running.erase(found);
        ++ended;
        if (tick)
            tick(ended);
    }
    return outcomes;
}

// ---- The servers ----

// CPU seconds a process has used, from /proc; 0 when it is gone.
double ProcessCpuSeconds(pid_t pid)
{
    // The second field of the line is the program's name in parentheses, which may itself hold
    // spaces or parentheses. Splitting therefore starts behind the last closing one, where the
    // fields can be counted reliably.
    std::string stat = FileBytes("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    std::string field;
    // Starts two characters on, past the parenthesis and its space, so fields[0] is the third
    // field of the line, the state. User and system time are the 14th and 15th, hence indices 11
    // and 12.
    for (size_t i = close + 2; i < stat.size(); ++i) {
        if (stat[i] == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += stat[i];
        }
    }
    if (fields.size() < 13)
        return 0;
    // The times are in clock ticks: at 100 ticks a second, 180 user and 70 system ticks give 2.5
    // s.
    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

// Every slapd of the bench, stopped when the bench ends, also on a failure. A server that
// was stopped or killed is never signalled or read again: its process ID may be another's.
struct Servers {
    // The three vectors run in parallel and grow only in Add. The order of adding matters: Storm
    // adds the provider first, then the replicas, and later addresses replica 1 as index 1.
    std::vector<Slapd> started;
    std::vector<bool> running;
    std::vector<double> cpu; // what each used, as last read
    ~Servers() { StopAll(); }
    void Add(const Slapd &server)
    {
        started.push_back(server);
        running.push_back(true);
        cpu.push_back(0);
    }
    // The sum over all servers, those already ended included, so the difference of two calls is
    // what the directory used in between, even if a server was killed meanwhile.
    double CpuSeconds()
    {
        double total = 0;
        // A process that is gone reads as 0. Keeping the larger value holds its last reading, so
        // the total never falls and a difference never turns negative.
        for (size_t i = 0; i < started.size(); ++i) {
            if (running[i] && !serversEnded.count(started[i].pid))
                cpu[i] = std::max(cpu[i], ProcessCpuSeconds(started[i].pid));
            total += cpu[i];
        }
        return total;
    }
    void Kill(size_t i)
    {
        // The last chance to read what the server used: once it is killed and reaped, its entry in
        // /proc is gone.
        CpuSeconds();
        if (running[i] && !serversEnded.count(started[i].pid))
            ::kill(started[i].pid, SIGKILL);
        // Set also when the process had ended by itself. The killed process is not reaped here;
        // the next wait in RunAll takes it up and files it under serversEnded.
        running[i] = false;
    }
    // May be called more than once: Storm calls it before its last refresh and the destructor
    // calls it again, when the cleared running flags leave nothing to do.
    void StopAll()
    {
        CpuSeconds();
        for (size_t i = 0; i < started.size(); ++i)
            if (running[i]) {
                if (!serversEnded.count(started[i].pid))
                    SlapdStop(started[i].pid);
                running[i] = false;
            }
    }
};

// The assignment of the user as a server answers it, "" when it does not.
std::string Assignment(const std::string &url, const std::string &base, const std::string &user)
{
    // A bad URL, a failed connection, a failed search and a missing entry all end in the same
    // empty string, so a caller can simply ask again until the server is ready.
    std::string why;
    std::optional<wks::DirectorySettings> settings = wks::DirectorySettingsRead(url, &why);
    int code = 0;
    std::unique_ptr<wks::DirectoryConnection> connection =
        settings ? wks::DirectoryConnection::Open(*settings, &code, &why) : nullptr;
    std::vector<wks::DirectoryEntry> entries;
    if (!connection ||
        connection->Search("uid=" + user + ",ou=users," + base, "base", "(objectClass=*)", {"zrAssignedApp"}, &entries) != 0 ||
        entries.empty())
        return "";
    // The values are joined in the order the server returns them, so two servers compare equal
    // only if they also agree on the order.
    std::string assigned;
    for (const std::string &value : entries.front().Values("zrassignedapp"))
        assigned += value + " ";
    return assigned;
}

// Polls each replica until it gives the same assignment for this one user as the provider, and
// takes that as the sign that the replica has caught up.
bool Replicated(const std::vector<std::string> &replicas, const std::string &provider, const std::string &base,
                const std::string &user)
{
    // Read once, so the provider must already hold the domain when this is called.
    std::string wanted = Assignment(provider, base, user);
    auto deadline = Clock::now() + REPLICATION_WAIT;
    // An empty answer from the provider never counts as a match, or a replica that is empty too
    // would pass as caught up. In that case the loop runs until the deadline and the result is
    // false.
    for (const std::string &replica : replicas)
        while (wanted.empty() || Assignment(replica, base, user) != wanted) {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    return true;
}

// ---- Figures ----

struct Figures {
    std::string name;
    size_t refreshes = 0, failed = 0;
    double wallSeconds = 0, refreshCpu = 0, directoryCpu = 0; // CPU: seconds per refresh
    double p50 = 0, p95 = 0, p99 = 0, mean = 0;
    unsigned cores = 1;
    double otherCores = 0; // cores that other work on the machine kept busy meanwhile, on average

    double PerSecond() const { return wallSeconds > 0 ? static_cast<double>(refreshes) / wallSeconds : 0; }
    // The refreshes per second the usable cores could carry if they did nothing else: 8 cores at
    // 0.03 s in the program and 0.01 s in slapd per refresh allow 8 / 0.04 = 200. It is 0 when no
    // CPU time was measured, and the callers test for that before dividing by it.
    double Allowed() const
    {
        double cpu = refreshCpu + directoryCpu;
        return cpu > 0 ? cores / cpu : 0;
    }
    // What the cores that other work left to the storm allow.
    double AllowedFree() const
    {
        double cpu = refreshCpu + directoryCpu;
        return cpu > 0 ? std::max(0.0, cores - otherCores) / cpu : 0;
    }
};

// Takes the nearest rank and does not interpolate. The values are passed by copy, so sorting
// leaves the caller's order alone; an empty list gives 0.
double Percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Adding 0.5 before the cut rounds to the nearest index: for 100 values and a share of 0.95,
    // 0.95 * 99 + 0.5 = 94.55 gives index 94, the 95th smallest.
    size_t at = static_cast<size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// CPU seconds that all of the machine's cores have been busy, from /proc/stat.
double MachineBusySeconds()
{
    // The first line sums up all cores. Idle time and time waiting for input or output are read
    // only to reach the fields behind them and are left out of the sum. An unreadable file gives
    // 0.
    std::ifstream stat("/proc/stat");
    std::string label;
    double user = 0, nice = 0, system = 0, idle = 0, wait = 0, irq = 0, softirq = 0, steal = 0;
    if (!(stat >> label >> user >> nice >> system >> idle >> wait >> irq >> softirq >> steal) || label != "cpu")
        return 0;
    return (user + nice + system + irq + softirq + steal) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The figures of one storm; machineBusy is what MachineBusySeconds grew by during it.
Figures Summarise(const std::string &name, const std::vector<Outcome> &outcomes, double wallSeconds,
                  double directoryCpu, size_t failed, double machineBusy)
{
    // The CPU sums are divided by the number of refreshes here, so Figures holds them per refresh,
    // while wallSeconds stays that of the whole storm.
    Figures figures;
    figures.name = name;
    figures.refreshes = outcomes.size();
    figures.failed = failed;
    figures.wallSeconds = wallSeconds;
    figures.cores = UsableCores();
    std::vector<double> latencies;
    double cpu = 0, total = 0;
    for (const Outcome &outcome : outcomes) {
        latencies.push_back(outcome.Latency());
        cpu += outcome.cpuSeconds;
        total += outcome.Latency();
    }
    // At least 1, so that an empty storm gives zeros and not a division by zero.
    double n = std::max<double>(1, static_cast<double>(outcomes.size()));
    figures.refreshCpu = cpu / n;
    figures.directoryCpu = directoryCpu / n;
    figures.p50 = Percentile(latencies, 0.50);
    figures.p95 = Percentile(latencies, 0.95);
    figures.p99 = Percentile(latencies, 0.99);
    figures.mean = total / n;
    // What the machine did beyond the refreshes and slapd, spread over the storm: 60 s busy, less
    // 30 s and 10 s, over 10 s of wall time is 2 cores. The bench's own CPU time falls under other
    // work. The tick counters are coarse and may give slightly less than nothing, hence the floor
    // of 0.
    if (wallSeconds > 0)
        figures.otherCores = std::max(0.0, (machineBusy - cpu - directoryCpu) / wallSeconds);
    return figures;
}

// The first share compares the throughput with what all usable cores allow, the second with what
// is left after other work. Both print as 0 when there is nothing to divide by. CPU times are held
// in seconds and printed in milliseconds.
void PrintTable(const std::vector<Figures> &rows)
{
    std::printf("%-26s %9s %9s %6s %11s %6s %8s %8s %8s %8s %10s %s\n", "", "refresh/s", "allowed/s", "share",
                "other work", "share", "p50 ms", "p95 ms", "p99 ms", "cpu ms", "dir cpu ms", "failures");
    for (const Figures &row : rows)
        std::printf("%-26s %9.1f %9.1f %5.0f%% %5.1f cores %5.0f%% %8.1f %8.1f %8.1f %8.2f %10.2f %zu failed\n",
                    row.name.c_str(), row.PerSecond(), row.Allowed(),
                    row.Allowed() > 0 ? 100 * row.PerSecond() / row.Allowed() : 0, row.otherCores,
                    row.AllowedFree() > 0 ? 100 * row.PerSecond() / row.AllowedFree() : 0, row.p50, row.p95, row.p99,
                    1000 * row.refreshCpu, 1000 * row.directoryCpu, row.failed);
}

// ---- The workstations ----

struct Workstation {
    // Two homes for the same user, one for each back end, so a refresh from the file never touches
    // the desktop made from the directory and both storms start from the same state.
    std::filesystem::path directoryHome, fileHome;
    size_t user = 0;
    size_t firstReplica = 0; // the replica its URL list names first
};

// One job per workstation in the same order, so outcome i belongs to workstation i.
std::vector<Job> RefreshJobs(const std::vector<Workstation> &workstations, bool directory)
{
    std::vector<Job> jobs;
    for (const Workstation &workstation : workstations)
        jobs.push_back({directory ? workstation.directoryHome : workstation.fileHome, {"/r"}, Program("deskrefresh"), ""});
    return jobs;
}

// Workstations whose last run did not create the user's applications.
size_t Failures(const std::vector<Workstation> &workstations, const std::vector<std::vector<size_t>> &assigned,
                const std::vector<Outcome> &outcomes, bool directory, size_t parallel)
{
    // Asks each workstation for its status after the storm instead of relying on the exit code
    // alone. The outcomes must come from a run over the same workstations in the same order.
    std::vector<Job> jobs;
    for (const Workstation &workstation : workstations) {
        std::filesystem::path home = directory ? workstation.directoryHome : workstation.fileHome;
        jobs.push_back({home, {"status", "--json"}, Program("deskctl"), home / "status.json"});
    }
    RunAll(jobs, parallel);
    size_t failed = 0;
    for (size_t i = 0; i < workstations.size(); ++i) {
        std::string status = FileBytes(jobs[i].output);
        // Compared as text, so the spacing must match what deskctl prints. A refresh passes only
        // if it ended with 0, reports the expected number of applications and has an empty
        // failure.
        std::string wanted = "\"applications\": " + std::to_string(assigned[workstations[i].user].size());
        if (outcomes[i].exitCode != 0 || status.find(wanted) == std::string::npos ||
            status.find("\"failure\": \"\"") == std::string::npos)
            ++failed;
    }
    return failed;
}

// Workstations whose desktop holds program objects.
size_t DesktopsKept(const std::vector<Workstation> &workstations, size_t parallel)
{
    // Looks only at the directory homes, since it serves to show what is left on them when no
    // server answers.
    std::vector<Job> jobs;
    for (const Workstation &workstation : workstations)
        jobs.push_back({workstation.directoryHome, {"desktop", "--json"}, Program("deskctl"), workstation.directoryHome / "desktop.json"});
    RunAll(jobs, parallel);
    size_t kept = 0;
    for (const Job &job : jobs)
        if (FileBytes(job.output).find("\"WPProgram\"") != std::string::npos)
            ++kept;
    return kept;
}

// Gives each workstation its domain and logs its user on. The directory home gets a list of three
// URLs separated by spaces, the file home the path of the domain file. Returns false as soon as a
// batch holds a failed job.
bool SetUp(std::vector<Workstation> &workstations, const std::filesystem::path &domainFile,
           const std::vector<std::string> &urls, size_t parallel, bool withFile)
{
    std::vector<Job> init, logon;
    for (Workstation &workstation : workstations) {
        for (bool directory : {true, false}) {
            if (!directory && !withFile)
                continue;
            std::filesystem::path home = directory ? workstation.directoryHome : workstation.fileHome;
            std::filesystem::create_directories(home);
            init.push_back({home, {"init", "--domain", directory ? urls[workstation.firstReplica] : domainFile.string()}, Program("deskctl"), ""});
            logon.push_back({home, {"logon", UserName(workstation.user)}, Program("deskctl"), ""});
        }
    }
    // Two batches in turn and not one mixed list: RunAll runs jobs side by side in no fixed order,
    // and every init has to be finished before the first logon starts.
    for (const auto *jobs : {&init, &logon})
        for (const Outcome &outcome : RunAll(*jobs, parallel))
            if (outcome.exitCode != 0)
                return false;
    return true;
}

// What one refresh of a sized user costs, through a relay that counts the bytes.
struct SizedFigures {
    size_t assigned = 0;
    double refreshCpu = 0, directoryCpu = 0, bytes = 0; // per refresh
    size_t failed = 0;
};

SizedFigures MeasureSized(const TempHome &home, Servers &servers, const Slapd &provider, const std::string &base,
                          size_t assigned)
{
    SizedFigures figures;
    figures.assigned = assigned;
    // The only server in the URL is the relay, so all directory traffic of this workstation passes
    // through it and is counted.
    CountingRelay relay(provider.port);
    std::filesystem::path ws = home.path() / ("sized-" + std::to_string(assigned));
    std::filesystem::create_directories(ws);
    std::string url = "ldap://127.0.0.1:" + std::to_string(relay.Port()) + "/" + base;
    // Three separate batches of one job each, because each step needs the one before it. The first
    // refresh stays outside the measurement, so that every measured one replaces a full desktop.
    RunAll({{ws, {"init", "--domain", url}, Program("deskctl"), ""}}, 1);
    RunAll({{ws, {"logon", SizedName(assigned)}, Program("deskctl"), ""}}, 1);
    RunAll({{ws, {"/r"}, Program("deskrefresh"), ""}}, 1); // yesterday's desktop
    // Both counters are read after the preparation, so its CPU time and bytes are left out.
    double cpuBefore = servers.CpuSeconds();
    uint64_t bytesBefore = relay.Received();
    double cpu = 0;
    // One refresh at a time, so no refresh waits for another.
    for (int round = 0; round < SIZED_ROUNDS; ++round)
        for (const Outcome &outcome : RunAll({{ws, {"/r"}, Program("deskrefresh"), ""}}, 1)) {
            cpu += outcome.cpuSeconds;
            figures.failed += outcome.exitCode != 0 ? 1 : 0;
        }
    figures.refreshCpu = cpu / SIZED_ROUNDS;
    // The sum over all servers. Only the provider is asked through the relay, so the replicas add
    // just what they use while idle.
    figures.directoryCpu = (servers.CpuSeconds() - cpuBefore) / SIZED_ROUNDS;
    figures.bytes = static_cast<double>(relay.Received() - bytesBefore) / SIZED_ROUNDS;
    return figures;
}

// Program objects of the workstation's desktop, and how many carry the changed title.
std::pair<size_t, size_t> Titles(const std::string &desktopJson)
{
    std::pair<size_t, size_t> counted{0, 0};
    // The closing quote belongs to the text searched for, so the tag counts only at the very end
    // of a title and not somewhere within it.
    const std::string program = "Application A", changed = std::string(CHANGED_TAG) + "\"";
    // Each match begins a title. The next quote ends it, and the comparison starts the length of
    // the tag before that quote.
    for (size_t at = desktopJson.find(program); at != std::string::npos; at = desktopJson.find(program, at + 1)) {
        ++counted.first;
        size_t end = desktopJson.find('"', at);
        if (end != std::string::npos && desktopJson.compare(end - std::string_view(CHANGED_TAG).size(), changed.size(), changed) == 0)
            ++counted.second;
    }
    return counted;
}

// The order of the steps matters: the storms are measured while all servers run, the kill comes
// after everything that needs replica 1, and the servers are stopped last. Returns 1 only when the
// preparation fails.
int Storm(size_t count, size_t parallel, size_t applications, size_t users)
{
    // Declared before the servers and so destroyed after them: on every return the servers are
    // stopped while their directories still belong to a living home.
    TempHome home;
    Servers servers;
    std::string why;
    const std::string base = "ou=storm,dc=test";
    // For each user the numbers of the applications assigned to it. All expected results below are
    // derived from this table, so the domain's text and its LDIF must be built from the same one.
    std::vector<std::vector<size_t>> assigned = Assignments(users, applications);
    std::string text = DomainText(assigned, applications);
    // A directory larger than a domain file may be is loaded by slapadd, and has no file twin.
    const bool withFile = text.size() <= wks::DOMAIN_FILE_MAX;
    std::filesystem::path domainFile = home.path() / "storm.toml";
    SlapdOptions providerOptions;
    if (withFile) {
        domainFile = WriteFile(home, "storm.toml", text);
    } else {
        providerOptions.preload = WriteFile(home, "storm.ldif", DomainLdif(base, assigned, applications));
    }
    text.clear();
    std::optional<Slapd> provider = SlapdStart(home.path() / "provider", providerOptions, &why);
    if (!provider) {
        std::cerr << "bench_storm: " << why << "\n";
        return 1;
    }
    // Added as soon as it runs, so that every early return from here on stops it.
    servers.Add(*provider);
    const std::string providerUrl = "ldap://127.0.0.1:" + std::to_string(provider->port);
    for (const char *name : {"replica1", "replica2"}) {
        SlapdOptions replicaOptions;
        replicaOptions.providerUrl = providerUrl;
        std::optional<Slapd> replica = SlapdStart(home.path() / name, replicaOptions, &why);
        if (!replica) {
            std::cerr << "bench_storm: " << why << "\n";
            return 1;
        }
        servers.Add(*replica);
    }
    std::filesystem::path password = WritePasswordFile(home.path(), "admin.password", SLAPD_ADMIN_PASSWORD);
    // The import runs when the replicas are already up, so they receive the domain through
    // replication. A preloaded provider has it from the start.
    if (withFile) {
        ProgramResult imported =
            RunProgram(Program("deskctl"), {"domain", "import", "--bind-dn", SLAPD_ADMIN, "--password-file", password.string(), domainFile.string(), provider->Url(base)},
                       {{"WKS_HOME", (home.path() / "admin").string()}});
        if (imported.exitCode != 0) {
            std::cerr << "bench_storm: import: " << imported.err;
            return 1;
        }
    }
    // Copies, taken by index: the provider was added first, so the replicas are 1 and 2.
    const Slapd replica1 = servers.started[1], replica2 = servers.started[2];
    // Without this wait the first refreshes could meet a replica that lacks their user, and would
    // count as failures of the storm.
    if (!Replicated({replica1.Url(base), replica2.Url(base)}, provider->Url(base), base, SizedName(SIZED_USERS[1]))) {
        std::cerr << "bench_storm: the replicas did not catch up\n";
        return 1;
    }
    // Half the workstations name one replica first, half the other; the provider last.
    const std::vector<std::string> urls{replica1.Url(base) + " " + replica2.Url(base) + " " + provider->Url(base),
                                        replica2.Url(base) + " " + replica1.Url(base) + " " + provider->Url(base)};
    std::vector<Workstation> workstations(count);
    // Users are dealt out in turn: with 4 users, workstation 5 gets user 1 and the URL list that
    // starts with replica 2. With more workstations than users, several share one user.
    for (size_t i = 0; i < count; ++i)
        workstations[i] = {home.path() / "ws" / std::to_string(i), home.path() / "wsf" / std::to_string(i), i % users, i % 2};
    std::printf("bench_storm: %zu workstations, %zu at a time, %zu applications, %zu users, %u usable cores%s\n", count,
                parallel, applications, users, UsableCores(), withFile ? "" : " (no domain file: too large for one)");
    if (!SetUp(workstations, domainFile, urls, parallel, withFile)) {
        std::cerr << "bench_storm: setting up the workstations failed\n";
        return 1;
    }
    // Yesterday's desktops: every storm refresh removes what the last one made.
    for (bool directory : {true, false})
        if (directory || withFile)
            RunAll(RefreshJobs(workstations, directory), parallel);

    std::vector<Figures> first;
    // The directory comes first, so first[0] is its row and first[1], if present, that of the
    // file; the comparison below relies on this.
    for (bool directory : {true, false}) {
        if (!directory && !withFile)
            continue;
        double cpuBefore = servers.CpuSeconds(), busyBefore = MachineBusySeconds();
        Clock::time_point start = Clock::now();
        std::vector<Outcome> outcomes = RunAll(RefreshJobs(workstations, directory), parallel);
        // Wall time and CPU are taken before Failures runs, since its status jobs would otherwise
        // count as part of the storm.
        double wall = std::chrono::duration<double>(Clock::now() - start).count();
        double busy = MachineBusySeconds() - busyBefore;
        double directoryCpu = directory ? servers.CpuSeconds() - cpuBefore : 0;
        size_t failed = Failures(workstations, assigned, outcomes, directory, parallel);
        first.push_back(
            Summarise(directory ? "storm, directory" : "storm, file", outcomes, wall, directoryCpu, failed, busy));
    }
    std::printf("\nThe storm\n");
    PrintTable(first);
    // Without a domain file the empty figures stand in: their zero failures leave the sums below
    // unchanged, and the ratios are not judged.
    const Figures directory = first[0], file = withFile ? first[1] : Figures{};
    // The file back end has no server, so its cost is that of the program alone. The tiny lower
    // bound keeps the division defined when no CPU time was measured.
    double cpuRatio = withFile ? (directory.refreshCpu + directory.directoryCpu) / std::max(1e-9, file.refreshCpu) : 0;
    double wallRatio = withFile ? directory.mean / std::max(1e-9, file.mean) : 0;

    // One refresh at a time of a small and a large assignment, from the provider.
    std::printf("\nOne refresh of a sized user, from the provider (mean of %d)\n", SIZED_ROUNDS);
    std::printf("%-12s %14s %14s %16s %s\n", "assigned", "deskrefresh ms", "slapd ms", "bytes received", "failures");
    for (size_t sized : SIZED_USERS) {
        // A user cannot have more applications than the domain: in a run with 1,000 the large user
        // is measured with 1,000.
        SizedFigures figures = MeasureSized(home, servers, *provider, base, std::min(sized, applications));
        std::printf("%-12zu %14.2f %14.2f %16.0f %zu\n", figures.assigned, 1000 * figures.refreshCpu,
                    1000 * figures.directoryCpu, figures.bytes, figures.failed);
    }

    // A storm during a publish of changed applications: each result is the old domain's or
    // the new one's, whole.
    if (withFile) {
        // The changed applications are those with numbers below this, which is how the expected
        // count for each user is found further down.
        size_t changed = std::min<size_t>(2000, applications);
        std::filesystem::path newFile = WriteFile(home, "storm-new.toml", DomainText(assigned, applications, changed));
        // Storms one after another while the publish runs, each result compared.
        Job publish{home.path() / "admin",
                    {"domain", "publish", "--bind-dn", SLAPD_ADMIN, "--password-file", password.string(), "--yes",
                     newFile.string(), provider->Url(base)},
                    Program("deskctl"),
                    ""};
        std::filesystem::create_directories(publish.home);
        Clock::time_point publishStart = Clock::now();
        // Started without waiting, so that the storms overlap with it. RunAll waits for any child
        // and may reap it, which is why the check for its end below looks in two places.
        pid_t publishing = Launch(publish);
        size_t oldWhole = 0, newWhole = 0, mixed = 0, failedRefreshes = 0, storms = 0;
        int publishStatus = -1;
        std::vector<Job> shown;
        for (const Workstation &workstation : workstations)
            shown.push_back({workstation.directoryHome, {"desktop", "--json"}, Program("deskctl"), workstation.directoryHome / "desktop.json"});
        // One storm more after the publish ended.
        for (bool ended = false, last = false; !last; ++storms) {
            last = ended;
            std::vector<Outcome> outcomes = RunAll(RefreshJobs(workstations, true), parallel);
            RunAll(shown, parallel);
            for (size_t i = 0; i < count; ++i) {
                failedRefreshes += outcomes[i].exitCode != 0 ? 1 : 0;
                auto [programs, renamed] = Titles(FileBytes(shown[i].output));
                const std::vector<size_t> &ids = assigned[workstations[i].user];
                // How many titles the new domain changes for this user. With 20 applications of
                // which 12 changed, 20 programs with 0 changed titles are the old domain, 20 with
                // 12 the new one, and 20 with 7 or only 19 programs are neither.
                size_t wantedChanged = 0;
                for (size_t id : ids)
                    wantedChanged += id < changed ? 1 : 0;
                // A user without changed applications looks the same in both domains; the last
                // condition keeps it out of the old count, and it falls to the new one.
                if (programs == ids.size() && renamed == 0 && wantedChanged != 0)
                    ++oldWhole;
                else if (programs == ids.size() && renamed == wantedChanged)
                    ++newWhole;
                else
                    ++mixed;
            }
            // serversEnded is asked first, because waitpid would fail for a process that RunAll
            // has already reaped. WNOHANG lets the storms go on while the publish still runs.
            if (!ended && (serversEnded.count(publishing) || ::waitpid(publishing, &publishStatus, WNOHANG) == publishing)) {
                if (serversEnded.count(publishing))
                    publishStatus = endedStatus[publishing];
                ended = true;
            }
        }
        double publishWall = std::chrono::duration<double>(Clock::now() - publishStart).count();
        std::vector<Outcome> outcomes{Outcome{}};
        outcomes[0].exitCode = WIFEXITED(publishStatus) ? WEXITSTATUS(publishStatus) : -1;
        std::printf("\nStorms during a publish of %zu changed applications (publish exit %d, %.1f s; %zu storms, the "
                    "last after it)\n",
                    changed, outcomes[0].exitCode, publishWall, storms);
        std::printf("  %zu refreshes saw the old domain whole, %zu the new one whole, %zu neither; %zu failed\n", oldWhole,
                    newWhole, mixed, failedRefreshes);
    }

    // The second storm: replica 1 is killed when half the refreshes have ended.
    double cpuBefore = servers.CpuSeconds();
    double killedAtMs = 0, busyBefore = MachineBusySeconds();
    Clock::time_point start = Clock::now();
    // The callback runs on this thread between two waits of RunAll, so the kill needs no locking.
    // It falls at a fixed number of ended refreshes, not at a fixed time, and so lies mid-storm on
    // fast and slow machines alike.
    std::vector<Outcome> outcomes = RunAll(RefreshJobs(workstations, true), parallel, [&](size_t ended) {
        if (ended == count / 2 && killedAtMs == 0) {
            servers.Kill(1);
            // 0 means not yet killed, so the time is kept above it. It can be compared with
            // endedMs, as start is taken just before RunAll takes its own.
            killedAtMs = std::max(1e-3, Since(start));
        }
    });
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    double busy = MachineBusySeconds() - busyBefore;
    // Includes replica 1 up to its end, because Kill reads its CPU time before sending the signal.
    double directoryCpu = servers.CpuSeconds() - cpuBefore;
    size_t failed = Failures(workstations, assigned, outcomes, true, parallel);
    Figures failOver = Summarise("replica killed mid-storm", outcomes, wall, directoryCpu, failed, busy);
    std::vector<double> turned, others;
    // Refreshes that ended after the kill were either under way at that moment or started later.
    // Those whose list begins with replica 1 have to turn to the next server; the others in the
    // same period show what the load alone costs.
    for (size_t i = 0; i < count; ++i) {
        bool afterKill = outcomes[i].endedMs > killedAtMs;
        if (afterKill && workstations[i].firstReplica == 0)
            turned.push_back(outcomes[i].Latency());
        else if (afterKill)
            others.push_back(outcomes[i].Latency());
    }
    std::printf("\nThe second storm, replica 1 killed after %zu of %zu refreshes\n", count / 2, count);
    PrintTable({failOver});
    std::printf("fail-over: %zu refreshes ended after the kill on workstations that name replica 1 first: "
                "p50 %.1f ms, p99 %.1f ms (the others meanwhile: p50 %.1f ms, p99 %.1f ms)\n",
                turned.size(), Percentile(turned, 0.5), Percentile(turned, 0.99), Percentile(others, 0.5),
                Percentile(others, 0.99));

    // Last: every server stopped.
    servers.StopAll();
    // No server can answer now, so what counts is that the refresh leaves the desktop of the last
    // good one in place. Exit codes other than 0 are reported at the end but are not among the
    // targets.
    std::vector<Outcome> last = RunAll(RefreshJobs(workstations, true), parallel);
    size_t kept = DesktopsKept(workstations, parallel);
    std::printf("\nEvery server stopped: %zu of %zu workstations kept their desktop\n", kept, count);

    std::printf("\nTargets (ratios, independent of the number of cores)\n");
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    // The verdict uses the share of all usable cores; the share of the free ones is printed beside
    // it, to show how much of a miss is due to other work.
    double share = directory.Allowed() > 0 ? directory.PerSecond() / directory.Allowed() : 0;
    double shareFree = directory.AllowedFree() > 0 ? directory.PerSecond() / directory.AllowedFree() : 0;
    std::printf("  throughput / what the cores allow: %.0f%%; / what the cores that other work left allow: %.0f%% "
                "(at least 80%%): %s\n",
                100 * share, 100 * shareFree, verdict(share >= 0.8));
    // The verdict multiplies instead of dividing, so it stays defined when p50 is 0. A p50 of 40
    // ms and a p99 of 110 ms give 2.75 and meet the target.
    std::printf("  p99 / p50, storm: %.2f; with the kill: %.2f (at most 3): %s\n", directory.p99 / directory.p50,
                failOver.p99 / failOver.p50,
                verdict(directory.p99 <= 3 * directory.p50 && failOver.p99 <= 3 * failOver.p50));
    if (withFile)
        std::printf("  directory / file per refresh: CPU %.2f, wall %.2f (at most 1.5): %s\n", cpuRatio, wallRatio,
                    verdict(cpuRatio <= 1.5 && wallRatio <= 1.5));
    std::printf("  failures: %zu in the storm, %zu with the kill (0): %s\n", directory.failed + file.failed,
                failOver.failed, verdict(directory.failed + file.failed + failOver.failed == 0));
    std::printf("\nWhere the CPU of a refresh goes (ms): directory back end %.2f in deskrefresh + %.2f in slapd; "
                "file back end %.2f in deskrefresh. Latency per refresh (mean ms): directory %.1f, file %.1f.\n",
                1000 * directory.refreshCpu, 1000 * directory.directoryCpu, 1000 * file.refreshCpu, directory.mean,
                file.mean);
    // Other work on the machine takes cores that the allowed throughput counts as the storm's.
    std::string load = FileBytes("/proc/loadavg");
    std::printf("Load of the machine at the end (1, 5, 15 minutes): %s", load.empty() ? "unknown\n" : load.c_str());
    size_t lastFailed = 0;
    for (const Outcome &outcome : last)
        lastFailed += outcome.exitCode != 0 ? 1 : 0;
    if (lastFailed != 0)
        std::printf("With every server stopped, %zu refreshes did not end with 0\n", lastFailed);
    // A missed target does not change the exit code: 0 says that the bench ran to its end, and the
    // verdicts have to be read from the output.
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    static const struct option OPTIONS[] = {
        {"workstations", required_argument, nullptr, 'w'},
        {"parallel", required_argument, nullptr, 'p'},
        {"applications", required_argument, nullptr, 'a'},
        {"users", required_argument, nullptr, 'u'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // 0 users means that the option was not given; each workstation then gets a user of its own.
    size_t workstations = 1000, parallel = 100, applications = 2000, users = 0;
    int option;
    while ((option = getopt_long(argc, argv, "", OPTIONS, nullptr)) != -1) {
        // Reads the argument of the current option and gives nothing when it is no number or out
        // of range. The branch is then not taken, and the chain ends in the usage text with exit
        // code 2.
        auto value = [](size_t least, size_t most) {
            return wks::ParseDecimal<size_t>(optarg ? optarg : "", least, most);
        };
        std::optional<size_t> given;
        if (option == 'w' && (given = value(1, 100000)))
            workstations = *given;
        else if (option == 'p' && (given = value(1, 10000)))
            parallel = *given;
        else if (option == 'a' && (given = value(100, 1000000)))
            applications = *given;
        else if (option == 'u' && (given = value(1, 1000000)))
            users = *given;
        else {
            std::fprintf(option == 'h' ? stdout : stderr, "usage: bench_storm [--workstations N] [--parallel P] "
                                                          "[--applications N] [--users N]\n");
            return option == 'h' ? 0 : 2;
        }
    }
    // A value from outside wins; otherwise the programs are looked for beside the running
    // executable. Both variables are set before Storm starts the first program.
    if (std::getenv("WKS_TEST_BIN") == nullptr)
        setenv("WKS_TEST_BIN", std::filesystem::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
    if (std::getenv("WKS_SOURCE_DIR") == nullptr)
        setenv("WKS_SOURCE_DIR", WKS_SOURCE_DIR_DEFAULT, 1);
    return Storm(workstations, parallel, applications, users == 0 ? workstations : users);
}
