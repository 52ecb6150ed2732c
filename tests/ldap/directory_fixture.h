// Test support for the directory back end: the fixture's slapd, domains written into it
// below a base of the test's own, workstations that refresh from it, and their traces.
#pragma once

#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lan/ldapclient.h"
#include "support/programs.h"
#include "support/slapd.h"

namespace ldaptest {

using testsupport::Program;
using testsupport::RunProgram;

class DirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::getenv("WKS_TEST_SLAPD_DIR") == nullptr)
            GTEST_SKIP() << "no slapd fixture (run the directory tests through ctest)";
        std::optional<testsupport::Slapd> server = testsupport::FixtureSlapd();
        ASSERT_TRUE(server) << "the slapd fixture did not start";
        server_ = *server;
        home_ = std::make_unique<testsupport::TempHome>();
        password_ = testsupport::WritePasswordFile(home_->path(), "admin.password", testsupport::SLAPD_ADMIN_PASSWORD);
    }

    // A base entry no other test uses: ou=NAME-PID-N,dc=test.
    static std::string FreshBase(const std::string &name)
    {
        static int made = 0;
        return "ou=" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(++made) + ",dc=test";
    }

    std::string Url(const std::string &base) const { return server_.Url(base); }

    // Writes a domain file into the directory as the administrator; "" or what deskctl said.
    std::string Import(const std::filesystem::path &file, const std::string &url, const std::string &codePage = "850")
    {
        testsupport::ProgramResult written =
            RunProgram(Program("deskctl"),
                       {"domain", "import", "--bind-dn", testsupport::SLAPD_ADMIN, "--password-file",
                        password_.string(), file.string(), url},
                       {{"WKS_CODEPAGE", codePage}});
        return written.exitCode == 0 ? "" : written.err + written.out;
    }

    // A connection bound as the administrator, for entries a domain file cannot write.
    std::unique_ptr<wks::DirectoryConnection> Administrator(const std::string &url) const
    {
        std::string why;
        std::optional<wks::DirectorySettings> settings = wks::DirectorySettingsRead(url, &why);
        EXPECT_TRUE(settings) << why;
        if (!settings)
            return nullptr;
        settings->bindDn = testsupport::SLAPD_ADMIN;
        settings->passwordFile = password_;
        int code = 0;
        std::unique_ptr<wks::DirectoryConnection> connection = wks::DirectoryConnection::Open(*settings, &code, &why);
        EXPECT_TRUE(connection) << why;
        return connection;
    }

    // Sets up a workstation in the folder (its WKS_HOME) with the domain and the user.
    static void SetUpWorkstation(const std::filesystem::path &folder, const std::string &domain,
                                 const std::string &user, const std::string &codePage = "")
    {
        setenv("WKS_HOME", folder.c_str(), 1);
        ASSERT_EQ(testsupport::SetUpWorkstation(domain, user, codePage), "");
    }

    // Refreshes the current workstation; the trace's lines.
    std::vector<std::string> Refresh(const std::map<std::string, std::string> &environment = {})
    {
        std::filesystem::path trace = home_->path() / ("trace-" + std::to_string(++refreshes_));
        std::map<std::string, std::string> overrides = environment;
        overrides["WKS_TRACE"] = trace.string();
        testsupport::ProgramResult run = RunProgram(Program("deskrefresh"), {"/r"}, overrides);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out, "");
        // A domain that did not answer is told in one line, and nothing else is said.
        lastNotice_ = run.err;
        bool notice = run.err.rfind("deskrefresh: the domain could not be reached: ", 0) == 0 ||
                      run.err.rfind("deskrefresh: from the copy of ", 0) == 0;
        EXPECT_TRUE(run.err.empty() || (notice && run.err.find('\n') == run.err.size() - 1)) << run.err;
        return testsupport::ReadLines(trace);
    }

    static std::string Shown(const char *view)
    {
        testsupport::ProgramResult shown = RunProgram(Program("deskctl"), {view, "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        return shown.out;
    }

    // The object IDs of the program objects on the current workstation's desktop.
    static std::vector<std::string> ProgramIds()
    {
        std::vector<std::string> ids;
        nlohmann::json desktop = nlohmann::json::parse(Shown("desktop"));
        for (const auto &object : desktop["objects"])
            if (object["class"] == "WPProgram")
                ids.push_back(object["object_id"]);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    // Trace lines of a service, and their results ("= N" at the end).
    static std::vector<std::string> Lines(const std::vector<std::string> &trace, const std::string &service)
    {
        std::vector<std::string> found;
        for (const std::string &line : trace)
            if (line.find("] " + service + "(") != std::string::npos)
                found.push_back(line);
        return found;
    }
    static std::vector<std::string> Results(const std::vector<std::string> &trace, const std::string &service)
    {
        std::vector<std::string> results;
        for (const std::string &line : Lines(trace, service))
            results.push_back(line.substr(line.rfind("= ") + 2));
        return results;
    }

    testsupport::Slapd server_;
    std::unique_ptr<testsupport::TempHome> home_;
    std::filesystem::path password_;
    int refreshes_ = 0;
    std::string lastNotice_; // what the last Refresh said on standard error
};

} // namespace ldaptest
