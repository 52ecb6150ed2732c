// The installed tree as an administrator gets it: man pages, the unit, the autostart entry
// and the completion pass their validators; the Debian package, built from a build of its
// own and unpacked into a scratch root, sets up a workstation and refreshes it from there.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/programs.h"

namespace {

using nlohmann::json;
using testsupport::ProgramResult;

const std::filesystem::path SOURCE = PKGT_SOURCE_DIR;
const std::filesystem::path PACKAGING = SOURCE / "packaging";
const std::filesystem::path CONFIGURED = PKGT_CONFIGURED_DIR;

std::string Describe(const ProgramResult &result)
{
    return "exit " + std::to_string(result.exitCode) + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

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
    const std::string deskrefreshPage = (PACKAGING / "deskrefresh.1").string();
    const std::string deskctlPage = (PACKAGING / "deskctl.1").string();
    const ValidatorCase cases[] = {
        {"deskrefresh_page_groff", PKGT_GROFF, {"-ww", "-z", "-man", deskrefreshPage}, false},
        {"deskctl_page_groff", PKGT_GROFF, {"-ww", "-z", "-man", deskctlPage}, false},
        {"deskrefresh_page_man", PKGT_MAN, {"--warnings", "-l", deskrefreshPage}, false},
        {"deskctl_page_man", PKGT_MAN, {"--warnings", "-l", deskctlPage}, false},
        {"user_unit", PKGT_SYSTEMD_ANALYZE, {"--user", "verify", (CONFIGURED / "deskrefresh.service").string()}, false},
        {"autostart_entry", PKGT_DESKTOP_FILE_VALIDATE, {(CONFIGURED / "deskrefresh.desktop").string()}, true},
        {"completion_syntax", PKGT_BASH, {"-n", (PACKAGING / "deskctl.bash-completion").string()}, true},
    };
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

// What the completion offers after the words typed so far (the last one being completed).
std::string Completions(const std::vector<std::string> &typed)
{
    std::string words;
    for (const std::string &word : typed)
        words += " '" + word + "'";
    std::string script = "source /usr/share/bash-completion/bash_completion; source '" +
                         (PACKAGING / "deskctl.bash-completion").string() + "'; COMP_WORDS=(" + words +
                         "); COMP_CWORD=" + std::to_string(typed.size() - 1) +
                         "; COMP_LINE=\"${COMP_WORDS[*]}\"; COMP_POINT=${#COMP_LINE}; _deskctl;"
                         " printf '%s\\n' \"${COMPREPLY[@]}\"";
    return testsupport::Run(PKGT_BASH, {"-c", script}).out;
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
    };
    for (const CompletionCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Completions(c.typed), c.offered);
    }
}

ProgramResult Checked(const std::filesystem::path &program, const std::vector<std::string> &arguments,
                      const std::map<std::string, std::string> &overrides = {})
{
    ProgramResult result = testsupport::Run(program, arguments, overrides);
    EXPECT_EQ(result.exitCode, 0) << program << " " << (arguments.empty() ? "" : arguments[0]) << "\n"
                                  << Describe(result);
    return result;
}

TEST(Package, InstallsIntoAScratchRootAndRefreshesFromThere)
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
    std::filesystem::path deb;
    for (const auto &entry : std::filesystem::directory_iterator(build))
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    ASSERT_EQ(deb.filename().string().rfind("deskrefresh_0.2.0_", 0), 0u) << Describe(packed);

    // Its dependencies come from the libraries the programs use; lintian finds no error.
    ProgramResult fields = Checked(PKGT_DPKG_DEB, {"--field", deb.string(), "Depends"});
    EXPECT_NE(fields.out.find("libsqlite3-0"), std::string::npos) << fields.out;
    EXPECT_NE(fields.out.find("libc6"), std::string::npos) << fields.out;
    ProgramResult linted = testsupport::Run(PKGT_LINTIAN, {"--fail-on", "error", deb.string()});
    EXPECT_EQ(linted.exitCode, 0) << Describe(linted);

    Checked(PKGT_DPKG_DEB, {"-x", deb.string(), root.string()});
    std::filesystem::remove_all(build); // nothing may still lead into it

    const std::filesystem::path bin = root / "usr/bin";
    for (const char *file : {"usr/bin/deskrefresh", "usr/bin/deskctl", "usr/bin/kovelrun", "usr/lib/libwks.so.0",
                             "usr/lib/deskrefresh/UPMLAN.so", "usr/share/man/man1/deskrefresh.1.gz",
                             "usr/share/man/man1/deskctl.1.gz", "usr/share/bash-completion/completions/deskctl",
                             "usr/lib/systemd/user/deskrefresh.service",
                             "usr/lib/systemd/user/graphical-session.target.wants/deskrefresh.service",
                             "etc/xdg/autostart/deskrefresh.desktop", "usr/share/doc/deskrefresh/copyright",
                             "usr/share/doc/deskrefresh/examples/office.toml"}) {
        EXPECT_TRUE(std::filesystem::exists(root / file)) << file;
    }
    for (const char *program : {"usr/bin/deskrefresh", "usr/bin/deskctl", "usr/bin/kovelrun",
                                "usr/lib/deskrefresh/UPMLAN.so"}) {
        ProgramResult dynamic = Checked(PKGT_READELF, {"-d", (root / program).string()});
        EXPECT_EQ(dynamic.out.find(scratch.path().string()), std::string::npos) << program << dynamic.out;
        EXPECT_NE(dynamic.out.find("$ORIGIN"), std::string::npos) << program << dynamic.out;
    }
    std::ifstream unit(root / "usr/lib/systemd/user/deskrefresh.service");
    std::string unitText((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
    EXPECT_NE(unitText.find("ExecStart=/usr/bin/deskrefresh /r"), std::string::npos) << unitText;
    EXPECT_NE(unitText.find("ExecStartPost=/usr/bin/deskctl export --xdg"), std::string::npos) << unitText;

    // The administrator's first steps, from the scratch root alone.
    std::filesystem::path domain = root / "usr/share/doc/deskrefresh/examples/office.toml";
    Checked(bin / "deskctl", {"init", "--domain", domain.string()});
    Checked(bin / "deskctl", {"logon", "alice"});
    ProgramResult refreshed = Checked(bin / "deskrefresh", {"/r"});
    EXPECT_EQ(refreshed.out + refreshed.err, "");
    ProgramResult status = Checked(bin / "deskctl", {"status"});
    EXPECT_NE(status.out.find("logged on:   alice"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("refresh for alice: exit 0"), std::string::npos) << status.out;

    json runs = json::parse(Checked(bin / "deskctl", {"runs", "--json"}).out);
    EXPECT_EQ(runs["version"], 1);
    ASSERT_EQ(runs["runs"].size(), 1u) << runs.dump();
    const json &run = runs["runs"][0];
    EXPECT_EQ(run["user"], "alice");
    EXPECT_EQ(run["refresh"], true);
    EXPECT_EQ(run["exit_code"], 0);
    // The requester module was found in the module folder beside the installed library.
    EXPECT_EQ(run["applications"], 4) << run.dump();
    EXPECT_EQ(run["objects_created"], 4) << run.dump();
    EXPECT_EQ(run["failure"], "") << run.dump();
    Checked(bin / "deskrefresh", {"--version"});
    EXPECT_EQ(Checked(bin / "deskctl", {"--version"}).out, "deskctl 0.2.0\n");
}

} // namespace
