// The program's entry on this workstation: answers --help and --version before anything
// is touched, hands the run's own option (--wait) to the workstation, runs the system's
// entry with the command line as given, and says in one line why a run failed.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "core/site.h"
#include "driver/refresh.h"
#include "state/runrecord.h"

namespace {

constexpr ULONG EXIT_CODE_MAX = 255; // a process exit status holds 8 bits
constexpr int EXIT_USAGE = 2;
constexpr uint32_t WAIT_SECONDS_MAX = 86400;

const char USAGE[] =
    "usage: deskrefresh [/r] [--wait SECONDS]\n"
    "Brings the desktop into line with the applications the LAN domain assigns to the\n"
    "logged-on user. The refresh switch must be the first argument: \"/r\" or \"-r\" (any case,\n"
    "anything may follow the r); without it a run changes nothing.\n"
    "  --wait SECONDS   wait at most this long for another run to finish (exit 1 then)\n"
    "  -h, --help       show this help and exit\n"
    "      --version    show the version and exit\n"
    "Settings: WKS_HOME, WKS_DOMAIN, WKS_CODEPAGE, WKS_LIBPATH, WKS_TRACE, CLEANINI, the\n"
    "WKS_LDAP_* settings and WKS_OFFLINE_DAYS, which the site configuration\n"
    "(/etc/deskrefresh/site.toml, or WKS_SITE_CONFIG) may give; see deskrefresh(1) and\n"
    "deskrefresh-site(5). What runs did: deskctl runs.\n";

int Usage(const std::string &message)
{
    std::fprintf(stderr, "deskrefresh: %s (see 'deskrefresh --help')\n", message.c_str());
    return EXIT_USAGE;
}

std::optional<uint32_t> ParseSeconds(const char *text)
{
    if (text == nullptr || *text == 0)
        return std::nullopt;
    uint64_t value = 0;
    for (const char *c = text; *c != 0; ++c) {
        if (*c < '0' || *c > '9')
            return std::nullopt;
        value = value * 10 + uint64_t(*c - '0');
        if (value > WAIT_SECONDS_MAX)
            return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

enum class Asked { Run,
                   Help,
                   Version,
                   Usage };

// Reads the entry's own options wherever they stand; every other word is the system's, and
// argument 1 alone decides whether the run refreshes.
Asked ReadOptions(int argc, char *argv[], std::optional<uint32_t> *waitSeconds, int *usageExit)
{
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        const char *word = argv[i];
        if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0)
            return Asked::Help;
        if (std::strcmp(word, "--version") == 0)
            return Asked::Version;
        const char *value = nullptr;
        if (std::strcmp(word, "--wait") == 0) {
            if (i + 1 >= argc) {
                *usageExit = Usage("--wait needs a number of seconds");
                return Asked::Usage;
            }
            value = argv[++i];
        } else if (std::strncmp(word, "--wait=", 7) == 0) {
            value = word + 7;
        } else {
            continue;
        }
        *waitSeconds = ParseSeconds(value);
        if (!*waitSeconds) {
            *usageExit = Usage(std::string("--wait takes a whole number of seconds up to ") +
                               std::to_string(WAIT_SECONDS_MAX) + ", not '" + value + "'");
            return Asked::Usage;
        }
    }
    return Asked::Run;
}

} // namespace

int main(int argc, char *argv[])
{
    // A file-size limit makes a write fail, which the program reports, instead of ending it
    // (perhaps after its work was saved, with an exit status that says otherwise).
    std::signal(SIGXFSZ, SIG_IGN);
    std::optional<uint32_t> waitSeconds;
    int usageExit = EXIT_USAGE;
    switch (ReadOptions(argc, argv, &waitSeconds, &usageExit)) {
    case Asked::Help:
        std::fputs(USAGE, stdout);
        return 0;
    case Asked::Version:
        std::printf("deskrefresh %s\n", WKS_VERSION);
        return 0;
    case Asked::Usage:
        return usageExit;
    case Asked::Run:
        break;
    }

    // A faulty site configuration is not used; the run goes on with the environment alone.
    if (wks::SiteState site = wks::SiteRead(); !site.problem.empty())
        std::fprintf(stderr, "deskrefresh: %s (the site configuration is not used)\n", site.problem.c_str());

    wks::RunOptions options;
    options.refresh = IsRefreshSwitch(argc, argv) != FALSE;
    options.waitSeconds = waitSeconds;
    // A switch further on is what a person meant to give; say that it does not count.
    // (argv + i - 1 makes argv[i] the argument 1 of a two-word command line.)
    if (!options.refresh)
        for (int i = 2; i < argc; ++i)
            if (IsRefreshSwitch(2, argv + i - 1)) {
                std::fprintf(stderr, "deskrefresh: '%s' is not the first argument, so this run does "
                                     "not refresh\n",
                             argv[i]);
                break;
            }
    wks::RunBegin(options);

    ULONG exitCode = RefreshMain(argc, argv);
    // A domain that did not answer leaves exit code 0; the person is told all the same.
    std::string notice = exitCode == 0 ? wks::RunDomainNotice() : std::string();
    std::string why = wks::RunEnd(exitCode);
    if (!why.empty())
        std::fprintf(stderr, "deskrefresh: %s\n", why.c_str());
    else if (!notice.empty())
        std::fprintf(stderr, "deskrefresh: %s\n", notice.c_str());

    /* A code above 255 would come out as its low 8 bits, possibly 0, which would report a
     * failed workstation query as success: such a code is given as 255. */
    if (exitCode > EXIT_CODE_MAX)
        exitCode = EXIT_CODE_MAX;
    return static_cast<int>(exitCode);
}
