// The whole run: exit codes, what happens without the switch, the refresh steps surviving
// failures, the re-initialisation module, and a second run waiting for the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "core/faults.h"
#include "core/journal.h"
#include "driver/identity.h"
#include "driver/refresh.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/lanapi.h"
#include "platform/uconv.h"
#include "entry.h"
#include "support/desktopjson.h"
#include "support/programs.h"

namespace {

using testsupport::Program;
using drivertest::RunEntry;
using testsupport::RunProgram;

const char DOMAIN_FILE[] = R"([domain]
name = "TESTDOM"
controller = "\\\\TESTDC"
logon_server = "\\\\TESTDC"

[applications.EDITOR]
title = "Text Editor"
icon = "/usr/share/pixmaps/editor.png"
[applications.EDITOR.parameters]
ZRC_FOLDER = "TITLE=Tools;OBJECTID=<ZR_TOOLS>"

[applications.CALC]
title = "Calculator"

[users.alice]
applications = ["EDITOR", "CALC"]
)";

std::vector<std::string> Services(const std::vector<wks::JournalEntry> &journal)
{
    std::vector<std::string> names;
    for (const auto &entry : journal)
        names.push_back(entry.service);
    return names;
}

bool Called(const std::vector<std::string> &services, const std::string &service)
{
    return std::find(services.begin(), services.end(), service) != services.end();
}

class DriverRun : public testing::Test {
protected:
    void SetUp() override
    {
        wks::FaultReset();
        domainFile_ = testsupport::WriteFile(home_, "domain.toml", DOMAIN_FILE);
    }
    void TearDown() override
    {
        wks::FaultReset();
        wks::JournalStop();
    }

    void SetUpWorkstation(bool withDomain = true)
    {
        std::string refused = withDomain ? testsupport::SetUpWorkstation(domainFile_, "alice")
                                         : testsupport::SetUpWorkstation({}, "");
        ASSERT_EQ(refused, "");
    }

    static nlohmann::json Desktop() { return testsupport::DesktopObjects(); }

    static bool HasObjectId(const nlohmann::json &objects, const std::string &objectId)
    {
        return testsupport::FindObject(objects, "object_id", objectId) != nullptr;
    }

    testsupport::TempHome home_;
    std::filesystem::path domainFile_;
};

TEST_F(DriverRun, WithoutWorkstationExitCodeIsOneAndNothingElseIsTouched)
{
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), 1u);
    auto services = Services(wks::JournalTake());
    EXPECT_FALSE(Called(services, "UniCreateUconvObject"));
    EXPECT_FALSE(Called(services, "Net32WkstaGetInfo"));
    EXPECT_FALSE(Called(services, "AppStoreOpen"));
    EXPECT_TRUE(Called(services, "DosReleaseMutexSem"));
}

TEST_F(DriverRun, WithoutDomainTheWorkstationQueryCodeIsTheExitCode)
{
    SetUpWorkstation(false);
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), static_cast<ULONG>(NERR_WkstaNotStarted));
    EXPECT_FALSE(Called(Services(wks::JournalTake()), "AppStoreOpen"));

    // The process status holds 8 bits: a code that does not fit comes out as 255, never as
    // its low byte (2138 would otherwise read as 90, and 256 as success).
    auto program = RunProgram(Program("deskrefresh"), {"/r"});
    EXPECT_EQ(program.exitCode, 255);
    EXPECT_TRUE(program.out.empty() && program.err.empty());
}

TEST_F(DriverRun, RefreshBuildsTheDesktopAndPrintsNothing)
{
    SetUpWorkstation();
    auto program = RunProgram(Program("deskrefresh"), {"-R"});
    EXPECT_EQ(program.exitCode, 0) << program.err;
    EXPECT_EQ(program.out, "");
    EXPECT_EQ(program.err, "");
    auto objects = Desktop();
    EXPECT_TRUE(HasObjectId(objects, "<ZRID_EDITOR>"));
    EXPECT_TRUE(HasObjectId(objects, "<ZRID_CALC>"));
    EXPECT_TRUE(HasObjectId(objects, "<ZR_TOOLS>"));
}

TEST_F(DriverRun, WithoutTheSwitchNothingChanges)
{
    SetUpWorkstation();
    auto before = RunProgram(Program("deskctl"), {"desktop", "--json"}).out;
    for (const char *argument : {"", "r", "/x", "--r"}) {
        wks::JournalStart();
        std::vector<std::string> words;
        if (*argument != '\0')
            words.push_back(argument);
        EXPECT_EQ(RunEntry(words), 0u) << argument;
        auto services = Services(wks::JournalTake());
        EXPECT_TRUE(Called(services, "DosRequestMutexSem")) << argument;
        EXPECT_TRUE(Called(services, "Net32GetDCName")) << argument;
        EXPECT_TRUE(Called(services, "AppStoreOpen")) << argument;
        EXPECT_TRUE(Called(services, "AppStoreClose")) << argument;
        EXPECT_FALSE(Called(services, "AppStoreQueryAppIds")) << argument;
        EXPECT_FALSE(Called(services, "WinCreateObject")) << argument;
    }
    EXPECT_EQ(RunProgram(Program("deskctl"), {"desktop", "--json"}).out, before);
}

