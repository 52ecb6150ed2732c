// Scale benchmark: builds a workstation with a generated domain of N applications and a
// desktop holding M objects of the user's own, then times steady-state CLEANINI refreshes of
// the real deskrefresh and, in the same run, the import of the final state's dump by the
// sqlite3 command-line program, which is what writing the result once costs at the least;
// then the first desktop export of a workstation of 1,000 applications against its refresh,
// the steady export of the same workstation (nothing changed since the last one), and a
// steady logon (deskctl session) with a session bus against one without.
// A "floor" case times a run without the refresh switch (start, checks, open, the run's
// record, commit) against the sqlite3 program inserting one row into a copy of the same
// database. Last, every speed target with its limit and what each build reached.
//
//   bench_scale [--bin DIR] [--base-bin DIR] [--runs R] [--case N,M,shared|distinct[,desktop|floor]]...
//   bench_scale --prepare DIR --case ...   (only sets up DIR/home for the first case and
//                                           refreshes it once, to profile a refresh by hand)
//
// --bin names the folder of deskrefresh and deskctl (default: the folder of this program);
// --base-bin runs every case against a second build as well, on a copy of the same
// workstation, and prints both side by side. Without --case the standard cases run.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pmwin.h"
#include "platform/wpobject.h"

namespace {

namespace fs = std::filesystem;

struct Case {
    int applications = 0;     // N, assigned to the one user
    int userObjects = 0;      // M, made once with their own object IDs
    bool sharedChains = true; // 20×5×3 shared folders, or three folders of its own per application
    bool onDesktop = false;   // the user's objects lie on the desktop itself, not in a folder of theirs
    bool floor = false;       // time a run without the switch against a one-row insert
    int runs = 5;
};

struct Timing {
    double refreshMs = 0;
    double importMs = 0;
    long peakRssKiB = 0;
    bool failed = false;
};

// What the targets are read from, for one build: keyed by the case's label ("1000 shared",
// "1365 distinct", "floor 50", "first export 1000", "steady export 1000", "logon 50", ...), the
// ratio or share that case printed; the largest peak RSS of any refresh, in KiB.
struct Figures {
    std::vector<std::pair<std::string, double>> values;
    std::vector<std::pair<std::string, double>> refreshMs; // a case's refresh time, for the slope
    long peakRssKiB = 0;

