// deskctl session: what a logon runs (the systemd user unit and the autostart entry alike).
// Sets the workstation up from the site configuration when there is none, logs the
// session's user on, refreshes and exports the desktop to the Linux desktop.
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "core/home.h"
#include "core/site.h"
#include "deskctl.h"
#include "sessionday.h"
#include "xdg/export.h"
#include "xdg/desktopentry.h"
#include "xdg/trustmarks.h"
#include "json.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "xdg/runprogram.h"
#include "state/database.h"
#include "state/recorded.h"
#include "state/session.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

const char USAGE[] = "session [--wait SECONDS] [--desktop-dir DIR] [--due] | session --off | session --on";
const char REFRESH_PROGRAM[] = "deskrefresh";
constexpr uint64_t WAIT_DEFAULT_SECONDS = 300;
constexpr uint64_t WAIT_MAX_SECONDS = 86400;

// Says in one line why the session does nothing more; exit 0.
int Skip(const std::string &why)
{
    std::cout << "deskctl session: " << VisibleText(why) << "\n";
    return 0;
}

// Desktops that run desktop-folder launchers only when the session marks them trusted
// (GNOME's desktop icons, XFCE) read that mark from the session's metadata: set it now, while
// the session's bus is there, also after a session that wrote nothing (the bus may be new).
// Marks that stand as they were cost no more than a look at their record. Without a bus, or
// on a desktop that keeps no file metadata (and reads no such mark), there is nothing to say:
// the launchers still run.
void MarkLaunchersTrusted(const std::optional<fs::path> &desktopDir)
{
    std::string why;
    std::optional<xdg::ExportRoots> roots = xdg::ExportRootsFind(desktopDir, &why);
    std::optional<fs::path> launcher = roots ? xdg::ExportLauncher(&why) : std::nullopt;
    xdg::TrustMarks marks;
    if (!roots || !launcher || !xdg::TrustLaunchers(roots->desktop, *launcher, &marks, &why))
        std::cerr << "deskctl: the desktop's launchers could not be marked trusted: " << VisibleText(why) << "\n";
}

