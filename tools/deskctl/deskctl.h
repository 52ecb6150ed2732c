// deskctl's commands and the helpers they share: each command takes the words behind its
// name and returns the exit code, having printed its result or one line on stderr.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/number.h"
#include "core/site.h"
#include "xdg/showntext.h"
#include "state/image.h"
#include "state/recorded.h"
#include "state/runrecord.h"

namespace deskctl {

using Words = std::vector<std::string>;

inline constexpr int EXIT_REFUSED = 1;  // the workstation is missing or refused the change
inline constexpr int EXIT_USAGE = 2;    // bad arguments
inline constexpr int EXIT_WARNINGS = 3; // domain check: no fault, but limits a refresh will meet

// Prints "deskctl: message" on stderr and returns code.
int Fail(std::string_view message, int code = EXIT_REFUSED);
// The message of the last Fail, "" before one.
const std::string &LastFailure();

// ShowText and CodePageText: the texts of the code page as a person sees and gives them.
using xdg::CodePageText;
using xdg::ShowText;

// A number of a command line: decimal digits only, at most limit (wks::ParseDecimal's rule).
inline std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t limit)
{
    return wks::ParseDecimal<uint64_t>(text, 0, limit);
}

// An option a command accepts: --NAME (and -SHORT when shortName is not 0), with a value
// (--NAME VALUE or --NAME=VALUE) when takesValue.
struct Option {
    const char *name;
    char shortName;
    bool takesValue;
};

// A command's words read GNU-style: the options given (name → value, "" for a flag) and
// the other words in order.
struct ParsedWords {
    std::map<std::string, std::string> options;
    Words operands;
    bool Has(const std::string &name) const { return options.count(name) != 0; }
};

// Reads a command's words with getopt_long; --help/-h and --version are answered for every
// command. nullopt when the command is over, with *exitCode: 0 after help or the version
// (printed on stdout), EXIT_USAGE after an unknown, repeated or incomplete option (one line
// on stderr). usage: the command's usage line without "usage: "; summary: what it does.
std::optional<ParsedWords> ParseWords(const Words &words, const char *usage, const char *summary,
                                      std::initializer_list<Option> options, int *exitCode);

// Each warning of a domain that a command goes on with: "deskctl: warning: ..." on stderr,
// one line each.
void TellWarnings(const std::vector<std::string> &warnings);

// The end of a domain check: the faults, then the warnings, one line each on stdout, and
// the verdict for `what` (the file or URL). EXIT_REFUSED with faults (its count on stderr),
// EXIT_WARNINGS with warnings alone, else 0.
int DomainCheckReport(const std::string &what, const std::vector<std::string> &faults,
                      const std::vector<std::string> &warnings);

// A usage error of a command: "deskctl: usage: ..." on stderr, EXIT_USAGE.
int UsageError(const char *usage);

// The name of the user this process runs as (its effective user), "" when it has none.
std::string RunningUser();

// Run by root with a HOME of another user's: becomes that user (their groups, group and
// ID, for good) and gives nullopt, so that the command does its work as them. Run by root
// with root's HOME and a written folder of another user's (WKS_HOME, XDG_STATE_HOME,
// XDG_DATA_HOME, XDG_CONFIG_HOME, or HOME's .local/state, .local/share, .config, Desktop),
// or when the user cannot be taken: one line on stderr and EXIT_REFUSED. Any other user:
// nullopt, and nothing changes.
std::optional<int> WorkAsHomeOwner();

// The changes: init, logon (without a user: the user this process runs as), logoff,
// create, destroy.
int CommandInit(const Words &words);
int CommandLogon(const Words &words);
// What init and a first logon's set-up share: the settings of a new workstation from a
// domain (a file checked in the code page, each warning told; URLs as they are) and a code
// page given as text; nullopt after one line on stderr, with *exitCode.
std::optional<wks::RecordedSettings> SetupSettings(const std::optional<std::string> &domain,
                                                   const std::optional<std::string> &codePage, int *exitCode);
