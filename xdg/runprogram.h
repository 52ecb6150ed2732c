// Running another program for a deskctl command: without a shell, with changes to the
// environment, its output caught, and a time limit.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace xdg {

struct SpawnResult {
    bool started = false;  // false: the program could not be started (*error says why)
    int exitCode = -1;     // the exit status, -1 when it ended by a signal or was stopped
    bool timedOut = false; // stopped at the time limit
    std::string out;       // standard output
    std::string err;       // standard error
    std::string error;     // why it could not be started
};

using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Runs argv[0] (searched on PATH when it holds no "/") with the arguments; standard input
// is /dev/null. Each change sets a variable, or unsets it when the value is nullopt. With
// a limit above 0 the program is killed after that many seconds. The program starts with
// the default action for every signal this process ignores. tied: the program (argv[0]
// must then hold a "/") runs in a process group of its own that ends with this process,
// however this process ends (the system kills the program when its parent dies, and the
// group is killed once the program is done). Cannot throw.
SpawnResult Spawn(const std::vector<std::string> &argv, const EnvironmentChanges &changes, int limitSeconds,
                  bool tied = false);

} // namespace xdg
