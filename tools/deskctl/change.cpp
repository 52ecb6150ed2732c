// deskctl's changes to the workstation: setting it up, the logon, making and removing
// objects. Each checks its arguments first, then works through one session of the
// workstation library, so a change waits for a run that holds the workstation.
#include <cctype>
#include <filesystem>
#include <iostream>

#include <unistd.h>

#include "core/codepage.h"
#include "core/home.h"
#include "core/site.h"
#include "deskctl.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "platform/wpobject.h"
#include "os2/objectdesk.h"
#include "state/objectrecord.h"
#include "state/recorded.h"
#include "setup/setup.h"
#include "state/session.h"

namespace deskctl {

namespace {

// One session of the workstation: opened on construction, ended by Close() (which writes
// the changes) or, unclosed, by the destructor without them.
class Session {
public:
    // A failed acquire throws nothing: it leaves open_ false and the reason in why_, so callers
    // test Open() first and pass Why() to Fail.
    Session() { open_ = wks::SessionAcquire(&why_); }
    ~Session()
    {
        // An early return between Open() and Close() ends here, and the true makes the release
        // drop what was done so far. A refused change therefore needs no undoing by the command.
        if (open_)
            wks::SessionRelease(&why_, true);
    }
    // Two copies would each release the one session they share, so copying is ruled out.
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    bool Open() const { return open_; }
    const std::string &Why() const { return why_; }
    bool Close()
    {
        // Cleared before the release and whatever its result, so that the destructor does not
        // release a second time. When this returns false, Why() holds the reason.
        open_ = false;
        return wks::SessionRelease(&why_);
    }

private:
    // True from a successful acquire until Close(): whether the destructor still owes a release.
    bool open_ = false;
    std::string why_;
};

// The domain a command was given: URLs as they are, once their settings read; a file as an
// absolute path, once it is checked in the code page (each warning said in one line).
// nullopt, with *exitCode, after one line on stderr.
std::optional<std::string> DomainArgument(const std::string &given, uint32_t codePage, int *exitCode)
{
    if (wks::DirectoryIsUrl(given)) {
        // A directory is not asked here: it may be down now and answer at the next logon.
        std::string why;
        if (!wks::DirectorySettingsRead(given, &why)) {
            *exitCode = Fail(why, EXIT_USAGE);
            return std::nullopt;
        }
        return given;
    }
    std::error_code error;
    // The path is recorded and read later by programs started in other folders, so a relative one
    // would not do. lexically_normal edits only the text: "x/../d.toml" given in /srv becomes
    // "/srv/d.toml", with no link followed.
    std::filesystem::path file = std::filesystem::absolute(given, error).lexically_normal();
    if (error || given.empty()) {
        *exitCode = Fail("cannot make an absolute path of '" + given + "'", EXIT_USAGE);
        return std::nullopt;
    }
    std::vector<std::string> warnings;
    std::vector<std::string> faults = wks::DomainFileCheck(file, codePage, &warnings);
    // One fault refuses the domain, while warnings alone let it pass. The message stays on one
    // line by naming the first fault and counting the rest: three faults end in "(and 2 more;
    // ...)".
    if (!faults.empty()) {
        *exitCode = Fail("the domain file is faulty: " + faults.front() +
                         (faults.size() > 1 ? " (and " + std::to_string(faults.size() - 1) +
                                                  " more; see 'deskctl domain check')"
                                            : std::string()));
        return std::nullopt;
    }
    // Told only once the file is accepted, so a refused file still gives a single line on stderr.
    TellWarnings(warnings);
    return file.string();
}

// An object's handle as deskctl prints it (0x and hexadecimal digits) or in decimal; nullopt
// for anything else, which is then taken for an object ID.
std::optional<uint64_t> HandleNumber(std::string_view text)
{
    // A bare "0x" has no digits and goes to ParseNumber as well, which refuses the x; the word
    // then counts as an object ID.
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return ParseNumber(text, UINT32_MAX);
    text.remove_prefix(2);
    uint64_t value = 0;
    for (char c : text) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        // Setting bit 0x20 turns a capital letter into its small one, so both cases give the same
        // digit: "0x1F" makes 1, then 1 * 16 + 15 = 31.
        value = value * 16 + static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                                               : (c | 0x20) - 'a' + 10);
        // Tested after each digit, not once at the end: the value is below 2^32 before every
        // multiplication, so the 64-bit sum cannot overflow however long the word is.
        // "0x100000000" is refused at its ninth digit.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return value;
}

} // namespace

