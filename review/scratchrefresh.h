// A refresh of a copy: the real deskrefresh /r run on a scratch workstation made from a state.
#pragma once

#include <optional>
#include <string>

#include "xdg/runprogram.h"
#include "state/image.h"

namespace xdg {

// The committed state, read while holding the workstation, so that a refresh under way is
// waited for; nullopt with *why when the workstation cannot be opened.
std::optional<wks::StateImage> CommittedStateCopy(std::string *why);

struct ScratchRefresh {
    wks::StateImage after; // the copy's state after the refresh
    int exitCode = 0;      // the refresh's exit status
    std::string err;       // what it wrote on standard error
};

// Runs deskrefresh (beside the running program) with /r on a scratch workstation holding
// the state, with the caller's environment and the changes (the scratch WKS_HOME and no
// trace are set last but for those); the scratch folder is gone afterwards. The copies are
// kept in $XDG_RUNTIME_DIR/deskrefresh-plan (else TMPDIR/deskrefresh-plan-UID-XXXXXX), each
// locked while its plan lives: the refresh ends with this process, and the copy of a plan
// that died is removed by the next one. nullopt with *why when the copy cannot be made or
// read, or the refresh cannot start or is killed.
std::optional<ScratchRefresh> ScratchRefreshRun(const wks::StateImage &before, const EnvironmentChanges &changes,
                                                std::string *why);

} // namespace xdg
