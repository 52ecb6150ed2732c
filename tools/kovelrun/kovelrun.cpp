// kovelrun ID: the launcher that every program object of a refresh names. Finds the
// application in the application store, takes its Linux command from the parameter
// LINUX_EXEC (the user level's value before the domain level's, as the refresh recorded
// them) and runs it in place of itself, without a shell.
//
// Exit codes: 1 when the workstation, the application or its LINUX_EXEC cannot be used
// (one line on stderr), 2 for a bad command line, 127 when the command is not found and
// 126 when it cannot be run; otherwise the command's own.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/codepage.h"
#include "execline.h"
#include "state/session.h"

namespace {

constexpr char COMMAND_PARAMETER[] = "LINUX_EXEC";
constexpr uint32_t LEVEL_USER = 1;
constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CANNOT_RUN = 126;
constexpr int EXIT_NOT_FOUND = 127;

int Fail(const std::string &message, int code = EXIT_REFUSED)
{
    std::cerr << "kovelrun: " << message << "\n";
    return code;
}

// The application's command line: the user-level value when there is one, else the
// domain-level one; nullptr when neither level gave the parameter.
const std::string *CommandLine(const wks::StoreApplication &application)
{
    const std::string *found = nullptr;
    for (const wks::StoreParameter &parameter : application.parameters) {
        if (parameter.name != COMMAND_PARAMETER)
            continue;
        if (parameter.level == LEVEL_USER)
            return &parameter.value;
        if (found == nullptr)
            found = &parameter.value;
    }
    return found;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "usage: kovelrun ID\n       kovelrun --help | --version\n"
                  << "Runs the command that the application's parameter " << COMMAND_PARAMETER
                  << " names, as the last refresh\nrecorded it (the user level's before the domain level's). "
                  << "See kovelrun(1).\n";
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "kovelrun " << WKS_VERSION << "\n";
        return 0;
    }
    if (argc != 2 || argv[1][0] == '\0')
        return Fail("usage: kovelrun ID", EXIT_USAGE);
    std::string shownId = argv[1];
    std::optional<std::string> id = wks::Utf8ToCodePage(shownId, wks::ProcessCodePage());
    std::string why;
    std::optional<wks::StateImage> image = wks::StateReadCommitted(false, &why);
    if (!image)
        return Fail(why);
    const wks::StoreApplication *application = id ? wks::StoreFind(*image, *id) : nullptr;
    if (application == nullptr)
        return Fail("the application store does not know the application " + shownId);
    const std::string *line = CommandLine(*application);
    if (line == nullptr)
        return Fail("the application " + shownId + " has no parameter " + COMMAND_PARAMETER);
    std::optional<std::vector<std::string>> words = xdg::ExecSplit(*line, &why);
    if (words)
        words = xdg::ExecExpandFieldCodes(*words, &why);
    if (!words)
        return Fail(std::string(COMMAND_PARAMETER) + " of " + shownId + " cannot be used: " + why);
    if (words->empty())
        return Fail(std::string(COMMAND_PARAMETER) + " of " + shownId + " names no command");
    std::vector<char *> arguments;
    for (std::string &word : *words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    ::execvp(arguments[0], arguments.data());
    int error = errno;
    return Fail("cannot run " + (*words)[0] + ": " + std::strerror(error),
                error == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN);
}
