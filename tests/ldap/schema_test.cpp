// The schema ships twice, for cn=config and for slapd.conf: slaptest reads the slapd.conf
// form and writes it as cn=config, which must hold the same definitions as the LDIF.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>

#include "support/programs.h"

namespace {

using testsupport::FileBytes;

// The olcAttributeTypes and olcObjectClasses values of an LDIF, unfolded, without the
// "{n}" place slapd puts before each, blanks collapsed.
std::multiset<std::string> Definitions(const std::string &ldif)
{
    std::string unfolded = std::regex_replace(ldif, std::regex("\n "), "");
    std::multiset<std::string> definitions;
    std::smatch match;
    std::regex line("(olcAttributeTypes|olcObjectClasses): (\\{[0-9]+\\})?([^\n]*)");
    for (auto at = unfolded.cbegin(); std::regex_search(at, unfolded.cend(), match, line); at = match.suffix().first)
        definitions.insert(match[1].str() + " " + std::regex_replace(match[3].str(), std::regex("\\s+"), " "));
    return definitions;
}

TEST(DirectorySchema, TheSlapdConfFormIsTheLdifForm)
{
    testsupport::TempHome home;
    std::filesystem::path schema = std::filesystem::path(std::getenv("WKS_SOURCE_DIR")) / "workstation/lan/schema";
    std::filesystem::path config = testsupport::WriteFile(
        home, "slapd.conf",
        "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\ninclude " +
            (schema / "deskrefresh.schema").string() + "\n");
    std::filesystem::path out = home.path() / "slapd.d";
    std::filesystem::create_directories(out);
    testsupport::ProgramResult converted =
        testsupport::RunProgram("/usr/sbin/slaptest", {"-f", config.string(), "-F", out.string()});
    ASSERT_EQ(converted.exitCode, 0) << converted.err;
    std::multiset<std::string> fromConf = Definitions(FileBytes(out / "cn=config/cn=schema/cn={2}deskrefresh.ldif"));
    std::multiset<std::string> fromLdif = Definitions(FileBytes(schema / "deskrefresh.ldif"));
    EXPECT_EQ(fromConf.size(), 13u);
    EXPECT_EQ(fromConf, fromLdif);
}

} // namespace