// The code page is settled before the domain, because a domain file is checked in the code page
// the new workstation will have.
std::optional<wks::RecordedSettings> SetupSettings(const std::optional<std::string> &domain,
                                                   const std::optional<std::string> &codePageGiven, int *exitCode)
{
    std::optional<uint32_t> codePage;
    if (codePageGiven) {
        // The limit of UINT32_MAX keeps the casts below from cutting a larger number down to one
        // that happens to be supported.
        std::optional<uint64_t> number = ParseNumber(*codePageGiven, UINT32_MAX);
        if (!number || !wks::CodePageSupported(static_cast<uint32_t>(*number))) {
            *exitCode = Fail("code page '" + *codePageGiven + "' is not supported", EXIT_USAGE);
            return std::nullopt;
        }
        codePage = static_cast<uint32_t>(*number);
    }
    wks::RecordedSettings settings;
    if (domain) {
        std::optional<std::string> checked =
            DomainArgument(*domain, codePage.value_or(wks::ProcessCodePage()), exitCode);
        if (!checked)
            return std::nullopt;
        settings.domainFile = *checked;
    }
    // 0 records that no code page was given. The process's own code page, which served for the
    // check of the file, is deliberately not written in its place.
    settings.codePage = codePage.value_or(0);
    return settings;
}

int SetUp(const wks::RecordedSettings &settings, bool existedWillDo)
{
    std::string why;
    switch (wks::WorkstationSetUp(settings, &why)) {
    case wks::SetupOutcome::Made:
        std::cout << "workstation set up in " << wks::HomePath().string() << "\n";
        return 0;
    case wks::SetupOutcome::Existed:
        // For init, which passes false, an existing workstation is a failure and the library's
        // reason is printed.
        return existedWillDo ? 0 : Fail(why);
    case wks::SetupOutcome::Failed:
        break;
    }
    return Fail(why);
}

// The domain that WorkstationLogon reports back serves only to word the hint for an unknown user,
// since a directory and a file are checked with different commands.
int LogOn(const std::string &user)
{
    std::string domain, why;
    switch (wks::WorkstationLogon(user, &domain, &why)) {
    case wks::LogonOutcome::LoggedOn:
        std::cout << user << " is logged on\n";
        return 0;
    case wks::LogonOutcome::Unusable:
        return Fail(why);
    case wks::LogonOutcome::NoDomain:
        return Fail("no domain is set up (deskctl init --domain FILE, or WKS_DOMAIN)");
    case wks::LogonOutcome::UnknownUser:
        // The same outcome can also come from a domain that could not be read, so the message
        // offers that second cause instead of blaming the name alone.
        return Fail("the domain does not know the user '" + user +
                    (wks::DirectoryIsUrl(domain)
                         ? "' (or no server of its directory answers; see 'deskctl domain check URL')"
                         : "' (or its file is faulty; see 'deskctl domain check')"));
    case wks::LogonOutcome::NotRecorded:
        break;
    }
    return Fail("the logon could not be recorded: " + why);
}

int CommandInit(const Words &words)
{
    const char *usage = "init [--domain FILE|URL] [--codepage CP]";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage, "Sets up a new workstation (its database and desktop) in WKS_HOME.",
                   {{"domain", 0, true}, {"codepage", 0, true}}, &exitCode);
    // Covers help as well as bad options: exitCode is 0 after --help and EXIT_USAGE after an
    // error, so it is passed on as it stands.
    if (!parsed)
        return exitCode;
    if (!parsed->operands.empty())
        return UsageError(usage);
    // Keeps "not given" apart from "given but empty": "--domain=" is handed on as an empty text to
    // be judged, not treated as if the option were absent.
    auto given = [&](const char *name) {
        auto option = parsed->options.find(name);
        return option != parsed->options.end() ? std::optional<std::string>(option->second) : std::nullopt;
    };
    std::optional<wks::RecordedSettings> settings = SetupSettings(given("domain"), given("codepage"), &exitCode);
    if (!settings)
        return exitCode;
    return SetUp(*settings, false);
}

