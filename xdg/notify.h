// A desktop notification through the session bus's freedesktop notification service: how the
// launcher and the logon session tell the user what a desktop would not show otherwise.
#pragma once

#include <string>

namespace xdg {

// Sends one notification (summary and body; icon a theme icon name) as appName. Waits at
// most a few seconds for the service; a missing bus or service is passed over. True when the
// service took it.
bool Notify(const std::string &appName, const std::string &icon, const std::string &summary,
            const std::string &body);

} // namespace xdg
