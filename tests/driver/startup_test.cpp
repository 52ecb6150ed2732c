// What a start costs beside the run: the directory library (and the libraries it brings)
// is loaded when a directory is first used, never by a refresh from a domain file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/programs.h"
#include "support/testdomain.h"

namespace {

using testsupport::Program;
using testsupport::RunProgram;

const std::string DOMAIN_FILE = testsupport::TestDomain()
                                    .WithoutLogonServer()
                                    .WithoutEditorIcon()
                                    .EditorParameters("")
                                    .WithoutCalc()
                                    .Users("[users.alice]\napplications = [\"EDITOR\"]\n")
                                    .Text();

// The loader says which files it opens when LD_DEBUG=files asks it to.
bool LoadsDirectoryLibrary(const std::string &loaderLog) { return loaderLog.find("libldap") != std::string::npos; }

TEST(Startup, DirectoryLibraryIsLoadedOnlyWhenADirectoryIsUsed)
{
#if !defined(WKS_TEST_LDAP_LOADED)
    GTEST_SKIP() << "this build links the directory library at the start";
#endif
    testsupport::TempHome home;
    std::filesystem::path domain = testsupport::WriteFile(home, "domain.toml", DOMAIN_FILE);
    ASSERT_EQ(RunProgram(Program("deskctl"), {"init", "--domain", domain.string()}).exitCode, 0);
    ASSERT_EQ(RunProgram(Program("deskctl"), {"logon", "alice"}).exitCode, 0);

    auto refreshed = RunProgram(Program("deskrefresh"), {"/r"}, {{"LD_DEBUG", "files"}});
    EXPECT_EQ(refreshed.exitCode, 0) << refreshed.err;
    EXPECT_NE(refreshed.err.find("UPMLAN"), std::string::npos) << "the loader's log is read";
    EXPECT_FALSE(LoadsDirectoryLibrary(refreshed.err));
    EXPECT_FALSE(LoadsDirectoryLibrary(RunProgram(Program("deskctl"), {"desktop"}, {{"LD_DEBUG", "files"}}).err));

    // Nothing listens on the discard port: the library loads, and the connection fails in one line.
    auto checked = RunProgram(Program("deskctl"), {"domain", "check", "ldap://127.0.0.1:9/dc=example,dc=org"},
                              {{"LD_DEBUG", "files"}});
    EXPECT_NE(checked.exitCode, 0);
    EXPECT_TRUE(LoadsDirectoryLibrary(checked.err)) << checked.err;
    auto plain = RunProgram(Program("deskctl"), {"domain", "check", "ldap://127.0.0.1:9/dc=example,dc=org"});
    EXPECT_NE(plain.exitCode, 0);
    EXPECT_EQ(std::count(plain.err.begin(), plain.err.end(), '\n'), 1) << plain.err;
}

} // namespace
