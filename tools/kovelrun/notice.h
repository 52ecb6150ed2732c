// The launcher's word to the user when it cannot run a command: a desktop notification on
// the session bus, and a line in the journal.
#pragma once

#include <string>

namespace kovelrun {

// Sends "title cannot be started" with the reason to the session's notification service
// (when a session bus is there) and writes the reason to the journal. Waits at most a few
// seconds for the service; a missing bus, service or journal is passed over. Cannot fail.
void NoticeFailure(const std::string &title, const std::string &reason);

} // namespace kovelrun
