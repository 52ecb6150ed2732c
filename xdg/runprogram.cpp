// Child programs through posix_spawnp: the environment is built anew from this process's
// with the changes applied, output comes back through two pipes read with poll.
#include "runprogram.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

} // namespace

SpawnResult Spawn(const std::vector<std::string> &argv, const EnvironmentChanges &changes, int limitSeconds)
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

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid = -1;
    int spawned =
        ::posix_spawnp(&pid, argPointers[0], &actions, nullptr, argPointers.data(), envPointers.data());
    posix_spawn_file_actions_destroy(&actions);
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
        ::kill(pid, SIGKILL);
    }
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace xdg
