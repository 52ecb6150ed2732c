// The installed tree as an administrator gets it: man pages, the unit, the autostart entry
// and the completion pass their validators; the Debian package, built from a build of its
// own, passes lintian's pedantic checks and, unpacked into a scratch root with nothing but
// a site configuration, gives a fresh account its desktop through the unit's and the
// autostart entry's own command lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "support/programs.h"

namespace {

using nlohmann::json;
using testsupport::ProgramResult;

// Checks the packaging in two stages. The first runs outside tools over the man pages, unit,
// desktop entry, scripts, completion and built binaries, and compares exit codes and output. The
// second configures, builds and packs a release in a scratch folder, inspects and unpacks the
// package, deletes the build and then runs the unpacked programs with an environment made for a
// new account. Its steps depend on one another, so the long test stops where a later step would
// have nothing to work on. Small helpers run programs, describe failures and read command lines
// out of the installed files.
const std::filesystem::path SOURCE = PKGT_SOURCE_DIR;
const std::filesystem::path PACKAGING = SOURCE / "packaging";
// The unit and the desktop entry are read from here in their configured form; the man pages, the
// completion and the maintainer scripts are read straight from the packaging folder.
const std::filesystem::path CONFIGURED = PKGT_CONFIGURED_DIR;

std::string Describe(const ProgramResult &result)
{
    return "exit " + std::to_string(result.exitCode) + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

// One run of an outside checker. The name goes into the failure trace, and the program is a full
// path, since its existence is checked before it is run.
struct ValidatorCase {
    const char *name;
    const char *program;
    std::vector<std::string> arguments;
    bool quietOut; // the validator reports on stdout, so stdout must be empty too
};

TEST(Installed, FilesPassTheirValidators)
{
    testsupport::TempHome scratch;
    std::filesystem::path runtime = scratch.path() / "runtime";
    std::filesystem::create_directory(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::vector<ValidatorCase> cases;
    for (const char *page : {"deskrefresh.1", "deskctl.1", "kovelrun.1", "deskrefresh-site.5"}) {
        cases.push_back({page, PKGT_GROFF, {"-ww", "-z", "-man", (PACKAGING / page).string()}, false});
        cases.push_back({page, PKGT_MAN, {"--warnings", "-l", (PACKAGING / page).string()}, false});
    }
    const ValidatorCase files[] = {
        {"user_unit", PKGT_SYSTEMD_ANALYZE, {"--user", "verify", (CONFIGURED / "deskrefresh.service").string()}, false},
        {"day_timer", PKGT_SYSTEMD_ANALYZE, {"--user", "verify", (CONFIGURED / "deskrefresh-day.timer").string(), (CONFIGURED / "deskrefresh-day.service").string()}, false},
        {"autostart_entry", PKGT_DESKTOP_FILE_VALIDATE, {(CONFIGURED / "deskrefresh.desktop").string()}, true},
        {"completion_syntax", PKGT_BASH, {"-n", (PACKAGING / "deskctl.bash-completion").string()}, true},
        {"postinst", "/bin/sh", {"-n", (CONFIGURED / "postinst").string()}, true},
        {"postrm", "/bin/sh", {"-n", (CONFIGURED / "postrm").string()}, true},
    };
    cases.insert(cases.end(), std::begin(files), std::end(files));
    for (const ValidatorCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(std::filesystem::exists(c.program)) << c.program << " is not installed (scripts/install-deps)";
        // The unit names its man page, which the check looks up through MANPATH.
        ProgramResult result = testsupport::Run(c.program, c.arguments,
                                                {{"MANPATH", PKGT_MAN_DIR}, {"XDG_RUNTIME_DIR", runtime.string()}, {"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}});
        EXPECT_EQ(result.exitCode, 0) << Describe(result);
        EXPECT_EQ(result.err, "") << Describe(result);
        if (c.quietOut) {
            EXPECT_EQ(result.out, "") << Describe(result);
        }
    }
}

// The loader takes an empty entry of a search path, or one relative to nothing, for a path
// from the current directory: no program or library of the build tree may have one. Every
// entry is absolute or relative to the file itself ($ORIGIN).
TEST(Built, SearchPathsHaveNoEmptyEntry)
{
    std::filesystem::path bin = testsupport::Program("deskrefresh").parent_path();
    std::filesystem::path library = bin / ".." / PKGT_PRIVATE_LIBDIR;
    for (const std::filesystem::path &file : {bin / "deskrefresh", bin / "deskctl", bin / "kovelrun",
                                              library / "libwks.so.0", library / "modules" / "UPMLAN.so"}) {
        SCOPED_TRACE(file.string());
        ProgramResult shown = testsupport::Run("/usr/bin/readelf", {"-d", file.string()});
        ASSERT_EQ(shown.exitCode, 0) << Describe(shown);
        std::istringstream lines(shown.out);
        for (std::string line; std::getline(lines, line);) {
            size_t open = line.find("path: [");
            if (open == std::string::npos)
                continue;
            std::string path = line.substr(open + 7, line.rfind(']') - open - 7);
            EXPECT_FALSE(path.empty() || path.front() == ':' || path.back() == ':' ||
                         path.find("::") != std::string::npos)
                << line;
            std::istringstream entries(path);
            for (std::string entry; std::getline(entries, entry, ':');)
                EXPECT_TRUE(entry.starts_with("/") || entry.starts_with("$ORIGIN")) << line;
        }
    }
}

// What the completion offers after the words typed so far (the last one being completed).
std::string Completions(const std::vector<std::string> &typed, const std::map<std::string, std::string> &environment = {})
{
    // The single quotes keep an empty last word as a word and pass backslashes on unchanged. A
    // typed word must not contain a single quote itself, and the list needs at least one word,
    // because the index of the last one is its size less one.
    std::string words;
    for (const std::string &word : typed)
        words += " '" + word + "'";
    // This sets by hand the variables bash would set on a Tab key, then calls the completion
    // function and prints one candidate per line. For "deskctl", "ru" the current word has index
    // 1. With no candidates, printf still prints one empty line.
    std::string script = "source /usr/share/bash-completion/bash_completion; source '" +
                         (PACKAGING / "deskctl.bash-completion").string() + "'; COMP_WORDS=(" + words +
                         "); COMP_CWORD=" + std::to_string(typed.size() - 1) +
                         "; COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; _deskctl;"
                         " printf '%s\\n' \"${COMPREPLY[@]}\"";
    return testsupport::Run(PKGT_BASH, {"-c", script}, environment).out;
}

TEST(Installed, CompletionOffersCommandsAndTheirOptions)
{
    struct CompletionCase {
        const char *name;
        std::vector<std::string> typed;
        const char *offered;
    };
    const CompletionCase cases[] = {
        {"command", {"deskctl", "ru"}, "runs\n"},
        {"global_option", {"deskctl", "--v"}, "--version\n"},
        {"runs_option", {"deskctl", "runs", "--j"}, "--json\n"},
        {"init_options", {"deskctl", "init", "--"}, "--help\n--version\n--domain\n--codepage\n"},
        {"code_page", {"deskctl", "init", "--codepage", "93"}, "932\n"},
        {"domain_check", {"deskctl", "domain", "ch"}, "check\n"},
        {"workstation_check", {"deskctl", "che"}, "check\n"},
        {"every_command", {"deskctl", ""}, nullptr},
        {"export_options", {"deskctl", "export", "--"}, "--help\n--version\n--xdg\n--remove\n--desktop-dir\n--explain\n"},
        {"session_options", {"deskctl", "session", "--"}, "--help\n--version\n--wait\n--desktop-dir\n--off\n--on\n--due\n"},
        {"site_check", {"deskctl", "site", ""}, "check\n"},
        {"site_check_options", {"deskctl", "site", "check", "--"}, "--help\n--version\n--site\n--user\n--json\n"},
        {"domain_use_site", {"deskctl", "domain", "use", "--s"}, "--site\n"},
        {"render_options", {"deskctl", "render", "--"}, "--help\n--version\n--linux\n--html\n--png\n"},
        {"fleet_options", {"deskctl", "fleet", "--"}, "--help\n--version\n--journal\n--since\n--json\n--html\n"},
        {"plan_options", {"deskctl", "plan", "--j"}, "--json\n"},
        {"domain_subcommands", {"deskctl", "domain", ""}, "check\nuse\nimport\nexport\npublish\ndiff\nreport\n"},
        {"import_options", {"deskctl", "domain", "import", "--b"}, "--bind-dn\n"},
        {"publish_options", {"deskctl", "domain", "publish", "--d"}, "--dry-run\n"},
    };
    for (const CompletionCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.offered) {
            EXPECT_EQ(Completions(c.typed), c.offered);
            continue;
        }
        std::string offered = "\n" + Completions(c.typed);
        for (const char *command : {"init", "logon", "logoff", "desktop", "store", "profile", "create", "destroy",
                                    "domain", "check", "export", "plan", "render", "preview", "session", "site", "status", "runs"})
            EXPECT_NE(offered.find(std::string("\n") + command + "\n"), std::string::npos) << command << offered;
    }

    // Object IDs are offered as they must be typed, their < and > quoted.
    testsupport::TempHome home;
    ASSERT_EQ(testsupport::SetUpWorkstation("", ""), "");
    std::string path = testsupport::Program("deskctl").parent_path().string() + ":" + std::getenv("PATH");
    std::string offered = Completions({"deskctl", "destroy", "\\<WP_C"}, {{"PATH", path}});
    EXPECT_EQ(offered, "\\<WP_CONFIG\\>\n");
    // ... and each is then one word of a command line that works.
    ProgramResult typed = testsupport::Run(PKGT_BASH, {"-c", "deskctl profile PM_Workplace:Location " + offered},
                                           {{"PATH", path}});
    EXPECT_EQ(typed.exitCode, 0) << Describe(typed);
}

// A man page's text as a reader types it: "\-" as "-", font changes left out.
std::string ManText(const std::filesystem::path &page)
{
    std::string text = testsupport::FileBytes(page), plain;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text.compare(at, 2, "\\-") == 0) {
            plain += '-';
            ++at;
        } else if (text.compare(at, 2, "\\f") == 0 && at + 2 < text.size()) {
            at += 2;
        } else {
            plain += text[at];
        }
    }
    return plain;
}

// Every option a help text names: "--name" and "-x", as words of their own.
std::vector<std::string> HelpOptions(const std::string &help)
{
    std::vector<std::string> options;
    for (size_t at = 0; (at = help.find('-', at)) != std::string::npos;) {
        bool wordStart = at == 0 || std::string(" [|(,\n").find(help[at - 1]) != std::string::npos;
        size_t end = at + 1;
        if (end < help.size() && help[end] == '-')
            ++end;
        size_t nameStart = end;
        while (end < help.size() && (std::islower(static_cast<unsigned char>(help[end])) || help[end] == '-'))
            ++end;
        std::string option = help.substr(at, end - at);
        bool shortOption = nameStart == at + 1 && end == at + 2;
        bool longOption = nameStart == at + 2 && end > nameStart;
        if (wordStart && (shortOption || longOption) && option != "--opt" &&
            std::find(options.begin(), options.end(), option) == options.end())
            options.push_back(option);
        at = end;
    }
    return options;
}

// Each program's --help, and each deskctl command's, names only options its man page
// describes; each file a page's FILES section names is one the code or the install uses.
TEST(Installed, ManPagesCoverEveryOptionAndNameFilesTheCodeUses)
{
    std::map<std::string, std::vector<std::vector<std::string>>> helps = {
        {"deskrefresh.1", {{"deskrefresh"}}}, {"kovelrun.1", {{"kovelrun"}}}, {"deskctl.1", {{"deskctl"}}}};
    // The commands of deskctl, as its own help lists them (and the domain's subcommands).
    std::istringstream listed(testsupport::Run(testsupport::Program("deskctl"), {"--help"}).out);
    for (std::string line; std::getline(listed, line);) {
        if (line.rfind("  ", 0) != 0 || line.size() < 3 || !std::islower(static_cast<unsigned char>(line[2])))
            continue;
        std::istringstream words(line);
        std::string command, sub;
        words >> command >> sub;
        std::vector<std::string> asked = {"deskctl", command};
        if (command == "domain" || command == "site")
            asked.push_back(sub);
        helps["deskctl.1"].push_back(asked);
    }
    ASSERT_GT(helps["deskctl.1"].size(), 10u);
    for (const auto &[page, commands] : helps) {
        std::string manual = ManText(PACKAGING / page);
        for (const std::vector<std::string> &command : commands) {
            std::vector<std::string> arguments(command.begin() + 1, command.end());
            arguments.push_back("--help");
            ProgramResult help = testsupport::Run(testsupport::Program(command[0]), arguments);
            std::string shown;
            for (const std::string &word : command)
                shown += word + " ";
            SCOPED_TRACE(shown + "--help");
            EXPECT_EQ(help.exitCode, 0) << Describe(help);
            for (const std::string &option : HelpOptions(help.out))
                EXPECT_NE(manual.find(option), std::string::npos) << option << " is not in " << page;
        }
    }

    // The FILES: each file's name is in the code or in the install rules.
    std::string code = testsupport::FileBytes(PACKAGING / "CMakeLists.txt");
    for (const char *folder : {"tools", "workstation", "xdg", "review"})
        for (const auto &entry : std::filesystem::recursive_directory_iterator(SOURCE / folder))
            if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h")
                code += testsupport::FileBytes(entry.path());
    for (const char *page : {"deskrefresh.1", "deskctl.1", "kovelrun.1", "deskrefresh-site.5"}) {
        std::istringstream lines(ManText(PACKAGING / page));
        bool inFiles = false;
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(".SH", 0) == 0)
                inFiles = line == ".SH FILES";
            if (!inFiles || line.rfind(".I ", 0) != 0)
                continue;
            std::filesystem::path file = std::filesystem::path(line.substr(3)).lexically_normal();
            std::string name = (file.has_filename() ? file.filename() : file.parent_path().filename()).string();
            EXPECT_NE(code.find(name), std::string::npos) << page << ": " << file << " is named by nothing the code uses";
        }
    }
}

// A failure here is recorded but does not stop the test, since a fatal assertion cannot be used in
// a function that returns a value. Callers whose next step needs the result follow it with a check
// of HasFailure.
ProgramResult Checked(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                      const std::map<std::string, std::string> &overrides = {})
{
    ProgramResult result = testsupport::Run(program, arguments, overrides);
    EXPECT_EQ(result.exitCode, 0) << program << " " << (arguments.empty() ? "" : arguments[0]) << "\n"
                                  << Describe(result);
    return result;
}

// Goes by the effective user ID and the account database, not by environment variables. It gives
// an empty string when the account has no entry.
std::string RunningUser()
{
    passwd *entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : "";
}

// The values of a key in a unit or desktop entry file, in order ("Exec", "ExecStart").
std::vector<std::string> KeyValues(const std::filesystem::path &file, const std::string &key)
{
    // The equals sign is part of the prefix, so "Exec" does not pick up "ExecStart=" or "TryExec="
    // lines. Sections are not told apart, and a file that cannot be opened gives an empty list.
    std::vector<std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + "=", 0) == 0)
            values.push_back(line.substr(key.size() + 1));
    return values;
}

