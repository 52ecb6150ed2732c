// Setting a workstation up (database, desktop, system folders) and recording a logon, each
// through one session of the workstation.
#include "setup/setup.h"

#include <filesystem>
#include <optional>

#include "core/home.h"
#include "lan/domain.h"
#include "os2/objectdesk.h"
#include "platform/wpobject.h"
#include "state/session.h"

namespace wks {

namespace {

struct SystemFolder {
    const char *title;
    const char *setup;
};

// The folders every desktop starts with, locked as the platform's own folders are.
const SystemFolder SYSTEM_FOLDERS[] = {
    {"System Setup", "OBJECTID=<WP_CONFIG>;ZR_NODELETE=YES"},
    {"Templates", "OBJECTID=<WP_TEMPS>;ZR_NODELETE=YES"},
    {"Command Prompts", "OBJECTID=<WP_PROMPTS>;ZR_NODELETE=YES"},
};

bool DatabasePresent()
{
    std::error_code error;
    return std::filesystem::exists(StateDatabasePath(), error);
}

} // namespace

SetupOutcome WorkstationSetUp(const RecordedSettings &settings, std::string *why)
{
    // A set-up that fails leaves behind nothing of what it made; the folders go only while
    // they are empty, so a workstation another process made in them stays.
    struct UndoUnlessKept {
        bool keep = false;
        ~UndoUnlessKept()
        {
            if (!keep)
                HomeUndoCreate();
        }
    } undo;
    if (!SessionBeginCreate(settings, why))
        // The database is only ever linked into place whole, so one that is there now was
        // made by a creation that finished (this one's failed before it wrote anything).
        return DatabasePresent() ? SetupOutcome::Existed : SetupOutcome::Failed;
    bool made = ObjectsCreateDesktop(SETUP_DESKTOP_TITLE) != 0;
    for (const SystemFolder &folder : SYSTEM_FOLDERS)
        made = made && WinCreateObject(FOLDER_CLASS, folder.title, folder.setup, DESKTOP_OBJECT_ID,
                                       CO_FAILIFEXISTS) != 0;
    if (!made) {
        std::string ignored;
        SessionRelease(&ignored, true);
        *why = "the desktop could not be made";
        return SetupOutcome::Failed;
    }
    std::string reason;
    if (!SessionRelease(&reason)) {
        *why = "the workstation could not be written: " + reason;
        return SetupOutcome::Failed;
    }
    undo.keep = true;
    return SetupOutcome::Made;
}

LogonOutcome WorkstationLogon(std::string_view user, std::string *domain, std::string *why)
{
    if (!SessionAcquire(why))
        return LogonOutcome::Unusable;
    // Ends the session without its changes unless the logon is written.
    struct EndUnlessClosed {
        bool closed = false;
        ~EndUnlessClosed()
        {
            std::string ignored;
            if (!closed)
                SessionRelease(&ignored, true);
        }
    } end;
    std::optional<std::filesystem::path> file = DomainFilePath();
    if (!file)
        return LogonOutcome::NoDomain;
    if (!DomainKnowsUser(user)) {
        *domain = file->string();
        return LogonOutcome::UnknownUser;
    }
    if (!SessionRecordLogon(user))
        return LogonOutcome::NotRecorded;
    end.closed = true;
    return SessionRelease(why) ? LogonOutcome::LoggedOn : LogonOutcome::NotRecorded;
}

} // namespace wks
