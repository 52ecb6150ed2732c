// deskctl: the command-line tool of the workstation. Sets it up, records the logon, shows
// the desktop, the store and the profile, makes and removes objects, checks domain files.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include <getopt.h>
#include <pwd.h>
#include <unistd.h>

#include "core/codepage.h"
#include "core/site.h"
#include "deskctl.h"
#include "json.h"
#include "state/recorded.h"

namespace deskctl {

namespace {

// Runs one deskctl command per process and supplies what the commands share: error output, the
// running user's name and the parsing of options. main handles the global options, lets
// WorkAsHomeOwner change the process's user, checks the code page, then looks the first operand up
// in COMMANDS and returns what that function returns. The function gets just the words behind the
// command's name, which ParseWords can split into options and operands. Errors pass through Fail,
// which prints them and keeps the last one for LastFailure. The change of user has to stay ahead
// of everything that reads the home.
const char USAGE[] =
    "usage: deskctl [--help | --version] COMMAND [ARGUMENTS]\n"
    "  init [--domain FILE|URL] [--codepage CP]   set up the workstation and its desktop\n"
    "  logon [USER] | logoff                  record or clear the logged-on user\n"
    "  desktop [--json]                       the desktop's objects\n"
    "  store [--json]                         the application store\n"
    "  profile [APP [KEY]]                    the user profile\n"
    "  create CLASS TITLE SETUP LOCATION [--flags N]   make an object, print its handle\n"
    "  destroy HANDLE|OBJECTID                remove an object\n"
    "  domain check FILE|URL                  report every fault of a domain file or directory\n"
    "  domain use FILE|URL | --site           switch the workstation to another domain (or the site's)\n"
    "  domain import FILE.toml URL            write a domain file into a directory server\n"
    "  domain export URL                      print a directory's domain as a domain file\n"
    "  domain publish NEW TARGET [--dry-run] [--yes] [--json]   show what changes, then publish NEW whole\n"
    "  domain diff OLD NEW [--user U]... [--json | --html FILE]   what a domain change does to every user\n"
    "  domain report [--domain FILE|URL] [--html FILE | --json]   the domain as an administrator reads it\n"
    "  check                                  whether the workstation database is sound\n"
    "  export --xdg [--desktop-dir DIR]       the desktop as desktop entries and the applications menu\n"
    "  export --remove                        withdraw everything the export made\n"
    "  session [--wait SECONDS] [--due] | --off | --on   what a logon (and the day's timer) runs\n"
    "  site check [--site FILE] [--user NAME] [--json]   the site configuration and what a logon does\n"
    "  plan [--json]                          what a refresh would change, changing nothing\n"
    "  preview USER [--domain FILE|URL] [--codepage CP] [--linux] [--json | --html FILE | --png FILE]\n"
    "                                         the desktop USER would get from the domain\n"
    "  render [--linux] [--html FILE] [--png FILE]   a picture of the desktop\n"
    "  status [--json]                        the workstation, the logged-on user, the last run\n"
    "  runs [--json] [-n N]                   the last N runs (10), newest first\n"
    "  fleet [--journal DIR]... [--since TIME] [--json | --html FILE]\n"
    "                                         every workstation's runs as the journal holds them\n"
    "Every command takes --help. Options take their value as --opt VALUE or --opt=VALUE.\n"
    "See deskctl(1).\n";

// One row of the dispatch table. run gets the words behind the command's name, and its result
// becomes the exit status of the process.
struct Command {
    const char *name;
    int (*run)(const Words &);
};

// Names are compared whole, so abbreviations do not match. The help text is not built from this
// table: a new command needs a row here and its own lines in USAGE. "help" has no row because main
// answers it before the lookup.
const Command COMMANDS[] = {
    {"init", CommandInit},
    {"logon", CommandLogon},
    {"logoff", CommandLogoff},
    {"desktop", CommandDesktop},
    {"store", CommandStore},
    {"profile", CommandProfile},
    {"create", CommandCreate},
    {"destroy", CommandDestroy},
    {"domain", CommandDomain},
    {"check", CommandCheck},
    {"export", CommandExport},
    {"plan", CommandPlan},
    {"preview", CommandPreview},
    {"render", CommandRender},
    {"status", CommandStatus},
    {"runs", CommandRuns},
    {"session", CommandSession},
    {"site", CommandSite},
    {"fleet", CommandFleet},
};

void PrintVersion() { std::cout << "deskctl " << WKS_VERSION << "\n"; }

} // namespace

namespace {
// Holds the message as given, without the escapes that the terminal gets. It is not cleared when a
// command succeeds, and main's notice about a faulty site configuration lands here too.
std::string lastFailure;
} // namespace

// Hands the code back so that a caller can report and leave in one statement, "return Fail(...)".
int Fail(std::string_view message, int code)
{
    // Messages quote words from the command line and names from the system; escaped, a line feed
    // in one of them prints as \n and cannot start a second line.
    std::cerr << "deskctl: " << VisibleText(message) << "\n";
    lastFailure = message;
    return code;
}

// The reference shows the latest message, so a caller that needs this one after another Fail must
// copy it.
const std::string &LastFailure() { return lastFailure; }

int UsageError(const char *usage) { return Fail(std::string("usage: deskctl ") + usage, EXIT_USAGE); }

// Goes by the effective UID, so once WorkAsHomeOwner has switched users this is the home's owner,
// not root. Empty when the account cannot be read.
std::string RunningUser()
{
    // The entry's strings lie inside this buffer, so the name has to be returned as a copy.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd *found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr)
        return "";
    return found->pw_name;
}

// An empty result means the command is finished and *exitCode holds its status: 0 after help or
// version, EXIT_USAGE after a faulty option. On success *exitCode is left untouched.
std::optional<ParsedWords> ParseWords(const Words &words, const char *usage, const char *summary,
                                      std::initializer_list<Option> options, int *exitCode)
{
    // These codes lie above every character value, so an option without a short name cannot
    // collide with one that has it.
    const int HELP = 1000, VERSION = 1001, FIRST_OPTION = 1002;
    std::vector<option> table;
    std::string shortOptions = ":h"; // ':' first: a missing value is told apart
    std::map<int, const Option *> byKey;
    int key = FIRST_OPTION;
    for (const Option &known : options) {
        // For example, "json" without a short name gets 1002, while "n" with the short name 'n'
        // and a value gets 'n' and makes the short options ":hn:".
        int code = known.shortName != 0 ? known.shortName : key++;
        table.push_back({known.name, known.takesValue ? required_argument : no_argument, nullptr, code});
        byKey[code] = &known;
        if (known.shortName != 0)
            shortOptions += std::string(1, known.shortName) + (known.takesValue ? ":" : "");
    }
    table.push_back({"help", no_argument, nullptr, HELP});
    table.push_back({"version", no_argument, nullptr, VERSION});
    table.push_back({nullptr, 0, nullptr, 0});

    std::string command = std::string("deskctl ") + usage;
    // "deskctl " is 8 characters long, so the search starts at the command's name and stops behind
    // it: "deskctl runs [--json]" gives "deskctl runs". A usage without a further space is kept
    // whole.
    std::vector<std::string> storage = {command.substr(0, command.find(' ', 8))};
    storage.insert(storage.end(), words.begin(), words.end());
    // These pointers reach into the strings of storage, which must not be changed or resized while
    // argv is in use.
    std::vector<char *> argv;
    for (std::string &word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    std::string seeHelp = " (see '" + storage[0] + " --help')";
    ParsedWords parsed;
    optind = 0; // a fresh scan: getopt keeps its place between calls
    opterr = 0;
    int code;
    while ((code = getopt_long(static_cast<int>(storage.size()), argv.data(), shortOptions.c_str(),
                               table.data(), nullptr)) != -1) {
        if (code == HELP || code == 'h') {
            std::cout << "usage: deskctl " << usage << "\n"
                      << summary << "\n";
            *exitCode = 0;
            return std::nullopt;
        }
        if (code == VERSION) {
            PrintVersion();
            *exitCode = 0;
            return std::nullopt;
        }
        // optind has usually moved past the word just read, so the word before it is the one to
        // quote.
        std::string word =
            optind > 0 && optind <= static_cast<int>(storage.size()) ? argv[static_cast<size_t>(optind - 1)] : "";
        // An unknown letter may sit inside a group such as "-xz", where optind has not moved on
        // yet; optopt names the letter itself. Codes from 1000 up are no letters and keep the
        // whole word.
        if (code == '?' && optopt > 0 && optopt < 0x80)
            word = std::string("-") + static_cast<char>(optopt);
        if (code == '?' || code == ':' || byKey.count(code) == 0) {
            std::string what = code == ':' ? "option '" + word + "' needs a value"
                                           : "unknown option '" + word + "'";
            *exitCode = Fail(what + seeHelp, EXIT_USAGE);
            return std::nullopt;
        }
        const Option &known = *byKey[code];
        // Options are stored under their long name, so the short and the long form count as the
        // same option and a repeat is refused. One without a value is stored as "", so callers
        // must test for its presence, not its text.
        if (!parsed.options.emplace(known.name, optarg != nullptr ? optarg : "").second) {
            *exitCode = Fail(std::string("option --") + known.name + " is given twice" + seeHelp, EXIT_USAGE);
            return std::nullopt;
        }
    }
    // getopt_long moved the operands behind the options in argv, not in storage.
    for (size_t i = static_cast<size_t>(optind); i < storage.size(); ++i)
        parsed.operands.emplace_back(argv[i]);
    return parsed;
}

} // namespace deskctl

int main(int argc, char *argv[])
{
    // A file-size limit makes a write fail, which the program reports, instead of ending it
    // (perhaps after its work was saved, with an exit status that says otherwise).
    std::signal(SIGXFSZ, SIG_IGN);
    using namespace deskctl;
    // 'V' is just the code for --version; it is missing from the short options below, so -V is
    // refused as unknown.
    const option GLOBAL[] = {{"help", no_argument, nullptr, 'h'},
                             {"version", no_argument, nullptr, 'V'},
                             {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int code;
    // '+': the first word that is no option is the command; its own options follow it.
    while ((code = getopt_long(argc, argv, "+:h", GLOBAL, nullptr)) != -1) {
        if (code == 'h') {
            std::cout << USAGE;
            return 0;
        }
        if (code == 'V') {
            PrintVersion();
            return 0;
        }
        return Fail(std::string("unknown option '") + argv[optind - 1] + "' (see 'deskctl --help')",
                    EXIT_USAGE);
    }
    if (optind >= argc)
        return Fail("a command is needed (see 'deskctl --help')", EXIT_USAGE);
    const char *name = argv[optind];
    // Answered before the checks below, so help is available even where the home or the code page
    // would be refused.
    if (std::strcmp(name, "help") == 0) {
        std::cout << USAGE;
        return 0;
    }
    // Before anything of the home is read: root works in another user's home as that user.
    if (std::optional<int> refused = WorkAsHomeOwner())
        return *refused;
    // A code page that does not exist would have every text read and written wrongly.
    if (std::string why; !wks::CodePageSettingUsable(&why))
        return Fail(why);
    // With "deskctl runs -n 5" optind is 1 and the words are "-n" and "5"; they are empty when the
    // command's name comes last. They are taken before ParseWords resets optind.
    Words words(argv + optind + 1, argv + argc);
    // --version is answered for every command, whichever reader its words go through.
    for (const std::string &word : words) {
        // Behind "--" every word is an operand, even one spelled --version.
        if (word == "--")
            break;
        if (word == "--version") {
            PrintVersion();
            return 0;
        }
    }
    for (const Command &command : COMMANDS)
        if (std::strcmp(name, command.name) == 0) {
            // A faulty site configuration is not used; each command says so once.
            if (wks::SiteState site = wks::SiteRead();
                !site.problem.empty() && std::strcmp(name, "session") != 0 && std::strcmp(name, "site") != 0)
                Fail(site.problem + " (the site configuration is not used)");
            // The Fail above serves as a notice: its code is dropped and the command still runs.
            return command.run(words);
        }
    return Fail(std::string("unknown command '") + name + "' (see 'deskctl --help')", EXIT_USAGE);
}