// Runs a command line of an installed file as it stands, its program taken from the scratch
// root (the lines name /usr/bin/...; none of them quotes anything).
ProgramResult RunInstalledLine(const std::filesystem::path &root, const std::string &line,
                               const std::map<std::string, std::string> &environment)
{
    std::istringstream split(line);
    std::vector<std::string> words{std::istream_iterator<std::string>(split), std::istream_iterator<std::string>()};
    EXPECT_FALSE(words.empty());
    // Splitting at white space gives the same words as the real reader of the line only while
    // there is no quoting, escaping or expansion in it. A line that gains one of these characters
    // fails here, and the splitting then has to be extended.
    EXPECT_EQ(line.find_first_of("\"'\\%$"), std::string::npos) << line;
    if (words.empty() || words[0].empty() || words[0][0] != '/')
        return ProgramResult{};
    // The leading slash has to go: joining a path with an absolute one drops the left side, and
    // the test would run the program installed on the machine.
    std::filesystem::path program = root / words[0].substr(1);
    return testsupport::Run(program, std::vector<std::string>(words.begin() + 1, words.end()), environment);
}

// The files and links under root that concern the package, each "PATH -> TARGET" for a link,
// sorted: what an administrator finds in /etc and in the helpers' state.
std::vector<std::string> LeftFiles(const std::filesystem::path &root)
{
    std::vector<std::string> found;
    for (const char *top : {"etc", "var/lib/systemd", "usr"}) {
        std::error_code error;
        for (auto entry = std::filesystem::recursive_directory_iterator(root / top, error);
             entry != std::filesystem::recursive_directory_iterator(); entry.increment(error)) {
            std::string path = entry->path().lexically_relative(root).string();
            if (entry->is_symlink())
                found.push_back(path + " -> " + std::filesystem::read_symlink(entry->path()).string());
            else if (entry->is_regular_file() || (entry->is_directory() && path == "etc/deskrefresh"))
                found.push_back(path);
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The package's life on a scratch root, with dpkg itself (its maintainer scripts acting on
// that root): install, remove, reinstall, purge, and an upgrade from an earlier version,
// each step checked by systemctl's view of the unit for every user and by every file left.
void CheckLifeCycle(const std::filesystem::path &deb, const std::filesystem::path &scratch)
{
    std::filesystem::path root = scratch / "dpkg-root";
    for (const char *folder : {"var/lib/dpkg/updates", "var/lib/dpkg/info", "var/lib/dpkg/triggers"})
        std::filesystem::create_directories(root / folder);
    std::ofstream(root / "var/lib/dpkg/status").flush();
    std::ofstream(root / "var/lib/dpkg/available").flush();
    // The earlier version: the same package, its version lowered.
    std::filesystem::path unpacked = scratch / "earlier", earlier = scratch / "deskrefresh_0.1.0_earlier.deb";
    Checked(PKGT_DPKG_DEB, {"-R", deb.string(), unpacked.string()});
    std::string control = testsupport::FileBytes(unpacked / "DEBIAN/control");
    size_t version = control.find("Version: 0.2.0\n");
    ASSERT_NE(version, std::string::npos) << control;
    control.replace(version, 15, "Version: 0.1.0\n");
    std::ofstream(unpacked / "DEBIAN/control", std::ios::binary | std::ios::trunc) << control;
    Checked(PKGT_DPKG_DEB, {"--root-owner-group", "-b", unpacked.string(), earlier.string()});

    auto dpkg = [&](std::vector<std::string> action) {
        std::vector<std::string> arguments = {"--root=" + root.string(), "--force-script-chrootless", "--force-depends",
                                              "--force-not-root", "--log=/dev/null"};
        arguments.insert(arguments.end(), action.begin(), action.end());
        Checked(PKGT_DPKG, arguments);
    };
    auto enabled = [&] {
        ProgramResult state = testsupport::Run(PKGT_SYSTEMCTL, {"--root=" + root.string(), "--global", "is-enabled",
                                                                "deskrefresh.service"});
        return state.out.empty() ? std::string("(none)") : state.out.substr(0, state.out.find('\n'));
    };
    const std::string unit = "usr/lib/systemd/user/deskrefresh.service";
    const std::string wants = "etc/systemd/user/graphical-session.target.wants/deskrefresh.service -> /" + unit;
    const std::string mask = "etc/systemd/user/deskrefresh.service -> /dev/null";
    const std::string autostart = "etc/xdg/autostart/deskrefresh.desktop";
    const std::string enabledState = "var/lib/systemd/deb-systemd-user-helper-enabled/deskrefresh.service.dsh-also";
    auto has = [](const std::vector<std::string> &files, const std::string &file) {
        return std::find(files.begin(), files.end(), file) != files.end();
    };
    struct Step {
        const char *name;
        std::vector<std::string> action;
        const char *state; // systemctl --global is-enabled
        bool unitFile, wantsLink, masked, autostartEntry, siteFolder, helperState;
    };
    const Step steps[] = {
        {"install", {"-i", deb.string()}, "enabled", true, true, false, true, true, true},
        // Removal keeps the administrator's choice for a reinstallation and the conffile;
        // the mask makes the link left behind start nothing.
        {"remove", {"-r", "deskrefresh"}, "masked", false, true, true, true, false, true},
        {"reinstall", {"-i", deb.string()}, "enabled", true, true, false, true, true, true},
        {"purge", {"-P", "deskrefresh"}, "(none)", false, false, false, false, false, false},
        {"install the earlier version", {"-i", earlier.string()}, "enabled", true, true, false, true, true, true},
        {"upgrade", {"-i", deb.string()}, "enabled", true, true, false, true, true, true},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        dpkg(step.action);
        std::vector<std::string> files = LeftFiles(root);
        std::string shown;
        for (const std::string &file : files)
            shown += file + "\n";
        EXPECT_EQ(enabled(), step.state) << shown;
        EXPECT_EQ(has(files, unit), step.unitFile) << shown;
        EXPECT_EQ(has(files, wants), step.wantsLink) << shown;
        EXPECT_EQ(has(files, mask), step.masked) << shown;
        EXPECT_EQ(has(files, autostart), step.autostartEntry) << shown;
        EXPECT_EQ(has(files, "etc/deskrefresh"), step.siteFolder) << shown;
        EXPECT_EQ(has(files, enabledState), step.helperState) << shown;
        if (!step.unitFile && !step.autostartEntry) {
            // After a purge nothing of the package is left, in /etc or in the helpers' state.
            EXPECT_EQ(files, std::vector<std::string>{}) << shown;
        }
    }
    // An administrator's `disable` for everyone holds across an upgrade, and the upgrade
    // leaves no mask.
    Checked(PKGT_SYSTEMCTL, {"--root=" + root.string(), "--global", "disable", "deskrefresh.service"});
    dpkg({"-i", earlier.string()});
    dpkg({"-i", deb.string()});
    EXPECT_EQ(enabled(), "disabled");
    EXPECT_FALSE(has(LeftFiles(root), mask));
}

TEST(Package, AFreshAccountGetsItsDesktopFromTheSiteConfigurationAlone)
{
    testsupport::TempHome scratch;
    std::filesystem::path build = scratch.path() / "build";
    std::filesystem::path root = scratch.path() / "root";
    std::string jobs = std::to_string(std::max(2u, std::thread::hardware_concurrency() / 2));

    // A user build: the programs alone, for the place a package puts them.
    Checked(PKGT_CMAKE, {"-S", SOURCE.string(), "-B", build.string(), "-DCMAKE_BUILD_TYPE=Release",
                         "-DCMAKE_INSTALL_PREFIX=/usr", "-DBUILD_TESTING=OFF", "-DWKS_SANITIZE=OFF"});
    ASSERT_FALSE(HasFailure());
    Checked(PKGT_CMAKE, {"--build", build.string(), "-j", jobs});
    ASSERT_FALSE(HasFailure());
    ASSERT_FALSE(std::filesystem::exists(build / "bin" / "test_state")) << "a user build built the tests";
    ProgramResult packed = testsupport::Run(PKGT_CPACK, {"-G", "DEB", "-B", build.string(), "--config",
                                                         (build / "CPackConfig.cmake").string()});
    ASSERT_EQ(packed.exitCode, 0) << Describe(packed);
    // No warning of the packager's (an object without a soname, say).
    std::string said = packed.out + packed.err;
    std::transform(said.begin(), said.end(), said.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_EQ(said.find("warning"), std::string::npos) << Describe(packed);
    std::filesystem::path deb;
    for (const auto &entry : std::filesystem::directory_iterator(build))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_EQ(deb.filename().string().rfind("deskrefresh_0.2.0_", 0), 0u) << Describe(packed);

    // Its dependencies come from the libraries the programs use. lintian, pedantic, finds no
    // error and no warning, and every piece of information it gives is explained in
    // packaging/lintian-info.md.
    ProgramResult fields = Checked(PKGT_DPKG_DEB, {"--field", deb.string(), "Depends"});
    EXPECT_NE(fields.out.find("libsqlite3-0"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("init-system-helpers"), std::string::npos) << fields.out;
    // The directory's libraries are loaded when first needed, so no link names them.
    EXPECT_NE(fields.out.find("libldap"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libgnutls"), std::string::npos) << fields.out;
    EXPECT_EQ(Checked(PKGT_DPKG_DEB, {"--field", deb.string(), "Recommends"}).out, "gvfs, xdg-user-dirs\n");
    ProgramResult linted = testsupport::Run(PKGT_LINTIAN, {"--pedantic", "--info", "--display-info", deb.string()});
    EXPECT_EQ(linted.exitCode, 0) << Describe(linted);
    std::string explained = testsupport::FileBytes(PACKAGING / "lintian-info.md");
    std::istringstream report(linted.out);
    for (std::string line; std::getline(report, line);) {
        EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
        EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
        if (line.rfind("I: ", 0) == 0 || line.rfind("P: ", 0) == 0) {
            std::string tag = line.substr(line.find(": ", 3) + 2);
            tag = tag.substr(0, tag.find(' '));
            EXPECT_NE(explained.find("`" + tag + "`"), std::string::npos) << line << " is not explained";
        }
    }

    // The administrator's page is installed, and Cockpit, which serves it, only suggested.
    EXPECT_EQ(Checked(PKGT_DPKG_DEB, {"-f", deb.string(), "Suggests"}).out, "cockpit\n");
    CheckLifeCycle(deb, scratch.path());

    Checked(PKGT_DPKG_DEB, {"-x", deb.string(), root.string()});
    std::filesystem::remove_all(build); // nothing may still lead into it

    const std::string privateDir = "usr/lib/" + std::string(PKGT_MULTIARCH) + "/deskrefresh";
    for (const std::string &file :
         {std::string("usr/bin/deskrefresh"), std::string("usr/bin/deskctl"), std::string("usr/bin/kovelrun"),
          privateDir + "/libwks.so.0", privateDir + "/modules/UPMLAN.so", std::string("usr/share/man/man1/deskrefresh.1.gz"),
          std::string("usr/share/man/man1/deskctl.1.gz"), std::string("usr/share/man/man1/kovelrun.1.gz"),
          std::string("usr/share/man/man5/deskrefresh-site.5.gz"),
          std::string("usr/share/bash-completion/completions/deskctl"),
          std::string("usr/lib/systemd/user/deskrefresh.service"), std::string("etc/xdg/autostart/deskrefresh.desktop"),
          std::string("usr/lib/systemd/user/deskrefresh-day.timer"),
          std::string("usr/lib/systemd/user/deskrefresh-day.service"),
          std::string("usr/share/doc/deskrefresh/copyright"), std::string("usr/share/doc/deskrefresh/README.md"),
          std::string("usr/share/doc/deskrefresh/examples/office.toml"),
          std::string("usr/share/doc/deskrefresh/examples/site.toml.example"),
          std::string("usr/share/deskrefresh/schema/deskrefresh.ldif"),
          std::string("usr/share/deskrefresh/schema/deskrefresh.schema"),
          std::string("usr/share/cockpit/deskrefresh/manifest.json"),
          std::string("usr/share/cockpit/deskrefresh/index.html")}) {
        EXPECT_TRUE(std::filesystem::exists(root / file)) << file;
    }
    // No shared object in a global search path, no link that enables the unit behind
    // systemctl's back, a README for a package user.
    EXPECT_FALSE(std::filesystem::exists(root / "usr/lib/libwks.so.0"));
    EXPECT_FALSE(std::filesystem::exists(root / "usr/lib/systemd/user/graphical-session.target.wants"));
    std::string readme = testsupport::FileBytes(root / "usr/share/doc/deskrefresh/README.md");
    EXPECT_EQ(readme.find("make "), std::string::npos);
    EXPECT_EQ(readme.find("sudo"), std::string::npos);
    for (const std::string &program : {std::string("usr/bin/deskrefresh"), std::string("usr/bin/deskctl"),
                                       std::string("usr/bin/kovelrun"), privateDir + "/modules/UPMLAN.so"}) {
        ProgramResult dynamic = Checked(PKGT_READELF, {"-d", (root / program).string()});
        EXPECT_EQ(dynamic.out.find(scratch.path().string()), std::string::npos) << program << dynamic.out;
        EXPECT_NE(dynamic.out.find("$ORIGIN"), std::string::npos) << program << dynamic.out;
        EXPECT_NE(dynamic.out.find("BIND_NOW"), std::string::npos) << program << dynamic.out;
    }
    EXPECT_NE(Checked(PKGT_READELF, {"-d", (root / privateDir / "modules/UPMLAN.so").string()}).out.find("soname: [UPMLAN.so]"),
              std::string::npos);

    // A site configuration and fresh accounts: the unit's ExecStart lines, and the autostart
    // entry's Exec line, each exactly as the file gives it, are all a first logon runs.
    std::filesystem::path domain = scratch.path() / "site-domain.toml";
    std::ofstream(domain) << testsupport::FileBytes(root / "usr/share/doc/deskrefresh/examples/office.toml")
                          << "\n[users." << RunningUser() << "]\napplications = [\"CLOCK\", \"EDITOR\"]\n";
    std::filesystem::path site = scratch.path() / "site.toml";
    std::ofstream(site) << "domain = \"" << domain.string() << "\"\n";
    struct Logon {
        const char *name;
        std::filesystem::path file;
        const char *key;
    };
    const Logon logons[] = {{"unit", root / "usr/lib/systemd/user/deskrefresh.service", "ExecStart"},
                            {"autostart entry", root / "etc/xdg/autostart/deskrefresh.desktop", "Exec"}};
    for (const Logon &logon : logons) {
        SCOPED_TRACE(logon.name);
        std::filesystem::path home = scratch.path() / (std::string("home-") + logon.key);
        std::filesystem::create_directories(home);
        const std::map<std::string, std::string> session = {
            {"HOME", home.string()}, {"WKS_HOME", ""}, {"XDG_STATE_HOME", ""}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""}, {"WKS_SITE_CONFIG", site.string()}, {"LC_ALL", "C.UTF-8"}};
        std::vector<std::string> lines = KeyValues(logon.file, logon.key);
        ASSERT_FALSE(lines.empty());
        for (const std::string &line : lines) {
            ProgramResult ran = RunInstalledLine(root, line, session);
            EXPECT_EQ(ran.exitCode, 0) << line << "\n"
                                       << Describe(ran);
        }
        for (const char *file : {".local/share/applications/deskrefresh-CLOCK.desktop",
                                 ".local/share/applications/deskrefresh-EDITOR.desktop", "Desktop/Clock.desktop"})
            EXPECT_TRUE(std::filesystem::exists(home / file)) << file;
        ProgramResult status = Checked(root / "usr/bin/deskctl", {"status"}, session);
        EXPECT_NE(status.out.find("logged on:   " + RunningUser()), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("refresh for " + RunningUser() + ": exit 0, 2 applications assigned"), std::string::npos)
            << status.out;
        EXPECT_NE(status.out.find("domain:      " + domain.string() + " (file, from the site configuration)"), std::string::npos)
            << status.out;
    }

    // Without a site configuration a fresh account is passed over, and nothing is made.
    std::filesystem::path bare = scratch.path() / "home-bare";
    std::filesystem::create_directories(bare);
    ProgramResult skipped = RunInstalledLine(root, KeyValues(logons[0].file, "ExecStart").front(),
                                             {{"HOME", bare.string()}, {"WKS_HOME", ""}, {"XDG_STATE_HOME", ""}, {"WKS_SITE_CONFIG", (scratch.path() / "none.toml").string()}});
    EXPECT_EQ(skipped.exitCode, 0) << Describe(skipped);
    EXPECT_EQ(skipped.out + skipped.err, "");
    EXPECT_TRUE(std::filesystem::is_empty(bare));

    // Enabling for everyone is systemctl's own, and so is undoing it: no link is left.
    auto links = [&] {
        std::vector<std::string> found;
        std::error_code error;
        for (auto entry = std::filesystem::recursive_directory_iterator(root / "etc", error);
             entry != std::filesystem::recursive_directory_iterator(); entry.increment(error))
            if (entry->is_symlink())
                found.push_back(entry->path().string());
        return found;
    };
    Checked(PKGT_SYSTEMCTL, {"--root=" + root.string(), "--global", "enable", "deskrefresh.service"});
    EXPECT_EQ(links().size(), 1u);
    Checked(PKGT_SYSTEMCTL, {"--root=" + root.string(), "--global", "disable", "deskrefresh.service"});
    EXPECT_EQ(links(), std::vector<std::string>{});
    Checked(PKGT_SYSTEMCTL, {"--root=" + root.string(), "--global", "enable", "deskrefresh-day.timer"});
    EXPECT_EQ(links().size(), 1u);
    Checked(PKGT_SYSTEMCTL, {"--root=" + root.string(), "--global", "disable", "deskrefresh-day.timer"});
    EXPECT_EQ(links(), std::vector<std::string>{});

    ProgramResult version = Checked(root / "usr/bin/kovelrun", {"--version"});
    EXPECT_EQ(version.out, "kovelrun 0.2.0\n");
    EXPECT_NE(Checked(root / "usr/bin/kovelrun", {"--help"}).out.find("usage: kovelrun ID"), std::string::npos);
    Checked(root / "usr/bin/deskrefresh", {"--version"});
    EXPECT_EQ(Checked(root / "usr/bin/deskctl", {"--version"}).out, "deskctl 0.2.0\n");
}

} // namespace
