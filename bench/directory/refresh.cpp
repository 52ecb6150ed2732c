// The cost of the directory: a refresh of the office example and of a user of 1,000
// applications, served from the domain file and from a slapd of the bench's own, timed in
// the same run. Counters: file_ms, directory_ms and their ratio (the target is at most 2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

#include "support/programs.h"
#include "support/slapd.h"

namespace {

using namespace testsupport;

// Times deskrefresh on pairs of homes that differ in where their domain comes from, a TOML file or
// an LDAP directory. main starts the server, imports both domain files into it and has SetUp build
// one pair of homes per domain; Refresh then runs the program on both homes of a pair in every
// iteration. The pairs live in main and the benchmarks hold only pointers to them, so they and the
// server must last until the benchmarks have run.
struct Workstations {
    std::filesystem::path fileHome, directoryHome;
};

std::string ManyApplications(size_t count)
{
    std::string text = FileBytes(Example("office.toml")), assigned;
    for (size_t i = 0; i < count; ++i) {
        // Cutting off the first digit leaves four digits with leading zeros: 7 gives 10007 and
        // then A0007. IDs are unique up to a count of 10,000; index 10,000 would give 20000 and so
        // A0000 again.
        std::string id = "A" + std::to_string(10000 + i).substr(1);
        // The remainder spreads the applications over 20 folder IDs, so 1,000 of them put 50 under
        // each.
        text += "\n[applications." + id + "]\ntitle = \"Application " + id + "\"\n[applications." + id +
                ".parameters]\nZRC_FOLDER = \"TITLE=Group " + std::to_string(i % 20) + ";OBJECTID=<ZR_G" +
                std::to_string(i % 20) + ">\"\nZRC_SETUP_POST = \"STARTUPDIR=/srv/" + id + "\"\n";
        assigned += (i == 0 ? "\"" : ", \"") + id + "\"";
    }
    return text + "\n[users.many]\napplications = [" + assigned + "]\n";
}

double RefreshMilliseconds(const std::filesystem::path &home)
{
    auto start = std::chrono::steady_clock::now();
    ProgramResult run = RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_HOME", home.string()}});
    auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (run.exitCode != 0)
        std::cerr << "deskrefresh failed: " << run.err << "\n";
    return elapsed;
}

void Refresh(benchmark::State &state, const Workstations *workstations)
{
    double file = 0, directory = 0;
    for (auto _ : state) {
        file += RefreshMilliseconds(workstations->fileHome);
        double once = RefreshMilliseconds(workstations->directoryHome);
        directory += once;
        // Manual time is given in seconds, so 250 ms is passed as 0.25. Only the directory run
        // counts as the benchmark's own time; the file run shows up in the counters alone.
        state.SetIterationTime(once / 1000.0);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["file_ms"] = file / n;
    state.counters["directory_ms"] = directory / n;
    // The two sums give the same ratio as the two means, since the iteration count cancels out.
    state.counters["ratio"] = file > 0 ? directory / file : 0;
}

bool SetUp(const std::filesystem::path &folder, const std::filesystem::path &domainFile, const std::string &url,
           const std::string &user, Workstations *workstations)
{
    // The user's name keeps the homes of main's two calls apart in one folder: alice-file,
    // many-file and so on.
    workstations->fileHome = folder / (user + "-file");
    workstations->directoryHome = folder / (user + "-directory");
    for (const auto &[home, domain] : {std::pair{workstations->fileHome, domainFile.string()},
                                       std::pair{workstations->directoryHome, url}}) {
        // SetUpWorkstation is given no home, so the variable must name it before the call.
        setenv("WKS_HOME", home.c_str(), 1);
        std::string why = SetUpWorkstation(domain, user);
        if (!why.empty()) {
            std::cerr << why << "\n";
            return false;
        }
        RefreshMilliseconds(home); // the steady state: every run removes what the last one made
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (std::getenv("WKS_TEST_BIN") == nullptr)
        setenv("WKS_TEST_BIN", std::filesystem::read_symlink("/proc/self/exe").parent_path().c_str(), 1);
    if (std::getenv("WKS_SOURCE_DIR") == nullptr)
        setenv("WKS_SOURCE_DIR", WKS_SOURCE_DIR_DEFAULT, 1);
    TempHome home;
    std::string why;
    std::optional<Slapd> server = SlapdStart(home.path() / "slapd", {}, &why);
    if (!server) {
        std::cerr << "bench_directory: " << why << "\n";
        return 1;
    }
    std::filesystem::path password = WritePasswordFile(home.path(), "admin.password", SLAPD_ADMIN_PASSWORD);
    std::filesystem::path many = WriteFile(home, "many.toml", ManyApplications(1000));
    std::string officeUrl = server->Url("ou=office,dc=test"), manyUrl = server->Url("ou=many,dc=test");
    bool ready = true;
    for (const auto &[file, url] : {std::pair{Example("office.toml"), officeUrl}, std::pair{many, manyUrl}}) {
        ProgramResult imported = RunProgram(Program("deskctl"), {"domain", "import", "--bind-dn", SLAPD_ADMIN,
                                                                 "--password-file", password.string(), file.string(), url});
        if (imported.exitCode != 0)
            std::cerr << "bench_directory: " << imported.err;
        // The import has already run at this point, so a failed first one does not skip the second
        // and both errors are printed.
        ready = ready && imported.exitCode == 0;
    }
    Workstations office, thousand;
    ready = ready && SetUp(home.path(), Example("office.toml"), officeUrl, "alice", &office) &&
            SetUp(home.path(), many, manyUrl, "many", &thousand);
    if (!ready)
        std::cerr << "bench_directory: set-up failed\n";
    if (ready) {
        benchmark::RegisterBenchmark("Refresh/office_alice", Refresh, &office)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Refresh/1000_applications", Refresh, &thousand)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    // Reached whether or not the set-up worked, so the server is stopped on both paths.
    SlapdStop(server->pid);
    return ready ? 0 : 1;
}
