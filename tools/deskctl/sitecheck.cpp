// deskctl site check: the site configuration as a logon will use it — the file itself (its
// syntax, keys, ranges, owner and mode), the domain it names (a domain file, or every URL of
// the directory, as `domain check` checks them), the bind password file, the settings of the
// environment, the directory's limits — and what a logon will do, for the machine and for
// one user. Lines, or one JSON document.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <pwd.h>

#include "core/codepage.h"
#include "core/site.h"
#include "deskctl.h"
#include "json.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "lan/ldaplimits.h"
#include "lan/ldapdomain.h"
#include "state/database.h"
#include "state/recorded.h"
#include "state/offlinecopy.h"

namespace deskctl {

namespace {

const char USAGE[] = "site check [--site FILE] [--user NAME] [--json]";

// Findings keep the order in which the checks add them, and both outputs print them in that order.
// One with error set makes the exit code 1; with warnings alone it is 3.
struct Finding {
    bool error = true;
    std::string where; // "" when the finding has no place
    std::string message;
};

// Filled step by step by the checks and SayLogon, then only read by the output code. An empty
// string stands for "no value" and becomes null in the JSON form.
struct SiteReport {
    std::string siteFile; // "" when there is none
    // "directory" or "file"; it and domainSource stay empty unless the site file was read without
    // a problem and names a domain.
    std::string domainKind;
    std::string domainSource;
    // Whether the site's domain is the one in force: SayLogon sets it from the site file, then
    // withdraws it when the running user's own settings take precedence.
    bool followed = false;
    std::vector<Finding> findings;
    std::vector<std::string> logon;
};

// A line "PLACE: message" (a file and perhaps LINE:COLUMN before the message) split into
// the finding's place and message; a line without a place is all message.
Finding Split(const std::string &line, bool error, const std::string &file)
{
    // The fallback result: with an empty file name, or a line that does not start with the file
    // and a colon, the whole line stays the message and the place stays empty.
    Finding finding{error, "", line};
    if (!file.empty() && line.rfind(file + ":", 0) == 0) {
        // The prefix matched, so at is at most line.size() and the compare calls below stay in
        // range. For "/s.toml:3:7: bad" at starts at 8, on the "3", and stops at 11, the colon
        // that has a space after it.
        size_t at = file.size() + 1;
        // LINE:COLUMN: when the line gives them.
        while (at < line.size() && ((line[at] >= '0' && line[at] <= '9') || line[at] == ':') &&
               line.compare(at, 2, ": ") != 0)
            ++at;
        // Digits count as a position only when ": " follows them. Otherwise stop falls back to the
        // colon right after the file name, so "/s.toml:12 bad" gives the place "/s.toml" and the
        // message "12 bad".
        size_t stop = line.compare(at, 2, ": ") == 0 ? at : file.size();
        finding.where = line.substr(0, stop);
        // Skips ": " or, where no space follows, the colon alone. "/s.toml:3:7: bad" has stop 11,
        // so the message starts at 13.
        finding.message = line.substr(stop + (line.compare(stop, 2, ": ") == 0 ? 2 : 1));
    }
    return finding;
}

// The server's limits as the workstations bind (the site's identity for them, not an
// administrator's): a warning for each limit that would cut a refresh of the largest
// assignment the domain gives.
void CheckDirectoryLimits(const wks::DirectorySettings &settings, size_t largestAssignment, SiteReport *report)
{
    std::string why;
    std::optional<std::vector<std::string>> limits = wks::DirectoryLimitsCheck(settings, largestAssignment, &why);
    // No value means the probe itself failed, while an empty list means it found nothing to
    // report. A failed probe is a warning too, so it cannot turn a sound configuration into a
    // faulty one.
    if (!limits) {
        report->findings.push_back(
            {false, settings.baseDn, "the server's limits could not be probed as the workstations bind: " + why});
        return;
    }
    for (const std::string &limit : *limits)
        report->findings.push_back({false, settings.baseDn, limit});
}

void CheckNumbers(SiteReport *report)
{
    for (const char *name : {"WKS_LDAP_TIMEOUT", "WKS_OFFLINE_DAYS", "WKS_LDAP_MAX_ENTRIES", "WKS_LDAP_MAX_VALUE_BYTES",
                             "WKS_LDAP_MAX_ANSWER_BYTES"}) {
        std::string why;
        // Only success or failure matters here, the number itself is dropped. The setting's name
        // serves as the finding's place, and this check runs with or without a site file.
        if (!wks::SettingNumber(name, &why))
            report->findings.push_back({true, name, why});
    }
}

// Reads site.values.domain without testing it, so the caller must have made sure that it is set. A
// domain file and a directory take separate paths, and only the directory path goes on to the
// server's limits.
void CheckDomain(const wks::SiteState &site, uint32_t codePage, SiteReport *report)
{
    const std::string &domain = *site.values.domain;
    if (!wks::DirectoryIsUrl(domain)) {
        std::vector<std::string> warnings;
        for (const std::string &fault : wks::DomainFileCheck(domain, codePage, &warnings))
            report->findings.push_back(Split(fault, true, domain));
        for (const std::string &warning : warnings)
            report->findings.push_back(Split(warning, false, domain));
        return;
    }
    std::string why;
    std::optional<wks::DirectorySettings> settings = wks::DirectorySettingsRead(domain, &why);
    if (!settings) {
        report->findings.push_back({true, "", why});
        return;
    }
    // Without a bind DN the password settings are not looked at. A fault found here does not end
    // the check: the directory's URLs are still checked, so one run can report both kinds of
    // fault.
    if (!settings->bindDn.empty()) {
        std::string password;
        if (settings->passwordFile.empty())
            report->findings.push_back({true, "", "a bind DN needs a password file (ldap_password_file)"});
        else if (!wks::DirectoryReadPassword(settings->passwordFile, settings->passwordFileFromSite, &password, &why))
            report->findings.push_back({true, settings->passwordFile.string(), why});
        password.assign(password.size(), '\0');
    }
    std::vector<std::string> warnings;
    // Filled by DirectoryDomainCheck and needed by CheckDirectoryLimits, which is why the limits
    // come last.
    size_t largest = 0;
    std::optional<std::vector<std::string>> faults =
        wks::DirectoryDomainCheck(*settings, codePage, &why, &warnings, &largest);
    // No list at all means the check could not be carried out. The limits are then skipped, since
    // there is no assignment size to compare them with.
    if (!faults) {
        report->findings.push_back({true, "", why});
        return;
    }
    for (const std::string &fault : *faults)
        report->findings.push_back({true, "", fault});
    for (const std::string &warning : warnings)
        report->findings.push_back({false, "", warning});
    CheckDirectoryLimits(*settings, largest, report);
}

// What a logon does, for the machine and (when given, else the running user) for one user.
void SayLogon(const wks::SiteState &site, const std::string &user, bool userGiven, SiteReport *report)
{
    std::string file = wks::SitePath().string();
    // A site file that is present but has a problem counts as unusable, as a missing one does;
    // only the reason given further down differs.
    bool usable = site.present && site.problem.empty();
    report->followed = usable && site.values.domain.has_value();
    // With logons turned off nothing further applies, so the lines about the domain and the user
    // are left out.
    if (!site.values.atLogon) {
        report->logon.push_back("a logon does nothing for any user: at_logon = false in " + file);
        return;
    }
    report->logon.push_back("each graphical logon runs deskctl session (the user unit deskrefresh.service, "
                            "or the autostart entry where systemd does not start the session)");
    if (!usable || !site.values.domain) {
        report->logon.push_back(std::string("a user without a workstation is passed over: ") +
                                (!site.present ? "there is no site file"
                                 : !usable     ? "the site file is not used"
                                               : "the site file names no domain"));
    } else {
        report->logon.push_back("a user without a workstation gets one set up from " + *site.values.domain +
                                (site.values.codePage ? " (code page " + *site.values.codePage + ")" : "") +
                                ", which follows the site's domain at every session");
        if (wks::DirectoryIsUrl(*site.values.domain)) {
            std::string ignored;
            // The reason for a bad number is dropped here because CheckNumbers already covers
            // WKS_OFFLINE_DAYS. Zero days means that no offline copy is used.
            uint32_t days = wks::OfflineDaysAllowed(&ignored);
            report->logon.push_back(days == 0 ? "a directory that does not answer leaves the desktop as it is (no offline copy)"
                                              : "a directory that does not answer is stood in for by the offline copy "
                                                "of the last answer for up to " +
                                                    std::to_string(days) + " days");
        }
    }
    if (user.empty())
        return;
    if (usable && site.values.domain) {
        // The site's domain, whatever this user's own workstation records.
        ::setenv("WKS_DOMAIN", site.values.domain->c_str(), 1);
        bool known = wks::DomainKnowsUser(user);
        ::unsetenv("WKS_DOMAIN");
        // The lookup gives only yes or no, so the text names the other cause that a "no" can have
        // for this kind of domain.
        std::string unknown = wks::DirectoryIsUrl(*site.values.domain) ? " (or does not answer)" : " (or is faulty)";
        report->logon.push_back(known ? user + ": the site's domain knows this user"
                                      : user + ": the site's domain does not know this user" + unknown +
                                            ": nothing is set up for them");
    }
    // What follows reads the state and environment of the user running deskctl, which would say
    // nothing about a user named with --user.
    if (userGiven)
        return;
    // The running user's own workstation, as their next session will find it.
    std::optional<wks::RecordedSettings> recorded = wks::StateReadRecorded();
    if (!recorded) {
        report->logon.push_back(user + ": no workstation yet; the next logon sets one up as above");
    } else if (recorded->domainFile.empty()) {
        report->logon.push_back(user + ": the workstation follows the site's domain");
    } else {
        // A domain recorded in the workstation outranks the site's, so the site's domain is not
        // followed even though the site file is usable.
        report->followed = false;
        report->logon.push_back(user + ": the workstation keeps its own domain " + recorded->domainFile +
                                " until deskctl domain use --site");
    }
    if (const char *fromEnvironment = std::getenv("WKS_DOMAIN"); fromEnvironment && *fromEnvironment) {
        report->logon.push_back(user + ": WKS_DOMAIN is set and wins over every other domain");
        report->followed = false;
    }
    if (SessionOffForUser())
        report->logon.push_back(user + ": turned off for this user (deskctl session --on turns it on)");
}

// The caller passes sound as "no errors", so a report with warnings alone is still sound. The text
// is built whole and written once at the end.
void PrintJson(const SiteReport &report, bool sound)
{
    JsonWriter out;
    out.BeginObject();
    out.Key("site_file");
    if (report.siteFile.empty())
        out.Null();
    else
        out.String(report.siteFile);
    out.Key("sound");
    out.Bool(sound);
    out.Key("domain");
    out.BeginObject();
    out.Key("kind");
    if (report.domainKind.empty())
        out.Null();
    else
        out.String(report.domainKind);
    out.Key("source");
    if (report.domainSource.empty())
        out.Null();
    else
        out.String(report.domainSource);
    out.Key("followed");
    out.Bool(report.followed);
    out.EndObject();
    out.Key("findings");
    out.BeginArray();
    for (const Finding &finding : report.findings) {
        out.BeginObject();
        out.Key("severity");
        out.String(finding.error ? "error" : "warning");
        out.Key("where");
        if (finding.where.empty())
            out.Null();
        else
            out.String(finding.where);
        out.Key("message");
        out.String(finding.message);
        out.EndObject();
    }
    out.EndArray();
    out.Key("logon");
    out.BeginArray();
    for (const std::string &line : report.logon)
        out.String(line);
    out.EndArray();
    out.EndObject();
    std::cout << out.Text() << "\n";
}

} // namespace

// The order matters: --site must take effect before the site file is read, the checks and SayLogon
// fill the report, and only then are the exit code and the output derived from it.
int CommandSite(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, USAGE,
                   "Checks the site configuration (the site file, its owner and mode, the domain it\n"
                   "names: the file or every URL of the directory, the bind password file, the\n"
                   "directory's limits) and says what a logon will do, for the machine and for the\n"
                   "user NAME (else the user running deskctl). Exit 1 for errors, 3 for warnings alone.",
                   {{"site", 0, true}, {"user", 0, true}, {"json", 0, false}}, &exitCode);
    if (!parsed)
        return exitCode;
    if (parsed->operands.size() != 1 || parsed->operands[0] != "check")
        return UsageError(USAGE);
    // The option is handed on through the environment, so SiteRead and SitePath below both see the
    // same file. An empty value is refused as a usage error.
    if (auto given = parsed->options.find("site"); given != parsed->options.end()) {
        if (given->second.empty())
            return UsageError(USAGE);
        ::setenv("WKS_SITE_CONFIG", given->second.c_str(), 1);
    }
    std::string user = parsed->Has("user") ? parsed->options.at("user") : RunningUser();
    // Only a name given with --user is looked up in the system's user database. An empty
    // RunningUser is let through, and SayLogon then leaves out the user's lines.
    if (parsed->Has("user") && (user.empty() || ::getpwnam(user.c_str()) == nullptr))
        return Fail("there is no user '" + user + "'", EXIT_USAGE);

