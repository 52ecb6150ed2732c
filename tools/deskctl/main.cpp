// deskctl: the command-line tool of the workstation. Sets it up, records the logon, shows
// the desktop, the store and the profile, makes and removes objects, checks domain files.
#include <cstdint>
#include <cstring>
#include <iostream>

#include "core/codepage.h"
#include "deskctl.h"
#include "json.h"
#include "state/recorded.h"

namespace deskctl {

namespace {

const char USAGE[] =
    "usage: deskctl COMMAND [ARGUMENTS]\n"
    "  init [--domain FILE|URL] [--codepage CP]   set up the workstation and its desktop\n"
    "  logon USER | logoff                    record or clear the logged-on user\n"
    "  desktop [--json]                       the desktop's objects\n"
    "  store [--json]                         the application store\n"
    "  profile [APP [KEY]]                    the user profile\n"
    "  create CLASS TITLE SETUP LOCATION [--flags N]   make an object, print its handle\n"
    "  destroy HANDLE|OBJECTID                remove an object\n"
    "  domain check FILE|URL                  report every fault of a domain file or directory\n"
    "  domain import FILE.toml URL            write a domain file into a directory server\n"
    "  domain export URL                      print a directory's domain as a domain file\n"
    "  check                                  whether the workstation database is sound\n"
    "  export --xdg [--desktop-dir DIR]       the desktop as desktop entries and the applications menu\n"
    "  plan [--json]                          what a refresh would change, changing nothing\n"
    "  render [--html FILE] [--png FILE]      a picture of the desktop\n";

struct Command {
    const char *name;
    int (*run)(const Words &);
};

const Command COMMANDS[] = {
    {"init", CommandInit},       {"logon", CommandLogon},     {"logoff", CommandLogoff},
    {"desktop", CommandDesktop}, {"store", CommandStore},     {"profile", CommandProfile},
    {"create", CommandCreate},   {"destroy", CommandDestroy}, {"domain", CommandDomain},
    {"check", CommandCheck},     {"export", CommandExport},   {"plan", CommandPlan},
    {"render", CommandRender},
};

} // namespace

int Fail(std::string_view message, int code)
{
    std::cerr << "deskctl: " << VisibleText(message) << "\n";
    return code;
}

// The code page of what deskctl shows and reads, looked up once: without a session every
// lookup reads the committed state, and a view converts every text it prints.
static uint32_t ShownCodePage()
{
    static const uint32_t codePage = wks::ProcessCodePage();
    return codePage;
}

std::string ShowText(std::string_view codePageText)
{
    if (std::optional<std::string> utf8 = wks::CodePageToUtf8(codePageText, ShownCodePage()))
        return *utf8;
    std::string shown;
    for (char c : codePageText)
        shown += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
    return shown;
}

std::optional<std::string> CodePageText(std::string_view utf8)
{
    return wks::Utf8ToCodePage(utf8, ShownCodePage());
}

std::optional<uint64_t> ParseNumber(std::string_view text, uint64_t limit)
{
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 16)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = unsigned(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = unsigned(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = unsigned(c - 'A' + 10);
        else
            return std::nullopt;
        value = value * base + digit;
        if (value > limit)
            return std::nullopt;
    }
    return value;
}

} // namespace deskctl

int main(int argc, char *argv[])
{
    using namespace deskctl;
    if (argc < 2)
        return Fail("a command is needed (see 'deskctl --help')", EXIT_USAGE);
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0) {
        std::cout << USAGE;
        return 0;
    }
    // A code page that does not exist would have every text read and written wrongly.
    if (std::string why; !wks::CodePageSettingUsable(&why))
        return Fail(why);
    Words words(argv + 2, argv + argc);
    for (const Command &command : COMMANDS)
        if (std::strcmp(argv[1], command.name) == 0)
            return command.run(words);
    return Fail(std::string("unknown command '") + argv[1] + "' (see 'deskctl --help')", EXIT_USAGE);
}
