// A home on a read-only medium and a home on a full disk: every view works (the export to
// folders elsewhere among them), and every change is refused in one line that says why.
// The media are made in a mount namespace of a child process, which needs the superuser;
// the test is skipped where that cannot be had.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "crash/exportcrash.h"
#include "support/bigdomain.h"
#include "support/programs.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Program;

struct Command {
    std::vector<std::string> words; // the program, then its arguments
    bool change;                    // refused there, else a view that works
};

const std::vector<Command> COMMANDS = {
    {{"deskctl", "status"}, false},
    {{"deskctl", "runs"}, false},
    {{"deskctl", "desktop", "--json"}, false},
    {{"deskctl", "store", "--json"}, false},
    {{"deskctl", "check"}, false},
    {{"deskctl", "plan"}, false},
    {{"deskctl", "export", "--xdg", "--desktop-dir", "ELSEWHERE/desktop"}, false},
    {{"deskctl", "logoff"}, true},
    {{"deskctl", "create", "WPFolder", "X", "OBJECTID=<X>", "<WP_DESKTOP>"}, true},
    {{"deskrefresh", "/r"}, true},
};

// Fills the file system of folder until nothing more fits.
void Fill(const fs::path &folder)
{
    std::ofstream filler(folder / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (filler.write(block.data(), std::streamsize(block.size())))
        filler.flush();
}

// In a child with a mount namespace of its own: the home made read-only, or a workstation set
// up on a small file system that is then filled; each command's exit code and standard error.
// An empty list when the media cannot be made here.
nlohmann::json RunOnMedium(const testsupport::TempHome &home, const fs::path &domain, bool full)
{
    int channel[2];
    if (pipe(channel) != 0)
        return nlohmann::json::array();
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        nlohmann::json results = nlohmann::json::array();
        fs::path medium = home.path() / "medium";
        bool ready = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (ready && full) {
            ready = mount("tmpfs", medium.c_str(), "tmpfs", 0, "size=1m") == 0;
            setenv("WKS_HOME", (medium / "home").c_str(), 1);
            ready = ready && testsupport::SetUpWorkstation(domain, "alice") == "" &&
                    testsupport::RunProgram(Program("deskrefresh"), {"/r"}).exitCode == 0;
            if (ready)
                Fill(medium);
        } else if (ready) {
            ready = mount(medium.c_str(), medium.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    mount(nullptr, medium.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        }
        fs::path elsewhere = home.path() / "elsewhere";
        setenv("HOME", elsewhere.c_str(), 1);
        setenv("XDG_DATA_HOME", (elsewhere / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (elsewhere / "config").c_str(), 1);
        setenv("XDG_STATE_HOME", (elsewhere / "state").c_str(), 1);
        for (const Command &command : COMMANDS) {
            if (!ready)
                break;
            std::vector<std::string> words(command.words.begin() + 1, command.words.end());
            for (std::string &word : words)
                if (word.rfind("ELSEWHERE", 0) == 0)
                    word = elsewhere.string() + word.substr(9);
            auto run = testsupport::RunProgram(Program(command.words[0]), words);
            results.push_back({{"exit", run.exitCode}, {"err", run.err}});
        }
        std::string text = results.dump();
        bool sent = write(channel[1], text.data(), text.size()) == ssize_t(text.size());
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    std::string text = testsupport::DrainPipe(channel[0]);
    testsupport::Wait(child);
    return text.empty() ? nlohmann::json::array() : nlohmann::json::parse(text);
}

TEST(FullHome, ViewsWorkAndChangesAreRefusedInOneLine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a read-only medium or a small file system needs the superuser";
    for (bool full : {false, true}) {
        SCOPED_TRACE(full ? "a full disk" : "a read-only medium");
        testsupport::TempHome home;
        fs::create_directories(home.path() / "medium");
        fs::path domain = testsupport::WriteFile(home, "domain.toml",
                                                 testsupport::FileBytes(testsupport::Example("office.toml")));
        if (!full) {
            setenv("WKS_HOME", (home.path() / "medium" / "home").c_str(), 1);
            ASSERT_EQ(testsupport::SetUpWorkstation(domain, "alice"), "");
            ASSERT_EQ(testsupport::RunProgram(Program("deskrefresh"), {"/r"}).exitCode, 0);
        }
        nlohmann::json results = RunOnMedium(home, domain, full);
        if (results.empty())
            GTEST_SKIP() << "this process cannot make the medium";
        ASSERT_EQ(results.size(), COMMANDS.size());
        for (size_t i = 0; i < COMMANDS.size(); ++i) {
            std::string command = COMMANDS[i].words[0] + " " + COMMANDS[i].words[1];
            std::string err = results[i]["err"];
            if (!COMMANDS[i].change) {
                EXPECT_EQ(results[i]["exit"], 0) << command << ": " << err;
                continue;
            }
            EXPECT_EQ(results[i]["exit"], 1) << command;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << command << ": " << err;
            EXPECT_NE(err.find(full ? "its disk is full" : "read-only"), std::string::npos) << command << ": " << err;
        }
    }
}

// A file-size limit that a refresh meets anywhere (the database and its log are limited,
// standard error is not): the refresh reports it and exits with the code its record of the
// run gives, never ended by the limit's signal.
TEST(FullHome, AFileSizeLimitIsAnErrorTheRefreshReports)
{
    testsupport::TempHome home;
    fs::path domain = testsupport::WriteFile(home, "domain.toml", testsupport::BigDomain(300));
    for (uint64_t bytes : {uint64_t(4096), uint64_t(64 * 1024), uint64_t(256 * 1024), uint64_t(1024 * 1024)}) {
        SCOPED_TRACE("limit " + std::to_string(bytes));
        fs::remove_all(home.path() / "home");
        ASSERT_EQ(testsupport::SetUpWorkstation(domain, testsupport::BIG_DOMAIN_USER), "");
        auto run = exportcrash::RunLimited(Program("deskrefresh"), {"/r"}, bytes);
        ASSERT_GE(run.exitCode, 0) << "the refresh was ended by a signal";
        auto runs = testsupport::RunProgram(Program("deskctl"), {"runs", "--json", "-n", "1"});
        ASSERT_EQ(runs.exitCode, 0) << runs.err;
        nlohmann::json recorded = nlohmann::json::parse(runs.out)["runs"];
        if (!recorded.empty()) {
            EXPECT_EQ(recorded[0]["exit_code"], run.exitCode) << run.err;
        }
        if (run.exitCode != 0) {
            EXPECT_NE(run.err.find("deskrefresh: "), std::string::npos) << run.err;
        }
    }
}

} // namespace
