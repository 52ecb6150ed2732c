// The launcher's failure notice through sd-bus (the freedesktop Notifications interface)
// and the journal.
#include "notice.h"

#include <cstdint>

#include <syslog.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-journal.h>

namespace kovelrun {

namespace {

// sd-bus counts timeouts in microseconds, so this is five seconds, the longest the launcher waits
// for the notification's reply.
constexpr uint64_t NOTIFY_WAIT_MICROSECONDS = 5 * 1000 * 1000;
const char NOTIFICATIONS_NAME[] = "org.freedesktop.Notifications";
const char NOTIFICATIONS_PATH[] = "/org/freedesktop/Notifications";

void Notify(const std::string &summary, const std::string &body)
{
    // Everything starts out null because the releases at the end run wherever the chain of calls
    // stopped, and sd-bus accepts null there.
    sd_bus *bus = nullptr;
    sd_bus_message *call = nullptr, *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    if (sd_bus_open_user(&bus) >= 0 &&
        sd_bus_message_new_method_call(bus, &call, NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME,
                                       "Notify") >= 0 &&
        sd_bus_message_append(call, "susssasa{sv}i", "kovelrun", 0u, "dialog-error", summary.c_str(), body.c_str(),
                              0, 0, -1) >= 0)
        sd_bus_call(bus, call, NOTIFY_WAIT_MICROSECONDS, &error, &reply);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    // The bus goes last, after the messages made on it.
    sd_bus_flush_close_unref(bus);
}

} // namespace

void NoticeFailure(const std::string &title, const std::string &reason)
{
    // The journal comes first, so its line does not wait for the bus. The reason is an argument of
    // %s, so a percent sign in it is plain text.
    sd_journal_send("MESSAGE=kovelrun: %s", reason.c_str(), "PRIORITY=%i", LOG_ERR, "SYSLOG_IDENTIFIER=kovelrun",
                    nullptr);
    Notify(title + " cannot be started", reason);
}

} // namespace kovelrun
