// What the rest of the workstation reads of its recorded settings and logon: from the open
// session's image when this process has one, else from the last committed state.
#include "state/recorded.h"

#include "core/codepage.h"
#include "state/session.h"

namespace wks {

std::optional<RecordedSettings> StateReadRecorded()
{
    auto lock = SessionLock();
    if (const StateImage *image = SessionSettings())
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
    if (const StateImage *image = SessionSettings())
        return image->logonUser;
    std::string why;
    std::optional<StateImage> committed = StateReadCommitted(true, &why);
    if (!committed)
        return std::nullopt;
    return committed->logonUser;
}

uint32_t ProcessCodePage()
{
    constexpr uint32_t FALLBACK_CODE_PAGE = 850;
    if (std::optional<uint32_t> setting = CodePageSetting())
        return *setting;
    if (std::optional<RecordedSettings> recorded = StateReadRecorded();
        recorded && CodePageSupported(recorded->codePage))
        return recorded->codePage;
    return FALLBACK_CODE_PAGE;
}

} // namespace wks
