// Faults of the directory: a server that is down, too slow or refuses the bind answers the
// LAN calls as an unreachable domain controller does, within the timeout; the password
// stays secret; malformed entries are left out and reported, never a crash.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "directory_fixture.h"

namespace {

using ldaptest::DirectoryTest;
using testsupport::FileBytes;
using testsupport::Program;
using testsupport::RunProgram;

// A port that accepts connections (the kernel completes them) and never answers.
class SilentServer {
public:
    // Binding with port 0 in the zeroed address lets the kernel pick a free port, and getsockname
    // reads the choice back. The steps are chained with &&, so if one fails port_ stays 0, which
    // the test asserts against before it uses the port.
    SilentServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            ::listen(fd_, 64) == 0 && ::getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &size) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentServer()
    {
        // A socket that was opened is closed even when bind or listen failed, since fd_ is set
        // before those steps and does not depend on port_.
        if (fd_ >= 0)
            ::close(fd_);
    }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class DirectoryFaults : public DirectoryTest {};

// Every row starts with a refresh against the good directory and then repeats it with one broken
// setting. The second refresh must therefore remove something, and the count of 0 at the end is a
// change and not the initial state.
TEST_F(DirectoryFaults, AnUnreachableOrRefusingDirectoryIsAnUnreachableController)
{
    // It has to outlive the loop: its port goes into the "never answers" row, and the connection
    // is completed only as long as the socket listens.
    SilentServer silent;
    ASSERT_NE(silent.Port(), 0);
    const std::string base = "ou=office,dc=test";
    std::filesystem::path wrong = testsupport::WritePasswordFile(home_->path(), "wrong.password", "not-the-secret");
    // Mode 0644 makes the file readable by others. Its row expects -1 and not a result code of the
    // server, unlike the row with the wrong password.
    std::filesystem::path open = testsupport::WritePasswordFile(home_->path(), "open.password", "secret", 0644);

    // bindResult is what the trace must show for LdapBind. 49 is LDAP's invalidCredentials, so the
    // server did answer; -1 stands in the rows where no result code of a server is expected.
    struct Row {
        const char *name;
        std::string url;
        std::map<std::string, std::string> settings;
        const char *bindResult;
    };
    // The first two rows fail by their address, the last two keep the good address and fail by
    // their bind settings. The timeout of 1 second keeps the row with the silent server short.
    const Row rows[] = {
        {"down", "ldap://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/" + base, {}, "-1"},
        {"never answers", "ldap://127.0.0.1:" + std::to_string(silent.Port()) + "/" + base, {{"WKS_LDAP_TIMEOUT", "1"}}, "-1"},
        {"wrong password", Url(base), {{"WKS_LDAP_BIND_DN", testsupport::SLAPD_ADMIN}, {"WKS_LDAP_PASSWORD_FILE", wrong.string()}}, "49"},
        {"password file others can read", Url(base), {{"WKS_LDAP_BIND_DN", testsupport::SLAPD_ADMIN}, {"WKS_LDAP_PASSWORD_FILE", open.string()}}, "-1"},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The counter gives the rows the folders ws0 to ws3, so that no row finds the state
        // another one left. The setup takes the good URL and not row.url, because the first
        // refresh has to succeed.
        SetUpWorkstation(home_->path() / ("ws" + std::to_string(n++)), Url(base), "alice");
        Refresh();
        // Without these four programs the later check for 0 would prove nothing, so the test stops
        // here when they are missing.
        ASSERT_EQ(ProgramIds().size(), 4u);

        // The row is const, so its settings are copied before the address and the offline setting
        // are added for this one refresh.
        std::map<std::string, std::string> environment = row.settings;
        environment["WKS_DOMAIN"] = row.url;
        environment["WKS_OFFLINE_DAYS"] = "0"; // the offline copy off: the failure path itself
        std::vector<std::string> trace = Refresh(environment);
        // The logon is the workstation's own; the domain's services cannot be reached, so
        // the applications of the last refresh are removed and none is enumerated.
        EXPECT_EQ(Results(trace, "Net32WkstaGetInfo"), std::vector<std::string>{"0"});
        // 2453 is the LAN Manager code NERR_DCNotFound, the same answer a missing domain
        // controller gives. It is expected in all four rows, so callers see no difference between
        // a dead server and a refused bind.
        EXPECT_EQ(Results(trace, "Net32GetDCName"), std::vector<std::string>{"2453"});
        EXPECT_EQ(Results(trace, "I_NETUSERGETALLAPPS"), std::vector<std::string>{"2453"});
        EXPECT_EQ(Results(trace, "LdapBind"), std::vector<std::string>{row.bindResult});
        // A failed bind must end the exchange: not one search may follow it.
        EXPECT_EQ(Lines(trace, "LdapSearch").size(), 0u);
        EXPECT_EQ(ProgramIds().size(), 0u);
        // The text sought is the content of wrong.password, so this check bears on the "wrong
        // password" row, where the file is read and its password sent.
        for (const std::string &line : trace)
            EXPECT_EQ(line.find("not-the-secret"), std::string::npos) << line;
    }
}

// The workstation binds with an account of its own, and afterwards its whole folder and the trace
// are searched for the password. The bind has to succeed first, or the absence of the password
// would mean nothing.
TEST_F(DirectoryFaults, ThePasswordIsNeverWrittenDown)
{
    // The text is unusual enough that a match in a file or trace line can't be chance.
    const std::string secret = "a-Secret-0f-this-test";
    std::string url = Url(FreshBase("secret"));
    ASSERT_EQ(Import(testsupport::Example("office.toml"), url), "");
    // A directory account of the workstation's own, with its password in a file.
    std::unique_ptr<wks::DirectoryConnection> administrator = Administrator(url);
    ASSERT_TRUE(administrator);
    std::string account = "cn=workstation," + url.substr(url.rfind('/') + 1);
    // organizationalRole requires cn, and simpleSecurityObject requires userPassword, so the
    // server would refuse the entry if either attribute were left out.
    ASSERT_EQ(administrator->Add(account, {{wks::DirectoryChange::ADD, "objectClass", {"organizationalRole", "simpleSecurityObject"}},
                                           {wks::DirectoryChange::ADD, "cn", {"workstation"}},
                                           {wks::DirectoryChange::ADD, "userPassword", {secret}}}),
              0)
        << administrator->LastError();
    // The file ends with a line break that the account's userPassword lacks. The bind result 0
    // below therefore also shows that the line break is not sent as part of the password.
    std::filesystem::path file = testsupport::WritePasswordFile(home_->path(), "ws.password", secret + "\n");
    std::map<std::string, std::string> settings{{"WKS_LDAP_BIND_DN", account},
                                                {"WKS_LDAP_PASSWORD_FILE", file.string()}};
    // SetUpWorkstation is given no settings, so the programs it starts can get them only by
    // inheriting this process's environment. They are removed again after the refresh so that
    // later tests don't bind with this account.
    for (const auto &[name, value] : settings)
        setenv(name.c_str(), value.c_str(), 1);
    SetUpWorkstation(home_->path() / "ws", url, "alice");
    std::vector<std::string> trace = Refresh(settings);
    for (const auto &[name, value] : settings)
        unsetenv(name.c_str());
    // Result 0 and four programs prove that the password was read and used, which gives the
    // searches below their meaning.
    EXPECT_EQ(Results(trace, "LdapBind"), std::vector<std::string>{"0"});
    EXPECT_EQ(ProgramIds().size(), 4u);
    // The walk covers the workstation's folder ws. The password file was written to the home
    // folder beside it, so its own content does not trip the check.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(home_->path() / "ws")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(FileBytes(entry.path()).find(secret), std::string::npos) << entry.path();
        }
    }
    for (const std::string &line : trace)
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

