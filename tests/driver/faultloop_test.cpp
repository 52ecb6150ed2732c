// The fault loops over a whole refresh: count the calls of a service a clean refresh makes
// (heap blocks, store operations; then every platform call of every service), then fail
// each one in turn; every run must end without a crash or a leak, and the clean refresh
// that follows must converge on the same desktop and store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "core/faults.h"
#include "core/journal.h"
#include "os2/memory.h"
#include "shared/identity.h"
#include "driver/refresh.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "entry.h"
#include "platform/appstore.h"
#include "platform/lanapi.h"
#include "platform/uconv.h"
#include "state/session.h"
#include "support/programs.h"

namespace {

using testsupport::Program;
using testsupport::RunProgram;

const char DOMAIN_FILE[] = R"([domain]
name = "LOOPDOM"
controller = "\\\\LOOPDC"

[applications.EDITOR]
title = "Text Editor"
icon = "/usr/share/pixmaps/editor.png"
[applications.EDITOR.parameters]
ZRC_FOLDER = "TITLE=Tools;ZRC_CHILD_SETUP=TOOLS_SUB"
TOOLS_SUB = "TITLE=Editors;OBJECTID=<ZR_EDITORS>"
ZRC_SETUP_PRE = "TITLE=Editor;ICONPOS=10,10"

[applications.MAIL]
title = "Mail"
[applications.MAIL.parameters]
ZRC_SETUP_POST = "ZR_NODELETE=YES"

[users.carol]
applications = ["EDITOR", "MAIL"]
[users.carol.parameters.EDITOR]
ZRC_SETUP_POST = "STARTMINIMIZED=YES"
)";

ULONG RunRefresh() { return drivertest::RunEntry({"/r"}); }

// The desktop and the store without the handles, which a failed run may move on.
std::string StateWithoutHandles()
{
    auto desktop = nlohmann::json::parse(RunProgram(Program("deskctl"), {"desktop", "--json"}).out);
    std::vector<std::string> objects;
    for (auto &object : desktop["objects"])
        objects.push_back(object["class"].get<std::string>() + "|" + object["title"].get<std::string>() +
                          "|" + object["object_id"].get<std::string>() + "|" +
                          object["setup"].dump());
    std::sort(objects.begin(), objects.end());
    auto store = nlohmann::json::parse(RunProgram(Program("deskctl"), {"store", "--json"}).out);
    std::string ids;
    for (auto &application : store["applications"])
        ids += application["id"].get<std::string>() + "=" + application["values"].dump() + ";";
    std::string result = ids;
    for (auto &object : objects)
        result += "\n" + object;
    return result;
}

struct LoopCase {
    const char *name;
    const char *service;
    int64_t result;
    ULONG exitCode; // of the run with the failed call
};

// The store operations whose results the refresh ignores: a failed one must still leave a
// state that the next clean refresh brings back.
const LoopCase LOOP_CASES[] = {
    {"allocation", "DosAllocMem", ERROR_NOT_ENOUGH_MEMORY, 0},
    {"store_registration", "AppStoreAddApplication", STORE_NOT_OPEN, 0},
    {"store_parameters", "AppStoreSetParameters", STORE_INVALID, 0},
    {"store_removal", "AppStoreRemoveAppIds", STORE_NOT_OPEN, 0},
    // A close that fails keeps none of the run's changes: the run fails.
    {"store_close", "AppStoreClose", STORE_WRITE_FAILED, 1},
};

class RefreshFaultLoop : public testing::TestWithParam<LoopCase> {};

