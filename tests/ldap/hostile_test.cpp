// A hostile directory server (hostile_ldap) against deskctl and a refresh: every answer
// past a bound is abandoned within a small, fixed memory, and said in one escaped line; the
// refresh sees an unreachable domain controller. Also the password file's checks and the
// messages that name why a server cannot be used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "directory_fixture.h"

namespace {

using ldaptest::DirectoryTest;
using testsupport::FileBytes;
using testsupport::Program;
using testsupport::RunProgram;

// The sanitizers' shadow memory and quarantine add to every process's resident size.
#if defined(__SANITIZE_ADDRESS__)
constexpr long RSS_LIMIT_KIB = 160 * 1024;
#else
// In KiB, the unit of ru_maxrss on Linux. The largest message a row lets through holds a value of
// 32000000 bytes, which is 31250 KiB: one copy fits well below the 65536 KiB here, while two would
// leave almost nothing for the rest of the process.
constexpr long RSS_LIMIT_KIB = 64 * 1024;
#endif

// hostile_ldap in one mode, for the lifetime of the object.
class HostileServer {
public:
    // Starts the server with its standard output on a pipe and waits for the port it prints. When
    // anything fails the port stays 0, which a test can check before it uses the URL. The pipe's
    // own descriptors close on exec; the copy that dup2 makes as descriptor 1 stays open.
    explicit HostileServer(const std::string &mode)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::string program = Program("hostile_ldap").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execl(program.c_str(), "hostile_ldap", mode.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(out[1]);
        char line[32] = {};
        // Blocks until the server has printed its port, which it does after listen, so connections
        // are accepted once the constructor returns. With the parent's copy of the write end
        // closed, a child that dies early gives 0 here instead of a wait without end. The byte
        // left over keeps the line terminated for atoi.
        ssize_t got = ::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        port_ = got > 0 ? std::atoi(line) : 0;
    }
    ~HostileServer()
    {
        // The check is more than a formality: pid_ is -1 when no child was started, and kill with
        // -1 would signal every process the user may signal. The waitpid after the kill leaves no
        // zombie behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_) + "/ou=office,dc=test"; }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Measured {
    // Stays -1 when the child was ended by a signal or could not be waited for, so a crash does
    // not pass for an exit code that a test expects.
    int exitCode = -1;
    std::string out, err;
    long peakKib = 0; // the child's peak resident size
    double seconds = 0;
};

// Runs the program with the overrides and measures its peak resident size.
Measured RunMeasured(const std::filesystem::path &folder, const std::filesystem::path &program,
                     const std::vector<std::string> &arguments, const std::map<std::string, std::string> &overrides)
{
    std::filesystem::path out = folder / "measured.out", err = folder / "measured.err";
    std::vector<std::string> words{program.string()};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char *> argv;
    // argv points into the strings of words, so words has to be complete before this loop: a later
    // insertion could move the strings and leave the pointers dangling.
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // An empty value removes the variable from the child's environment; any other value
        // replaces what was inherited. This happens after the fork, so the test's own environment
        // stays as it was.
        for (const auto &[name, value] : overrides)
            value.empty() ? ::unsetenv(name.c_str()) : ::setenv(name.c_str(), value.c_str(), 1);
        // Files take the output because nobody reads while the child runs: a pipe could fill up
        // and block it. O_TRUNC clears what an earlier run left under the same names.
        int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    Measured measured;
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child. getrusage for all children would give the largest
    // peak of every child waited for so far, and one large run would then spoil the rows after it.
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status))
        measured.exitCode = WEXITSTATUS(status);
    measured.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measured.peakKib = usage.ru_maxrss;
    measured.out = FileBytes(out);
    measured.err = FileBytes(err);
    return measured;
}

// True when the text holds no byte that a terminal takes as a command, line ends aside.
bool Printable(const std::string &text)
{
    // Besides the ASCII controls and DEL this refuses C2 80 to C2 9F, the UTF-8 form of the
    // controls U+0080 to U+009F; C2 9B, for example, can open a command as ESC [ does. Tabs and
    // carriage returns are refused as well.
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0))
            return false;
    }
    return true;
}

