// kovelrun ID [FILE|URL...]: the launcher that every program object of a refresh names. Finds
// the application in the application store, takes its Linux command from the parameter
// LINUX_EXEC (the user level's value before the domain level's, as the refresh recorded
// them), hands it the files or URLs a desktop passed through the command's own field code,
// changes to the program object's STARTUPDIR and runs the command in place of itself,
// never through a shell.
//
// Exit codes: 1 when the workstation, the application or its LINUX_EXEC cannot be used,
// 2 for a bad command line, 127 when the command is not found and 126 when it cannot be
// run (not a valid executable among them) or when it, found by a relative path, or the
// STARTUPDIR lies where another user can write; otherwise the command's own. Each failure is
// one line on stderr, a line in the journal and a desktop notification.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/codepage.h"
#include "core/home.h"
#include "xdg/desktopentry.h"
#include "xdg/desktoptree.h"
#include "xdg/execline.h"
#include "notice.h"
#include "trustedplace.h"
#include "state/session.h"

extern char **environ;

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_CANNOT_RUN = 126;
constexpr int EXIT_NOT_FOUND = 127;
const char PATH_DEFAULT[] = "/usr/local/bin:/usr/bin:/bin";

std::string shownTitle = "An application"; // what the notification names

int Fail(const std::string &message, int code = EXIT_REFUSED)
{
    std::cerr << "kovelrun: " << message << "\n";
    kovelrun::NoticeFailure(shownTitle, message);
    return code;
}

// The program object that bears the application's object ID, nullptr when none does.
const xdg::DesktopNode *ProgramObject(const xdg::DesktopNode &folder, const std::string &objectId)
{
    for (const xdg::DesktopNode &object : folder.contents) {
        if (!object.IsFolder() && object.objectId == objectId)
            return &object;
        if (object.IsFolder())
            if (const xdg::DesktopNode *found = ProgramObject(object, objectId))
                return found;
    }
    return nullptr;
}

struct Resolved {
    std::string path;   // the file to run, "" when none
    int error = ENOENT; // why none was found
};

bool IsRunnableFile(const std::string &path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The command's file: the name itself when it holds a "/", else the first runnable file of
// that name in an absolute folder of PATH (an empty or relative entry is never the current
// folder here).
Resolved Resolve(const std::string &name)
{
    Resolved resolved;
    if (name.find('/') != std::string::npos) {
        resolved.path = name;
        return resolved;
    }
    std::optional<std::string> path = wks::EnvValue("PATH");
    std::stringstream folders(path ? *path : PATH_DEFAULT);
    for (std::string folder; std::getline(folders, folder, ':');) {
        if (folder.empty() || folder[0] != '/')
            continue;
        std::string candidate = folder + "/" + name;
        if (IsRunnableFile(candidate)) {
            resolved.path = candidate;
            return resolved;
        }
        if (::access(candidate.c_str(), F_OK) == 0)
            resolved.error = EACCES;
    }
    return resolved;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::cout << "usage: kovelrun ID [FILE|URL...]\n       kovelrun --help | --version\n"
                  << "Runs the command that the application's parameter " << xdg::SETTING_EXEC
                  << " names, as the last refresh\nrecorded it (the user level's before the domain level's), "
                  << "with the files or URLs its field code takes.\nSee kovelrun(1).\n";
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "kovelrun " << WKS_VERSION << "\n";
        return 0;
    }
    if (argc < 2 || argv[1][0] == '\0')
        return Fail("usage: kovelrun ID [FILE|URL...]", EXIT_USAGE);
    std::string shownId = argv[1];
    shownTitle = shownId;
    std::vector<std::string> files(argv + 2, argv + argc);
    std::optional<std::string> id = wks::Utf8ToCodePage(shownId, wks::ProcessCodePage());
    std::string why;
    std::optional<wks::StateImage> image = wks::StateReadCommitted(false, &why);
    if (!image)
        return Fail(why);
    std::optional<xdg::DesktopNode> desktop = xdg::DesktopTree(*image);
    const xdg::DesktopNode *program = desktop ? ProgramObject(*desktop, "<ZRID_" + shownId + ">") : nullptr;
    if (program != nullptr && !xdg::TitleLine(program->title).empty())
        shownTitle = xdg::TitleLine(program->title);
    const wks::StoreApplication *application = id ? wks::StoreFind(*image, *id) : nullptr;
    if (application == nullptr)
        return Fail("the application store does not know the application " + shownId);
    std::optional<std::string> line = xdg::ApplicationSetting(application->parameters, xdg::SETTING_EXEC);
    if (!line)
        return Fail("the application " + shownId + " has no parameter " + xdg::SETTING_EXEC);
    std::optional<std::vector<std::string>> words = xdg::ExecSplit(*line, &why);
    if (words)
        words = xdg::ExecExpandFieldCodes(*words, &why, files);
    if (!words)
        return Fail(std::string(xdg::SETTING_EXEC) + " of " + shownId + " cannot be used: " + why);
    if (words->empty() || (*words)[0].empty())
        return Fail(std::string(xdg::SETTING_EXEC) + " of " + shownId + " names no command");

    // The object's working folder, whoever started the launcher; where it cannot be
    // entered the command still runs, in the folder it was started in. A folder that
    // another user can write is refused: what the command finds there could be theirs.
    if (std::string folder = program != nullptr ? xdg::StartupFolder(*program) : std::string(); !folder.empty()) {
        std::string untrusted;
        std::optional<std::string> real = kovelrun::TrustedFolder(folder, &untrusted);
        struct stat checked {
        }, entered{};
        if (!real && ::access(folder.c_str(), F_OK) == 0)
            return Fail("will not run " + shownId + " in " + folder + ": " + untrusted, EXIT_CANNOT_RUN);
        if (!real || ::stat(real->c_str(), &checked) != 0 || ::chdir(real->c_str()) != 0)
            std::cerr << "kovelrun: cannot change to the folder " << folder << " (" << std::strerror(errno)
                      << "); " << shownId << " runs in the folder it was started in\n";
        else if (::stat(".", &entered) != 0 || entered.st_dev != checked.st_dev || entered.st_ino != checked.st_ino)
            return Fail("will not run " + shownId + " in " + folder + ": it was replaced while it was checked",
                        EXIT_CANNOT_RUN);
    }

    // A program named relative to the working folder runs only from where nobody else
    // could have put it.
    if (const std::string &name = (*words)[0];
        name[0] != '/' && name.find('/') != std::string::npos && ::access(name.c_str(), F_OK) == 0) {
        std::string untrusted;
        if (!kovelrun::TrustedRelativeProgram(name, &untrusted))
            return Fail("will not run " + name + ": " + untrusted, EXIT_CANNOT_RUN);
    }

    Resolved resolved = Resolve((*words)[0]);
    if (resolved.path.empty())
        return Fail("cannot run " + (*words)[0] + ": " + std::strerror(resolved.error),
                    resolved.error == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN);
    std::vector<char *> arguments;
    for (std::string &word : *words)
        arguments.push_back(word.data());
    arguments.push_back(nullptr);
    // execve, unlike execvp, never hands a file without a #! line to a shell.
    ::execve(resolved.path.c_str(), arguments.data(), environ);
    int error = errno;
    if (error == ENOEXEC)
        return Fail("cannot run " + resolved.path + ": not a valid executable (a script needs a #! line)",
                    EXIT_CANNOT_RUN);
    return Fail("cannot run " + resolved.path + ": " + std::strerror(error),
                error == ENOENT ? EXIT_NOT_FOUND : EXIT_CANNOT_RUN);
}
