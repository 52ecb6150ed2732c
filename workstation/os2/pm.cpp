// The window system: the anchor block. The first anchor of a process opens the
// workstation session; giving the last one back ends it and makes the run's changes durable.
#include <set>
#include <string>

#include "core/codepage.h"
#include "core/faults.h"
#include "core/journal.h"
#include "platform/pmwin.h"
#include "state/session.h"

using namespace wks;

namespace {

struct Anchors {
    std::set<HAB> held;
    HAB next = 1;
};

Anchors &TheAnchors()
{
    static Anchors anchors;
    return anchors;
}

} // namespace

HAB WinInitialize(ULONG options)
{
    auto lock = SessionLock();
    int64_t injected = 0;
    HAB anchor = 0;
    std::string why;
    if (FaultCheck("WinInitialize", &injected)) {
        anchor = static_cast<HAB>(injected);
    } else if (options == 0 && CodePageSettingUsable(&why) && SessionAcquire(&why)) {
        Anchors &anchors = TheAnchors();
        anchor = anchors.next++;
        if (anchors.next == 0)
            anchors.next = 1;
        anchors.held.insert(anchor);
    }
    if (JournalActive())
        JournalRecord("WinInitialize", std::to_string(options), anchor);
    return anchor;
}

BOOL WinTerminate(HAB anchor)
{
    auto lock = SessionLock();
    int64_t injected = 0;
    BOOL done = FALSE;
    Anchors &anchors = TheAnchors();
    bool held = anchors.held.erase(anchor) > 0;
    if (FaultCheck("WinTerminate", &injected)) {
        // The anchor still goes, so the workstation is not held for ever; the session's
        // changes go with it, as when a write-back fails.
        if (held)
            SessionReleaseForRun("WinTerminate failed");
        done = static_cast<BOOL>(injected);
    } else if (held) {
        done = SessionReleaseForRun() ? TRUE : FALSE;
    }
    if (JournalActive())
        JournalRecord("WinTerminate", std::to_string(anchor), done);
    return done;
}