// Counts line ends, so a last line without one is not counted.
size_t LineCount(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class HostileDirectory : public DirectoryTest {};

TEST_F(HostileDirectory, EveryAnswerPastABoundIsAbandonedInLittleMemory)
{
    struct Row {
        const char *mode;
        std::map<std::string, std::string> settings; // beside a time-out of 2 s
        const char *said;                            // in deskctl's one line on standard error
        // A null pointer, unlike "", skips the refresh for that row.
        const char *trace;                           // LdapSearch's result in the refresh's trace, "" when it gets no further than the bind
    };
    // The settings decide which bound is met first. Entry 1 of endless takes 71 bytes, so 1000
    // entries stay far below 16777216 bytes and the entry bound speaks. The 32000000 bytes of
    // huge-value pass the answer's bound only once it is raised to 40000000, and then meet the
    // bound for one value. The values of many-values are less than 4 MB on the wire, so its row
    // expects a count that charges more than the bytes sent.
    const Row rows[] = {
        {"endless", {}, "larger than 16777216 bytes (WKS_LDAP_MAX_ANSWER_BYTES or the site's ldap_max_answer_bytes)", "-2"},
        {"endless", {{"WKS_LDAP_MAX_ENTRIES", "1000"}}, "more than 1000 entries (WKS_LDAP_MAX_ENTRIES)", "-2"},
        {"huge-value", {}, "a message larger than the answer's bound of 16777216 bytes", "-2"},
        {"huge-value", {{"WKS_LDAP_MAX_ANSWER_BYTES", "40000000"}}, "a value of 32000000 bytes is larger than 1048576 bytes (WKS_LDAP_MAX_VALUE_BYTES or the site's ldap_max_value_bytes)", "-2"},
        {"many-values", {}, "larger than 16777216 bytes (WKS_LDAP_MAX_ANSWER_BYTES or the site's ldap_max_answer_bytes)", "-2"},
        {"control-bytes", {}, "ldap://", nullptr},
        {"silent", {}, "no answer to the bind within 2 s", ""},
        {"silent-after-bind", {}, "no answer to the search within 2 s", "-1"},
        {"wrong-id", {}, "no answer to the search within 2 s", "-1"},
        {"ber-2gb", {}, "a message larger than the answer's bound of 16777216 bytes", "-2"},
    };
    // The workstation is set up with the fixture's own directory; WKS_DOMAIN points each refresh
    // below at the hostile server.
    SetUpWorkstation(home_->path() / "ws", Url("ou=office,dc=test"), "alice");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.mode);
        // A fresh server for each row serves both programs. It takes one connection at a time,
        // which suffices because deskctl has ended before the refresh starts.
        HostileServer server(row.mode);
        ASSERT_NE(server.Port(), 0);
        std::map<std::string, std::string> settings = row.settings;
        settings["WKS_LDAP_TIMEOUT"] = "2";
        Measured checked = RunMeasured(home_->path(), Program("deskctl"), {"domain", "check", server.Url()}, settings);
        EXPECT_EQ(checked.exitCode, 1) << checked.err;
        EXPECT_LE(checked.peakKib, RSS_LIMIT_KIB);
        // Well above the time-out of 2 s to allow for a slow machine, yet low enough to show that
        // a steady stream of useless answers does not keep the client busy.
        EXPECT_LT(checked.seconds, 10);
        EXPECT_TRUE(Printable(checked.out)) << checked.out;
        EXPECT_TRUE(Printable(checked.err)) << checked.err;
        // Exactly one line: text from the server must not be able to add lines of its own to the
        // message.
        EXPECT_EQ(LineCount(checked.err), 1u) << checked.err;
        EXPECT_NE(checked.err.find(row.said), std::string::npos) << checked.err;
        if (std::string(row.mode) == "control-bytes") { // the DN, its line breaks escaped
            EXPECT_NE(checked.out.find("zrAppId=EDITOR\\x1b[2J\\r\\nfake: line\\x07,dc=test"), std::string::npos)
                << checked.out;
        }

        // A refresh from the same server: the domain controller cannot be reached.
        if (row.trace == nullptr)
            continue;
        std::filesystem::path trace = home_->path() / (std::string("trace-") + row.mode);
        settings["WKS_DOMAIN"] = server.Url();
        settings["WKS_TRACE"] = trace.string();
        // endless and huge-value each have two rows and so share a trace path; without the removal
        // the second refresh could be judged by the first one's lines.
        std::filesystem::remove(trace);
        Measured refreshed = RunMeasured(home_->path(), Program("deskrefresh"), {"/r"}, settings);
        // A domain that cannot be used does not fail the refresh: it still exits with 0, and the
        // trace shows what happened.
        EXPECT_EQ(refreshed.exitCode, 0) << refreshed.err;
        EXPECT_LE(refreshed.peakKib, RSS_LIMIT_KIB);
        std::vector<std::string> lines = testsupport::ReadLines(trace);
        EXPECT_EQ(Results(lines, "Net32GetDCName"), std::vector<std::string>{"2453"});
        std::vector<std::string> searches = Results(lines, "LdapSearch");
        // Where a search is expected there must be exactly one, so a failed search is not tried
        // again: -2 after a passed bound, -1 after a time-out. With "" the bind already failed and
        // no search may appear.
        if (*row.trace)
            EXPECT_EQ(searches, std::vector<std::string>{row.trace});
        else
            EXPECT_TRUE(searches.empty());
    }
}