// Bad application entries cost alice just those applications, while a bad value in bob's own entry
// costs him the logon. The check command must then name the culprits.
TEST_F(DirectoryFaults, MalformedEntriesAreLeftOutAndReported)
{
    std::string base = FreshBase("malformed");
    std::string url = Url(base);
    ASSERT_EQ(Import(testsupport::Example("office.toml"), url), "");
    std::unique_ptr<wks::DirectoryConnection> administrator = Administrator(url);
    ASSERT_TRUE(administrator);
    using Change = wks::DirectoryChange;
    // Holds what an entry has beyond objectClass and zrAppId, which the loop below adds to all of
    // them. An empty list, as for NOTITLE, leaves an application without a title.
    struct Bad {
        const char *id;
        std::vector<Change> attributes;
    };
    // The faults in order: no title, an ID of nine characters, a parameter without an equals sign,
    // a title of 44 characters, and texts with quotes and line breaks.
    const Bad bad[] = {
        {"NOTITLE", {}},
        {"NINECHARS", {{Change::ADD, "zrTitle", {"Nine"}}}},
        {"BADPARAM", {{Change::ADD, "zrTitle", {"Bad"}}, {Change::ADD, "zrParameter", {"{0}ZRC_SETUP_PRE"}}}},
        {"LONGTTL", {{Change::ADD, "zrTitle", {std::string(44, 'T')}}}},
        // Texts that would end a quoted string and start a table of their own.
        {"INJECT", {{Change::ADD, "zrTitle", {"\\\"\n[users.evil]\napplications = []"}}, {Change::ADD, "zrParameter", {"{0}A\"=\"\n[users.evil2]"}}}},
    };
    for (const Bad &entry : bad) {
        std::vector<Change> attributes{{Change::ADD, "objectClass", {"zrApplication"}},
                                       {Change::ADD, "zrAppId", {entry.id}}};
        attributes.insert(attributes.end(), entry.attributes.begin(), entry.attributes.end());
        // The server has to accept the entry. That leaves it to the programs that read the
        // directory to notice what is wrong with it.
        ASSERT_EQ(administrator->Add(std::string("zrAppId=") + entry.id + ",ou=applications," + base, attributes), 0)
            << entry.id << ": " << administrator->LastError();
    }
    // Sound and bad assignments alternate, so a reader that stopped at the first bad one would
    // miss SHEET, MAIL and CLOCK. The last names an application that was not added. INJECT is not
    // assigned; it matters to the logons and the export below.
    ASSERT_EQ(administrator->Modify("uid=alice,ou=users," + base,
                                    {{Change::REPLACE, "zrAssignedApp", {"{0}EDITOR", "{1}NOTITLE", "{2}SHEET", "{3}NINECHARS", "{4}MAIL", "{5}BADPARAM", "{6}CLOCK", "{7}LONGTTL", "{8}NOSUCHAPP"}}}),
              0);
    // The parameter has no equals sign, the same fault as in BADPARAM, but here it sits in the
    // user's entry.
    ASSERT_EQ(administrator->Modify("uid=bob,ou=users," + base,
                                    {{Change::REPLACE, "zrUserParameter", {"{0}EDITOR-without-a-name"}}}),
              0);

    SetUpWorkstation(home_->path() / "alice", url, "alice");
    Refresh();
    // The four sound assignments remain, listed by ID and not in the order in which they were
    // assigned.
    EXPECT_EQ(ProgramIds(),
              (std::vector<std::string>{"<ZRID_CLOCK>", "<ZRID_EDITOR>", "<ZRID_MAIL>", "<ZRID_SHEET>"}));
    // Bob's entry is malformed as a whole: the domain does not know him.
    setenv("WKS_HOME", (home_->path() / "bob").c_str(), 1);
    // The init has to succeed in bob's new home, so that the failing logon after it can be put
    // down to his entry and not to a missing setup.
    ASSERT_EQ(RunProgram(Program("deskctl"), {"init", "--domain", url}).exitCode, 0);
    EXPECT_NE(RunProgram(Program("deskctl"), {"logon", "bob"}).exitCode, 0);
    // These are the table names hidden in INJECT's title and parameter. A logon that worked would
    // mean that the text had become a user.
    for (const char *nobody : {"evil", "evil2"})
        EXPECT_NE(RunProgram(Program("deskctl"), {"logon", nobody}).exitCode, 0) << nobody;
    // A table header counts only at the start of a line, so the search is for a line break
    // followed by the header. The prefix matches both evil and evil2, while a copy with its line
    // break escaped inside a quoted string does not match.
    testsupport::ProgramResult exported = RunProgram(Program("deskctl"), {"domain", "export", url});
    EXPECT_EQ(exported.out.find("\n[users.evil"), std::string::npos) << exported.out;

    testsupport::ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", url});
    // Malformed entries give exit code 1; the next test expects 3 where the check has only
    // warnings.
    EXPECT_EQ(checked.exitCode, 1);
    // The comma after a name ties the match to a DN. NOSUCHAPP has no entry and thus no DN, so it
    // is sought by its bare ID.
    for (const char *named : {"zrAppId=NOTITLE,", "zrAppId=NINECHARS,", "zrAppId=BADPARAM,", "zrAppId=LONGTTL,",
                              "uid=bob,", "NOSUCHAPP"})
        EXPECT_NE(checked.out.find(named), std::string::npos) << named << " in:\n"
                                                              << checked.out;
}

