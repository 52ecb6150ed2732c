// A refresh of a copy: the real deskrefresh /r run on a scratch workstation made from a state,
// so that what a refresh would do is seen without touching the workstation.
#include "scratchrefresh.h"

#include <unistd.h>

#include "scratchfolder.h"
#include "state/database.h"
#include "state/session.h"

namespace xdg {

namespace fs = std::filesystem;

namespace {

const char REFRESH_PROGRAM[] = "deskrefresh";

} // namespace

std::optional<wks::StateImage> CommittedStateCopy(std::string *why)
{
    if (!wks::SessionAcquire(why))
        return std::nullopt;
    std::optional<wks::StateImage> copy;
    {
        auto lock = wks::SessionLock();
        copy = *wks::SessionImage();
    }
    std::string ignored;
    wks::SessionRelease(&ignored, true); // nothing was changed; nothing is written
    return copy;
}

std::optional<ScratchRefresh> ScratchRefreshRun(const wks::StateImage &before, const EnvironmentChanges &changes,
                                                std::string *why)
{
    std::error_code error;
    fs::path refresh = fs::read_symlink("/proc/self/exe", error).parent_path() / REFRESH_PROGRAM;
    if (error || ::access(refresh.c_str(), X_OK) != 0) {
        *why = "the refresh program " + refresh.string() + " is missing";
        return std::nullopt;
    }
    ScratchFolder scratch("deskctl-plan");
    if (scratch.Path().empty()) {
        *why = "cannot make a temporary folder";
        return std::nullopt;
    }
    fs::path copyHome = scratch.Path() / "home";
    fs::create_directory(copyHome, error);
    if (error || !wks::DatabaseCreate(copyHome / "workstation.db", before, why)) {
        *why = "cannot copy the workstation: " + (error ? error.message() : *why);
        return std::nullopt;
    }
    // The copy's refresh sees the caller's environment but for the workstation folder, and
    // leaves the caller's journal file alone.
    EnvironmentChanges environment = {{"WKS_HOME", copyHome.string()}, {"WKS_TRACE", std::nullopt}};
    environment.insert(environment.end(), changes.begin(), changes.end());
    SpawnResult run = Spawn({refresh.string(), "/r"}, environment, 0);
    if (!run.started || run.exitCode < 0) {
        *why = "the refresh of the copy " + (run.started ? std::string("was killed") : "could not start: " + run.error);
        return std::nullopt;
    }
    std::optional<ScratchRefresh> result(std::in_place);
    result->exitCode = run.exitCode;
    result->err = run.err;
    if (wks::DatabaseRead(copyHome / "workstation.db", false, &result->after, why) != wks::DatabaseStatus::Ok) {
        *why = "cannot read the refreshed copy: " + *why;
        return std::nullopt;
    }
    return result;
}

} // namespace xdg
