// The CTest fixture of the directory tests: "start FOLDER" starts a slapd of the tests'
// own and writes the example domains into it (ou=office and ou=tokyo below dc=test);
// "stop FOLDER" stops it. A server an interrupted run left behind is stopped first.
#include <cstring>
#include <fstream>
#include <iostream>

#include "support/programs.h"
#include "support/slapd.h"

namespace {

using namespace testsupport;

// Stops the fixture's server recorded in folder, if it is still one of ours.
void StopRecorded(const std::filesystem::path &folder)
{
    pid_t pid = 0;
    std::ifstream recorded(folder / "pid");
    if (!(recorded >> pid) || pid <= 0)
        return;
    std::string command = FileBytes("/proc/" + std::to_string(pid) + "/cmdline");
    if (command.find("slapd") != std::string::npos && command.find(folder.string()) != std::string::npos)
        SlapdStop(pid);
}

int Start(const std::filesystem::path &folder)
{
    StopRecorded(folder);
    std::string why;
    std::optional<Slapd> server = SlapdStart(folder, SlapdOptions{"", nullptr, true}, &why);
    if (!server) {
        std::cerr << "slapd_fixture: " << why << "\n";
        return 1;
    }
    std::filesystem::path password = WritePasswordFile(folder, "admin.password", SLAPD_ADMIN_PASSWORD);
    struct Import {
        const char *example;
        const char *base;
        const char *codePage;
    };
    for (const Import &import : {Import{"office.toml", "ou=office,dc=test", "850"},
                                 Import{"office932.toml", "ou=tokyo,dc=test", "932"}}) {
        ProgramResult written =
            RunProgram(Program("deskctl"),
                       {"domain", "import", "--bind-dn", SLAPD_ADMIN, "--password-file", password.string(),
                        Example(import.example).string(), server->Url(import.base)},
                       {{"WKS_CODEPAGE", import.codePage}, {"WKS_HOME", (folder / "home").string()}});
        if (written.exitCode != 0) {
            std::cerr << "slapd_fixture: importing " << import.example << ": " << written.err;
            SlapdStop(server->pid);
            return 1;
        }
    }
    std::cout << "slapd " << server->pid << " serves " << server->Url("dc=test") << "\n";
    return 0;
}

int Stop(const std::filesystem::path &folder)
{
    StopRecorded(folder);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc != 3 || (std::strcmp(argv[1], "start") != 0 && std::strcmp(argv[1], "stop") != 0)) {
        std::cerr << "usage: slapd_fixture start|stop FOLDER\n";
        return 2;
    }
    return std::strcmp(argv[1], "start") == 0 ? Start(argv[2]) : Stop(argv[2]);
}
