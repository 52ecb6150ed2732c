// Encrypted directories: ldaps:// and StartTLS reach a slapd whose certificate a known CA
// signed, and a server whose certificate the workstation cannot check is not used.
#include <gtest/gtest.h>

#include <fstream>

#include "directory_fixture.h"

namespace {

using ldaptest::DirectoryTest;
using testsupport::Program;
using testsupport::RunProgram;

// Each run makes its own throwaway CA and server certificate, starts one slapd with them and tries
// that server in two ways. The first table goes through logon and refresh and counts programs; the
// second goes through "domain check" and reads the reason for the refusal. Server and certificate
// stay the same throughout, so a case differs only in its URL and in the environment given to the
// program, where LDAPTLS_CACERT names the trusted CA. The certificates must exist before the
// server starts.
class DirectoryTls : public DirectoryTest {
protected:
    // A CA and a certificate it signed for 127.0.0.1, made with openssl in the folder.
    static std::string MakeCertificates(const std::filesystem::path &folder)
    {
        std::filesystem::create_directories(folder);
        auto in = [&](const char *name) { return (folder / name).string(); };
        // The temporary stream closes at the end of this statement, so the file is complete before
        // openssl reads it. The address is the only subject alternative name, which is why
        // localhost fails further down.
        std::ofstream(folder / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
        // The order matters: the last step signs the request from the second with the CA from the
        // first. -nodes leaves the keys without a passphrase, so nothing stops to ask for one.
        const std::vector<std::vector<std::string>> steps = {
            {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", in("ca.key"), "-out", in("ca.pem"), "-days",
             "2", "-subj", "/CN=deskrefresh test CA"},
            {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", in("server.key"), "-out", in("server.csr"), "-subj",
             "/CN=127.0.0.1"},
            {"x509", "-req", "-in", in("server.csr"), "-CA", in("ca.pem"), "-CAkey", in("ca.key"), "-CAcreateserial",
             "-out", in("server.pem"), "-days", "2", "-extfile", in("san.ext")},
        };
        // Ends at the first failing step and returns its subcommand with openssl's own message,
        // such as "openssl x509: ..."; "" means that all the files were made.
        for (const auto &step : steps) {
            testsupport::ProgramResult made = RunProgram("/usr/bin/openssl", step);
            if (made.exitCode != 0)
                return "openssl " + step[0] + ": " + made.err;
        }
        return "";
    }
};

TEST_F(DirectoryTls, LdapsAndStartTlsWithACertificateTheWorkstationTrusts)
{
    std::filesystem::path folder = home_->path() / "tls";
    ASSERT_EQ(MakeCertificates(folder), "");
    testsupport::SlapdTls tls{folder / "server.pem", folder / "server.key"};
    std::string why;
    std::optional<testsupport::Slapd> server = testsupport::SlapdStart(home_->path() / "slapd", {"", &tls}, &why);
    ASSERT_TRUE(server) << why;
    struct Stop {
        pid_t pid;
        ~Stop() { testsupport::SlapdStop(pid); }
    } stop{server->pid};
    const std::string base = "ou=office,dc=test";
    ASSERT_EQ(Import(testsupport::Example("office.toml"), server->Url(base)), "");

    const std::string ldaps = "ldaps://127.0.0.1:" + std::to_string(server->tlsPort) + "/" + base;
    const std::string trusted = (folder / "ca.pem").string();
    struct Row {
        const char *name;
        std::string url;
        std::map<std::string, std::string> settings;
        // Programs expected after a refresh; 0 means that the logon itself must fail.
        size_t applications;
    };
    const Row rows[] = {
        {"ldaps", ldaps, {{"LDAPTLS_CACERT", trusted}}, 4},
        {"StartTLS in the URL", server->Url(base) + "?starttls", {{"LDAPTLS_CACERT", trusted}}, 4},
        {"StartTLS as a setting", server->Url(base), {{"LDAPTLS_CACERT", trusted}, {"WKS_LDAP_STARTTLS", "yes"}}, 4},
        {"ldaps, CA unknown", ldaps, {}, 0},
        {"StartTLS, CA unknown", server->Url(base) + "?starttls", {}, 0},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh folder per row, ws0 to ws4, so no row can live on what an earlier one fetched.
        SetUpWorkstation(home_->path() / ("ws" + std::to_string(n++)), row.url, "");
        // Both sides are truth values: the logon must succeed exactly when the row expects
        // programs. It runs with the row's settings because it already needs the directory.
        ASSERT_EQ(RunProgram(Program("deskctl"), {"logon", "alice"}, row.settings).exitCode == 0, row.applications != 0);
        if (row.applications == 0)
            continue;
        // The settings hold for one program run only, so the refresh is given them again.
        std::vector<std::string> trace = Refresh(row.settings);
        EXPECT_EQ(Results(trace, "LdapBind"), std::vector<std::string>{"0"});
        EXPECT_EQ(ProgramIds().size(), row.applications);
    }

    // A server that is not used says why: the certificate's fault as the TLS library names it.
    const std::string port = std::to_string(server->port), tlsPort = std::to_string(server->tlsPort);
    struct Refusal {
        const char *name;
        std::string url;
        std::map<std::string, std::string> settings;
        const char *said;
    };
    // The first two lack the CA. The last two trust it but call the same server localhost, so only
    // the name check can refuse them.
    const Refusal refusals[] = {
        {"ldaps, CA unknown", ldaps, {}, "certificate is not trusted"},
        {"StartTLS, CA unknown", server->Url(base) + "?starttls", {}, "certificate is not trusted"},
        {"ldaps, wrong name", "ldaps://localhost:" + tlsPort + "/" + base, {{"LDAPTLS_CACERT", trusted}}, "certificate is not made out to localhost"},
        {"StartTLS, wrong name", "ldap://localhost:" + port + "/" + base + "?starttls", {{"LDAPTLS_CACERT", trusted}}, "certificate is not made out to localhost"},
    };
    for (const Refusal &refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        testsupport::ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", refusal.url}, refusal.settings);
        EXPECT_EQ(checked.exitCode, 1);
        // The plain port does answer, as the import showed, so for StartTLS this text also tells
        // that the program did not carry on unencrypted.
        EXPECT_NE(checked.err.find("TLS failed, the server is not used"), std::string::npos) << checked.err;
        EXPECT_NE(checked.err.find(refusal.said), std::string::npos) << checked.err;
    }
}

} // namespace
