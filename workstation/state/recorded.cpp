// What the rest of the workstation reads of its recorded settings and logon: from the open
// session's image when this process has one, else from the last committed state.
#include "state/recorded.h"

#include "state/session.h"

namespace wks {

std::optional<RecordedSettings> StateReadRecorded()
{
    auto lock = SessionLock();
    if (const StateImage *image = SessionImage())
        return RecordedSettings{image->domainFile, image->codePage};
    std::string why;
    std::optional<StateImage> committed = StateReadCommitted(true, &why);
    if (!committed)
        return std::nullopt;
    return RecordedSettings{committed->domainFile, committed->codePage};
}

std::optional<std::string> StateLogonUser()
{
    auto lock = SessionLock();
    if (const StateImage *image = SessionImage())
        return image->logonUser;
    std::string why;
    std::optional<StateImage> committed = StateReadCommitted(true, &why);
    if (!committed)
        return std::nullopt;
    return committed->logonUser;
}

} // namespace wks
