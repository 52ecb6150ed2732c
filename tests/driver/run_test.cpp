// The whole run: exit codes, what happens without the switch, the order of the set-up, the
// steps and the giving back, the identity the steps are given, the mutex, the refresh steps
// surviving failures, the re-initialisation module, and a second run waiting for the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "core/faults.h"
#include "core/journal.h"
#include "lan/replies.h"
#include "shared/identity.h"
#include "driver/refresh.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/lanapi.h"
#include "platform/uconv.h"
#include "entry.h"
#include "support/desktopjson.h"
#include "support/programs.h"
#include "support/testdomain.h"

namespace {

using drivertest::RunEntry;
using testsupport::Program;
using testsupport::RunProgram;

// The order test further down expects this domain's name and controller, TESTDOM and \\TESTDC, in
// the arguments of the calls.
const std::string DOMAIN_FILE = testsupport::TestDomain().Text();

// Keeps order and repeats, so the result can also be used to count how often a service was called.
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

// The first call at or after `from` of service whose arguments contain `part`;
// journal.size() when there is none.
size_t FindCall(const std::vector<wks::JournalEntry> &journal, size_t from, const std::string &service,
                const std::string &part = "")
{
    // An empty part is found in any text, so leaving it out matches on the service alone. A start
    // at journal.size() finds nothing and returns journal.size() again, which lets calls be nested
    // without a check between them.
    for (size_t i = from; i < journal.size(); ++i)
        if (journal[i].service == service && journal[i].arguments.find(part) != std::string::npos)
            return i;
    return journal.size();
}

// The calls of a trace file, whose lines read "[pid] service(arguments) = result".
std::vector<wks::JournalEntry> ReadTrace(const std::filesystem::path &trace)
{
    std::vector<wks::JournalEntry> journal;
    for (const auto &line : testsupport::ReadLines(trace)) {
        // Looks for the first "] ", so whatever stands before the process id, such as a time, does
        // not matter. In "[41] DosQueryProcAddr(1,0,ZrcAppFitReinit) = 0" the service starts two
        // characters after that match.
        size_t name = line.find("] ");
        size_t open = line.find('(', name);
        // The last ") = " ends the arguments, so a closing parenthesis inside them stays part of
        // the text.
        size_t close = line.rfind(") = ");
        // A line without this shape is skipped and not reported, so a caller must assert that the
        // calls it needs were found.
        if (name == std::string::npos || open == std::string::npos || close == std::string::npos ||
            close < open)
            continue;
        // Base 0 lets the result be read as decimal or, with 0x in front, as hexadecimal; the
        // trace has both. Text that does not start with a number makes std::stoll throw.
        journal.push_back({line.substr(name + 2, open - name - 2), line.substr(open + 1, close - open - 1),
                           std::stoll(line.substr(close + 4), nullptr, 0)});
    }
    return journal;
}

// The services that must come in this order: "" when they do, else the first one missing.
std::string MissingInOrder(const std::vector<wks::JournalEntry> &journal,
                           const std::vector<std::string> &services)
{
    // Other calls may stand between the listed ones. In a journal A, B, C the list {A, C} gives
    // "", while {C, A} gives "A", because the search for A starts behind C.
    size_t at = 0;
    for (const auto &service : services) {
        at = FindCall(journal, at, service);
        if (at == journal.size())
            return service;
        // Steps past the match, so a service listed twice needs two separate calls.
        ++at;
    }
    return "";
}

// Tests reach the driver in two ways. RunEntry runs it inside the test process, where faults can
// be injected, the journal taken and the full exit code seen. RunProgram starts the real program,
// which shows the process status, its output and a trace file.
class DriverRun : public testing::Test {
protected:
    void SetUp() override
    {
        // Faults belong to the process, not to a fixture object. They are cleared before and after
        // each test, so one that was injected but never reached cannot fire in a later test.
        wks::FaultReset();
        domainFile_ = testsupport::WriteFile(home_, "domain.toml", DOMAIN_FILE);
    }
    void TearDown() override
    {
        wks::FaultReset();
        wks::JournalStop();
        // UseReinitialisationModule changes the environment of the test process itself, so the
        // variable has to be taken away again or later tests would find the module too.
        unsetenv("WKS_LIBPATH");
    }

    // Puts the tests' re-initialisation module on this process's module path.
    static void UseReinitialisationModule()
    {
        // The environment of the test run must name this directory. The assertion returns before
        // setenv could be given a null pointer.
        const char *modules = std::getenv("WKS_TEST_MODULES");
        ASSERT_NE(modules, nullptr);
        setenv("WKS_LIBPATH", modules, 1);
    }

