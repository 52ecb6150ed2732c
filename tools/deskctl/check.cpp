// deskctl check: whether the workstation database is sound, in one line. The engine checks
// every page, record and index; then every record is read as a run would read it.
#include <getopt.h>

#include <iostream>

#include "deskctl.h"
#include "state/database.h"
#include "state/session.h"

namespace deskctl {

namespace {

const char CHECK_USAGE[] = "usage: deskctl check\n"
                           "  says in one line whether the workstation database is sound;\n"
                           "  exits 0 when it is, 1 with what is wrong when it is not\n";

} // namespace

int CommandCheck(const Words &words)
{
    Words arguments{"deskctl check"};
    arguments.insert(arguments.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    static const option OPTIONS[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
    optind = 0;
    opterr = 0;
    int option;
    while ((option = getopt_long(int(arguments.size()), argv.data(), "+", OPTIONS, nullptr)) != -1) {
        if (option == 'h') {
            std::cout << CHECK_USAGE;
            return 0;
        }
        return Fail("check: unknown option '" + arguments[static_cast<size_t>(optind - 1)] +
                        "' (see 'deskctl check --help')", EXIT_USAGE);
    }
    if (optind < int(arguments.size()))
        return Fail("check takes no arguments (see 'deskctl check --help')", EXIT_USAGE);

    std::filesystem::path database = wks::StateDatabasePath();
    std::string why;
    wks::DatabaseStatus status = wks::DatabaseCheck(database, &why);
    if (status != wks::DatabaseStatus::Ok) {
        std::string line = wks::DatabaseStatusText(status, database);
        if (!why.empty() && (status == wks::DatabaseStatus::Damaged ||
                             status == wks::DatabaseStatus::Unreadable))
            line += " (" + why + ")";
        return Fail(line);
    }
    std::cout << wks::DatabaseStatusText(status, database) << "\n";
    return 0;
}

} // namespace deskctl