TEST_F(HostileDirectory, TheBoundsAreSettingsWithinRange)
{
    // Zero, a negative number, a number with a suffix, one too large for 64 bits, and two values
    // that are each in range but contradict each other.
    const std::pair<std::map<std::string, std::string>, const char *> rows[] = {
        {{{"WKS_LDAP_MAX_ENTRIES", "0"}}, "WKS_LDAP_MAX_ENTRIES must be a number from 1 to"},
        {{{"WKS_LDAP_MAX_ENTRIES", "-5"}}, "WKS_LDAP_MAX_ENTRIES must be a number from 1 to"},
        {{{"WKS_LDAP_MAX_VALUE_BYTES", "1k"}}, "WKS_LDAP_MAX_VALUE_BYTES must be a number from 1024 to"},
        {{{"WKS_LDAP_MAX_ANSWER_BYTES", "99999999999999999999"}}, "WKS_LDAP_MAX_ANSWER_BYTES must be a number"},
        {{{"WKS_LDAP_MAX_VALUE_BYTES", "2000000"}, {"WKS_LDAP_MAX_ANSWER_BYTES", "1000000"}},
         "WKS_LDAP_MAX_VALUE_BYTES must not be larger than WKS_LDAP_MAX_ANSWER_BYTES"},
    };
    for (const auto &[settings, said] : rows) {
        SCOPED_TRACE(said);
        // The URL is that of the fixture's directory, so what fails here is the setting and not
        // the server.
        testsupport::ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", Url("ou=office,dc=test")}, settings);
        // Exit code 2 sets a wrong setting apart from a directory that cannot be used, for which
        // the other tests expect 1.
        EXPECT_EQ(checked.exitCode, 2);
        EXPECT_NE(checked.err.find(said), std::string::npos) << checked.err;
    }
    // Within range, a bound that the office's answers fit.
    testsupport::ProgramResult checked =
        RunProgram(Program("deskctl"), {"domain", "check", Url("ou=office,dc=test")},
                   {{"WKS_LDAP_MAX_ENTRIES", "10"}, {"WKS_LDAP_MAX_VALUE_BYTES", "1024"}, {"WKS_LDAP_MAX_ANSWER_BYTES", "65536"}});
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
}

