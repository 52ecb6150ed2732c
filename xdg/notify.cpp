// A desktop notification through sd-bus (the freedesktop Notifications interface).
#include "xdg/notify.h"

#include <cstdint>

#include <systemd/sd-bus.h>

namespace xdg {

namespace {

constexpr uint64_t NOTIFY_WAIT_MICROSECONDS = 5 * 1000 * 1000;
const char NOTIFICATIONS_NAME[] = "org.freedesktop.Notifications";
const char NOTIFICATIONS_PATH[] = "/org/freedesktop/Notifications";

} // namespace

bool Notify(const std::string &appName, const std::string &icon, const std::string &summary,
            const std::string &body)
{
    // All four start empty so that the release calls at the end can run on every path: a failed
    // step ends the chain below early, and sd-bus's unref functions accept null.
    sd_bus *bus = nullptr;
    sd_bus_message *call = nullptr, *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // In the message arguments, 0u replaces no earlier notification, the two zeros are the lengths
    // of the empty actions and hints arrays, and -1 leaves the expiry time to the service.
    bool taken = false;
    // app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout
    if (sd_bus_open_user(&bus) >= 0 &&
        sd_bus_message_new_method_call(bus, &call, NOTIFICATIONS_NAME, NOTIFICATIONS_PATH, NOTIFICATIONS_NAME,
                                       "Notify") >= 0 &&
        sd_bus_message_append(call, "susssasa{sv}i", appName.c_str(), 0u, icon.c_str(), summary.c_str(),
                              body.c_str(), 0, 0, -1) >= 0)
        taken = sd_bus_call(bus, call, NOTIFY_WAIT_MICROSECONDS, &error, &reply) >= 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return taken;
}

} // namespace xdg
