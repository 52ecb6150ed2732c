// deskctl status: the workstation (its folder, code page and domain), the logged-on user
// and the last run, as lines or one JSON document.
#include <iostream>

#include "core/codepage.h"
#include "core/home.h"
#include "deskctl.h"
#include "json.h"
#include "state/session.h"

namespace deskctl {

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
    std::optional<std::vector<wks::RunRow>> runs = wks::RunsRead(wks::StateDatabasePath(), 1, &why);
    if (!runs)
        return Fail(why);
    uint32_t codePage = wks::ProcessCodePage();
    std::string home = wks::HomePath().string();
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
        out.String(image->domainFile);
        out.Key("logon_user");
        out.String(image->logonUser);
        out.Key("last_run");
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
    std::cout << "domain file: " << (image->domainFile.empty() ? "(none; WKS_DOMAIN)" : image->domainFile)
              << "\n";
    std::cout << "logged on:   " << (image->logonUser.empty() ? "(nobody)" : image->logonUser) << "\n";
    std::cout << "last run:    " << (runs->empty() ? "(none yet)" : RunLine(runs->front())) << "\n";
    return 0;
}

} // namespace deskctl