TEST_F(HostileDirectory, ASilentServerGivesWayToTheNext)
{
    // The two modes fall silent at different stages, before the bind's answer and before the
    // search's, and both have to lead on to the second server.
    for (const char *mode : {"silent", "silent-after-bind"}) {
        SCOPED_TRACE(mode);
        HostileServer silent(mode);
        ASSERT_NE(silent.Port(), 0);
        Measured checked = RunMeasured(home_->path(), Program("deskctl"),
                                       {"domain", "check", silent.Url() + " " + Url("ou=office,dc=test")},
                                       {{"WKS_LDAP_TIMEOUT", "1"}});
        EXPECT_EQ(checked.exitCode, 0) << checked.err;
        // The silent server may cost its time-out of 1 s; the rest is room for the working one.
        EXPECT_LT(checked.seconds, 5);
    }
}

TEST_F(HostileDirectory, TheMessageNamesTheCause)
{
    HostileServer silent("silent");
    struct Row {
        const char *name;
        std::string url;
        const char *said;
    };
    // Each row fails at a different stage: connecting, waiting for the bind, resolving the name,
    // and the bind itself. Names under .invalid are reserved and do not exist in the public DNS,
    // so that row needs no particular network.
    const Row rows[] = {
        {"refused", "ldap://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/ou=office,dc=test",
         "the connection was refused"},
        {"silent", silent.Url(), "no answer to the bind within 1 s"},
        {"unknown host", "ldap://no-such-host.invalid:389/ou=office,dc=test", "the host name no-such-host.invalid"},
        {"bind refused", Url("ou=office,dc=test"), "the directory refused the bind as cn=admin,dc=test: Invalid credentials"},
    };
    // The file itself is acceptable and only its content is wrong, so the refusal comes from the
    // directory and not from the file's checks.
    std::filesystem::path wrong = testsupport::WritePasswordFile(home_->path(), "wrong.password", "not-the-secret");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> words{"domain", "check", row.url};
        if (std::string(row.name) == "bind refused")
            words = {"domain", "check", "--bind-dn", testsupport::SLAPD_ADMIN, "--password-file", wrong.string(), row.url};
        auto start = std::chrono::steady_clock::now();
        testsupport::ProgramResult checked = RunProgram(Program("deskctl"), words, {{"WKS_LDAP_TIMEOUT", "1"}});
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(checked.exitCode, 1);
        EXPECT_NE(checked.err.find(row.said), std::string::npos) << checked.err;
        EXPECT_EQ(LineCount(checked.err), 1u) << checked.err;
        if (std::string(row.name) == "refused") {
            // Below the time-out of 1 s, which shows that the client did not wait for it to run
            // out.
            EXPECT_LT(seconds, 0.9) << "a refused connection is known at once";
        }
    }
}

