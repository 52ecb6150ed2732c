// The domain from a directory server: refreshes give the desktops and stores the domain
// file gives, a domain written into the directory comes back as the same domain, and a
// refresh asks the directory the same few times whatever the number of applications.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "core/codepage.h"
#include "directory_fixture.h"
#include "lan/domainfile.h"

namespace {

using ldaptest::DirectoryTest;
using nlohmann::json;
using testsupport::Example;
using testsupport::FileBytes;
using testsupport::Program;
using testsupport::RunProgram;

// A domain record as a person means it: the domain, each application by ID with its
// parameters in order, each user by name with the assignment in order and the user-level
// parameters per application ID.
json Meaning(const wks::DomainRecord &domain)
{
    // Gives each parameter as a name and value pair in an array, so a changed order counts as a
    // difference. Text that cannot be converted becomes "?", which keeps the comparison going.
    auto parameters = [](const std::vector<wks::DomainParameter> &list) {
        // Started as an array so that an empty list gives [] and not null; the object for a user's
        // own parameters below is started for the same reason.
        json pairs = json::array();
        for (const wks::DomainParameter &parameter : list)
            pairs.push_back({parameter.name, wks::Ucs2ToUtf8(parameter.valueUcs).value_or("?")});
        return pairs;
    };
    json meaning;
    meaning["domain"] = {domain.name, domain.controller, domain.logonServer.value_or("(none)")};
    // Applications and users become members of a JSON object, which sorts its keys. Two domains
    // that list them in a different order therefore have the same meaning, while the order within
    // an assignment still counts.
    for (const wks::DomainApplicationRecord &application : domain.applications)
        meaning["applications"][application.id] = {wks::CodePageToUtf8(application.title, domain.codePage).value_or("?"),
                                                   wks::CodePageToUtf8(application.icon, domain.codePage).value_or("?"),
                                                   parameters(application.parameters)};
    for (const wks::DomainUserRecord &user : domain.users) {
        json assigned = json::array();
        // The record refers to applications by their index, which depends on the order in the
        // file. The ID is put in its place, as an exported file may list them in another order.
        for (size_t index : user.applications)
            assigned.push_back(domain.applications[index].id);
        json own = json::object();
        for (const auto &[index, list] : user.parameters)
            own[domain.applications[index].id] = parameters(list);
        meaning["users"][user.name] = {assigned, own};
    }
    return meaning;
}

json MeaningOfFile(const std::filesystem::path &file, uint32_t codePage)
{
    std::vector<std::string> faults;
    std::optional<wks::DomainRecord> domain = wks::DomainFileRead(file, codePage, &faults);
    EXPECT_TRUE(domain) << file << ": " << (faults.empty() ? "" : faults.front());
    // A file that cannot be read fails the test through the EXPECT above. The null value returned
    // then only lets the caller finish its comparison.
    return domain ? Meaning(*domain) : json();
}

// Adds nothing to the fixture but a suite name. The tests inherit its SetUp, which skips them when
// no slapd fixture is given.
class DirectoryRefresh : public DirectoryTest {};

TEST_F(DirectoryRefresh, GivesTheDesktopAndStoreOfTheDomainFile)
{
    struct Row {
        const char *example;
        const char *base;
        const char *user;
        const char *codePage;
    };
    // Nothing is imported here, so the fixture's directory must already hold both bases with the
    // same content as the example files.
    const Row rows[] = {
        {"office.toml", "ou=office,dc=test", "alice", ""},
        {"office.toml", "ou=office,dc=test", "bob", ""},
        {"office.toml", "ou=office,dc=test", "guest", "850"},
        {"office932.toml", "ou=tokyo,dc=test", "山田", "932"},
        {"office932.toml", "ou=tokyo,dc=test", "suzuki", "932"},
    };
    // Counts across rows and back ends, so each run starts on a workstation folder of its own and
    // its first refresh builds from nothing.
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.example) + " " + row.user);
        std::string shown[2][2]; // [file, directory][first, second refresh], desktop and store
        for (int backEnd = 0; backEnd < 2; ++backEnd) {
            std::string domain = backEnd == 0 ? Example(row.example).string() : Url(row.base);
            // This sets WKS_HOME, so the Refresh and Shown calls that follow work on this
            // workstation until the next one is set up.
            SetUpWorkstation(home_->path() / ("ws" + std::to_string(n++)), domain, row.user, row.codePage);
            // The second pass refreshes a desktop that is already built. A back end that adds or
            // drops something on a repeated refresh would differ only there.
            for (int pass = 0; pass < 2; ++pass) {
                Refresh();
                shown[backEnd][pass] = Shown("desktop") + Shown("store");
            }
        }
        EXPECT_EQ(shown[0][0], shown[1][0]);
        EXPECT_EQ(shown[0][1], shown[1][1]);
        // Two empty desktops would be equal as well, so the comparison counts only if at least one
        // program object is there.
        EXPECT_NE(shown[1][0].find("WPProgram"), std::string::npos) << "nothing was built";
    }
}

