// The directory at a site's size and under its server's limits: slapd as Debian's package
// configures it (a size limit of 500, no olcLimits) with more applications than that; a
// refresh's searches sized by the user's assignment, not by the directory; a server that
// refuses a search for a limit or a state of its own, which is no answer about the domain;
// and a workstation without the directory library.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <fstream>

#include "directory_fixture.h"

namespace {

namespace fs = std::filesystem;
using ldaptest::DirectoryTest;
using testsupport::Program;
using testsupport::RunProgram;

constexpr size_t SEARCH_IDS_MAX = 64; // the IDs one search of a refresh asks for

// A domain of `applications` applications (W0000, ...) and users each assigned the first
// N of them.
std::string SiteDomain(size_t applications, const std::vector<std::pair<std::string, size_t>> &users)
{
    std::string text = "[domain]\nname = \"SITE\"\ncontroller = \"\\\\\\\\SITEDC\"\n";
    for (size_t i = 0; i < applications; ++i) {
        std::string id = "W" + std::to_string(10000 + i).substr(1);
        text += "\n[applications." + id + "]\ntitle = \"Application " + id + "\"\n";
    }
    for (const auto &[name, count] : users) {
        std::string assigned;
        for (size_t i = 0; i < count; ++i)
            assigned += std::string(i == 0 ? "\"" : ", \"") + "W" + std::to_string(10000 + i).substr(1) + "\"";
        text += "\n[users." + name + "]\napplications = [" + assigned + "]\n";
    }
    return text;
}

class DirectoryLimits : public DirectoryTest {
protected:
    void TearDown() override
    {
        if (own_.pid != 0)
            testsupport::SlapdStop(own_.pid);
    }

    // The entries each search of a refresh's trace answered.
    static std::vector<size_t> Answered(const std::vector<std::string> &trace)
    {
        std::vector<size_t> counts;
        for (const std::string &result : Results(trace, "LdapSearch"))
            counts.push_back(static_cast<size_t>(std::stoul(result)));
        return counts;
    }