// The limits a refresh copes with are served from a directory as from a file: a folder
// definition longer than a refresh reads, and a user of more applications than the
// requester's reply holds, are warnings of the import and the check, and concern only the
// refreshes of the users they belong to, whose runs record the cause.
TEST_F(DirectoryFaults, LimitsARefreshCopesWithAreServedAndWarnedOf)
{
    // Eight backslashes here are four in the TOML text and two in the value, \\OFFICEDC. The
    // folder definition is 300 characters long: 40 before the filler, 240 of filler, and 20 for
    // the separator and ZRC_CHILD_SETUP=SUB. The filler thus pushes the link to the child folder
    // to the far end, where a reader that cuts the text loses it.
    std::string domain = "[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\OFFICEDC\"\n"
                         "[applications.EDITOR]\ntitle = \"Text Editor\"\n[applications.EDITOR.parameters]\n"
                         "ZRC_FOLDER = \"TITLE=Tools;OBJECTID=<ZR_TOOLS>;ZR_NOTE=" +
                         std::string(240, 'x') + ";ZRC_CHILD_SETUP=SUB\"\nSUB = \"TITLE=Editors\"\n"
                                                 "[applications.CALC]\ntitle = \"Calculator\"\n";
    std::string many;
    // The loop defines A0 to A1365. Each name is appended to many with a leading comma, so that
    // the list can follow "CALC" directly.
    for (int i = 0; i < 1366; ++i) {
        domain += "[applications.A" + std::to_string(i) + "]\ntitle = \"A" + std::to_string(i) + "\"\n";
        many += ", \"A" + std::to_string(i) + "\"";
    }
    // User many gets CALC and the 1366 generated applications, 1367 in all, which is the number
    // the warning below must give.
    domain += "[users.alice]\napplications = [\"EDITOR\", \"CALC\"]\n[users.many]\napplications = [\"CALC\"" + many +
              "]\n";
    std::filesystem::path file = testsupport::WriteFile(*home_, "limits.toml", domain);
    std::string base = FreshBase("limits");
    std::string url = Url(base);

    // The command is run directly and not through Import, because both its exit code and its
    // standard error are examined.
    testsupport::ProgramResult imported =
        RunProgram(Program("deskctl"),
                   {"domain", "import", "--bind-dn", testsupport::SLAPD_ADMIN, "--password-file", password_.string(),
                    file.string(), url},
                   {{"WKS_CODEPAGE", "850"}});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    // One line break per warning: one for the folder definition, one for the user with too many
    // applications. Neither stops the import, whose exit code is 0.
    EXPECT_EQ(std::count(imported.err.begin(), imported.err.end(), '\n'), 2) << imported.err;
    // 7:14 is line and column. The value is on the seventh line of the text built above, and its
    // opening quote is the 14th character, after the 13 of "ZRC_FOLDER = ". A change to the lines
    // before it moves this position.
    EXPECT_NE(imported.err.find("deskctl: warning: " + file.string() + ":7:14: the folder definition ZRC_FOLDER"),
              std::string::npos)
        << imported.err;

    testsupport::ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", url});
    // 3 means that there were warnings but no malformed entry, for which the test before expects
    // 1.
    EXPECT_EQ(checked.exitCode, 3) << checked.out << checked.err;
    // The import points to a place in the file; the check has no file and names the same fault by
    // the entry's DN.
    EXPECT_NE(checked.out.find("zrAppId=EDITOR,ou=applications," + base + ": warning: the folder definition ZRC_FOLDER"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("uid=many,ou=users," + base + ": warning: user many is assigned 1367 applications"),
              std::string::npos)
        << checked.out;

    // failure is a fragment that the recorded cause must contain, programs the full list expected
    // after the refresh.
    struct UserCase {
        const char *user;
        std::vector<std::string> programs;
        const char *failure;
    };
    // The cut folder definition costs alice no program, while the oversized list leaves many with
    // none at all.
    const UserCase users[] = {
        {"alice", {"<ZRID_CALC>", "<ZRID_EDITOR>"}, "the chain ends with this folder"},
        {"many", {}, "the requester cannot answer for this user"},
    };
    for (const UserCase &row : users) {
        SetUpWorkstation(home_->path() / row.user, url, row.user);
        std::vector<std::string> trace = Refresh();
        EXPECT_EQ(ProgramIds(), row.programs) << row.user;
        // Both limits are passed in the same directory, yet a refresh reports a single one, that
        // of its own user.
        EXPECT_EQ(Lines(trace, "DomainLimit").size(), 1u) << row.user;
        nlohmann::json runs = nlohmann::json::parse(Shown("runs"));
        // The conversion to a string throws when the run has no failure text, and GoogleTest
        // reports the exception as a failed test.
        std::string failure = runs["runs"][0]["failure"];
        EXPECT_NE(failure.find(row.failure), std::string::npos) << row.user << ": " << failure;
    }
}

} // namespace