int CommandLogon(const Words &words)
{
    const char *usage = "logon [USER]";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage,
                   "Records USER (without one: the user running deskctl) as the logged-on user.", {},
                   &exitCode);
    if (!parsed)
        return exitCode;
    // An explicit empty name is a usage error and does not fall back to the running user. It must
    // not get through either, because an empty name is what logoff records for nobody.
    if (parsed->operands.size() > 1 || (parsed->operands.size() == 1 && parsed->operands[0].empty()))
        return UsageError(usage);
    std::string user = parsed->operands.empty() ? RunningUser() : parsed->operands[0];
    if (user.empty())
        return Fail("the user running deskctl has no name (give one: deskctl logon USER)");
    return LogOn(user);
}

namespace {

// The two failures are kept apart because the callers word them differently: one that never got
// the session prints the plain reason, one that could not write says what was not recorded.
enum class DomainRecorded { Changed,
                            Kept,
                            NotOpened,
                            NotClosed };

// Records domain as the workstation's own ("" : it follows the site's), in one session, when
// the workstation records something else, and (with onlyOver) records onlyOver. Kept when
// there was nothing to change; NotOpened or NotClosed, with *why, when the session could not be
// had or its change not written.
DomainRecorded RecordDomain(const std::string &domain, const std::optional<std::string> &onlyOver, std::string *why)
{
    // Comparing and changing happen in this one session, so the value compared is the value
    // replaced.
    Session session;
    if (!session.Open()) {
        *why = session.Why();
        return DomainRecorded::NotOpened;
    }
    {
        // The inner block holds the lock just for the comparison and the change; it is given up
        // before Close() is called.
        auto lock = wks::SessionLock();
        wks::StateImage *image = wks::SessionImage();
        // With onlyOver "/srv/a.toml" and domain "", a workstation that records "/srv/b.toml" by
        // now is left alone. The return goes through Session's destructor, so nothing is written
        // for Kept.
        if (image->domainFile == domain || (onlyOver && image->domainFile != *onlyOver))
            return DomainRecorded::Kept;
        image->domainFile = domain;
        // Set together with the field and not on the Kept path, so the flag stands only for a real
        // change of the record.
        image->settingsChanged = true;
    }
    if (!session.Close()) {
        *why = session.Why();
        return DomainRecorded::NotClosed;
    }
    return DomainRecorded::Changed;
}

} // namespace

// Compares twice: here with the record the caller read earlier, which avoids opening a session
// when there is nothing to do, and again inside RecordDomain, where the record can no longer
// change. Whatever does not match ends quietly with 0.
int FollowSiteAsBefore(const wks::SiteState &site, const std::string &recorded)
{
    // An empty record already follows the site, and a site that cannot be used or names no domain
    // gives nothing to compare with.
    if (recorded.empty() || !site.problem.empty() || !site.values.domain)
        return 0;
    std::string named = *site.values.domain;
    // A file name gets the same treatment as in DomainArgument, since the two are compared as
    // plain text: "/srv/x/../d.toml" in the site configuration has to match a recorded
    // "/srv/d.toml". A URL is recorded as given, so it is compared as given.
    if (!wks::DirectoryIsUrl(named)) {
        std::error_code error;
        named = std::filesystem::absolute(named, error).lexically_normal().string();
        if (error)
            return 0;
    }
    if (recorded != named)
        return 0;
    // A change made meanwhile (another session's, a domain use) stands.
    std::string why;
    switch (RecordDomain("", recorded, &why)) {
    case DomainRecorded::NotOpened:
        return Fail(why);
    case DomainRecorded::NotClosed:
        return Fail("the workstation could not be made to follow the site's domain: " + why);
    case DomainRecorded::Changed:
        std::cout << "the workstation follows the site's domain from now on\n";
        break;
    case DomainRecorded::Kept:
        break;
    }
    return 0;
}