TEST_P(RefreshFaultLoop, EveryFailedCallEndsCleanAndTheNextRefreshConverges)
{
    const LoopCase &row = GetParam();
    testsupport::TempHome home;
    auto domain = testsupport::WriteFile(home, "domain.toml", DOMAIN_FILE);
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, "carol"), "");

    ASSERT_EQ(RunRefresh(), 0u);
    std::string converged = StateWithoutHandles();

    wks::FaultReset();
    int64_t outstandingBefore = wks::AllocationsOutstanding();
    ASSERT_EQ(RunRefresh(), 0u);
    uint64_t calls = wks::FaultCallCount(row.service);
    ASSERT_GT(calls, 0u) << "a refresh calls " << row.service;
    ASSERT_EQ(wks::AllocationsOutstanding(), outstandingBefore);
    ASSERT_EQ(StateWithoutHandles(), converged);

    for (uint64_t n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(row.service) + " call " + std::to_string(n) + " failed");
        wks::FaultReset();
        wks::FaultInject(row.service, n, row.result);
        EXPECT_EQ(RunRefresh(), row.exitCode);
        EXPECT_EQ(wks::AllocationsOutstanding(), outstandingBefore) << "heap blocks left behind";
        wks::FaultReset();
        EXPECT_EQ(RunRefresh(), 0u);
        EXPECT_EQ(StateWithoutHandles(), converged) << "no convergence";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RefreshFaultLoop, testing::ValuesIn(LOOP_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

// What a failing call of each service returns: the services that answer with a handle or
// a truth value fail with 0, the others with an error code of their kind.
struct ServiceFailure {
    const char *service;
    int64_t result;
};
const ServiceFailure SERVICE_FAILURES[] = {
    {"DosAllocMem", ERROR_NOT_ENOUGH_MEMORY},
    {"DosFreeMem", ERROR_INVALID_ADDRESS},
    {"DosCreateMutexSem", ERROR_INVALID_PARAMETER},
    {"DosOpenMutexSem", ERROR_INVALID_PARAMETER},
    {"DosRequestMutexSem", ERROR_INVALID_PARAMETER},
    {"DosReleaseMutexSem", ERROR_INVALID_PARAMETER},
    {"DosCloseMutexSem", ERROR_INVALID_PARAMETER},
    {"DosLoadModule", ERROR_INVALID_PARAMETER},
    {"DosQueryProcAddr", ERROR_INVALID_PARAMETER},
    {"DosFreeModule", ERROR_INVALID_PARAMETER},
    {"DosScanEnv", ERROR_INVALID_PARAMETER},
    {"DosQueryCp", ERROR_INVALID_PARAMETER},
    {"DosQueryCtryInfo", ERROR_INVALID_PARAMETER},
    {"DosQueryDBCSEnv", ERROR_INVALID_PARAMETER},
    {"DosMapCase", ERROR_INVALID_PARAMETER},
    {"WinInitialize", 0},
    {"WinTerminate", 0},
    {"WinCreateObject", 0},
    {"WinQueryObject", 0},
    {"WinSetObjectData", 0},
    {"WinDestroyObject", 0},
    {"PrfQueryProfileSize", 0},
    {"PrfQueryProfileData", 0},
    {"PrfWriteProfileData", 0},
    {"UniCreateUconvObject", ULS_INVALID},
    {"UniFreeUconvObject", ULS_INVALID},
    {"UniStrToUcs", ULS_INVALID},
    {"UniStrFromUcs", ULS_INVALID},
    {"Net32WkstaGetInfo", NERR_WkstaNotStarted},
    {"Net32GetDCName", NERR_DCNotFound},
    {"I_NETUSERGETALLAPPS", NERR_UserNotFound},
    {"NetZrQueryAppParameters", NERR_AppNotFound},
    {"AppStoreOpen", STORE_NOT_OPEN},
    {"AppStoreClose", STORE_WRITE_FAILED},
    {"AppStoreSetDomainController", STORE_INVALID},
    {"AppStoreAddApplication", STORE_INVALID},
    {"AppStoreSetParameters", STORE_INVALID},
    {"AppStoreWriteValue", STORE_NO_MEMORY},
    {"AppStoreQueryValue", STORE_NOT_FOUND},
    {"AppStoreQueryAppIds", STORE_NO_MEMORY},
    {"AppStoreRemoveAppIds", STORE_INVALID},
    {"AppStoreQueryTitle", STORE_NOT_FOUND},
    {"AppStoreQueryIcon", STORE_NOT_FOUND},
};

// The committed desktop and store without handles, read in this process: every object's
// texts but its folder, sorted, and every registered ID with its values but the handles
// of the folders made for it.
std::string CommittedStateWithoutHandles()
{
    std::string why;
    std::optional<wks::StateImage> image = wks::StateReadCommitted(false, &why);
    if (!image)
        return "unreadable: " + why;
    std::vector<std::string> objects;
    if (auto section = image->profile.find("PM_Abstract:Objects"); section != image->profile.end())
        for (const auto &[key, entry] : section->second.entries) {
            std::string texts = entry.value.substr(0, entry.value.rfind('\0', entry.value.size() - 2));
            objects.push_back(texts);
        }
    std::sort(objects.begin(), objects.end());
    std::string state;
    for (const auto &application : image->store) {
        state += application.id + "=";
        for (const auto &value : application.values)
            if (value.name != "FoldersCreated")
                state += value.name + ":" + value.data + ";";
        state += "\n";
    }
    for (const auto &object : objects)
        state += object + "\n";
    return state;
}

TEST(WholeRunFaultLoop, EveryFailedPlatformCallEndsCleanAndTheNextRefreshConverges)
{
    testsupport::TempHome home;
    auto domain = testsupport::WriteFile(home, "domain.toml", DOMAIN_FILE);
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, "carol"), "");
    ASSERT_EQ(RunRefresh(), 0u);
    const std::string converged = CommittedStateWithoutHandles();

    wks::FaultReset();
    wks::JournalStart();
    ASSERT_EQ(RunRefresh(), 0u);
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    wks::JournalStop();
    ASSERT_EQ(CommittedStateWithoutHandles(), converged);
    // Every service the refresh calls has its failure in the table.
    for (const wks::JournalEntry &entry : journal) {
        bool known = std::any_of(std::begin(SERVICE_FAILURES), std::end(SERVICE_FAILURES),
                                 [&entry](const ServiceFailure &failure) { return entry.service == failure.service; });
        ASSERT_TRUE(known) << "no failure is known for " << entry.service;
    }
    std::vector<std::pair<const ServiceFailure *, uint64_t>> calls;
    uint64_t total = 0;
    for (const ServiceFailure &failure : SERVICE_FAILURES) {
        calls.emplace_back(&failure, wks::FaultCallCount(failure.service));
        total += calls.back().second;
    }
    ASSERT_GT(total, 100u);
    std::cout << "platform calls of a refresh: " << total << "\n";

    for (const auto &[failure, count] : calls)
        for (uint64_t n = 1; n <= count; ++n) {
            SCOPED_TRACE(std::string(failure->service) + " call " + std::to_string(n));
            wks::FaultReset();
            const int64_t outstanding = wks::AllocationsOutstanding();
            wks::FaultInject(failure->service, n, failure->result);
            wks::JournalStart();
            RunRefresh();
            journal = wks::JournalTake();
            wks::JournalStop();
            // A block whose release was made to fail stays with the heap (and is given back
            // here); nothing else does.
            const int64_t left = wks::AllocationsOutstanding() - outstanding;
            EXPECT_TRUE(left == 0 || (left == 1 && std::string(failure->service) == "DosFreeMem"))
                << left << " blocks left";
            for (const wks::JournalEntry &entry : journal)
                if (entry.service == "DosFreeMem" && entry.result != 0)
                    DosFreeMem(reinterpret_cast<PVOID>(std::strtoull(entry.arguments.c_str(), nullptr, 16)));
            wks::FaultReset();
            ASSERT_EQ(RunRefresh(), 0u);
            ASSERT_EQ(CommittedStateWithoutHandles(), converged);
        }
}

} // namespace
