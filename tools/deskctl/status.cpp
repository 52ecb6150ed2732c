// deskctl status: the workstation (its folder, code page and domain), the logged-on user
// and the last run, as lines or one JSON document.
#include <iostream>

#include "core/codepage.h"
#include "core/home.h"
#include "deskctl.h"
#include "json.h"
#include "lan/domain.h"
#include "state/session.h"

namespace deskctl {

// Gathers the workstation's state, its newest run and the domain in effect, then prints them as
// lines or as one JSON document. Everything is read before anything is printed, so a failed read
// ends in an error with no half-written output. The run is rendered by RunLine or RunJsonMembers,
// as in the runs command.
int CommandStatus(const Words &words)
{
    const char *usage = "status [--json]";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage, "Shows the workstation, the logged-on user and the last run.",
                   {{"json", 0, false}}, &exitCode);
    if (!parsed)
        return exitCode;
    if (!parsed->operands.empty())
        return UsageError(usage);
    std::string why;
    std::optional<wks::StateImage> image = wks::StateReadCommitted(true, &why);
    if (!image)
        return Fail(why);
    // One run is enough, the newest. A workstation without runs gives an empty list, not a
    // failure, so each use of front() below must test for that first.
    std::optional<std::vector<wks::RunRow>> runs = wks::RunsRead(wks::StateDatabasePath(), 1, &why);
    if (!runs)
        return Fail(why);
    uint32_t codePage = wks::ProcessCodePage();
    std::string home = wks::HomePath().string();
    // The domain in effect, and what the last refresh took it from: the file, the
    // directory, or (the directory not answering) the offline copy.
    wks::DomainSetting domain = wks::DomainInEffect();
    // A source of None wins over the directory flag, so "directory" and "file" are used only when
    // a domain is set.
    std::string kind = domain.source == wks::DomainSource::None ? "none" : domain.directory ? "directory"
                                                                                            : "file";
    // Whether the offline copy was used is known only from the last run; before the first run a
    // directory is still shown as "directory".
    if (domain.directory && !runs->empty() && wks::RunFromOfflineCopy(runs->front()))
        kind = "offline copy";
    if (parsed->Has("json")) {
        JsonWriter out;
        out.BeginObject();
        out.Key("version");
        out.Number(JSON_VERSION);
        out.Key("home");
        out.String(home);
        out.Key("code_page");
        out.Number(codePage);
        out.Key("domain_file");
        // This comes from the committed state, while the "domain" object below describes the
        // setting from DomainInEffect.
        out.String(image->domainFile);
        out.Key("domain");
        out.BeginObject();
        out.Key("location");
        out.String(domain.location);
        out.Key("kind");
        out.String(kind);
        out.Key("source");
        out.String(wks::DomainSourceName(domain.source));
        out.EndObject();
        out.Key("logon_user");
        out.String(image->logonUser);
        out.Key("last_run");
        // The key is written either way, with null when there is no run, so a reader need not test
        // whether it exists.
        if (runs->empty()) {
            out.Null();
        } else {
            out.BeginObject();
            RunJsonMembers(out, runs->front());
            out.EndObject();
        }
        out.EndObject();
        std::cout << out.Text() << "\n";
        return 0;
    }
    std::cout << "workstation: " << home << " (code page " << codePage << ")\n";
    if (domain.source == wks::DomainSource::None)
        std::cout << "domain:      (none; deskctl init --domain, deskctl domain use, WKS_DOMAIN or the site "
                     "configuration)\n";
    else
        std::cout << "domain:      " << domain.location << " (" << kind << ", from the "
                  << wks::DomainSourceName(domain.source) << ")\n";
    std::cout << "logged on:   " << (image->logonUser.empty() ? "(nobody)" : image->logonUser) << "\n";
    std::cout << "last run:    " << (runs->empty() ? "(none yet)" : RunLine(runs->front())) << "\n";
    return 0;
}

} // namespace deskctl
