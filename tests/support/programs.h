// Test support: temporary workstations and running the real programs (deskrefresh, deskctl)
// as child processes, with their exit codes and output.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// A fresh WKS_HOME in a temporary folder for the lifetime of the object; WKS_TRACE,
// WKS_DOMAIN, WKS_LIBPATH and CLEANINI are cleared and WKS_SITE_CONFIG names a missing file,
// so a test starts from nothing.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome &) = delete;
    TempHome &operator=(const TempHome &) = delete;
    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct ProgramResult {
    int exitCode = -1; // the exit status, or -1 when the program did not exit normally
    std::string out;   // standard output
    std::string err;   // standard error
};

// A program built into the test binaries' folder (WKS_TEST_BIN).
std::filesystem::path Program(const std::string &name);

// Runs the program with the arguments and waits for it; the environment is this process's
// with the overrides applied (an empty value unsets the variable).
ProgramResult RunProgram(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                         const std::map<std::string, std::string> &overrides = {});

// The same, for code outside a test fixture (inside one, Run names the fixture's own).
inline ProgramResult Run(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                         const std::map<std::string, std::string> &overrides = {})
{
    return RunProgram(program, arguments, overrides);
}

// Starts the program without waiting; returns its process ID.
pid_t Start(const std::filesystem::path &program, const std::vector<std::string> &arguments);

// Waits for a started program; the exit status, or -1.
int Wait(pid_t pid);

// True when the started program has ended by now (its status then goes to *exitCode).
bool HasEnded(pid_t pid, int *exitCode);

// Waits for a started program to make the file (its sign that it got so far): true when
// the file is there, false when the program ended first or 10 s went by.
bool WaitForFile(const std::filesystem::path &file, pid_t pid);

// Everything read from a pipe until all its writers have closed it; closes fd.
std::string DrainPipe(int fd);

// Writes text into a file of the temporary home and returns its path.
std::filesystem::path WriteFile(const TempHome &home, const std::string &name, const std::string &text);

// The lines of a file.
std::vector<std::string> ReadLines(const std::filesystem::path &file);

// Bytes of a file, "" when it cannot be read.
std::string FileBytes(const std::filesystem::path &file);

// A file of the examples folder of the source tree (WKS_SOURCE_DIR).
std::filesystem::path Example(const std::string &name);

// Sets up the workstation of the current WKS_HOME with `deskctl init` (with the domain file
// and code page when given) and logs the user on when one is named; "" when both worked,
// else what deskctl said.
std::string SetUpWorkstation(const std::filesystem::path &domainFile, const std::string &user,
                             const std::string &codePage = "");

} // namespace testsupport
