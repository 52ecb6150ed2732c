// Test support: a session bus and the recording notification service on it.
#include "support/notifyservice.h"

#include <csignal>
#include <cstdlib>

#include "support/programs.h"

namespace testsupport {

namespace fs = std::filesystem;

NotificationService::~NotificationService()
{
    // The recorder goes first because it is a client of the bus. A process ID is still -1 when
    // Start did not get that far, and the check matters: kill with -1 would signal every process
    // this user may signal.
    for (pid_t pid : {recorder_, bus_})
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            Wait(pid);
        }
    // The variable is removed, not put back to a value it had before Start.
    if (bus_ > 0)
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::string NotificationService::Start(const fs::path &folder)
{
    const fs::path daemon = "/usr/bin/dbus-daemon", python = "/usr/bin/python3";
    if (!fs::exists(daemon))
        return "dbus-daemon is not installed (Debian package dbus)";
    fs::path socket = folder / "bus", ready = folder / "recorder ready";
    record_ = folder / "notifications";
    bus_ = testsupport::Start(daemon, {"--session", "--nofork", "--address=unix:path=" + socket.string()});
    if (!WaitForFile(socket, bus_))
        return "dbus-daemon did not start";
    // The recorder gets no bus address among its arguments, so the variable has to be set before
    // it is started.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
    const char *source = std::getenv("WKS_SOURCE_DIR");
    fs::path script = fs::path(source != nullptr ? source : ".") / "tests" / "xdg" / "notify_recorder.py";
    recorder_ = testsupport::Start(python, {script.string(), record_.string(), ready.string()});
    if (!WaitForFile(ready, recorder_))
        return "the recording notification service did not take its name (Debian package python3-gi)";
    return "";
}

std::vector<std::string> NotificationService::Calls() const
{
    std::error_code error;
    // Until the record file exists there are no calls to report, so the result is an empty list.
    return fs::exists(record_, error) ? ReadLines(record_) : std::vector<std::string>{};
}

} // namespace testsupport
