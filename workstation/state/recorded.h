// What other parts of the workstation read of its state without opening a session: the
// settings `deskctl init` recorded and the logon `deskctl logon` recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wks {

struct RecordedSettings {
    std::string domainFile; // absolute path of the domain file, "" when none was given
    uint32_t codePage = 0;  // 0 when none was recorded
};

// The recorded settings as the last committed state holds them; nullopt when there is no
// usable workstation in WKS_HOME. Takes no lock and creates nothing but the engine's side
// files, which stay while the connection is kept for the session that usually follows.
std::optional<RecordedSettings> StateReadRecorded();

// The logged-on user (UTF-8) as the current session sees it (the in-memory image while a
// session is open, else the last committed state); "" when nobody is logged on; nullopt
// when there is no usable workstation.
std::optional<std::string> StateLogonUser();

// The process code page: WKS_CODEPAGE when set (0 when it names no supported code page),
// else the one `deskctl init` recorded, else 850. It lives with the recorded settings,
// not with the code pages themselves, so that the core does not depend on the state.
uint32_t ProcessCodePage();

} // namespace wks