    testsupport::Slapd own_;
};

TEST_F(DirectoryLimits, DebiansDefaultSizeLimitKeepsEveryDesktop)
{
    std::string why;
    testsupport::SlapdOptions options;
    options.debianDefaults = true;
    std::optional<testsupport::Slapd> server = testsupport::SlapdStart(home_->path() / "debian", options, &why);
    ASSERT_TRUE(server) << why;
    own_ = *server;
    std::string url = own_.Url("ou=site,dc=test");
    const std::vector<std::pair<std::string, size_t>> users{{"wide", 70}, {"few", 20}, {"all", 600}};
    fs::path file = testsupport::WriteFile(*home_, "site.toml", SiteDomain(600, users));
    ASSERT_EQ(Import(file, url), "");
    // The limit is there: a search of every application is cut, and the check says so.
    testsupport::ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", url});
    EXPECT_EQ(checked.exitCode, 1);
    EXPECT_NE(checked.err.find("the server's size limit (500) cut the answer"), std::string::npos) << checked.err;

    for (const auto &[user, assigned] : users) {
        SCOPED_TRACE(user);
        SetUpWorkstation(home_->path() / ("ws-" + user), url, user);
        std::vector<std::string> trace = Refresh();
        EXPECT_EQ(lastNotice_, "");
        EXPECT_EQ(ProgramIds().size(), assigned);
        // The domain's entry, the user's, and the user's applications a few dozen at a time.
        std::vector<size_t> answered = Answered(trace);
        size_t total = 0;
        for (size_t count : answered) {
            EXPECT_LE(count, SEARCH_IDS_MAX);
            total += count;
        }
        EXPECT_EQ(total, assigned + 2);
        EXPECT_EQ(answered.size(), 2 + (assigned + SEARCH_IDS_MAX - 1) / SEARCH_IDS_MAX);
        // The preview reads the directory as the user's refresh does.
        testsupport::ProgramResult previewed = RunProgram(Program("deskctl"), {"preview", user, "--domain", url, "--json"});
        EXPECT_EQ(previewed.exitCode, 0) << previewed.err;
    }
}

TEST_F(DirectoryLimits, DomainCheckWarnsWhenTheServersLimitWouldCutARefresh)
{
    const struct {
        const char *sizeLimit;
        int exitCode;
        const char *said; // "" : no warning
    } rows[] = {
        {"500", 0, ""},
        {"20", 3, "the server's size limit (20) cut the answer"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.sizeLimit);
        std::string why;
        testsupport::SlapdOptions options;
        options.debianDefaults = true;
        options.sizeLimit = row.sizeLimit;
        std::optional<testsupport::Slapd> server =
            testsupport::SlapdStart(home_->path() / ("limit-" + std::string(row.sizeLimit)), options, &why);
        ASSERT_TRUE(server) << why;
        own_ = *server;
        std::string url = own_.Url("ou=site,dc=test");
        fs::path file = testsupport::WriteFile(*home_, "site.toml", SiteDomain(100, {{"wide", 70}}));
        ASSERT_EQ(Import(file, url), "");
        // As the administrator for the domain, as the workstations bind for the limits.
        testsupport::ProgramResult checked = RunProgram(
            Program("deskctl"), {"domain", "check", "--bind-dn", testsupport::SLAPD_ADMIN, "--password-file",
                                 password_.string(), url});
        EXPECT_EQ(checked.exitCode, row.exitCode) << checked.out << checked.err;
        if (*row.said != '\0') {
            EXPECT_NE(checked.out.find(row.said), std::string::npos) << checked.out;
            EXPECT_NE(checked.out.find("as anonymous, for one search of 64 applications"), std::string::npos) << checked.out;
        }
        // The site check reads the domain and probes the limits as the workstations do.
        fs::path site = testsupport::WriteFile(*home_, "site-config.toml", "domain = \"" + url + "\"\n");
        testsupport::ProgramResult siteChecked =
            RunProgram(Program("deskctl"), {"site", "check", "--site", site.string(), "--json"});
        nlohmann::json report = nlohmann::json::parse(siteChecked.out);
        std::string findings;
        for (const nlohmann::json &finding : report["findings"])
            findings += finding["message"].get<std::string>() + "\n";
        EXPECT_EQ(findings.find("size limit") != std::string::npos, *row.said != '\0') << findings;
        testsupport::SlapdStop(own_.pid);
        own_.pid = 0;
    }
}

// A server that answers a search with a refusal of its own (hostile_ldap refuse-CODE sends
// two entries, then the result code), for the lifetime of the object.
class RefusingServer {
public:
    explicit RefusingServer(int code)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::string program = Program("hostile_ldap").string(), mode = "refuse-" + std::to_string(code);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl(program.c_str(), "hostile_ldap", mode.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        char line[32] = {};
        ssize_t got = ::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        port_ = got > 0 ? std::atoi(line) : 0;
    }
    ~RefusingServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string Url(const std::string &base) const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/" + base; }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Refusal {
    int code;
    const char *said;
};

const Refusal REFUSALS[] = {
    {4, "the server's size limit (2) cut the answer"},
    {3, "the server's time limit cut the answer"},
    {11, "the server's administrative limit cut the answer"},
    {51, "the server is busy"},
    {52, "the server is unavailable"},
    {53, "the server is unwilling to perform the search"},
};

TEST_F(DirectoryLimits, ARefusalGoesToTheNextServerThenToTheOfflineCopy)
{
    const std::string base = "ou=office,dc=test";
    int n = 0;
    for (const Refusal &row : REFUSALS) {
        SCOPED_TRACE(row.said);
        RefusingServer refusing(row.code);
        ASSERT_NE(refusing.Port(), 0);
        // Alone, the refusal is told in one line that names it and where to read on.
        testsupport::ProgramResult alone = RunProgram(Program("deskctl"), {"domain", "check", refusing.Url(base)});
        EXPECT_EQ(alone.exitCode, 1);
        EXPECT_NE(alone.err.find(row.said), std::string::npos) << alone.err;
        EXPECT_NE(alone.err.find(wks::DIRECTORY_LIMITS_SEE), std::string::npos) << alone.err;
        // With another server behind it, that one answers.
        testsupport::ProgramResult behind =
            RunProgram(Program("deskctl"), {"domain", "check", refusing.Url(base) + " " + Url(base)});
        EXPECT_EQ(behind.exitCode, 0) << behind.err;

        // A workstation whose last refresh was good keeps its desktop from the copy.
        SetUpWorkstation(home_->path() / ("ws" + std::to_string(n++)), Url(base), "alice");
        Refresh();
        const std::vector<std::string> programs = ProgramIds();
        ASSERT_EQ(programs.size(), 4u);
        Refresh({{"WKS_DOMAIN", refusing.Url(base)}});
        EXPECT_EQ(ProgramIds(), programs);
        EXPECT_EQ(lastNotice_.rfind("deskrefresh: from the copy of ", 0), 0u) << lastNotice_;
        EXPECT_NE(lastNotice_.find(row.said), std::string::npos) << lastNotice_;
    }
}

TEST_F(DirectoryLimits, WithoutTheDirectoryLibraryTheMessageNamesIt)
{
#ifndef WKS_TEST_LDAP_LOADED
    GTEST_SKIP() << "this build links the directory library";
#endif
    // A library of the same name that cannot be loaded, first on the search path.
    for (const char *library : {WKS_TEST_LDAP_SONAME, WKS_TEST_GNUTLS_SONAME}) {
        SCOPED_TRACE(library);
        fs::path shadow = home_->path() / ("shadow-" + std::string(library));
        fs::create_directories(shadow);
        std::ofstream(shadow / library) << "not a library\n";
        std::map<std::string, std::string> environment{{"LD_LIBRARY_PATH", shadow.string()}};
        const std::string said = std::string("the directory library ") + library + " could not be loaded";
        testsupport::ProgramResult checked =
            RunProgram(Program("deskctl"), {"domain", "check", Url("ou=office,dc=test")}, environment);
        EXPECT_EQ(checked.exitCode, 1);
        EXPECT_NE(checked.err.find(said), std::string::npos) << checked.err;

        SetUpWorkstation(home_->path() / ("ws-" + std::string(library)), Url("ou=office,dc=test"), "alice");
        environment["WKS_TRACE"] = (home_->path() / ("trace-" + std::string(library))).string();
        testsupport::ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"}, environment);
        EXPECT_NE(refreshed.err.find(said), std::string::npos) << refreshed.err;
        EXPECT_EQ(refreshed.err.find("faulty"), std::string::npos) << refreshed.err;
    }
}

} // namespace