struct SetupFailure {
    const char *name;
    const char *service;
    int64_t result;
    ULONG exitCode;
    const char *notCalled;   // a later service the failure must keep the run from
};

class DriverSetupFailure : public DriverRun, public testing::WithParamInterface<SetupFailure> {};

TEST_P(DriverSetupFailure, EndsAsSpecified)
{
    SetUpWorkstation();
    wks::FaultInject(GetParam().service, 1, GetParam().result);
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), GetParam().exitCode);
    auto services = Services(wks::JournalTake());
    EXPECT_FALSE(Called(services, GetParam().notCalled));
    EXPECT_TRUE(Called(services, "DosReleaseMutexSem"));
}

const SetupFailure SETUP_FAILURES[] = {
    {"no_anchor_block", "WinInitialize", 0, 1, "UniCreateUconvObject"},
    {"no_converter", "UniCreateUconvObject", ULS_INVALID, 0, "Net32WkstaGetInfo"},
    {"workstation_query", "Net32WkstaGetInfo", NERR_WkstaNotStarted, NERR_WkstaNotStarted, "AppStoreOpen"},
    {"store_open", "AppStoreOpen", STORE_NOT_OPEN, 0, "AppStoreClose"},
};

INSTANTIATE_TEST_SUITE_P(Table, DriverSetupFailure, testing::ValuesIn(SETUP_FAILURES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriverRun, MutexCreateFailureRunsUnguardedWithoutRelease)
{
    SetUpWorkstation();
    wks::FaultInject("DosCreateMutexSem", 1, ERROR_INVALID_NAME);
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), 0u);
    auto services = Services(wks::JournalTake());
    EXPECT_FALSE(Called(services, "DosOpenMutexSem"));
    EXPECT_FALSE(Called(services, "DosReleaseMutexSem"));
    EXPECT_TRUE(Called(services, "WinCreateObject"));
}

TEST_F(DriverRun, EveryRefreshStepFailingStillEndsWithZero)
{
    SetUpWorkstation();
    // The removal pass cannot read the store, the requester module does not load (the first
    // load is the re-initialisation module's, which is not installed), and the controller
    // lookup fails: the run still goes through every step and closes the store.
    wks::FaultInject("AppStoreQueryAppIds", 1, STORE_NOT_OPEN);
    wks::FaultInject("DosLoadModule", 2, ERROR_MOD_NOT_FOUND);
    wks::FaultInject("Net32GetDCName", 1, NERR_DCNotFound);
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), 0u);
    auto services = Services(wks::JournalTake());
    EXPECT_TRUE(Called(services, "AppStoreClose"));
    EXPECT_FALSE(Called(services, "WinCreateObject"));
    EXPECT_GE(std::count(services.begin(), services.end(), "AppStoreQueryAppIds"), 2);
}

TEST_F(DriverRun, ReinitialisationModuleIsOptionalAndCalledOnce)
{
    SetUpWorkstation();
    auto trace = home_.path() / "trace.log";
    auto without = RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_TRACE", trace.string()}});
    ASSERT_EQ(without.exitCode, 0);
    auto countIn = [&](const std::string &needle) {
        auto lines = testsupport::ReadLines(trace);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto &line) { return line.find(needle) != std::string::npos; });
    };
    EXPECT_EQ(countIn("ZrcAppFitReinit"), 0);  // neither looked up nor called
    EXPECT_TRUE(HasObjectId(Desktop(), "<ZRID_EDITOR>"));

    std::filesystem::remove(trace);
    const char *modules = std::getenv("WKS_TEST_MODULES");
    ASSERT_NE(modules, nullptr);
    auto with = RunProgram(Program("deskrefresh"), {"/r"},
                    {{"WKS_TRACE", trace.string()}, {"WKS_LIBPATH", modules}});
    ASSERT_EQ(with.exitCode, 0);
    EXPECT_EQ(countIn("DosQueryProcAddr(1,0,ZrcAppFitReinit)"), 1);
    EXPECT_EQ(countIn("] ZrcAppFitReinit()"), 1);
}

TEST_F(DriverRun, SecondRunWaitsForTheRefreshMutex)
{
    SetUpWorkstation();
    HMTX mutex = 0;
    APIRET created = DosCreateMutexSem(REFRESH_MUTEX_NAME, &mutex, 0, FALSE);
    ASSERT_TRUE(created == NO_ERROR || created == ERROR_DUPLICATE_NAME);
    ASSERT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);

    pid_t second = testsupport::Start(Program("deskrefresh"), {"/r"});
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    int exitCode = -1;
    EXPECT_FALSE(testsupport::HasEnded(second, &exitCode)) << "the run did not wait";
    EXPECT_FALSE(HasObjectId(Desktop(), "<ZRID_EDITOR>"));

    ASSERT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    EXPECT_EQ(testsupport::Wait(second), 0);
    EXPECT_TRUE(HasObjectId(Desktop(), "<ZRID_EDITOR>"));
    DosCloseMutexSem(mutex);
}

} // namespace
