// deskctl check: whether the workstation database is sound, in one line. The engine checks
// every page, record and index; then every record is read as a run would read it.
#include <iostream>

#include "deskctl.h"
#include "state/database.h"
#include "state/session.h"

namespace deskctl {

int CommandCheck(const Words &words)
{
    const char *usage = "check";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage,
                   "Says in one line whether the workstation database is sound; exits 0 when it is,\n"
                   "1 with what is wrong when it is not.",
                   {}, &exitCode);
    if (!parsed)
        return exitCode;
    if (!parsed->operands.empty())
        return UsageError(usage);

    std::filesystem::path database = wks::StateDatabasePath();
    std::string why;
    wks::DatabaseStatus status = wks::DatabaseCheck(database, &why);
    if (status != wks::DatabaseStatus::Ok)
        return Fail(wks::DatabaseStatusLine(status, database, why));
    std::cout << wks::DatabaseStatusText(status, database) << "\n";
    return 0;
}

} // namespace deskctl
