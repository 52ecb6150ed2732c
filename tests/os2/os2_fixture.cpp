// Test support for the control program tests (see os2_fixture.h).
#include "os2/os2_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/faults.h"
#include "core/journal.h"

// Gives each test a temporary folder and a known environment, and runs helper programs whose input
// and output are pipes. SetUp saves the managed variables and the current folder before changing
// anything, and TearDown puts them back before it deletes the folder. Child starts its program in
// the constructor, ReadLine collects output up to a time limit, and CloseInput, Kill and Wait end
// it; the destructor does whatever of that is left to do. CopyModule puts a loadable module where
// a test wants it.
extern char **environ;

namespace os2test {

namespace {

// SetUp saves these and TearDown restores them. A test that changes another variable passes the
// change on to the tests after it, so new settings belong in this list.
const char *const MANAGED[] = {"WKS_HOME", "WKS_CODEPAGE", "WKS_LIBPATH", "WKS_TRACE", "XDG_STATE_HOME", "HOME"};

} // namespace

void SetEnv(const char *name, const std::string &value)
{
    setenv(name, value.c_str(), 1);
}

void Os2Test::SetUp()
{
    for (const char *name : MANAGED) {
        const char *value = std::getenv(name);
        // An unset variable is kept apart from an empty one, so that TearDown removes it instead
        // of setting it to nothing.
        saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    startFolder_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "os2t-XXXXXX").string();
    // mkdtemp replaces the X's in the string itself, so pattern holds the real path afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    home_ = folder_ / "home";
    SetEnv("WKS_HOME", home_.string());
    for (const char *name : {"WKS_CODEPAGE", "WKS_LIBPATH", "WKS_TRACE"})
        unsetenv(name);
    wks::JournalTraceReload();
    wks::JournalStop();
    wks::FaultReset();
}

void Os2Test::TearDown()
{
    wks::FaultReset();
    wks::JournalStop();
    std::error_code ignored;
    // A test may have moved into folder_, so the process leaves it before it is deleted.
    std::filesystem::current_path(startFolder_, ignored);
    for (const auto &[name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    wks::JournalTraceReload();
    // Gives the owner full rights back in case a test took them away, as the removal needs them.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder_, ignored);
}

Child::Child(const std::string &program, const std::vector<std::string> &arguments,
             const std::map<std::string, std::string> &extraEnvironment)
{
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; the copies made by dup2 stay open.
    // Without it the child would hold the writing end of its own input and not see it end when
    // CloseInput is called.
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);

    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // Pointers are taken once the vector is complete, because growing it could move the strings
    // and leave them dangling. The environment below follows the same order.
    for (std::string &text : argumentTexts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        // Drops inherited entries that are about to be replaced, so the child does not get the
        // same name twice. The name is the part before the first "=".
        if (extraEnvironment.count(text.substr(0, text.find('='))) == 0)
            environmentTexts.push_back(text);
    }
    for (const auto &[name, value] : extraEnvironment)
        environmentTexts.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &text : environmentTexts)
        envp.push_back(text.data());
    envp.push_back(nullptr);

    int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(toChild[0]);
    // As long as this process kept the writing end open, reading would not report the end of
    // output after the child exits.
    close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program);
    }
}

Child::~Child()
{
    CloseInput();
    if (pid_ > 0) {
        // A child still running is killed rather than given time to finish; a test that cares
        // about its exit code calls Wait first.
        kill(pid_, SIGKILL);
        Wait();
    }
    if (output_ >= 0)
        close(output_);
}

std::optional<std::string> Child::ReadLine(std::chrono::milliseconds within)
{
    // Fixed once, so a line arriving in several pieces does not extend the limit.
    auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        // One read can bring several lines. The first is returned and the rest stays in pending_
        // for the next call, which hands it out without waiting.
        if (size_t end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd waitFor{output_, POLLIN, 0};
        int ready = poll(&waitFor, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        char buffer[256];
        ssize_t got = read(output_, buffer, sizeof(buffer));
        // End of output or an error. Text without a line end stays in pending_ and is not
        // returned.
        if (got <= 0)
            return std::nullopt;
        pending_.append(buffer, static_cast<size_t>(got));
    }
}

void Child::CloseInput()
{
    if (input_ >= 0)
        close(input_);
    // Makes a second call harmless; the destructor calls this again after a test has.
    input_ = -1;
}

void Child::Kill()
{
    // Leaves pid_ set, because the ended process still has to be collected by Wait.
    if (pid_ > 0)
        kill(pid_, SIGKILL);
}

int Child::Wait()
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // The system may reuse the number once the child is collected, so forgetting it keeps Kill and
    // the destructor from signalling a stranger. A second Wait returns -1, not the earlier exit
    // code.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void CopyModule(const std::filesystem::path &from, const std::filesystem::path &to)
{
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    // Leaves rights to the owner alone, whatever the source file had.
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                         std::filesystem::perms::owner_write);
}

} // namespace os2test