    // Without a domain, both the domain file and the user are passed empty. The result is a
    // workstation that exists but whose query fails, unlike a test that does not call this at all.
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
    // No workstation was set up, and the run ends before the converter, the workstation query and
    // the store.
    EXPECT_EQ(RunEntry({"/r"}), 1u);
    auto services = Services(wks::JournalTake());
    EXPECT_FALSE(Called(services, "UniCreateUconvObject"));
    EXPECT_FALSE(Called(services, "Net32WkstaGetInfo"));
    EXPECT_FALSE(Called(services, "AppStoreOpen"));
    // The mutex is taken before the missing workstation is noticed, so even this early end has to
    // give it back.
    EXPECT_TRUE(Called(services, "DosReleaseMutexSem"));
}

TEST_F(DriverRun, WithoutDomainTheWorkstationQueryCodeIsTheExitCode)
{
    SetUpWorkstation(false);
    wks::JournalStart();
    // Called inside the process, the entry returns the whole code; its reduction to 255 can only
    // be seen on the program started below.
    EXPECT_EQ(RunEntry({"/r"}), static_cast<ULONG>(NERR_WkstaNotStarted));
    EXPECT_FALSE(Called(Services(wks::JournalTake()), "AppStoreOpen"));

    // The process status holds 8 bits: a code that does not fit comes out as 255, never as
    // its low byte (2138 would otherwise read as 90, and 256 as success).
    // A failed run says why in one line.
    auto program = RunProgram(Program("deskrefresh"), {"/r"});
    EXPECT_EQ(program.exitCode, 255);
    EXPECT_EQ(program.out, "");
    EXPECT_EQ(program.err.rfind("deskrefresh: no domain is set up", 0), 0u) << program.err;
    EXPECT_EQ(std::count(program.err.begin(), program.err.end(), '\n'), 1) << program.err;
}

TEST_F(DriverRun, RefreshBuildsTheDesktopAndPrintsNothing)
{
    SetUpWorkstation();
    // Uses the other spelling of the switch, a dash and a capital letter, where most tests here
    // use "/r".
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
    // The desktop is kept as text and compared as a whole at the end, so a change to an object
    // that no assertion names would show as well.
    auto before = RunProgram(Program("deskctl"), {"desktop", "--json"}).out;
    // The empty string stands for no argument at all, since the loop does not pass it on. The
    // others are near misses: no prefix, another letter, and two dashes.
    for (const char *argument : {"", "r", "/x", "--r"}) {
        wks::JournalStart();
        std::vector<std::string> words;
        if (*argument != '\0')
            words.push_back(argument);
        EXPECT_EQ(RunEntry(words), 0u) << argument;
        auto services = Services(wks::JournalTake());
        // Without the switch the run still takes the mutex, looks up the controller, and opens and
        // closes the store; just the steps in between are left out.
        EXPECT_TRUE(Called(services, "DosRequestMutexSem")) << argument;
        EXPECT_TRUE(Called(services, "Net32GetDCName")) << argument;
        EXPECT_TRUE(Called(services, "AppStoreOpen")) << argument;
        EXPECT_TRUE(Called(services, "AppStoreClose")) << argument;
        // This is the first call of the removal pass, so its absence shows that the pass did not
        // begin.
        EXPECT_FALSE(Called(services, "AppStoreQueryAppIds")) << argument;
        EXPECT_FALSE(Called(services, "WinCreateObject")) << argument;
    }
    EXPECT_EQ(RunProgram(Program("deskctl"), {"desktop", "--json"}).out, before);
}

// One set-up call that is made to fail, and what must follow. The failure's result and the run's
// exit code are separate fields because they differ: a failed converter or store still ends with
// 0, a missing anchor block with 1, and the workstation query passes on its own code.
struct SetupFailure {
    const char *name;
    const char *service;
    int64_t result;
    ULONG exitCode;
    std::vector<std::string> notCalled; // what the failure keeps the run from
    std::vector<std::string> givenBack; // what is still given back, in this order
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name when a
// test fails; without it the message would show the raw bytes of the struct.
void PrintTo(const SetupFailure &failure, std::ostream *out) { *out << failure.name; }

class DriverSetupFailure : public DriverRun, public testing::WithParamInterface<SetupFailure> {};

TEST_P(DriverSetupFailure, EndsTheRunAndGivesBackWhatWasSetUp)
{
    SetUpWorkstation();
    // Injected after the workstation is set up, so that the call that fails is the run's own first
    // one.
    wks::FaultInject(GetParam().service, 1, GetParam().result);
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), GetParam().exitCode);
    auto journal = wks::JournalTake();
    auto services = Services(journal);
    for (const auto &service : GetParam().notCalled)
        EXPECT_FALSE(Called(services, service)) << service;
    // What was set up must be given back in the listed order; other calls may come between.
    EXPECT_EQ(MissingInOrder(journal, GetParam().givenBack), "");
}

