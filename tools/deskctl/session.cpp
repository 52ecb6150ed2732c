// deskctl session: what a logon runs (the systemd user unit and the autostart entry alike).
// Sets the workstation up from the site configuration when there is none, logs the
// session's user on, refreshes and exports the desktop to the Linux desktop.
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "core/home.h"
#include "core/site.h"
#include "deskctl.h"
#include "xdg/export.h"
#include "xdg/desktopentry.h"
#include "xdg/trustmarks.h"
#include "json.h"
#include "lan/domain.h"
#include "xdg/runprogram.h"
#include "state/database.h"
#include "state/recorded.h"
#include "state/session.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

const char USAGE[] = "session [--wait SECONDS] [--desktop-dir DIR]";
const char REFRESH_PROGRAM[] = "deskrefresh";
constexpr uint64_t WAIT_DEFAULT_SECONDS = 300;
constexpr uint64_t WAIT_MAX_SECONDS = 86400;

// Says in one line why the session does nothing more; exit 0.
int Skip(const std::string &why)
{
    std::cout << "deskctl session: " << VisibleText(why) << "\n";
    return 0;
}

} // namespace

int CommandSession(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, USAGE,
                   "What a logon runs: sets up the workstation from the site configuration when there is\n"
                   "none, logs the session's user on, refreshes (waiting at most --wait seconds, 300, for\n"
                   "another run) and exports the desktop to the Linux desktop.",
                   {{"wait", 0, true}, {"desktop-dir", 0, true}}, &exitCode);
    if (!parsed)
        return exitCode;
    if (!parsed->operands.empty())
        return UsageError(USAGE);
    uint64_t waitSeconds = WAIT_DEFAULT_SECONDS;
    if (parsed->Has("wait")) {
        std::optional<uint64_t> given = ParseNumber(parsed->options.at("wait"), WAIT_MAX_SECONDS);
        if (!given || parsed->options.at("wait").rfind("0x", 0) == 0)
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

    wks::SiteState site = wks::SiteRead();
    if (!site.problem.empty())
        Fail(site.problem + " (the site configuration is not used)");
    std::string user = RunningUser();
    if (user.empty())
        return Fail("the user running deskctl has no name");

    // Set-up: only where the site gives a domain; a user with neither a workstation nor a
    // site configuration is passed over without a word, and nothing is made for them.
    std::error_code error;
    bool present = fs::exists(wks::StateDatabasePath(), error);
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
                        "' (or does not answer); nothing is set up");
        Words init{"--domain", *site.values.domain};
        if (site.values.codePage) {
            init.push_back("--codepage");
            init.push_back(*site.values.codePage);
        }
        if (int code = CommandInit(init); code != 0)
            return code;
    } else {
        std::string why;
        if (!wks::StateReadCommitted(true, &why))
            return Fail(why);
    }

    // The logon: the session's user, unless they are logged on already.
    if (wks::StateLogonUser().value_or("") != user)
        if (int code = CommandLogon({user}); code != 0)
            return code;

    std::error_code linkError;
    fs::path refresh = fs::read_symlink("/proc/self/exe", linkError).parent_path() / REFRESH_PROGRAM;
    if (linkError || ::access(refresh.c_str(), X_OK) != 0)
        return Fail("the refresh program " + refresh.string() + " is missing");
    xdg::SpawnResult run = xdg::Spawn({refresh.string(), "/r", "--wait", std::to_string(waitSeconds)}, {}, 0);
    std::cout << run.out;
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
    if (int code = ExportXdg(desktopDir); code != 0)
        return code;
    // Desktops that run desktop-folder launchers only when the session marks them trusted
    // (GNOME's desktop icons, XFCE) read that mark from the session's metadata: set it now,
    // while the session's bus is there. Without it, or on a desktop that keeps no file
    // metadata (and reads no such mark), there is nothing to say: the launchers still run.
    std::string why;
    std::optional<xdg::ExportRoots> roots = xdg::ExportRootsFind(desktopDir, &why);
    std::optional<fs::path> launcher = roots ? xdg::ExportLauncher(&why) : std::nullopt;
    xdg::TrustMarks marks;
    if (!roots || !launcher || !xdg::TrustLaunchers(roots->desktop, *launcher, &marks, &why))
        std::cerr << "deskctl: the desktop's launchers could not be marked trusted: " << VisibleText(why) << "\n";
    return 0;
}

} // namespace deskctl