int CommandDomainUse(const Words &words)
{
    const char *usage = "domain use FILE|URL | domain use --site";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage,
                   "Switches the workstation to another domain file or directory; with --site, to the\n"
                   "domain the site configuration names, followed at every session from then on. The\n"
                   "desktop, the store, the export and the record of runs stay; the next refresh brings\n"
                   "them into line.",
                   {{"site", 0, false}}, &exitCode);
    if (!parsed)
        return exitCode;
    bool followSite = parsed->Has("site");
    // --site takes the place of the operand, so "domain use --site FILE" is refused rather than
    // one of the two being ignored.
    if (parsed->operands.size() != (followSite ? 0u : 1u))
        return UsageError(usage);
    std::optional<std::string> domain;
    if (followSite) {
        // An empty record: the domain in effect is the site's, read anew by every program.
        wks::SiteState site = wks::SiteRead();
        if (!site.problem.empty() || !site.values.domain)
            return Fail("the site configuration " + wks::SitePath().string() +
                        (site.problem.empty() ? " names no domain" : " cannot be used"));
        // Empty but present: nullopt would mean a failure to the test below, while "" is the value
        // RecordDomain writes for following the site.
        domain = "";
    } else {
        // The file is checked before RecordDomain opens its session, so a faulty file never takes
        // the workstation and a long check does not hold it.
        domain = DomainArgument(parsed->operands[0], wks::ProcessCodePage(), &exitCode);
    }
    if (!domain)
        return exitCode;
    std::string why;
    switch (RecordDomain(*domain, std::nullopt, &why)) {
    case DomainRecorded::NotOpened:
        return Fail(why);
    case DomainRecorded::NotClosed:
        return Fail("the domain could not be recorded: " + why);
    case DomainRecorded::Kept:
        std::cout << "the workstation uses " << (followSite ? "the site's domain" : *domain) << " already\n";
        return 0;
    case DomainRecorded::Changed:
        break;
    }
    if (followSite)
        std::cout << "the workstation follows the site's domain, now " << *wks::SiteRead().values.domain
                  << " (the next refresh brings the desktop into line)\n";
    else
        std::cout << "the workstation uses " << *domain << " (the next refresh brings the desktop into line)\n";
    // Said only after a change was recorded, since the new record would otherwise seem to have no
    // effect. A variable set to nothing does not count.
    if (std::optional<std::string> fromEnvironment = wks::EnvValue("WKS_DOMAIN"); fromEnvironment && !fromEnvironment->empty())
        std::cout << "note: WKS_DOMAIN is set and wins over what the workstation records\n";
    return 0;
}

int CommandLogoff(const Words &words)
{
    const char *usage = "logoff";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage, "Records that nobody is logged on.", {}, &exitCode);
    if (!parsed)
        return exitCode;
    if (!parsed->operands.empty())
        return UsageError(usage);
    Session session;
    if (!session.Open())
        return Fail(session.Why());
    // The empty name records that nobody is logged on. If recording fails, Close() is not called
    // and the destructor ends the session without changes.
    if (!wks::SessionRecordLogon("") || !session.Close())
        return Fail("the logoff could not be recorded: " + session.Why());
    return 0;
}