// Each row fails at a later step than the one before. What failed is not given back itself: no
// WinTerminate after a failed WinInitialize, no UniFreeUconvObject without a converter, no
// AppStoreClose without a store. What was set up earlier still is, so a failed store open gives
// back the converter, the anchor block and the mutex.
const SetupFailure SETUP_FAILURES[] = {
    {"no_anchor_block", "WinInitialize", 0, 1, {"UniCreateUconvObject", "Net32WkstaGetInfo", "AppStoreOpen", "WinTerminate"}, {"DosReleaseMutexSem", "DosCloseMutexSem"}},
    {"no_converter", "UniCreateUconvObject", ULS_INVALID, 0, {"Net32WkstaGetInfo", "AppStoreOpen", "UniFreeUconvObject"}, {"WinTerminate", "DosReleaseMutexSem", "DosCloseMutexSem"}},
    {"workstation_query", "Net32WkstaGetInfo", NERR_WkstaNotStarted, NERR_WkstaNotStarted, {"Net32GetDCName", "AppStoreOpen"}, {"UniFreeUconvObject", "WinTerminate", "DosReleaseMutexSem", "DosCloseMutexSem"}},
    {"store_open", "AppStoreOpen", STORE_NOT_OPEN, 0, {"AppStoreQueryAppIds", "DosLoadModule", "AppStoreClose"}, {"UniFreeUconvObject", "WinTerminate", "DosReleaseMutexSem", "DosCloseMutexSem"}},
};

// The row's name becomes the end of the test's name, so it must be unique in the table and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, DriverSetupFailure, testing::ValuesIn(SETUP_FAILURES),
                         [](const auto &info) { return std::string(info.param.name); });

// A row either makes one semaphore call fail or, with a null service, lets the test create the
// name first. The services in "called" must come in that order; those in "notCalled" must not
// appear at all.
struct MutexCase {
    const char *name;
    const char *service; // the semaphore call that fails; null: another holder made the name
    int64_t result;
    std::vector<std::string> called;
    std::vector<std::string> notCalled;
};

void PrintTo(const MutexCase &mutexCase, std::ostream *out) { *out << mutexCase.name; }

class DriverMutex : public DriverRun, public testing::WithParamInterface<MutexCase> {};

// Whatever becomes of the mutex, the run goes on and refreshes; it gives the mutex back
// exactly when it opened it.
TEST_P(DriverMutex, RunGoesOnAndReleasesOnlyWhatItOpened)
{
    SetUpWorkstation();
    // Used just by the row without a service: the test's own handle keeps the name in existence
    // while the run tries to create it.
    HMTX other = 0;
    if (GetParam().service != nullptr)
        wks::FaultInject(GetParam().service, 1, GetParam().result);
    else
        ASSERT_EQ(DosCreateMutexSem(REFRESH_MUTEX_NAME, &other, 0, FALSE), NO_ERROR);
    // Starts after the test's own DosCreateMutexSem, so the first creation in the journal is the
    // run's.
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), 0u);
    auto journal = wks::JournalTake();
    auto services = Services(journal);
    if (GetParam().service == nullptr) {
        // Makes sure that there is an entry before the next line uses the index, since FindCall
        // returns journal.size() when it finds nothing.
        ASSERT_LT(FindCall(journal, 0, "DosCreateMutexSem"), journal.size());
        EXPECT_EQ(journal[FindCall(journal, 0, "DosCreateMutexSem")].result, ERROR_DUPLICATE_NAME);
        EXPECT_EQ(DosCloseMutexSem(other), NO_ERROR);
    }
    EXPECT_EQ(MissingInOrder(journal, GetParam().called), "");
    for (const auto &service : GetParam().notCalled)
        EXPECT_FALSE(Called(services, service)) << service;
    // Objects are created even in the rows where the run never got hold of the mutex.
    EXPECT_TRUE(Called(services, "WinCreateObject"));
}

