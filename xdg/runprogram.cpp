// Child programs through posix_spawnp (or fork and exec for one tied to this process): the
// environment is built anew from this process's with the changes applied, output comes
// back through two pipes read with poll.
#include "xdg/runprogram.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace xdg {

namespace {

std::vector<std::string> ChangedEnvironment(const EnvironmentChanges &changes)
{
    std::vector<std::string> entries;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        std::string name = text.substr(0, text.find('='));
        bool changed = false;
        for (const auto &change : changes)
            changed = changed || change.first == name;
        if (!changed)
            entries.push_back(text);
    }
    for (const auto &[name, value] : changes)
        if (value)
            entries.push_back(name + "=" + *value);
    return entries;
}

// Reads both pipes until they close or the deadline passes; false at the deadline.
bool ReadOutput(int outFd, int errFd, std::string *out, std::string *err,
                std::chrono::steady_clock::time_point deadline, bool limited)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *targets[2] = {out, err};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        int wait = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            wait = static_cast<int>(left.count());
        }
        int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0 ? false : true;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                targets[i]->append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return true;
}

// The signals a child starts with at their default action: what this process ignores
// (deskctl ignores SIGXFSZ, so that a file-size limit is an error it reports).
sigset_t DefaultSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGXFSZ);
    sigaddset(&set, SIGPIPE);
    return set;
}

// fork and exec for a tied child; between the two only async-signal-safe calls. The child's
// pid, or -1 with errno.
pid_t StartTied(char *const argv[], char *const envp[], int outFd, int errFd)
{
    pid_t parent = ::getpid();
    sigset_t defaults = DefaultSignals();
    pid_t pid = ::fork();
    if (pid > 0)
        ::setpgid(pid, pid); // as the child does: the group exists before either goes on
    if (pid != 0)
        return pid;
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(127); // the parent is gone already
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&defaults, signal) == 1)
            ::sigaction(signal, &action, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0)
        ::_exit(127);
    if (in > 2)
        ::close(in);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
}

} // namespace

SpawnResult Spawn(const std::vector<std::string> &argv, const EnvironmentChanges &changes, int limitSeconds,
                  bool tied)
{
    SpawnResult result;
    if (argv.empty()) {
        result.error = "no program named";
        return result;
    }
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        return result;
    }
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        result.error = std::strerror(errno);
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return result;
    }
    std::vector<std::string> arguments = argv;
    std::vector<char *> argPointers;
    for (std::string &argument : arguments)
        argPointers.push_back(argument.data());
    argPointers.push_back(nullptr);
    std::vector<std::string> environment = ChangedEnvironment(changes);
    std::vector<char *> envPointers;
    for (std::string &entry : environment)
        envPointers.push_back(entry.data());
    envPointers.push_back(nullptr);

    pid_t pid = -1;
    int spawned = 0;
    if (tied) {
        pid = StartTied(argPointers.data(), envPointers.data(), outPipe[1], errPipe[1]);
        spawned = pid < 0 ? errno : 0;
    } else {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
        posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults = DefaultSignals();
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        spawned =
            ::posix_spawnp(&pid, argPointers[0], &actions, &attributes, argPointers.data(), envPointers.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (spawned != 0) {
        result.error = std::strerror(spawned);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        return result;
    }
    result.started = true;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    if (!ReadOutput(outPipe[0], errPipe[0], &result.out, &result.err, deadline, limitSeconds > 0)) {
        result.timedOut = true;
        ::kill(tied ? -pid : pid, SIGKILL);
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (tied)
        ::kill(-pid, SIGKILL); // whatever the program started in its group ends with it
    return result;
}

} // namespace xdg