TEST_F(HostileDirectory, ThePasswordFileIsTheUsersOwnRegularFile)
{
    const std::filesystem::path folder = home_->path();
    std::filesystem::path good = testsupport::WritePasswordFile(folder, "good", testsupport::SLAPD_ADMIN_PASSWORD);
    std::filesystem::path readOnly = testsupport::WritePasswordFile(folder, "read-only", testsupport::SLAPD_ADMIN_PASSWORD, 0400);
    std::filesystem::path groupReads = testsupport::WritePasswordFile(folder, "group", "secret", 0640);
    std::filesystem::path executable = testsupport::WritePasswordFile(folder, "exec", "secret", 0700);
    // One byte more than the 4096 allowed.
    std::filesystem::path large = testsupport::WritePasswordFile(folder, "large", std::string(4097, 's'));
    // Holds nothing but a line end, which must count as an empty password.
    std::filesystem::path empty = testsupport::WritePasswordFile(folder, "empty", "\n");
    // Points at the good file, so only the link itself can be the reason for the refusal.
    std::filesystem::path link = folder / "link";
    std::filesystem::create_symlink(good, link);
    ::mkfifo((folder / "fifo").c_str(), 0600);
    // The folder gets mode 0700 and the FIFO above it 0600, yet both rows expect the message about
    // the kind of file, not the one about its mode.
    std::filesystem::create_directory(folder / "folder");
    ::chmod((folder / "folder").c_str(), 0700);
    struct Row {
        const char *name;
        std::filesystem::path file;
        const char *said; // "" : the bind works
    };
    // The FIFO has no writer, so a plain blocking open for reading would hang the command.
    // /proc/self/environ looks like a regular file readable by its owner alone, so checks of kind
    // and mode would let it pass; it needs one of its own.
    const Row rows[] = {
        {"mode 0600", good, ""},
        {"mode 0400", readOnly, ""},
        {"the group may read it", groupReads, "must belong to the user and have mode 0600 or 0400"},
        {"mode 0700", executable, "must belong to the user and have mode 0600 or 0400"},
        {"more than 4 KiB", large, "is longer than 4096 bytes"},
        {"empty", empty, "is empty"},
        {"a symbolic link", link, "is a symbolic link"},
        {"a FIFO", folder / "fifo", "is not a regular file"},
        {"a folder", folder / "folder", "is not a regular file"},
        {"the process environment", "/proc/self/environ", "is a file of the kernel's"},
        {"a device", "/dev/null", "is not a regular file"},
        {"missing", folder / "missing", "cannot be opened"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::ProgramResult checked =
            RunProgram(Program("deskctl"), {"domain", "check", "--bind-dn", testsupport::SLAPD_ADMIN, "--password-file",
                                            row.file.string(), Url("ou=office,dc=test")});
        // Without a message to look for, the row expects a bind that works, and with it exit code
        // 0.
        if (*row.said == '\0') {
            EXPECT_EQ(checked.exitCode, 0) << checked.err;
            continue;
        }
        EXPECT_EQ(checked.exitCode, 1);
        EXPECT_NE(checked.err.find(row.said), std::string::npos) << checked.err;
        // No refusal may repeat the password. The symbolic link makes this count, as it leads to a
        // file that holds the real one.
        EXPECT_EQ(checked.err.find(testsupport::SLAPD_ADMIN_PASSWORD), std::string::npos);
    }
}

// The site's password file may be root's with mode 0640 (shared with the users through its
// group): root itself is not refused it, whoever runs the command. Named in the environment,
// a file must be the user's own with mode 0600 or 0400, root's too.
TEST_F(HostileDirectory, TheSitesPasswordFileServesRootAsItServesTheUsers)
{
    // Only root can create a file that belongs to root, and the case under test needs one.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the site's file is root's";
    std::filesystem::path secret =
        testsupport::WritePasswordFile(home_->path(), "bind.secret", testsupport::SLAPD_ADMIN_PASSWORD, 0640);
    // The site's file names the bind DN and the path of the password file, not the password, so it
    // can be readable by everyone.
    std::filesystem::path site = testsupport::WriteFile(*home_, "site.toml",
                                                        std::string("ldap_bind_dn = \"") + testsupport::SLAPD_ADMIN +
                                                            "\"\nldap_password_file = \"" + secret.string() + "\"\n");
    ::chmod(site.c_str(), 0644);
    struct Row {
        const char *name;
        std::map<std::string, std::string> settings;
        int exitCode;
        const char *said;
    };
    // Both rows use the same file with mode 0640 and the same DN. Only the way they are named
    // differs, so the two outcomes, 0 and 1, come from that alone.
    const Row rows[] = {
        {"named by the site", {{"WKS_SITE_CONFIG", site.string()}}, 0, ""},
        {"named by the environment",
         {{"WKS_LDAP_BIND_DN", testsupport::SLAPD_ADMIN}, {"WKS_LDAP_PASSWORD_FILE", secret.string()}},
         1,
         "must belong to the user and have mode 0600 or 0400"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::ProgramResult checked =
            RunProgram(Program("deskctl"), {"domain", "check", Url("ou=office,dc=test")}, row.settings);
        EXPECT_EQ(checked.exitCode, row.exitCode) << checked.err;
        EXPECT_NE(checked.err.find(row.said), std::string::npos) << checked.err;
    }
}

} // namespace