// In request_fails the open succeeded, so release and close are expected although the request did
// not; in open_fails neither is. In name_exists the duplicate name is no failure: the run opens
// the existing mutex and requests it as usual.
const MutexCase MUTEX_CASES[] = {
    {"create_fails", "DosCreateMutexSem", ERROR_INVALID_NAME, {"DosCreateMutexSem", "AppStoreClose"}, {"DosOpenMutexSem", "DosRequestMutexSem", "DosReleaseMutexSem", "DosCloseMutexSem"}},
    {"open_fails", "DosOpenMutexSem", ERROR_SEM_NOT_FOUND, {"DosOpenMutexSem", "AppStoreClose"}, {"DosRequestMutexSem", "DosReleaseMutexSem", "DosCloseMutexSem"}},
    {"request_fails", "DosRequestMutexSem", ERROR_TIMEOUT, {"DosRequestMutexSem", "AppStoreClose", "WinTerminate", "DosReleaseMutexSem", "DosCloseMutexSem"}, {}},
    {"name_exists", nullptr, 0, {"DosOpenMutexSem", "DosRequestMutexSem", "AppStoreClose", "WinTerminate", "DosReleaseMutexSem", "DosCloseMutexSem"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, DriverMutex, testing::ValuesIn(MUTEX_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriverRun, EveryRefreshStepFailingStillEndsWithZero)
{
    SetUpWorkstation();
    // The removal pass cannot read the store, the requester module does not load (the first
    // load is the re-initialisation module's, which is not installed), and the controller
    // lookup fails: the run still goes through every step and closes the store.
    wks::FaultInject("AppStoreQueryAppIds", 1, STORE_NOT_OPEN);
    // Faults are counted by call: the first DosLoadModule of a refresh is for ZRFITS and the
    // second for UPMLAN. Another module load before these would move this fault to the wrong one.
    wks::FaultInject("DosLoadModule", 2, ERROR_MOD_NOT_FOUND);
    wks::FaultInject("Net32GetDCName", 1, NERR_DCNotFound);
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), 0u);
    auto services = Services(wks::JournalTake());
    EXPECT_TRUE(Called(services, "AppStoreClose"));
    // Without the requester module no applications are enumerated, so there is nothing to create.
    EXPECT_FALSE(Called(services, "WinCreateObject"));
    // The first query is the removal pass's, which was made to fail; a second one shows that the
    // creation pass still had its turn.
    EXPECT_GE(std::count(services.begin(), services.end(), "AppStoreQueryAppIds"), 2);
}

TEST_F(DriverRun, ReinitialisationModuleIsOptionalAndCalledOnce)
{
    SetUpWorkstation();
    auto trace = home_.path() / "trace.log";
    auto without = RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_TRACE", trace.string()}});
    ASSERT_EQ(without.exitCode, 0);
    // Reads the file again at each call, so the same lambda serves both runs.
    auto countIn = [&](const std::string &needle) {
        auto lines = testsupport::ReadLines(trace);
        return std::count_if(lines.begin(), lines.end(),
                             [&](const auto &line) { return line.find(needle) != std::string::npos; });
    };
    EXPECT_EQ(countIn("ZrcAppFitReinit"), 0); // neither looked up nor called
    EXPECT_TRUE(HasObjectId(Desktop(), "<ZRID_EDITOR>"));

    // A run adds its lines to an existing trace, so the first run's file is removed to keep the
    // counts below about the second run alone.
    std::filesystem::remove(trace);
    const char *modules = std::getenv("WKS_TEST_MODULES");
    ASSERT_NE(modules, nullptr);
    auto with = RunProgram(Program("deskrefresh"), {"/r"},
                           {{"WKS_TRACE", trace.string()}, {"WKS_LIBPATH", modules}});
    ASSERT_EQ(with.exitCode, 0);
    // The arguments are the module handle, the ordinal and the name; ordinal 0 asks for the lookup
    // by name. The handle is 1 because the program is a new process and this is its first module.
    EXPECT_EQ(countIn("DosQueryProcAddr(1,0,ZrcAppFitReinit)"), 1);
    // The "] " in front matches the line of the call itself and leaves out the lookup line, which
    // also holds the name.
    EXPECT_EQ(countIn("] ZrcAppFitReinit()"), 1);
}

TEST_F(DriverRun, RefreshRunsItsStepsInOrderAndGivesBackInReverse)
{
    SetUpWorkstation();
    ASSERT_EQ(RunEntry({"/r"}), 0u); // so that the next removal pass has objects to take away
    // A process of its own, so that the text operations are set up in this run too.
    const char *modules = std::getenv("WKS_TEST_MODULES");
    ASSERT_NE(modules, nullptr);
    auto trace = home_.path() / "trace.log";
    auto program = RunProgram(Program("deskrefresh"), {"/r"},
                              {{"WKS_TRACE", trace.string()}, {"WKS_LIBPATH", modules}});
    ASSERT_EQ(program.exitCode, 0) << program.err;
    auto journal = ReadTrace(trace);

    // The part is a piece of the arguments, not the whole, so values that may vary, such as
    // handles, can be left out.
    struct Call {
        const char *service;
        const char *part; // what its arguments contain
    };
    // Other calls may come in between, but each entry must be found behind the one before.
    // DosLoadModule and AppStoreQueryAppIds are listed twice, once for each step that uses them.
    // The 4294967295 in the mutex request is 0xFFFFFFFF, the indefinite wait, since no --wait was
    // given; its leading comma leaves the handle open.
    const Call ORDER[] = {
        {"DosCreateMutexSem", "\\SEM32\\REFRESHMUTEX,0,0"},
        {"DosOpenMutexSem", "\\SEM32\\REFRESHMUTEX"},
        {"DosRequestMutexSem", ",4294967295"},
        {"DosQueryCp", ""}, // the text operations
        {"WinInitialize", "0"},
        {"UniCreateUconvObject", "@path=yes"},
        {"Net32WkstaGetInfo", "null,1,1000"},
        {"UniStrToUcs", "21"},
        {"Net32GetDCName", "null,TESTDOM,20"},
        {"AppStoreOpen", "0"},
        {"AppStoreQueryAppIds", ""}, // the removal pass
        {"WinDestroyObject", ""},
        {"AppStoreRemoveAppIds", ""},
        {"DosLoadModule", "ZRFITS"}, // the re-initialisation hook
        {"DosQueryProcAddr", ",0,ZrcAppFitReinit"},
        {"ZrcAppFitReinit", ""},
        {"DosFreeModule", ""},
        {"DosLoadModule", "UPMLAN"}, // the enumeration
        {"I_NETUSERGETALLAPPS", "\\\\TESTDC,alice"},
        {"NetZrQueryAppParameters", "\\\\TESTDC,alice,"},
        {"AppStoreQueryAppIds", ""}, // the creation pass
        {"WinCreateObject", "WPProgram"},
        {"AppStoreClose", ""},
        {"UniFreeUconvObject", ""},
        {"WinTerminate", ""},
        {"DosReleaseMutexSem", ""},
        {"DosCloseMutexSem", ""},
    };
    size_t at = 0;
    size_t lookup = 0;
    for (const Call &call : ORDER) {
        at = FindCall(journal, at, call.service, call.part);
        // Must be fatal: the lines below use the position as an index.
        ASSERT_LT(at, journal.size()) << call.service << "(" << call.part << ") missing or out of order";
        // Remembered so that the later DosFreeModule can be compared with it; ORDER lists the
        // lookup before the release.
        if (std::string(call.service) == "DosQueryProcAddr")
            lookup = at;
        if (std::string(call.service) == "DosFreeModule") {
            // The hook frees the module it looked its entry up in.
            const std::string &looked = journal[lookup].arguments;
            // The text up to the first comma is the module handle: "1,0,ZrcAppFitReinit" gives
            // "1", which must be the whole argument of the release.
            EXPECT_EQ(journal[at].arguments, looked.substr(0, looked.find(',')));
        }
        // Moves on past the match, so that the second entry of a repeated service cannot be
        // satisfied by the first call.
        ++at;
    }

    auto services = Services(journal);
    // The ordered search accepts extra calls, so this loop adds that each of these services was
    // called exactly once. The module calls and AppStoreQueryAppIds are left out because a refresh
    // uses them more than once.
    for (const char *once : {"DosCreateMutexSem", "DosOpenMutexSem", "DosRequestMutexSem", "WinInitialize",
                             "UniCreateUconvObject", "Net32WkstaGetInfo", "Net32GetDCName", "AppStoreOpen",
                             "ZrcAppFitReinit", "AppStoreClose", "UniFreeUconvObject", "WinTerminate",
                             "DosReleaseMutexSem", "DosCloseMutexSem"})
        EXPECT_EQ(std::count(services.begin(), services.end(), once), 1) << once;
}

TEST_F(DriverRun, ReinitialisationModuleWithoutItsEntryIsFreedAndTheRefreshGoesOn)
{
    SetUpWorkstation();
    UseReinitialisationModule();
    // The module itself loads; just the first address lookup fails, which is the hook's.
    wks::FaultInject("DosQueryProcAddr", 1, ERROR_PROC_NOT_FOUND);
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), 0u);
    auto journal = wks::JournalTake();
    // The inner search finds the load of ZRFITS and the outer one starts there. If the load were
    // missing, both would give journal.size() and the assertion below would report it.
    size_t lookup = FindCall(journal, FindCall(journal, 0, "DosLoadModule", "ZRFITS"), "DosQueryProcAddr",
                             ",0,ZrcAppFitReinit");
    ASSERT_LT(lookup, journal.size());
    EXPECT_EQ(journal[lookup].result, ERROR_PROC_NOT_FOUND);
    // The release must be the very next call, before another step begins.
    EXPECT_EQ(journal[lookup + 1].service, "DosFreeModule");
    EXPECT_FALSE(Called(Services(journal), "ZrcAppFitReinit"));
    EXPECT_TRUE(HasObjectId(Desktop(), "<ZRID_EDITOR>"));
}

