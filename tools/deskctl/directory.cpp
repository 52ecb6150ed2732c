// deskctl's commands for a domain served from a directory server: check it, write a
// domain file into it, print it back as a domain file, publish a new domain whole.
#include <getopt.h>
#include <unistd.h>

#include <iostream>

#include "core/codepage.h"
#include "core/digest.h"
#include "deskctl.h"
#include "json.h"
#include "lan/domainfile.h"
#include "lan/domaintext.h"
#include "lan/ldapdomain.h"
#include "lan/ldaplimits.h"
#include "state/recorded.h"

namespace deskctl {

namespace {

// --help of each of the four commands prints this whole text, so a change to one command's options
// belongs here as well as in the shorter usage line inside that command.
const char DIRECTORY_USAGE[] =
    "usage: deskctl domain check URL\n"
    "       deskctl domain import [--bind-dn DN] [--password-file FILE] FILE.toml URL\n"
    "       deskctl domain export [--bind-dn DN] [--password-file FILE] URL\n"
    "       deskctl domain publish [--bind-dn DN] [--password-file FILE] [--dry-run] [--yes] [--json]\n"
    "                              [--over LIVE] NEW.toml TARGET\n"
    "publish shows what the change from the live domain of TARGET (a URL or a domain file) to\n"
    "NEW does to every user, then publishes NEW whole: readers see the old domain or the new,\n"
    "never a mix. --dry-run only shows; without a terminal, --yes is needed to publish.\n"
    "--over LIVE publishes only if TARGET still holds what LIVE names (the \"over\" of an\n"
    "earlier --json document: the version in force, or the file's digest).\n"
    "publish exits 0 when it published (or showed, with --dry-run), 1 when it did not, 2 on\n"
    "a usage error.\n"
    "URL: ldap[s]://HOST:PORT/BASE_DN[?starttls], several separated by blanks in one word;\n"
    "the bind DN, password file, timeout and StartTLS default to WKS_LDAP_BIND_DN,\n"
    "WKS_LDAP_PASSWORD_FILE, WKS_LDAP_TIMEOUT and WKS_LDAP_STARTTLS; the bounds of an answer\n"
    "are WKS_LDAP_MAX_ENTRIES, WKS_LDAP_MAX_VALUE_BYTES and WKS_LDAP_MAX_ANSWER_BYTES.\n";

// The optionals keep "not given" apart from "given but empty": --bind-dn "" replaces a DN from the
// environment by an empty one, while leaving the option out keeps it.
struct DirectoryOptions {
    std::optional<std::string> bindDn;
    std::optional<std::string> passwordFile;
    bool dryRun = false, yes = false, json = false; // publish alone takes them
    std::optional<std::string> over;                // and this
    Words operands;
};

// Parses --bind-dn and --password-file GNU-style. Returns the exit code to end with
// (0 after --help, EXIT_USAGE after a usage error), or nullopt to go on.
std::optional<int> ParseOptions(const char *command, const Words &words, DirectoryOptions *options)
{
    // The letters are only the values getopt_long returns. The short option string passed below is
    // empty, so "-y" or "-h" on the command line is an unknown option.
    static const struct option LONG_OPTIONS[] = {
        {"bind-dn", required_argument, nullptr, 'b'},
        {"password-file", required_argument, nullptr, 'p'},
        {"help", no_argument, nullptr, 'h'},
        {"dry-run", no_argument, nullptr, 'n'},
        {"yes", no_argument, nullptr, 'y'},
        {"json", no_argument, nullptr, 'j'},
        {"over", required_argument, nullptr, 'o'},
        {nullptr, 0, nullptr, 0},
    };
    std::string name = std::string("deskctl domain ") + command;
    std::vector<char *> argv{name.data()};
    // getopt_long wants writable, null-terminated words behind a program name, hence the copies.
    // No word is added to them once the pointers are taken, since that could move the strings, and
    // what optarg points to is copied into options before they go.
    Words copies = words;
    for (std::string &word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    optind = 0; // a full reset: another command may have parsed before
    // Silences getopt's own message, so that Fail's line below is the only one.
    opterr = 0;
    // Leaves out the closing null pointer: "--yes NEW TARGET" gives five pointers and an argc of
    // 4.
    const int argc = static_cast<int>(argv.size() - 1);
    int option;
    const bool publishing = std::string(command) == "publish";
    while ((option = getopt_long(argc, argv.data(), "", LONG_OPTIONS, nullptr)) != -1) {
        // The table is shared by all four commands, so publish's own options are turned into
        // unknown ones for the other three.
        if (!publishing && (option == 'n' || option == 'y' || option == 'j' || option == 'o'))
            option = '?';
        switch (option) {
        case 'n': options->dryRun = true; break;
        case 'y': options->yes = true; break;
        case 'j': options->json = true; break;
        case 'o': options->over = optarg; break;
        case 'b': options->bindDn = optarg; break;
        case 'p': options->passwordFile = optarg; break;
        case 'h': std::cout << DIRECTORY_USAGE; return 0;
        default: {
            // optind already points behind the word that failed: for "check --yes URL" it is 2,
            // and argv[1], "--yes", is named. The bounds keep the command's own name and the
            // closing null pointer out of the message.
            const char *offending = optind > 1 && optind - 1 < argc ? argv[static_cast<size_t>(optind - 1)] : "";
            return Fail(std::string("domain ") + command + ": unknown option or missing value '" + offending +
                            "' (see 'deskctl domain " + command + " --help')",
                        EXIT_USAGE);
        }
        }
    }
    // By default getopt_long moves the options in front of the other words, so "URL --bind-dn DN"
    // works too, and what starts at optind is the operands in their given order.
    for (int i = optind; i < argc; ++i)
        options->operands.emplace_back(argv[static_cast<size_t>(i)]);
    return std::nullopt;
}

// Starts from the settings that DirectorySettingsRead finds for the URL and lays the command line
// over them. Gives nullopt with *exitCode after one line on stderr.
std::optional<wks::DirectorySettings> Settings(const std::string &url, const DirectoryOptions &options, int *exitCode)
{
    std::string why;
    std::optional<wks::DirectorySettings> settings = wks::DirectorySettingsRead(url, &why);
    // When the LDAP library itself is at fault the arguments are not to blame, so the exit code is
    // 1 and not that of a usage error.
    if (!settings) {
        *exitCode = Fail(why, wks::DirectoryLibraryFault().empty() ? EXIT_USAGE : 1);
        return std::nullopt;
    }
    if (options.bindDn)
        settings->bindDn = *options.bindDn;
    if (options.passwordFile)
        settings->passwordFile = *options.passwordFile;
    // Judged after both options are applied: a password file from the environment is enough for a
    // DN given here, and an empty DN needs none.
    if (!settings->bindDn.empty() && settings->passwordFile.empty()) {
        *exitCode = Fail("a bind DN needs a password file (--password-file)", EXIT_USAGE);
        return std::nullopt;
    }
    return settings;
}

} // namespace

int CommandDomainCheckDirectory(const Words &words)
{
    DirectoryOptions options;
    if (std::optional<int> done = ParseOptions("check", words, &options))
        return *done;
    if (options.operands.size() != 1)
        return Fail("usage: deskctl domain check FILE|URL", EXIT_USAGE);
    const std::string &url = options.operands[0];
    int exitCode = 0;
    std::optional<wks::DirectorySettings> settings = Settings(url, options, &exitCode);
    if (!settings)
        return exitCode;
    std::string why;
    std::vector<std::string> warnings;
    size_t largest = 0;
    // nullopt means the check could not be made, with the reason in why; an empty list means it
    // was made and found no fault. largest is filled on the way and handed to the limits check
    // below.
    std::optional<std::vector<std::string>> faults =
        wks::DirectoryDomainCheck(*settings, wks::ProcessCodePage(), &why, &warnings, &largest);
    if (!faults)
        return Fail(why);
    // The server's limits as the workstations bind (not as --bind-dn, an administrator's).
    std::optional<wks::DirectorySettings> workstation = wks::DirectorySettingsRead(url, &why);
    std::optional<std::vector<std::string>> limits =
        workstation ? wks::DirectoryLimitsCheck(*workstation, largest, &why) : std::nullopt;
    // Limits that cannot be probed do not spoil the check of the domain: they become one warning,
    // so a domain without faults ends with EXIT_WARNINGS.
    if (!limits)
        limits = std::vector<std::string>{"the server's limits could not be probed as the workstations bind: " + why};
    for (const std::string &limit : *limits)
        warnings.push_back(settings->baseDn + ": warning: " + limit);
    // DNs and values are the server's: the report shows them escaped, as for a file.
    return DomainCheckReport(url, *faults, warnings);
}

int CommandDomainImport(const Words &words)
{
    DirectoryOptions options;
    if (std::optional<int> done = ParseOptions("import", words, &options))
        return *done;
    if (options.operands.size() != 2)
        return Fail("usage: deskctl domain import [--bind-dn DN] [--password-file FILE] FILE.toml URL", EXIT_USAGE);
    const std::string &file = options.operands[0], &url = options.operands[1];
    int exitCode = 0;
    std::optional<wks::DirectorySettings> settings = Settings(url, options, &exitCode);
    if (!settings)
        return exitCode;
    std::vector<std::string> faults, warnings;
    // The whole file is read and checked before the directory is written to, so a faulty one
    // changes nothing there.
    std::optional<wks::DomainRecord> domain = wks::DomainFileRead(file, wks::ProcessCodePage(), &faults, &warnings);
    if (!domain)
        return Fail("the domain file is faulty: " + (faults.empty() ? file : faults.front()) +
                    (faults.size() > 1 ? " (and " + std::to_string(faults.size() - 1) +
                                             " more; see 'deskctl domain check')"
                                       : std::string()));
    TellWarnings(warnings);
    wks::DirectoryImportCounts counts;
    std::string why;
    // Unlike publish, this neither shows a difference nor asks, and it does not compare what is
    // live with an earlier read.
    if (!wks::DirectoryDomainImport(*settings, *domain, &counts, &why))
        return Fail(why);
    std::cout << VisibleText(file) << " written to " << VisibleText(url) << ": " << counts.applications << " applications, " << counts.users
              << " users, " << counts.removed << " entries withdrawn\n";
    return 0;
}

int CommandDomainExport(const Words &words)
{
    DirectoryOptions options;
    if (std::optional<int> done = ParseOptions("export", words, &options))
        return *done;
    if (options.operands.size() != 1)
        return Fail("usage: deskctl domain export [--bind-dn DN] [--password-file FILE] URL", EXIT_USAGE);
    const std::string &url = options.operands[0];
    int exitCode = 0;
    std::optional<wks::DirectorySettings> settings = Settings(url, options, &exitCode);
    if (!settings)
        return exitCode;
    std::vector<std::string> leftOut;
    std::string why;
    std::optional<std::string> text = wks::DirectoryDomainExport(*settings, &leftOut, &why);
    if (!text)
        return Fail(why);
    // The heading is a TOML comment, so the output can be saved and read again as a domain file.
    std::cout << "# The domain of " << VisibleText(url) << "\n"
              << *text;
    // Goes to stderr to keep a redirected stdout a plain domain file. What was left out does not
    // change the exit code, which stays 0.
    for (const std::string &line : leftOut)
        std::cerr << "deskctl: left out: " << VisibleText(line) << "\n";
    return 0;
}

namespace {

// The diff document of what is live, with "published", "conflict" (another publish
// changed the target since it was read) and "over" (what was live, for --over) at its top
// level.
std::string PublishedJson(std::string document, const std::string &over, bool published, bool conflict = false)
{
    // The last brace closes the outermost object. It is cut off with the blanks and line ends
    // before it, the members are appended and the object is closed again: {"version":1} with over
    // "v3" becomes {"version":1,"published":true,"conflict":false,"over":"v3"}. The comma in front
    // requires a document that has at least one member.
    size_t end = document.rfind('}');
    if (end == std::string::npos)
        return document;
    document.erase(end);
    while (!document.empty() && (document.back() == '\n' || document.back() == ' '))
        document.pop_back();
    // Written through JsonWriter because the version is a text from the server and needs quoting
    // as a JSON string.
    JsonWriter overText;
    overText.String(over);
    return document + ",\"published\":" + (published ? "true" : "false") + ",\"conflict\":" +
           (conflict ? "true" : "false") + ",\"over\":" + overText.Text() + "}";
}

// What a publish moves from, as read before and again after the diff is shown: the version
// the directory's domain names, or the domain file's bytes (nullopt: none).
struct LiveRead {
    // ReadLive fills one of the two, by the kind of target; the other keeps its default in both
    // reads and so never makes them differ.
    std::string version;
    std::optional<std::string> bytes;
    // Compares a file's full bytes. A file that does not exist (nullopt) differs from an empty
    // one, so creating the file between the two reads is noticed.
    bool operator==(const LiveRead &) const = default;
};

// What --over names of it: the version in force, or the SHA-256 of the file's bytes; "none"
// when there is none.
std::string LiveName(const LiveRead &live, bool directory)
{
    if (directory)
        return live.version.empty() ? "none" : live.version;
    return live.bytes ? "sha256:" + wks::HexText(wks::Sha256Of(*live.bytes)) : "none";
}

bool ReadLive(const std::string &target, const std::optional<wks::DirectorySettings> &settings, LiveRead *live,
              std::string *why)
{
    *live = {};
    // The presence of settings decides the kind of target: CommandDomainPublish fills them for a
    // URL only.
    return settings ? wks::DirectoryPublishedVersion(*settings, &live->version, why)
                    : wks::DomainFileLive(target, &live->bytes, why);
}

// Asks on the terminal; true for y or yes.
bool Confirmed(const std::string &target)
{
    // Asked on stderr, so that stdout carries nothing but the result, and flushed because the
    // answer is awaited at once.
    std::cerr << "publish to " << VisibleText(target) << "? [y/N] " << std::flush;
    std::string answer;
    // End of input counts as a no.
    if (!std::getline(std::cin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

} // namespace

// The order carries the guarantee: NEW is read and checked, the live domain is read, the
// difference is made, and the live domain is read again. Only if both reads agree is the
// difference shown and the question asked. The publish is then given the first read as what it
// must still find, which covers the time spent waiting for the answer.
int CommandDomainPublish(const Words &words)
{
    const char *usage = "usage: deskctl domain publish [--bind-dn DN] [--password-file FILE] [--dry-run] [--yes] "
                        "[--json] [--over LIVE] NEW.toml TARGET";
    DirectoryOptions options;
    if (std::optional<int> done = ParseOptions("publish", words, &options))
        return *done;
    if (options.operands.size() != 2)
        return Fail(usage, EXIT_USAGE);
    const std::string &file = options.operands[0], &target = options.operands[1];
    const bool directory = wks::DirectoryIsUrl(target);
    int exitCode = 0;
    std::optional<wks::DirectorySettings> settings;
    if (directory && !(settings = Settings(target, options, &exitCode)))
        return exitCode;
    std::string document, why;
    // Read once as bytes: a file target receives exactly the bytes checked here, even if NEW is
    // edited while the question is open.
    if (!wks::DomainFileBytes(file, &document, &why))
        return Fail(VisibleText(file) + " " + why);
    std::vector<std::string> faults, warnings;
    std::optional<wks::DomainRecord> domain =
        wks::DomainTextRead(document, file, wks::ProcessCodePage(), &faults, &warnings);
    if (!domain)
        return Fail("the domain file is faulty: " + (faults.empty() ? file : faults.front()) +
                    (faults.size() > 1 ? " (and " + std::to_string(faults.size() - 1) +
                                             " more; see 'deskctl domain check')"
                                       : std::string()));
    if (!options.json)
        TellWarnings(warnings);
    // What the administrator is shown and confirms must be what the publish moves from: it
    // is read before the diff and again after it, and the publish puts NEW in force only if
    // the target still holds it when it moves.
    LiveRead before, after;
    std::string unread;
    // A failed read is only remembered, so that a dry run can still show what it has; a real
    // publish is refused further down.
    const bool beforeRead = ReadLive(target, settings, &before, &unread);
    // What is live: nothing yet is no fault for a first publish.
    std::string shown;
    bool live = DomainDiffShown(target, file, options.json, &shown, &why);
    if (!live)
        shown = options.json ? "{\"version\":1,\"users\":[],\"total\":{\"users\":0,\"changed\":0,\"added\":0,"
                               "\"removed\":0,\"unchanged\":0,\"refreshes\":0},\"live\":false}"
                             : "nothing live could be read at " + VisibleText(target) + ": " + VisibleText(why) + "\n";
    // Empty when the live domain could not be read, which differs from "none", the name for a
    // successful read that found nothing.
    const std::string over = beforeRead ? LiveName(before, directory) : "";
    // Ends before the second read, the --over comparison and the question, so a dry run reports no
    // conflict and needs no terminal.
    if (options.dryRun) {
        std::cout << (options.json ? PublishedJson(shown, over, false) + "\n" : shown);
        return 0;
    }
    // With --json a conflict still gives the document on stdout, with "conflict" true, so a caller
    // can tell it from other failures; the reason goes to stderr and the exit code is 1 either
    // way.
    auto conflicted = [&](const std::string &reason) {
        if (options.json)
            std::cout << PublishedJson(shown, over, false, true) << "\n";
        return Fail(VisibleText(reason));
    };
    // Refused before anything is asked, so a script without --yes gets a usage error instead of
    // waiting for an answer.
    if (!options.yes && !::isatty(0))
        return Fail("domain publish: standard input is no terminal: give --yes to publish (or --dry-run)", EXIT_USAGE);
    // If the first read failed the second is not tried, and unread still holds the first one's
    // reason.
    if (!beforeRead || !ReadLive(target, settings, &after, &unread))
        return Fail("domain publish: what is live at " + VisibleText(target) + " cannot be read: " + VisibleText(unread));
    // What the administrator confirmed elsewhere (a page that showed the diff earlier).
    if (options.over && *options.over != over)
        return conflicted("what is live at " + target + " (" + over + ") is no longer what the change was shown " +
                          "against (" + *options.over + "): nothing was published; look at the change again");
    if (!(after == before))
        return conflicted("another publish changed " + target +
                          " while this one read it: nothing was published; look at the change again and publish once more");
    // Shown after the conflict tests, so that nobody is asked about a difference already out of
    // date, and flushed so that it stands above the question on stderr.
    if (!options.json)
        std::cout << shown << std::flush;
    if (!options.yes && !Confirmed(target))
        return Fail("nothing was published");
    std::string result;
    if (directory) {
        wks::DirectoryPublishCounts counts;
        // before.version is what the directory must still name. A false result has three meanings,
        // told apart by counts: a conflict, a new version in force whose clean-up failed, and a
        // publish that did not happen.
        if (!wks::DirectoryDomainPublish(*settings, *domain, before.version, &counts, &why)) {
            if (counts.conflict)
                return conflicted(why);
            // NEW is in force at this point, so the leftovers are only a warning and the command
            // goes on to report success with exit code 0.
            if (counts.published)
                TellWarnings({"published, but old versions were left: " + why});
            else
                return Fail(why);
        }
        result = VisibleText(file) + " published to " + VisibleText(target) + " as " + VisibleText(counts.version) + ": " +
                 std::to_string(counts.applications) + " applications, " + std::to_string(counts.users) + " users, " +
                 std::to_string(counts.versionsRemoved) + " old versions removed";
    } else {
        bool conflict = false;
        // before.bytes plays the part that the version has for a directory; nullopt stands for a
        // target that did not exist at the first read.
        if (!wks::DomainFilePublish(document, target, before.bytes, &conflict, &why))
            return conflict ? conflicted(why) : Fail(why);
        result = VisibleText(file) + " published to " + VisibleText(target);
    }
    // Reached only after a publish, so "published" is true here and nowhere else.
    if (options.json)
        std::cout << PublishedJson(shown, over, true) << "\n";
    else
        std::cout << result << "\n";
    return 0;
}

} // namespace deskctl