int SessionMain(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, USAGE,
                   "What a logon runs: sets up the workstation from the site configuration when there is\n"
                   "none, logs the session's user on, refreshes (waiting at most --wait seconds, 300, for\n"
                   "another run) and exports the desktop to the Linux desktop. --due: what the day's\n"
                   "timer runs: the same, once refresh_interval minutes have passed since the last run.\n"
                   "--off turns it off for the user running deskctl (the autostart entry hidden, the\n"
                   "user unit masked), --on turns it on again; at_logon = false in the site file turns\n"
                   "it off for every user.",
                   {{"wait", 0, true}, {"desktop-dir", 0, true}, {"due", 0, false}, {"off", 0, false}, {"on", 0, false}},
                   &exitCode);
    if (!parsed)
        return exitCode;
    if (!parsed->operands.empty())
        return UsageError(USAGE);
    if (parsed->Has("off") || parsed->Has("on")) {
        if (parsed->options.size() != 1)
            return UsageError(USAGE);
        return SessionSwitch(parsed->Has("on"));
    }
    uint64_t waitSeconds = WAIT_DEFAULT_SECONDS;
    if (parsed->Has("wait")) {
        std::optional<uint64_t> given = ParseNumber(parsed->options.at("wait"), WAIT_MAX_SECONDS);
        if (!given)
            return Fail("--wait takes a whole number of seconds up to " + std::to_string(WAIT_MAX_SECONDS), EXIT_USAGE);
        waitSeconds = *given;
    }
    std::optional<fs::path> desktopDir;
    if (auto given = parsed->options.find("desktop-dir"); given != parsed->options.end()) {
        std::error_code error;
        desktopDir = fs::absolute(given->second, error).lexically_normal();
        if (error || given->second.empty())
            return Fail("cannot make an absolute path of '" + given->second + "'", EXIT_USAGE);
    }

    bool due = parsed->Has("due");
    if (due)
        if (std::optional<std::string> notDue = SessionNotDue())
            return Skip(*notDue);

    wks::SiteState site = wks::SiteRead();
    if (!site.problem.empty())
        Fail(site.problem + " (the site configuration is not used)");
    if (!site.values.atLogon)
        return Skip("turned off for every user by at_logon = false in " + wks::SitePath().string());
    if (SessionOffForUser())
        return Skip("turned off for this user (deskctl session --on turns it on)");
    std::string user = RunningUser();
    if (user.empty())
        return Fail("the user running deskctl has no name");

    // Set-up: only where the site gives a domain; a user with neither a workstation nor a
    // site configuration is passed over without a word, and nothing is made for them.
    std::error_code error;
    bool present = fs::exists(wks::StateDatabasePath(), error);
    SessionStep("setup");
    if (!present) {
        if (!site.problem.empty())
            return Fail("no workstation is set up, and the site configuration cannot be used to set one up");
        if (!site.values.domain) {
            if (site.present)
                return Skip("no workstation is set up, and the site configuration " + wks::SitePath().string() +
                            " names no domain");
            return 0;
        }
        // Nothing is made for a user the site's domain does not know (an administrator's
        // account, say): it would only be an empty desktop.
        if (!wks::DomainKnowsUser(user))
            return Skip("the site's domain " + *site.values.domain + " does not know the user '" + user +
                        (wks::DirectoryIsUrl(*site.values.domain) ? "' (or does not answer)" : "' (or is faulty)") +
                        "; nothing is set up");
        // No domain is recorded: the workstation follows the site's domain at each session,
        // so a change of the site file reaches it without a command in the user's home.
        std::optional<wks::RecordedSettings> settings = SetupSettings(std::nullopt, site.values.codePage, &exitCode);
        if (!settings)
            return exitCode;
        // A second session started at the same first logon waits for the first one's set-up
        // and goes on with the workstation it made.
        if (int code = SetUp(*settings, true); code != 0)
            return code;
    } else {
        std::string why;
        std::optional<wks::StateImage> committed = wks::StateReadCommitted(true, &why);
        if (!committed)
            return Fail(why);
        if (int code = FollowSiteAsBefore(site, committed->domainFile); code != 0)
            return code;
    }

    // The logon: the session's user, unless they are logged on already.
    SessionStep("logon");
    if (wks::StateLogonUser().value_or("") != user)
        if (int code = LogOn(user); code != 0)
            return code;

    std::error_code linkError;
    fs::path refresh = fs::read_symlink("/proc/self/exe", linkError).parent_path() / REFRESH_PROGRAM;
    if (linkError || ::access(refresh.c_str(), X_OK) != 0)
        return Fail("the refresh program " + refresh.string() + " is missing");
    SessionStep("refresh");
    // A logon names no added or removed applications: the entries before it are not read.
    SessionPicture before = SessionLook(desktopDir, due);
    xdg::SpawnResult run = xdg::Spawn({refresh.string(), "/r", "--wait", std::to_string(waitSeconds)}, {}, 0);
    std::cout << run.out;
    // The refresh reads the same faulty site file and says so too: the session said it once.
    if (!site.problem.empty()) {
        std::string repeated = "deskrefresh: " + site.problem + " (the site configuration is not used)\n";
        if (size_t at = run.err.find(repeated); at != std::string::npos)
            run.err.erase(at, repeated.size());
    }
    std::cerr << run.err;
    if (!run.started)
        return Fail("the refresh could not start: " + run.error);
    if (run.exitCode != 0) {
        // Nothing new to show: the Linux desktop stays as the last export left it.
        return Fail("the refresh ended with exit code " +
                        (run.exitCode < 0 ? std::string("(killed)") : std::to_string(run.exitCode)) +
                        "; the Linux desktop is left as it was",
                    run.exitCode > 0 ? run.exitCode : EXIT_REFUSED);
    }
    SessionStep("export");
    SessionPicture after = SessionLook(desktopDir);
    // A refresh that changed nothing leaves the Linux desktop as it is: no file is written.
    if (SessionUnchanged(after)) {
        std::cout << "the Linux desktop is unchanged\n";
    } else {
        SessionExportBegins();
        if (int code = ExportXdg(desktopDir); code != 0)
            return code;
        SessionShown(after);
    }
    SessionTell(before, after, due);
    MarkLaunchersTrusted(desktopDir);
    return 0;
}

} // namespace

int CommandSession(const Words &words)
{
    int code = SessionMain(words);
    SessionEnd(code, code != 0 ? LastFailure() : std::string());
    return code;
}

} // namespace deskctl