// The identity the steps are given: the logon server is the requester's server, the domain
// controller the parameter query's, and a failed controller lookup leaves the name empty
// without stopping the refresh.
const char IDENTITY_DOMAIN[] = R"([domain]
name = "IDDOM"
controller = "\\\\IDDC"
%s
[applications.EDITOR]
title = "Text Editor"

[users.alice]
applications = ["EDITOR"]
)";

// Both flags describe the surroundings of the run: the first decides whether the domain file names
// a logon server, the second whether the controller lookup succeeds.
struct IdentityCase {
    const char *name;
    bool logonServer;
    bool controllerFound;
};

void PrintTo(const IdentityCase &identityCase, std::ostream *out) { *out << identityCase.name; }

class DriverIdentity : public DriverRun, public testing::WithParamInterface<IdentityCase> {};

TEST_P(DriverIdentity, StepsAreGivenTheLoggedOnIdentity)
{
    std::string text(IDENTITY_DOMAIN);
    // Replaced by hand, not by printf, and in the [domain] table, where the setting belongs. The
    // eight backslashes here are four in the file and two once TOML has read them, which gives
    // \\IDLOGON.
    text.replace(text.find("%s"), 2, GetParam().logonServer ? "logon_server = \"\\\\\\\\IDLOGON\"" : "");
    auto domainFile = testsupport::WriteFile(home_, "identity.toml", text);
    ASSERT_EQ(testsupport::SetUpWorkstation(domainFile, "alice"), "");
    if (!GetParam().controllerFound)
        wks::FaultInject("Net32GetDCName", 1, NERR_DCNotFound);
    wks::JournalStart();
    EXPECT_EQ(RunEntry({"/r"}), 0u);
    auto journal = wks::JournalTake();

    // The run fills this shared structure, and the test can read it afterwards because RunEntry
    // ran in the same process.
    EXPECT_STREQ(logonIdentity.userName, "alice");
    EXPECT_STREQ(logonIdentity.logonDomain, "IDDOM");
    // The user name in its converted form, read as 16-bit units up to the terminating zero.
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(logonIdentity.userNameUcs)), u"alice");
    if (GetParam().logonServer) {
        ASSERT_NE(logonIdentity.logonServer, nullptr);
        EXPECT_STREQ(logonIdentity.logonServer, "\\\\IDLOGON");
    } else {
        // No logon server is a null pointer and not an empty text, unlike the controller name
        // below, which is an empty text when the lookup fails.
        EXPECT_EQ(logonIdentity.logonServer, nullptr);
    }
    std::string controller = GetParam().controllerFound ? "\\\\IDDC" : "";
    EXPECT_EQ(std::string(logonIdentity.dcName), controller);

    // The journal writes a null pointer as "null", so the requester's arguments read "null,alice"
    // without a logon server.
    std::string server = GetParam().logonServer ? "\\\\IDLOGON" : "null";
    EXPECT_LT(FindCall(journal, 0, "I_NETUSERGETALLAPPS", server + ",alice"), journal.size());
    size_t query = FindCall(journal, 0, "NetZrQueryAppParameters", ",alice,EDITOR");
    ASSERT_LT(query, journal.size());
    // The search above accepts anything in front of ",alice,EDITOR"; this comparison fixes the
    // controller exactly. After a failed lookup the arguments start with the comma.
    EXPECT_EQ(journal[query].arguments, controller + ",alice,EDITOR");
    EXPECT_TRUE(Called(Services(journal), "AppStoreClose"));
}

