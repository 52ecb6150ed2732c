// The window system: the anchor block. The first anchor of a process opens the
// workstation session; giving the last one back ends it and makes the run's changes durable.
#include <set>
#include <string>

#include "core/codepage.h"
#include "core/traced.h"
#include "platform/pmwin.h"
#include "state/runrecord.h"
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
    return TracedCall<HAB>(
        "WinInitialize",
        [&]() -> HAB {
            // A run that gave up waiting for another must not go on beside it.
            if (RunWaitRanOut() || options != 0)
                return 0;
            std::string why;
            if (!CodePageSettingUsable(&why) || !SessionAcquire(&why, true)) {
                RunNoteFailure(why, 1);
                RunNoteRefused();
                return 0;
            }
            Anchors &anchors = TheAnchors();
            HAB anchor = anchors.next++;
            if (anchors.next == 0)
                anchors.next = 1;
            anchors.held.insert(anchor);
            return anchor;
        },
        [&] { return std::to_string(options); });
}

BOOL WinTerminate(HAB anchor)
{
    auto lock = SessionLock();
    bool held = TheAnchors().held.erase(anchor) > 0;
    return TracedCall<BOOL>(
        "WinTerminate", [&] { return held && SessionReleaseForRun() ? TRUE : FALSE; },
        [&] { return std::to_string(anchor); },
        [&](int64_t injected) {
            // The anchor still goes, so the workstation is not held for ever; the session's
            // changes go with it, as when a write-back fails.
            if (held)
                SessionReleaseForRun("WinTerminate failed");
            return static_cast<BOOL>(injected);
        });
}
