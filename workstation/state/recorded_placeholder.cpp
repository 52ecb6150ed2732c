// PLACEHOLDER until the workstation state lands: no workstation is ever recorded.
// The owner of workstation/state deletes this file when recorded.h gets its real implementation.
#include "state/recorded.h"

namespace wks {
std::optional<RecordedSettings> StateReadRecorded() { return std::nullopt; }
std::optional<std::string> StateLogonUser() { return std::nullopt; }
} // namespace wks