    SiteReport report;
    wks::SiteState site = wks::SiteRead();
    std::string file = wks::SitePath().string();
    // A missing file is an error only when --site asked for it, which gives exit 1. Otherwise
    // having no site file is a valid setup and gives a warning, exit 3 if nothing worse is found.
    if (!site.present) {
        report.findings.push_back({parsed->Has("site"), file,
                                   "there is no site file: a user without a workstation gets nothing set up"});
    } else {
        report.siteFile = file;
        // The remark is added at the end of the problem, so Split still finds the file and
        // position at its start.
        if (!site.problem.empty())
            report.findings.push_back(Split(site.problem + " (the site configuration is not used)", true, file));
    }
    CheckNumbers(&report);
    if (site.present && site.problem.empty() && site.values.domain) {
        report.domainKind = wks::DirectoryIsUrl(*site.values.domain) ? "directory" : "file";
        report.domainSource = *site.values.domain;
        uint32_t codePage = wks::ProcessCodePage();
        // The site's code page replaces the process's only when it is a number from 1 to 65535;
        // "70000" or "abc" leaves the process's in place.
        if (site.values.codePage)
            codePage = wks::ParseDecimal<uint32_t>(*site.values.codePage, 1, UINT16_MAX).value_or(codePage);
        CheckDomain(site, codePage, &report);
    }
    SayLogon(site, user, parsed->Has("user"), &report);

    bool errors = false, warnings = false;
    for (const Finding &finding : report.findings)
        (finding.error ? errors : warnings) = true;
    // Errors outweigh warnings: one error and two warnings give EXIT_REFUSED, two warnings alone
    // EXIT_WARNINGS, and no findings 0.
    int code = errors ? EXIT_REFUSED : warnings ? EXIT_WARNINGS
                                                : 0;
    if (parsed->Has("json")) {
        PrintJson(report, !errors);
        return code;
    }
    for (const Finding &finding : report.findings)
        std::cout << (finding.error ? "error: " : "warning: ")
                  << VisibleText(finding.where.empty() ? finding.message : finding.where + ": " + finding.message)
                  << "\n";
    for (const std::string &line : report.logon)
        std::cout << "logon: " << VisibleText(line) << "\n";
    // The closing verdict names the path that was looked for even when no file is there, since
    // siteFile is then empty.
    std::cout << VisibleText(report.siteFile.empty() ? file : report.siteFile) << ": "
              << (errors ? "faulty" : warnings ? "sound, with warnings"
                                               : "sound")
              << "\n";
    return code;
}

} // namespace deskctl