    void Put(const std::string &label, double value) { values.emplace_back(label, value); }
    std::optional<double> Get(const std::string &label, bool time = false) const
    {
        for (const auto &[key, value] : time ? refreshMs : values)
            if (key == label)
                return value;
        return std::nullopt;
    }
};

struct Child {
    double elapsedMs = 0;
    long maxRssKiB = 0;
    int status = -1;
};

// Runs argv with stdin (or /dev/null) and stdout (or /dev/null) redirected; its time and
// peak resident size.
Child Run(const std::vector<std::string> &argv, const std::string &input = "",
          const std::string &output = "")
{
    Child child;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
        int out = output.empty() ? open("/dev/null", O_WRONLY)
                                 : open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        std::vector<char *> args;
        for (const std::string &word : argv)
            args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    if (pid < 0)
        return child;
    int status = 0;
    struct rusage usage {};
    if (wait4(pid, &status, 0, &usage) != pid)
        return child;
    child.elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    child.maxRssKiB = usage.ru_maxrss;
    child.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return child;
}

std::string AppId(int i)
{
    char id[16];
    std::snprintf(id, sizeof(id), "APP%05d", i);
    return id;
}

// A domain of n applications, each in a chain three folders deep, all assigned to "bench".
std::string DomainText(const Case &c)
{
    std::string text = "[domain]\nname = \"BENCH\"\ncontroller = \"\\\\\\\\BENCHDC\"\n"
                       "logon_server = \"\\\\\\\\BENCHDC\"\n\n";
    for (int i = 0; i < c.applications; ++i) {
        std::string id = AppId(i);
        // Shared: application i lies in Group (i mod 20) > Shelf (i/20 mod 5) > Box (i/100 mod 3).
        int top = c.sharedChains ? i % 20 : i;
        int middle = c.sharedChains ? (i / 20) % 5 : 0;
        int inner = c.sharedChains ? (i / 100) % 3 : 0;
        std::string topId = "<BF_" + std::to_string(top) + ">";
        std::string middleId = "<BF_" + std::to_string(top) + "_" + std::to_string(middle) + ">";
        std::string innerId = "<BF_" + std::to_string(top) + "_" + std::to_string(middle) + "_" +
                              std::to_string(inner) + ">";
        text += "[applications." + id + "]\ntitle = \"Application " + std::to_string(i) + "\"\n" +
                "icon = \"/usr/share/pixmaps/" + id + ".png\"\n" + "[applications." + id +
                ".parameters]\n" + "ZRC_FOLDER = \"TITLE=Group " + std::to_string(top) +
                ";OBJECTID=" + topId + ";ZRC_CHILD_SETUP=SHELF\"\n" + "SHELF = \"TITLE=Shelf " +
                std::to_string(middle) + ";OBJECTID=" + middleId + ";ZRC_CHILD_SETUP=BOX\"\n" +
                "BOX = \"TITLE=Box " + std::to_string(inner) + ";OBJECTID=" + innerId + "\"\n" +
                "ZRC_SETUP_PRE = \"MINIMIZED=NO\"\nZRC_SETUP_POST = \"STARTUPDIR=/srv/" + id + "\"\n\n";
    }
    text += "[users.bench]\napplications = [";
    for (int i = 0; i < c.applications; ++i)
        text += (i > 0 ? ", \"" : "\"") + AppId(i) + "\"";
    text += "]\n";
    return text;
}

// Makes the user's M objects, each with its own object ID, in one session of this process.
bool MakeUserObjects(const Case &c)
{
    HAB anchor = WinInitialize(0);
    if (anchor == 0)
        return false;
    bool made = true;
    std::string location = "<WP_DESKTOP>";
    if (!c.onDesktop && c.userObjects > 0) {
        made = WinCreateObject("WPFolder", "My Things", "OBJECTID=<USER_THINGS>", "<WP_DESKTOP>", 0) != 0;
        location = "<USER_THINGS>";
    }
    for (int i = 0; made && i < c.userObjects; ++i) {
        std::string setup = "EXENAME=/usr/bin/true;PARAMETERS=" + std::to_string(i) +
                            ";OBJECTID=<USER_ITEM_" + std::to_string(i) + ">";
        made = WinCreateObject("WPProgram", ("Item " + std::to_string(i)).c_str(), setup.c_str(),
                               location.c_str(), 0) != 0;
    }
    return WinTerminate(anchor) && made;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// One warm-up refresh, then per run: a timed refresh, a dump of its result, a timed import
// of that dump into a new database.
Timing Measure(const Case &c, const fs::path &bin, const fs::path &home, const fs::path &scratch)
{
    Timing timing;
    setenv("WKS_HOME", home.c_str(), 1);
    std::string refresh = (bin / "deskrefresh").string();
    if (Run({refresh, "/r"}).status != 0) {
        timing.failed = true;
        return timing;
    }
    std::vector<double> refreshes, imports;
    fs::path dump = scratch / "dump.sql", fresh = scratch / "fresh.db";
    for (int run = 0; run < c.runs; ++run) {
        Child refreshed = Run({refresh, "/r"});
        Child dumped = Run({"sqlite3", (home / "workstation.db").string(), ".dump"}, "", dump.string());
        fs::remove(fresh);
        Child imported = Run({"sqlite3", fresh.string()}, dump.string());
        if (refreshed.status != 0 || dumped.status != 0 || imported.status != 0) {
            timing.failed = true;
            return timing;
        }
        refreshes.push_back(refreshed.elapsedMs);
        imports.push_back(imported.elapsedMs);
        timing.peakRssKiB = std::max(timing.peakRssKiB, refreshed.maxRssKiB);
    }
    timing.refreshMs = Median(refreshes);
    timing.importMs = Median(imports);
    return timing;
}

// Points the environment at the workstation of `home` and at a user of its own below scratch,
// whose folders the export writes; that user's home.
fs::path ExportUser(const fs::path &home, const fs::path &scratch)
{
    setenv("WKS_HOME", home.c_str(), 1);
    fs::path user = scratch / "export-user";
    setenv("HOME", user.c_str(), 1);
    setenv("XDG_DATA_HOME", (user / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (user / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (user / "state").c_str(), 1);
    return user;
}

// The first desktop export of the workstation of `home`, into empty folders below scratch,
// per run; the median in ms, or a negative number when an export failed.
double MeasureExport(int runs, const fs::path &bin, const fs::path &home, const fs::path &scratch)
{
    fs::path user = ExportUser(home, scratch);
    std::vector<double> exports;
    for (int run = 0; run < runs; ++run) {
        fs::remove_all(user);
        Child exported = Run({(bin / "deskctl").string(), "export", "--xdg", "--desktop-dir", (user / "Desktop").string()});
        if (exported.status != 0)
            return -1;
        exports.push_back(exported.elapsedMs);
    }
    fs::remove_all(user);
    return Median(exports);
}

// The steady export of the workstation of `home`: the export that follows one which changed
// nothing, per run; the median in ms, or a negative number when an export failed. The files
// are first left to settle (the export trusts how it last saw a file only once that file's
// change time lies two seconds back) and exported over once, as at a second logon.
double MeasureSteadyExport(int runs, const fs::path &bin, const fs::path &home, const fs::path &scratch)
{
    fs::path user = ExportUser(home, scratch);
    fs::remove_all(user);
    const std::vector<std::string> exportWords = {(bin / "deskctl").string(), "export", "--xdg", "--desktop-dir",
                                                  (user / "Desktop").string()};
    if (Run(exportWords).status != 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    if (Run(exportWords).status != 0)
        return -1;
    std::vector<double> exports;
    for (int run = 0; run < runs; ++run) {
        Child exported = Run(exportWords);
        if (exported.status != 0)
            return -1;
        exports.push_back(exported.elapsedMs);
    }
    fs::remove_all(user);
    return Median(exports);
}

// A steady logon (deskctl session, after two that set the desktop up and marked its
// launchers) of the running user on the workstation of `home`, run by run without a session
// bus and with one (a dbus-daemon of its own, and GVfs's metadata store where installed);
// the medians in ms, both negative when a logon failed or no bus could be started.
std::pair<double, double> MeasureLogon(int runs, const fs::path &bin, const fs::path &home, const fs::path &scratch)
{
    setenv("WKS_HOME", home.c_str(), 1);
    fs::path user = scratch / "logon-user";
    fs::remove_all(user);
    setenv("HOME", user.c_str(), 1);
    setenv("XDG_DATA_HOME", (user / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (user / "config").c_str(), 1);
    setenv("XDG_STATE_HOME", (user / "state").c_str(), 1);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
    fs::path socket = scratch / "bus";
    std::string address = "unix:path=" + socket.string();
    pid_t bus = fork();
    if (bus == 0) {
        int quiet = open("/dev/null", O_RDWR);
        dup2(quiet, 1);
        dup2(quiet, 2);
        execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", ("--address=" + address).c_str(), nullptr);
        _exit(127);
    }
    std::pair<double, double> failed{-1, -1};
    if (bus < 0)
        return failed;
    for (int wait = 0; wait < 100 && !fs::exists(socket); ++wait)
        usleep(20000);
    std::vector<std::string> session = {(bin / "deskctl").string(), "session", "--desktop-dir",
                                        (user / "Desktop").string()};
    auto logon = [&](bool withBus) {
        if (withBus)
            setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
        else
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        return Run(session);
    };
    std::vector<double> without, with;
    bool sound = fs::exists(socket) && logon(true).status == 0 && logon(true).status == 0;
    for (int run = 0; sound && run < runs; ++run) {
        Child plain = logon(false), onBus = logon(true);
        sound = plain.status == 0 && onBus.status == 0;
        without.push_back(plain.elapsedMs);
        with.push_back(onBus.elapsedMs);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    kill(bus, SIGTERM);
    waitpid(bus, nullptr, 0);
    fs::remove_all(user);
    return sound ? std::make_pair(Median(without), Median(with)) : failed;
}

// Runs without the switch after one refresh, each paired with sqlite3 inserting one row into
// a copy of the database as that refresh left it; the medians of FLOOR_RUNS_PER_RUN × runs.
constexpr int FLOOR_RUNS_PER_RUN = 8;

Timing MeasureFloor(const Case &c, const fs::path &bin, const fs::path &home, const fs::path &scratch)
{
    Timing timing;
    setenv("WKS_HOME", home.c_str(), 1);
    std::string program = (bin / "deskrefresh").string();
    fs::path copy = scratch / "insert.db";
    fs::remove(copy);
    if (Run({program, "/r"}).status != 0 || Run({program}).status != 0 ||
        !fs::copy_file(home / "workstation.db", copy)) {
        timing.failed = true;
        return timing;
    }
    std::vector<double> runs, inserts;
    for (int run = 0; run < c.runs * FLOOR_RUNS_PER_RUN; ++run) {
        Child plain = Run({program});
        std::string insert = "INSERT INTO setting(name, value) VALUES('bench " + std::to_string(run) + "', 'x')";
        Child inserted = Run({"sqlite3", copy.string(), insert});
        if (plain.status != 0 || inserted.status != 0) {
            timing.failed = true;
            return timing;
        }
        runs.push_back(plain.elapsedMs);
        inserts.push_back(inserted.elapsedMs);
        timing.peakRssKiB = std::max(timing.peakRssKiB, plain.maxRssKiB);
    }
    timing.refreshMs = Median(runs);
    timing.importMs = Median(inserts);
    return timing;
}

// A new workstation for the case under scratch/home: init, logon, the user's objects.
bool Prepare(const Case &c, const fs::path &bin, const fs::path &scratch)
{
    fs::path domain = scratch / "domain.toml";
    std::ofstream(domain) << DomainText(c);
    fs::path home = scratch / "home";
    setenv("WKS_HOME", home.c_str(), 1);
    std::string deskctl = (bin / "deskctl").string();
    return Run({deskctl, "init", "--domain", domain.string()}).status == 0 &&
           Run({deskctl, "logon", "bench"}).status == 0 && MakeUserObjects(c);
}

std::string Cells(const Timing &t)
{
    if (t.failed)
        return "| failed | | | |";
    char text[160];
    std::snprintf(text, sizeof(text), "| %8.1f | %6.1f | %5.2f | %5.1f |", t.refreshMs, t.importMs,
                  t.importMs > 0 ? t.refreshMs / t.importMs : 0.0, t.peakRssKiB / 1024.0);
    return text;
}

std::optional<Case> ParseCase(const std::string &text)
{
    Case c;
    char chains[16] = {0}, place[16] = {0};
    int fields = std::sscanf(text.c_str(), "%d,%d,%15[a-z],%15[a-z]", &c.applications, &c.userObjects,
                             chains, place);
    if (fields < 3 || c.applications < 0 || c.applications > 1365 || c.userObjects < 0)
        return std::nullopt;
    c.sharedChains = std::strcmp(chains, "shared") == 0;
    if (!c.sharedChains && std::strcmp(chains, "distinct") != 0)
        return std::nullopt;
    c.onDesktop = fields == 4 && std::strcmp(place, "desktop") == 0;
    c.floor = fields == 4 && std::strcmp(place, "floor") == 0;
    if (fields == 4 && !c.onDesktop && !c.floor)
        return std::nullopt;
    return c;
}

std::vector<Case> StandardCases(int runs)
{
    std::vector<Case> cases = {
        {20, 200, true, false, false, runs},
        {50, 200, true, false, false, runs},
        {1000, 2000, true, false, false, runs},
        {1365, 2000, false, false, false, runs},
        // A run without the switch on the workstation of the second row.
        {50, 200, true, false, true, runs},
        {250, 2000, true, false, false, runs},
        {1365, 2000, true, false, false, runs},
        {1000, 2000, false, false, false, runs},
        {1000, 0, true, false, false, runs},
        {1000, 8000, true, false, false, runs},
        // A run without the switch on the workstation of the third row.
        {1000, 2000, true, false, true, runs},
        // A desktop of 16,000 objects: the desktop sweep looks each of them up by its ID.
        {250, 16000, true, true, false, runs},
    };
    return cases;
}

// The growth of the refresh time from the smaller case to the larger, as the slope of the
// two on a log-log scale: 1 for time in proportion to the applications, 2 for their square.
std::optional<double> GrowthSlope(const Figures &f, int smaller, int larger, const char *chains)
{
    auto from = f.Get(std::to_string(smaller) + chains, true);
    auto to = f.Get(std::to_string(larger) + chains, true);
    if (!from || !to || *from <= 0 || *to <= 0)
        return std::nullopt;
    return std::log(*to / *from) / std::log(double(larger) / smaller);
}

// Every target with its limit and the figure each build reached; "–" where its case did not run.
void PrintTargets(const Figures &figures, const Figures *base)
{
    struct Target {
        const char *what;
        const char *label; // the figure's label, or null for the computed ones below
        double limit;
        const char *unit;
    };
    const Target targets[] = {
        {"steady logon with a session bus / without, 50 applications", "logon 50", 1.2, "x"},
        {"steady logon with a session bus / without, 1,000 applications", "logon 1000", 1.2, "x"},
        {"steady export / refresh, 1,000 applications", "steady export 1000", 10, "%"},
        {"first export / refresh, 1,000 applications", "first export 1000", 1.5, "x"},
        {"run without the switch / one-row insert, 50 applications", "floor 50", 1.5, "x"},
        {"run without the switch / one-row insert, 1,000 applications", "floor 1000", 2, "x"},
        {"refresh / import, 1,000 applications, shared chains", "1000 shared 2000", 3, "x"},
        {"refresh / import, 1,365 applications, distinct chains", "1365 distinct 2000", 4, "x"},
        {"growth slope of the refresh, 1,000 to 1,365 distinct", nullptr, 1.2, ""},
        {"peak RSS of a refresh", nullptr, 32, "MiB"},
    };
    auto figure = [](const Figures &f, const Target &t) -> std::optional<double> {
        if (t.label != nullptr)
            return f.Get(t.label);
        if (std::strcmp(t.unit, "MiB") == 0)
            return f.peakRssKiB > 0 ? std::optional<double>(f.peakRssKiB / 1024.0) : std::nullopt;
        return GrowthSlope(f, 1000, 1365, " distinct 2000");
    };
    auto cell = [](std::optional<double> value, const Target &t) {
        char text[48];
        if (!value)
            return std::string("–");
        std::snprintf(text, sizeof(text), "%.2f%s %s", *value, t.unit, *value <= t.limit ? "met" : "NOT met");
        return std::string(text);
    };
    std::printf("\ntargets\n| target | limit | new |%s\n|---|---:|---:|%s\n", base ? " base |" : "",
                base ? "---:|" : "");
    for (const Target &t : targets) {
        char limit[24];
        std::snprintf(limit, sizeof(limit), "<= %g%s", t.limit, t.unit);
        std::printf("| %s | %s | %s |%s\n", t.what, limit, cell(figure(figures, t), t).c_str(),
                    base ? (" " + cell(figure(*base, t), t) + " |").c_str() : "");
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    std::optional<fs::path> baseBin, prepareOnly;
    int runs = 5;
    std::vector<Case> cases;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        bool hasValue = i + 1 < argc;
        if (word == "--bin" && hasValue)
            bin = argv[++i];
        else if (word == "--base-bin" && hasValue)
            baseBin = fs::path(argv[++i]);
        else if (word == "--prepare" && hasValue)
            prepareOnly = fs::absolute(argv[++i]);
        else if (word == "--runs" && hasValue && std::atoi(argv[i + 1]) >= 1)
            runs = std::atoi(argv[++i]);
        else if (word == "--case" && hasValue && ParseCase(argv[i + 1]))
            cases.push_back(*ParseCase(argv[++i]));
        else {
            std::fprintf(stderr, "usage: bench_scale [--bin DIR] [--base-bin DIR] [--runs R] "
                                 "[--case N,M,shared|distinct[,desktop|floor]]...\n");
            return 2;
        }
    }
    if (cases.empty())
        cases = StandardCases(runs);
    for (Case &c : cases)
        c.runs = runs;
    unsetenv("WKS_TRACE");
    unsetenv("WKS_DOMAIN");
    unsetenv("WKS_CODEPAGE");
    unsetenv("WKS_LIBPATH");
    unsetenv("LD_LIBRARY_PATH"); // each program finds its own build's library
    setenv("CLEANINI", "YES", 1);

    if (prepareOnly) {
        fs::create_directories(*prepareOnly);
        Case c = cases.front();
        c.runs = 0;
        bool ready = Prepare(c, bin, *prepareOnly) && !Measure(c, bin, *prepareOnly / "home", *prepareOnly).failed;
        std::printf("%s: WKS_HOME=%s CLEANINI=YES\n", ready ? "ready" : "failed", (*prepareOnly / "home").c_str());
        return ready ? 0 : 1;
    }

    std::printf("CLEANINI=YES; median of %d steady-state refreshes, each paired with an import of its "
                "result's dump (sqlite3 fresh.db < dump.sql); \"no /r\": median of %d runs without the "
                "switch, each paired with sqlite3 inserting one row into a copy of the database; ms, MiB\n",
                runs, runs * FLOOR_RUNS_PER_RUN);
    std::printf("new: %s\n", bin.c_str());
    if (baseBin)
        std::printf("base: %s\n", baseBin->c_str());
    std::string header = "|     N | chains   |     M | where   | refresh | import | ratio | RSS  |";
    std::string rule = "|------:|----------|------:|---------|--------:|-------:|------:|-----:|";
    if (baseBin) {
        header += " base refresh | import | ratio | RSS  |";
        rule += "-------------:|-------:|------:|-----:|";
    }
    std::printf("%s\n%s\n", header.c_str(), rule.c_str());
    std::fflush(stdout);

    int failures = 0;
    Figures figures, baseFigures;
    // Keeps what a case measured for the targets.
    auto keep = [](Figures &into, const Case &c, const Timing &t) {
        if (t.failed || t.importMs <= 0)
            return;
        std::string label = c.floor       ? "floor " + std::to_string(c.applications)
                            : c.onDesktop ? "desktop " + std::to_string(c.applications)
                                          : std::to_string(c.applications) + (c.sharedChains ? " shared " : " distinct ") +
                                                std::to_string(c.userObjects);
        into.Put(label, t.refreshMs / t.importMs);
        into.refreshMs.emplace_back(label, t.refreshMs);
        if (!c.floor)
            into.peakRssKiB = std::max(into.peakRssKiB, t.peakRssKiB);
    };
    for (const Case &c : cases) {
        std::string pattern = (fs::temp_directory_path() / "wks-scale-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return 1;
        fs::path scratch = pattern;
        std::string line;
        char head[96];
        std::snprintf(head, sizeof(head), "| %5d | %-8s | %5d | %-7s ", c.applications,
                      c.sharedChains ? "shared" : "distinct", c.userObjects,
                      c.floor ? "no /r" : c.onDesktop ? "desktop"
                                                      : "folder");
        line = head;
        if (!Prepare(c, bin, scratch)) {
            line += "| the workstation could not be prepared |";
            ++failures;
        } else {
            std::optional<fs::path> baseHome;
            if (baseBin) {
                baseHome = scratch / "base-home";
                fs::copy(scratch / "home", *baseHome, fs::copy_options::recursive);
            }
            auto measure = c.floor ? MeasureFloor : Measure;
            Timing timing = measure(c, bin, scratch / "home", scratch);
            failures += timing.failed;
            line += Cells(timing);
            keep(figures, c, timing);
            if (baseBin) {
                Timing base = measure(c, *baseBin, *baseHome, scratch);
                failures += base.failed;
                keep(baseFigures, c, base);
                line += Cells(base).substr(1);
            }
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        fs::remove_all(scratch);
    }

    // The desktop export: its first run into empty folders against a refresh of the same
    // workstation (the export must stay within 1.5 times the refresh).
    std::printf("\nfirst desktop export (deskctl export --xdg into empty folders) against a refresh of the "
                "same workstation; median of %d; ms\n",
                runs);
    std::printf("|     N | refresh | export | ratio |%s\n|------:|--------:|-------:|------:|%s\n",
                baseBin ? " base refresh | export | ratio |" : "", baseBin ? "-------------:|-------:|------:|" : "");
    std::vector<std::string> steadyLines; // the steady export's table, printed after this one
    for (int applications : {1000}) {
        Case c{applications, 0, true, false, false, runs};
        std::string steady;
        char steadyCells[128];
        std::snprintf(steadyCells, sizeof(steadyCells), "| %5d ", applications);
        steady = steadyCells;
        std::string pattern = (fs::temp_directory_path() / "wks-scale-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            return 1;
        fs::path scratch = pattern;
        std::string line;
        char cells[128];
        std::snprintf(cells, sizeof(cells), "| %5d ", applications);
        line = cells;
        std::vector<std::pair<fs::path, fs::path>> builds = {{bin, scratch / "home"}};
        bool prepared = Prepare(c, bin, scratch);
        if (prepared && baseBin) {
            fs::copy(scratch / "home", scratch / "base-home", fs::copy_options::recursive);
            builds.emplace_back(*baseBin, scratch / "base-home");
        }
        for (const auto &[programs, home] : builds) {
            Figures &into = programs == bin ? figures : baseFigures;
            Timing refresh = prepared ? Measure(c, programs, home, scratch) : Timing{0, 0, 0, true};
            double exported = refresh.failed ? -1 : MeasureExport(runs, programs, home, scratch);
            if (refresh.failed || exported < 0) {
                line += line.back() == '|' ? " failed | | |" : "| failed | | |";
                ++failures;
                continue;
            }
            std::snprintf(cells, sizeof(cells), "| %7.0f | %6.0f | %5.2f |", refresh.refreshMs, exported,
                          exported / refresh.refreshMs);
            line += line.back() == '|' ? std::string(cells).substr(1) : std::string(cells);
            into.Put("first export " + std::to_string(applications), exported / refresh.refreshMs);
            double steadyMs = MeasureSteadyExport(runs, programs, home, scratch);
            if (steadyMs < 0) {
                steady += steady.back() == '|' ? " failed | | |" : "| failed | | |";
                ++failures;
                continue;
            }
            std::snprintf(steadyCells, sizeof(steadyCells), "| %7.0f | %6.1f | %4.1f %% |", refresh.refreshMs, steadyMs,
                          100 * steadyMs / refresh.refreshMs);
            steady += steady.back() == '|' ? std::string(steadyCells).substr(1) : std::string(steadyCells);
            into.Put("steady export " + std::to_string(applications), 100 * steadyMs / refresh.refreshMs);
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        steadyLines.push_back(steady);
        fs::remove_all(scratch);
    }
    // The steady export, at a logon that changed nothing: it must stay within 10 % of the refresh.
    std::printf("\nsteady desktop export (deskctl export --xdg over its own unchanged export) against a refresh "
                "of the same workstation; median of %d; ms\n",
                runs);
    std::printf("|     N | refresh | export |  share |%s\n|------:|--------:|-------:|-------:|%s\n",
                baseBin ? " base refresh | export |  share |" : "", baseBin ? "-------------:|-------:|-------:|" : "");
    for (const std::string &steady : steadyLines)
        std::printf("%s\n", steady.c_str());
    std::fflush(stdout);

    // A steady logon with a session bus (where the launchers' trust marks are kept) against
    // one without (which marks nothing): the bus must cost at most 1.2 times.
    std::printf("\nsteady logon (deskctl session) with a session bus against one without; median of %d; ms\n",
                runs);
    std::printf("|     N | no bus | bus | ratio |%s\n|------:|-------:|----:|------:|%s\n",
                baseBin ? " base no bus | bus | ratio |" : "", baseBin ? "------------:|----:|------:|" : "");
    passwd *me = getpwuid(geteuid());
    for (int applications : {50, 1000}) {
        Case c{applications, 0, true, false, false, runs};
        std::string pattern = (fs::temp_directory_path() / "wks-scale-XXXXXX").string();
        if (me == nullptr || me->pw_name == nullptr || mkdtemp(pattern.data()) == nullptr)
            return 1;
        fs::path scratch = pattern;
        char cells[128];
        std::snprintf(cells, sizeof(cells), "| %5d ", applications);
        std::string line = cells;
        // The running user is the one the domain assigns the applications to.
        std::string domain = DomainText(c);
        domain.replace(domain.rfind("[users.bench]"), std::strlen("[users.bench]"),
                       std::string("[users.") + me->pw_name + "]");
        std::ofstream(scratch / "domain.toml") << domain;
        std::vector<std::pair<fs::path, fs::path>> builds = {{bin, scratch / "home"}};
        if (baseBin)
            builds.emplace_back(*baseBin, scratch / "base-home");
        for (const auto &[programs, home] : builds) {
            setenv("WKS_HOME", home.c_str(), 1);
            std::string deskctl = (programs / "deskctl").string();
            bool prepared = Run({deskctl, "init", "--domain", (scratch / "domain.toml").string()}).status == 0;
            auto [without, with] = prepared ? MeasureLogon(runs, programs, home, scratch) : std::make_pair(-1.0, -1.0);
            if (without < 0 || with < 0) {
                line += line.back() == '|' ? " failed | | |" : "| failed | | |";
                ++failures;
                continue;
            }
            std::snprintf(cells, sizeof(cells), "| %6.0f | %3.0f | %5.2f |", without, with, with / without);
            (programs == bin ? figures : baseFigures).Put("logon " + std::to_string(applications), with / without);
            line += line.back() == '|' ? std::string(cells).substr(1) : std::string(cells);
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        fs::remove_all(scratch);
    }
    PrintTargets(figures, baseBin ? &baseFigures : nullptr);
    return failures == 0 ? 0 : 1;
}