int CommandCreate(const Words &words)
{
    const char *usage = "create CLASS TITLE SETUP LOCATION [--flags N]";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage,
                   "Makes an object in the folder whose object ID is LOCATION and prints its handle;\n"
                   "--flags 1 replaces an object with the same ID, 2 updates it.",
                   {{"flags", 0, true}}, &exitCode);
    if (!parsed)
        return exitCode;
    std::optional<uint64_t> flags;
    if (parsed->Has("flags")) {
        // The highest flag serves as the limit, so 3 is refused, as is a sign or a word, because
        // ParseNumber takes decimal digits only.
        flags = ParseNumber(parsed->options.at("flags"), CO_UPDATEIFEXISTS);
        if (!flags)
            return Fail("--flags takes 0 (fail if it exists), 1 (replace) or 2 (update)", EXIT_USAGE);
    }
    const Words &texts = parsed->operands;
    if (texts.size() != 4)
        return UsageError(usage);
    // The object calls take their texts in the code page. All four are converted before the
    // session opens, so a text that cannot be written there fails as a usage error without taking
    // the workstation.
    std::vector<std::string> converted;
    for (const auto &text : texts) {
        std::optional<std::string> inCodePage = CodePageText(text);
        if (!inCodePage)
            return Fail("'" + text + "' cannot be written in code page " +
                            std::to_string(wks::ProcessCodePage()),
                        EXIT_USAGE);
        converted.push_back(*inCodePage);
    }
    Session session;
    if (!session.Open())
        return Fail(session.Why());
    HOBJECT handle = WinCreateObject(converted[0].c_str(), converted[1].c_str(), converted[2].c_str(),
                                     converted[3].c_str(), static_cast<ULONG>(flags.value_or(0)));
    // A handle of 0 says only that the call failed. The cause is worked out by asking the session,
    // which is still open: first whether the folder exists, then whether the ID is taken, and what
    // remains is put down to a lock or a location that is no folder.
    if (handle == 0) {
        std::string objectId;
        // Later keywords overwrite earlier ones here, so the last OBJECTID of the setup text is
        // the one looked up.
        for (const auto &[keyword, value] : wks::SetupParse(converted[2], wks::ProcessCodePage()))
            if (wks::KeywordIs(keyword, "OBJECTID"))
                objectId = value;
        // The lookup uses the converted text, the message the text as typed, which the terminal
        // can show.
        if (WinQueryObject(converted[3].c_str()) == 0)
            return Fail("no folder has the object ID " + texts[3]);
        // An ID in use is the cause only without flags: 1 and 2 both ask for the existing object
        // to be dealt with, so for them the refusal has another reason.
        if (!objectId.empty() && WinQueryObject(objectId.c_str()) != 0 && !flags.value_or(0))
            return Fail("an object with the ID " + ShowText(objectId) +
                        " exists (--flags 1 replaces it, --flags 2 updates it)");
        return Fail("the object was refused (the one it replaces is locked or holds a locked "
                    "object, or the location is not a folder)");
    }
    // The handle is printed after this succeeded, so a script that reads it from stdout never gets
    // the handle of an object that was not written.
    if (!session.Close())
        return Fail("the object could not be written: " + session.Why());
    std::cout << wks::ObjectHandleText(handle) << "\n";
    return 0;
}

int CommandDestroy(const Words &words)
{
    const char *usage = "destroy HANDLE|OBJECTID";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage, "Removes an object (and, for a folder, everything in it).", {},
                   &exitCode);
    if (!parsed)
        return exitCode;
    if (parsed->operands.size() != 1 || parsed->operands[0].empty())
        return UsageError(usage);
    const std::string &target = parsed->operands[0];
    // A number wins over an object ID: "42" and "0x2A" both mean handle 42, and only a word that
    // is neither is looked up as an ID.
    std::optional<uint64_t> number = HandleNumber(target);
    std::optional<std::string> objectId;
    if (!number) {
        objectId = CodePageText(target);
        if (!objectId)
            return Fail("'" + target + "' cannot be written in code page " +
                            std::to_string(wks::ProcessCodePage()),
                        EXIT_USAGE);
    }
    Session session;
    if (!session.Open())
        return Fail(session.Why());
    HOBJECT handle = number ? static_cast<HOBJECT>(*number) : WinQueryObject(objectId->c_str());
    // Catches an ID nobody has and also a typed handle of 0, before WinDestroyObject is called.
    if (handle == 0)
        return Fail("no object has the ID " + target);
    // As in create, the call gives no reason, so the record is loaded to find one: no record means
    // an unknown handle, a record without a folder is the desktop, and otherwise a lock is in the
    // way.
    if (!WinDestroyObject(handle)) {
        const wks::StateImage *image = wks::SessionImage();
        // 0 means the handle has no counterpart in the profile; the record is then not looked up
        // and the handle is reported as unknown.
        uint16_t profileHandle = wks::ProfileHandleOf(handle);
        std::optional<wks::ObjectRecord> record =
            profileHandle != 0 ? wks::ObjectLoad(*image, profileHandle) : std::nullopt;
        if (!record)
            return Fail("no object has the handle " + target);
        if (record->folder == 0)
            return Fail("the desktop itself cannot be destroyed");
        return Fail(target + " is locked or holds a locked object (ZR_NODELETE=YES)");
    }
    if (!session.Close())
        return Fail("the change could not be written: " + session.Why());
    std::cout << "destroyed " << wks::ObjectHandleText(handle) << "\n";
    return 0;
}

} // namespace deskctl
