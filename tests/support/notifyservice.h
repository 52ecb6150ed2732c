// Test support: a session bus of the test's own (dbus-daemon --session) with the recording
// notification service (tests/xdg/notify_recorder.py) on it, and the notifications it took.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

class NotificationService {
public:
    NotificationService() = default;
    NotificationService(const NotificationService &) = delete;
    NotificationService &operator=(const NotificationService &) = delete;
    // Ends the recorder and the bus, and unsets DBUS_SESSION_BUS_ADDRESS.
    ~NotificationService();

    // Starts both in the folder and points DBUS_SESSION_BUS_ADDRESS at the bus; "" when
    // they run, else why not (a missing dbus-daemon or python3-gi named by its package).
    std::string Start(const std::filesystem::path &folder);

    // Each Notify call so far, one JSON object a line (app, icon, summary, body).
    std::vector<std::string> Calls() const;

private:
    pid_t bus_ = -1, recorder_ = -1;
    std::filesystem::path record_;
};

} // namespace testsupport