// The second and the third row each change one flag of the first, so a failure points to the part
// that caused it.
const IdentityCase IDENTITY_CASES[] = {
    {"logon_server", true, true},
    {"no_logon_server", false, true},
    {"no_controller", true, false},
};

INSTANTIATE_TEST_SUITE_P(Table, DriverIdentity, testing::ValuesIn(IDENTITY_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A workstation record the driver cannot take a user name from: the pointer leads outside
// the buffer, the text has no terminator inside it, or there is none. The identity keeps an
// empty user name (the run reads nothing past the buffer), the logon domain is still taken,
// and the refresh goes on with a requester that knows no such user.
struct WorkstationRecordCase {
    const char *name;
    uint32_t userNamePointer;  // the user name field; 0: none
    bool unterminatedToTheEnd; // the bytes from the pointer to the buffer's end are letters
};

void PrintTo(const WorkstationRecordCase &recordCase, std::ostream *out) { *out << recordCase.name; }

class DriverWorkstationRecord : public DriverRun, public testing::WithParamInterface<WorkstationRecordCase> {};

TEST_P(DriverWorkstationRecord, UserNameThatCannotBeReadIsLeftEmpty)
{
    const WorkstationRecordCase &row = GetParam();
    std::string text(IDENTITY_DOMAIN);
    text.replace(text.find("%s"), 2, "");
    ASSERT_EQ(testsupport::SetUpWorkstation(testsupport::WriteFile(home_, "identity.toml", text), "alice"), "");

    // The domain text is placed directly behind the fixed part of the record. The pointer fields
    // hold offsets from the start of the buffer.
    const uint32_t DOMAIN_TEXT = WKSTA_INFO_1_SIZE;
    // The shorter record has room for the fixed part and 6 bytes, "IDDOM" and its terminator. It
    // starts as zeros, so a field that is not set below means "none"; the expected null logon
    // server relies on that.
    std::vector<uint8_t> record(row.unterminatedToTheEnd ? WORKSTATION_INFO_SIZE : WKSTA_INFO_1_SIZE + 6, 0);
    // Writes the lowest byte first: 0x0102 becomes 02 01 00 00. Working byte by byte needs no
    // alignment and does not depend on the machine's byte order.
    auto put32 = [&record](size_t at, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            record[at + i] = static_cast<uint8_t>(value >> (8 * i));
    };
    std::memcpy(&record[DOMAIN_TEXT], "IDDOM", 6);
    put32(WKSTA_INFO_1_LOGON_DOMAIN, DOMAIN_TEXT);
    put32(WKSTA_INFO_1_USERNAME, row.userNamePointer);
    // The letters begin behind the domain text's terminator and run to the last byte, so the user
    // name has no zero inside the buffer while the domain can still be read.
    if (row.unterminatedToTheEnd)
        std::fill(record.begin() + row.userNamePointer, record.end(), 'a');
    // Cleared before and after the run, so that neither an older reply reaches this run nor this
    // one a later test. The queued reply takes the place of the real workstation's record.
    wks::ReplyReset();
    wks::ReplyQueueWorkstation({0, static_cast<uint32_t>(record.size()), record});
    wks::JournalStart();

    EXPECT_EQ(RunEntry({"/r"}), 0u);
    auto journal = wks::JournalTake();
    wks::ReplyReset();

    EXPECT_STREQ(logonIdentity.userName, "");
    EXPECT_STREQ(logonIdentity.logonDomain, "IDDOM");
    EXPECT_EQ(logonIdentity.logonServer, nullptr);
    // The requester is still asked, with "null" for the server and nothing behind the comma for
    // the user.
    size_t requester = FindCall(journal, 0, "I_NETUSERGETALLAPPS");
    ASSERT_LT(requester, journal.size());
    EXPECT_EQ(journal[requester].arguments, "null,") << "asked for the empty user name";
    EXPECT_FALSE(HasObjectId(Desktop(), "<ZRID_EDITOR>"));
}

// The first row works because its offset lies beyond the shorter record that is used with it. The
// second starts just behind the 6 bytes of domain text and goes with the full-size record.
const WorkstationRecordCase WORKSTATION_RECORD_CASES[] = {
    {"pointer_outside_the_buffer", WORKSTATION_INFO_SIZE, false},
    {"text_without_terminator", WKSTA_INFO_1_SIZE + 6, true},
    {"no_user_name", 0, false},
};

INSTANTIATE_TEST_SUITE_P(Table, DriverWorkstationRecord, testing::ValuesIn(WORKSTATION_RECORD_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// A user name longer than its 23-byte field ends the run as a failed workstation query; one
// that just fits reaches the requester whole. "§" is one byte in code page 850, where the
// user logs on, and two in code page 932, where the refresh runs.
const char USER_OF_23_BYTES[] = "\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7a";
// Both names have 12 characters and so take 12 bytes at the logon. In code page 932 the first
// takes 11 * 2 + 1 = 23 bytes and this one 12 * 2 = 24, one more than the field holds.
const char USER_OF_24_BYTES[] = "\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7\u00a7";

struct LongNameCase {
    const char *name;
    const char *user;
    int exitCode;
};

void PrintTo(const LongNameCase &nameCase, std::ostream *out) { *out << nameCase.name; }

class DriverLongName : public DriverRun, public testing::WithParamInterface<LongNameCase> {};

TEST_P(DriverLongName, UserNameMustFitItsField)
{
    // Two domain files are built on this common part. The one for the logon knows the user under
    // test, so the logon succeeds in both rows; the one for the refresh replaces it through
    // WKS_DOMAIN.
    std::string logonDomain = "[domain]\nname = \"TESTDOM\"\ncontroller = \"\\\\\\\\TESTDC\"\n"
                              "[applications.EDITOR]\ntitle = \"Text Editor\"\n";
    std::string refreshDomain = logonDomain;
    logonDomain += std::string("[users.\"") + GetParam().user + "\"]\napplications = [\"EDITOR\"]\n";
    // The domain in force at the refresh knows only the user whose name fits in code page 932.
    refreshDomain += std::string("[users.\"") + USER_OF_23_BYTES + "\"]\napplications = [\"EDITOR\"]\n";
    ASSERT_EQ(testsupport::SetUpWorkstation(testsupport::WriteFile(home_, "logon.toml", logonDomain),
                                            GetParam().user),
              "");
    auto trace = home_.path() / "trace.log";
    auto refreshFile = testsupport::WriteFile(home_, "refresh.toml", refreshDomain);
    // The code page and the domain are changed through the environment of this one process, so the
    // logon above keeps its own.
    auto program = RunProgram(Program("deskrefresh"), {"/r"},
                              {{"WKS_CODEPAGE", "932"}, {"WKS_DOMAIN", refreshFile.string()}, {"WKS_TRACE", trace.string()}});
    // ERROR_BUFFER_OVERFLOW fits into the 8 bits of a process status, so unlike the NERR codes it
    // comes out unchanged.
    EXPECT_EQ(program.exitCode, GetParam().exitCode);
    EXPECT_EQ(program.out, "");
    // A run that succeeds says nothing, and one that fails gives its reason in one line.
    EXPECT_EQ(std::count(program.err.begin(), program.err.end(), '\n'), GetParam().exitCode == 0 ? 0 : 1)
        << program.err;
    auto lines = testsupport::ReadLines(trace);
    // The "] " and the opening parenthesis tie the match to the call itself. The name that is too
    // long must end the run before the store is opened, hence 0 for that row and 1 for the other.
    auto opened = std::count_if(lines.begin(), lines.end(), [](const auto &line) {
        return line.find("] AppStoreOpen(") != std::string::npos;
    });
    EXPECT_EQ(opened, GetParam().exitCode == 0 ? 1 : 0);
    EXPECT_EQ(HasObjectId(Desktop(), "<ZRID_EDITOR>"), GetParam().exitCode == 0);
}

const LongNameCase LONG_NAME_CASES[] = {
    {"fits_exactly", USER_OF_23_BYTES, 0},
    {"one_byte_over", USER_OF_24_BYTES, ERROR_BUFFER_OVERFLOW},
};

INSTANTIATE_TEST_SUITE_P(Table, DriverLongName, testing::ValuesIn(LONG_NAME_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DriverRun, SecondRunWaitsForTheRefreshMutex)
{
    SetUpWorkstation();
    HMTX mutex = 0;
    APIRET created = DosCreateMutexSem(REFRESH_MUTEX_NAME, &mutex, 0, FALSE);
    // The name may already exist in this process, so both results will do. The request below makes
    // the test the owner, and the program started next has to wait as a second run would.
    ASSERT_TRUE(created == NO_ERROR || created == ERROR_DUPLICATE_NAME);
    ASSERT_EQ(DosRequestMutexSem(mutex, SEM_INDEFINITE_WAIT), NO_ERROR);

    // Start returns without waiting for the program, which leaves the test free to look at it
    // while it is held up.
    pid_t second = testsupport::Start(Program("deskrefresh"), {"/r"});
    // Gives the program time to start and reach the mutex. With a much shorter pause the checks
    // below would also pass for a program that had merely not got that far.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    int exitCode = -1;
    EXPECT_FALSE(testsupport::HasEnded(second, &exitCode)) << "the run did not wait";
    EXPECT_FALSE(HasObjectId(Desktop(), "<ZRID_EDITOR>"));

    // Must come before the wait for the process: the program waits without a bound, so with the
    // mutex still held neither side would go on.
    ASSERT_EQ(DosReleaseMutexSem(mutex), NO_ERROR);
    EXPECT_EQ(testsupport::Wait(second), 0);
    // The editor object was missing while the mutex was held and is there now, so the held-up run
    // did its whole refresh after the release.
    EXPECT_TRUE(HasObjectId(Desktop(), "<ZRID_EDITOR>"));
    DosCloseMutexSem(mutex);
}

} // namespace