// Sets a workstation up and says so in one line; existedWillDo: a workstation that another
// process made first is no failure (nothing is said then).
int SetUp(const wks::RecordedSettings &settings, bool existedWillDo);

// Earlier versions recorded the site's domain when the session set a workstation up from it.
// A workstation that still records exactly what the site names was set up so (or was given
// that same domain by hand, which then makes no difference): it is made to follow the site
// from now on, as the session sets workstations up today, so that the site's next change of
// domain reaches it. One that records another domain keeps it.
int FollowSiteAsBefore(const wks::SiteState &site, const std::string &recorded);
// Records user as the logged-on user and says so in one line; else one line on stderr.
int LogOn(const std::string &user);
int CommandLogoff(const Words &words);
int CommandCreate(const Words &words);
int CommandDestroy(const Words &words);

// The views: desktop, store, profile, domain check.
int CommandDesktop(const Words &words);
int CommandStore(const Words &words);
int CommandProfile(const Words &words);
int CommandDomain(const Words &words);

// The domain on a directory server: check URL, import FILE.toml URL, export URL; and
// publish NEW TARGET to a directory or a domain file.
int CommandDomainCheckDirectory(const Words &words);
int CommandDomainImport(const Words &words);
int CommandDomainExport(const Words &words);
int CommandDomainPublish(const Words &words);

// Whether the workstation database is sound: check.
int CommandCheck(const Words &words);

// The desktop outside the workstation: export to a freedesktop desktop, the plan of a
// refresh, a picture.
int CommandExport(const Words &words);
// The export of the committed desktop (deskctl export --xdg).
int ExportXdg(const std::optional<std::filesystem::path> &desktopDir, bool explain = false);
int CommandPlan(const Words &words);
int CommandRender(const Words &words);

// The desktop of a state as `desktop` shows it: the text view on stdout, and its objects as
// the member "objects" of an open JSON object.
class JsonWriter;
void PrintDesktopText(const wks::StateImage &image);
void DesktopJsonObjects(JsonWriter &out, const wks::StateImage &image);

// Previews from the domain alone: a user's first desktop, what a change of the domain does
// to every user, the domain as an administrator reads it.
int CommandPreview(const Words &words);
// The code page of a preview: --codepage (made this process's own, so that texts show as
// the scratch workstations hold them), else the process code page; nullopt after a usage
// error, with *exitCode.
std::optional<uint32_t> PreviewCodePage(const ParsedWords &options, int *exitCode);
int CommandDomainDiff(const Words &words);
int CommandDomainReport(const Words &words);
// What the change from the domain at oldSource to newSource (files or URLs) does to every
// user, as 'domain diff' prints it (json: its --json document, without the line end);
// false with the reason in *why when either cannot be read.
bool DomainDiffShown(const std::string &oldSource, const std::string &newSource, bool json, std::string *shown,
                     std::string *why);

// A run as deskctl shows it: a line, and the members of its JSON object (in an open object).
class JsonWriter;
std::string RunLine(const wks::RunRow &run);
void RunJsonMembers(JsonWriter &out, const wks::RunRow &run);

// What a logon runs: set-up from the site configuration, logon, refresh, export.
int CommandSession(const Words &words);
int CommandSite(const Words &words);

// The user's own switch of the logon session (deskctl session --off / --on): true when this
// user turned it off; SessionSwitch turns it on or off and returns the exit code.
bool SessionOffForUser();
int SessionSwitch(bool on);

// Switches the workstation to another domain file or directory: domain use FILE|URL.
int CommandDomainUse(const Words &words);

// What happened: the workstation with the last run, and the record of runs.
int CommandStatus(const Words &words);
int CommandRuns(const Words &words);

// The runs of a site's workstations as the journal holds them: fleet.
int CommandFleet(const Words &words);

} // namespace deskctl
