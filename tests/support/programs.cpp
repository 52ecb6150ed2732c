// Test support: temporary workstations and child processes (see programs.h).
#include "support/programs.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Gives tests a private workstation home and runs real programs against it as child processes.
// TempHome changes this process's own environment, which the children inherit, so it must exist
// before they start, and one home is in force at a time. RunProgram collects the output and waits;
// Start returns at once and leaves the caller to reap the child through Wait or HasEnded. A child
// whose program cannot be executed exits with 127, and one ended by a signal counts as -1.
extern char **environ;

namespace testsupport {

namespace {

const char *const CLEARED[] = {"WKS_TRACE", "WKS_DOMAIN", "WKS_LIBPATH", "CLEANINI", "WKS_CODEPAGE", "WKS_OFFLINE_DAYS"};

std::vector<std::string> Environment(const std::map<std::string, std::string> &overrides)
{
    std::vector<std::string> result;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        // An overridden name is dropped here and added back below unless its value is empty, which
        // is how an override unsets a variable.
        if (overrides.count(name) == 0)
            result.push_back(text);
    }
    for (const auto &[name, value] : overrides)
        if (!value.empty())
            result.push_back(name + "=" + value);
    return result;
}

int StatusToExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The argument vector of a program started with the arguments; points into both.
std::vector<char *> ArgumentVector(const std::filesystem::path &program, const std::vector<std::string> &arguments)
{
    // The exec calls take non-const pointers but do not write through them. The strings must
    // outlive the vector, and a null pointer has to end it.
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace

TempHome::TempHome()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "wks-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so pattern then holds the real path.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    setenv("WKS_HOME", (path_ / "home").c_str(), 1);
    // The machine's own site configuration, if it has one, is not the test's.
    setenv("WKS_SITE_CONFIG", (path_ / "no-site.toml").c_str(), 1);
    for (const char *name : CLEARED)
        unsetenv(name);
}

TempHome::~TempHome()
{
    // The form with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path Program(const std::string &name)
{
    const char *folder = std::getenv("WKS_TEST_BIN");
    return std::filesystem::path(folder != nullptr ? folder : ".") / name;
}

ProgramResult RunProgram(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                         const std::map<std::string, std::string> &overrides)
{
    int outPipe[2], errPipe[2];
    // Close-on-exec drops these pipe ends when a program starts; the dup2 copies at 1 and 2 lack
    // the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> environment = Environment(overrides);
    std::vector<char *> argv = ArgumentVector(program, arguments);
    std::vector<char *> envp;
    for (auto &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        execve(program.c_str(), argv.data(), envp.data());
        // _exit skips the exit handlers and the stdio buffers copied by the fork, which exit would
        // flush a second time.
        _exit(127);
    }
    // While this process held a write end, the reads below would never see the end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    ProgramResult result;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open = 2;
    while (open > 0) {
        // Both pipes are drained together, since a child blocked on a full error pipe would never
        // finish its output. poll ignores an entry whose fd is -1.
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buffer, static_cast<size_t>(got));
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = StatusToExitCode(status);
    return result;
}

pid_t Start(const std::filesystem::path &program, const std::vector<std::string> &arguments)
{
    std::vector<char *> argv = ArgumentVector(program, arguments);
    pid_t pid = fork();
    if (pid == 0) {
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return pid;
}

int Wait(pid_t pid)
{
    int status = 0;
    // Also -1 when the child was already reaped, as after HasEnded returned true.
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return StatusToExitCode(status);
}

bool HasEnded(pid_t pid, int *exitCode)
{
    int status = 0;
    // With WNOHANG the call gives 0 while the child still runs. A true result reaps the child, so
    // its status can be had this once.
    if (waitpid(pid, &status, WNOHANG) != pid)
        return false;
    *exitCode = StatusToExitCode(status);
    return true;
}

bool WaitForFile(const std::filesystem::path &file, pid_t pid)
{
    int exitCode = 0;
    // 5000 rounds of 2 ms make up the 10 s. When the program ended first, it has been reaped here,
    // and a later Wait gives -1.
    for (int i = 0; i < 5000; ++i) {
        if (std::filesystem::exists(file))
            return true;
        if (HasEnded(pid, &exitCode))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::string DrainPipe(int fd)
{
    std::string bytes;
    char buffer[65536];
    // The caller must have closed its own copy of the write end, or the reading never ends.
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, size_t(got));
    close(fd);
    return bytes;
}

std::filesystem::path WriteFile(const TempHome &home, const std::string &name, const std::string &text)
{
    std::filesystem::path file = home.path() / name;
    // The temporary stream closes at the end of this statement, so the text has been handed to the
    // file before the path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

std::vector<std::string> ReadLines(const std::filesystem::path &file)
{
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string FileBytes(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::filesystem::path Example(const std::string &name)
{
    const char *source = std::getenv("WKS_SOURCE_DIR");
    return std::filesystem::path(source != nullptr ? source : ".") / "examples" / name;
}

std::string SetUpWorkstation(const std::filesystem::path &domainFile, const std::string &user,
                             const std::string &codePage)
{
    std::vector<std::string> init{"init"};
    if (!domainFile.empty())
        init.insert(init.end(), {"--domain", domainFile.string()});
    if (!codePage.empty())
        init.insert(init.end(), {"--codepage", codePage});
    // No overrides are passed: deskctl finds the home through the inherited WKS_HOME.
    ProgramResult created = RunProgram(Program("deskctl"), init);
    if (created.exitCode != 0)
        return "deskctl init: " + created.err;
    if (user.empty())
        return "";
    ProgramResult logon = RunProgram(Program("deskctl"), {"logon", user});
    return logon.exitCode == 0 ? "" : "deskctl logon: " + logon.err;
}

} // namespace testsupport