TEST_F(DirectoryRefresh, DomainCheckFindsNoFaultInTheExamples)
{
    // The code page goes along with the base because the names in ou=tokyo need 932.
    for (const auto &[base, codePage] : {std::pair{"ou=office,dc=test", "850"}, std::pair{"ou=tokyo,dc=test", "932"}}) {
        testsupport::ProgramResult checked =
            RunProgram(Program("deskctl"), {"domain", "check", Url(base)}, {{"WKS_CODEPAGE", codePage}});
        EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
        EXPECT_NE(checked.out.find("no faults"), std::string::npos) << checked.out;
    }
}

TEST_F(DirectoryRefresh, DirectoryCommandsParseTheirOptions)
{
    std::string url = Url("ou=office,dc=test");
    struct Row {
        std::vector<std::string> arguments;
        int exitCode;
        const char *said; // in the output (0) or the one line on stderr
    };
    // Exit code 2 stands for a command line that is refused, 1 for a sound one that fails when
    // carried out, here on the password file. Several URLs form one argument with spaces between
    // them and must name the same base entry. In --bind-dn=cn=x the value begins after the first
    // equals sign.
    const Row rows[] = {
        {{"domain", "export", "--help"}, 0, "--password-file"},
        {{"domain", "import", "--bogus", "f.toml", url}, 2, "deskctl: domain import: unknown option"},
        {{"domain", "import", "f.toml"}, 2, "usage: deskctl domain import"},
        {{"domain", "export", "--bind-dn"}, 2, "deskctl: domain export: unknown option or missing value"},
        {{"domain", "export", "--bind-dn=cn=x", url}, 2, "needs a password file"},
        {{"domain", "export", "ldap://127.0.0.1/"}, 2, "names no base entry"},
        {{"domain", "export", "ldap://127.0.0.1/dc=a ldap://127.0.0.1/dc=b"}, 2, "different base entries"},
        {{"domain", "export", "ldaps://127.0.0.1/dc=a?starttls"}, 2, "StartTLS is for ldap://"},
        {{"init", "--domain", "ldap://127.0.0.1/dc=a?one"}, 2, "only ?starttls may follow"},
        {{"domain", "export", "--password-file", "/nonexistent", "--bind-dn", "cn=x", url}, 1, "the password file /nonexistent cannot be opened"},
    };
    for (const Row &row : rows) {
        testsupport::ProgramResult run = RunProgram(Program("deskctl"), row.arguments);
        // The message reads the arguments 1 and 2, so a new row needs at least three.
        EXPECT_EQ(run.exitCode, row.exitCode) << row.arguments[1] << " " << row.arguments[2] << ": " << run.err;
        const std::string &said = row.exitCode == 0 ? run.out : run.err;
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
        if (row.exitCode != 0) {
            // A refusal is exactly one line, with neither a second message nor a longer usage text
            // after it.
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }
}

TEST_F(DirectoryRefresh, ImportThenExportGivesTheSameDomain)
{
    // A second import over the first: the logon server, an icon, two applications and a
    // user go, alice's assignment and parameters change, a title changes; a value that
    // begins like an ordered value's place keeps its text.
    const char *smaller = R"([domain]
name = "OFFICE"
controller = "\\\\OFFICEDC"

[applications.EDITOR]
title = "Text Editor"
[applications.EDITOR.parameters]
ZRC_FOLDER = "TITLE=Tools;OBJECTID=<ZR_TOOLS>"

[applications.MAIL]
title = "Post"
[applications.MAIL.parameters]
ZRC_SETUP_POST = "ZR_NODELETE=YES"

[applications.CLOCK]
title = "Clock"

[users.alice]
applications = ["MAIL", "CLOCK"]
[users.alice.parameters.MAIL]
"{0}ZRC_SETUP_PRE" = "{1}x=y"

[users.guest]
applications = ["CLOCK"]
)";
    // Used as the second import of the last row, where whatever the office example has and this
    // text lacks must be gone from the directory.
    std::filesystem::path smallerFile = testsupport::WriteFile(*home_, "smaller.toml", smaller);

    struct Row {
        const char *name;
        std::vector<std::filesystem::path> imports; // in order; the last is what must come back
        uint32_t codePage;
    };
    const Row rows[] = {
        {"office", {Example("office.toml")}, 850},
        {"office932", {Example("office932.toml")}, 932},
        {"office, then a smaller office", {Example("office.toml"), smallerFile}, 850},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A base of its own for each row, so that nothing from an earlier row can turn up in the
        // export.
        std::string url = Url(FreshBase("roundtrip"));
        // All imports of a row go to the same URL, one over the other. Only the last is compared,
        // so entries left over from the first would show as additional applications or users.
        for (const std::filesystem::path &file : row.imports)
            ASSERT_EQ(Import(file, url, std::to_string(row.codePage)), "");
        // The export runs under the code page the files were imported with, and both files are
        // read back under it as well.
        testsupport::ProgramResult exported = RunProgram(Program("deskctl"), {"domain", "export", url},
                                                         {{"WKS_CODEPAGE", std::to_string(row.codePage)}});
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        EXPECT_EQ(exported.err, "");
        std::filesystem::path back = testsupport::WriteFile(*home_, "exported.toml", exported.out);
        // The meaning is compared and not the text, since an export need not keep the layout or
        // the order of the file. The indented dump lets a failure show the differing lines.
        EXPECT_EQ(MeaningOfFile(back, row.codePage).dump(2), MeaningOfFile(row.imports.back(), row.codePage).dump(2));
    }
}

// A domain of many applications, all assigned to one user, beside the office's alice.
std::string ManyApplications(size_t count)
{
    // Starts from the office example, so that alice with her four applications and the user many
    // live in the same domain and are measured against the same directory.
    std::string text = FileBytes(Example("office.toml"));
    std::string assigned;
    for (size_t i = 0; i < count; ++i) {
        // Adding 10000 and dropping the first digit pads the number to four places: 7 gives 10007
        // and then A0007. This holds up to 9999; a count above 10000 would repeat IDs, as 10000
        // gives A0000 again.
        std::string id = "A" + std::to_string(10000 + i).substr(1);
        text += "\n[applications." + id + "]\ntitle = \"Application " + id + "\"\n[applications." + id +
                ".parameters]\nZRC_SETUP_POST = \"STARTUPDIR=/srv/" + id + "\"\n";
        // The comma goes before each ID but the first, which keeps the list valid TOML.
        assigned += (i == 0 ? "\"" : ", \"") + id + "\"";
    }
    return text + "\n[users.many]\napplications = [" + assigned + "]\n";
}

TEST_F(DirectoryRefresh, AsksForTheUsersOwnApplicationsInSearchesOfBoundedSize)
{
    std::filesystem::path file = testsupport::WriteFile(*home_, "many.toml", ManyApplications(1000));
    std::string url = Url(FreshBase("many"));
    ASSERT_EQ(Import(file, url), "");

    std::map<std::string, size_t> searches;
    for (const auto &[user, expected] : {std::pair{"alice", size_t{4}}, std::pair{"many", size_t{1000}}}) {
        SetUpWorkstation(home_->path() / user, url, user);
        std::vector<std::string> trace = Refresh();
        searches[user] = Lines(trace, "LdapSearch").size();
        EXPECT_EQ(ProgramIds().size(), expected) << user;
        EXPECT_EQ(Results(trace, "LdapBind"), std::vector<std::string>{"0"}) << user;
    }
    std::cout << "directory searches per refresh: 4 applications: " << searches["alice"]
              << ", 1000 applications: " << searches["many"] << "\n";
    RecordProperty("searches_4", static_cast<int>(searches["alice"]));
    RecordProperty("searches_1000", static_cast<int>(searches["many"]));
    // The domain entry, the user's entry, and the user's applications 64 at a time: a
    // search never answers more than the user needs, however large the directory.
    EXPECT_EQ(searches["alice"], 3u);
    EXPECT_EQ(searches["many"], 2u + (1000 + 63) / 64);
}

} // namespace
