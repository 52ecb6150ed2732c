// Failure paths of whole passes: the nth call of a service fails during a create pass or a
// remove pass, for every n the pass reaches. Nothing crashes, no heap block stays behind, and
// the clean passes that follow build and clear the same desktop as without the failure.
#include "desktop_fixture.h"

#include <iostream>

#include "desktop/objectpass.h"

namespace {

using namespace desktoptest;

struct LoopCase {
    const char *name;
    const char *service;
    int64_t result;
    ULONG pass; // the pass in which the service fails
};

const LoopCase LOOP_CASES[] = {
    {"create_allocation", "DosAllocMem", ERROR_NOT_ENOUGH_MEMORY, PASS_CREATE},
    {"create_creation", "WinCreateObject", 0, PASS_CREATE},
    {"create_store_query", "AppStoreQueryValue", STORE_NOT_OPEN, PASS_CREATE},
    {"create_profile_size", "PrfQueryProfileSize", FALSE, PASS_CREATE},
    {"create_profile_read", "PrfQueryProfileData", FALSE, PASS_CREATE},
    {"create_lookup", "WinQueryObject", 0, PASS_CREATE},
    {"remove_allocation", "DosAllocMem", ERROR_NOT_ENOUGH_MEMORY, PASS_REMOVE},
    {"remove_store_query", "AppStoreQueryValue", STORE_NOT_OPEN, PASS_REMOVE},
    {"remove_profile_size", "PrfQueryProfileSize", FALSE, PASS_REMOVE},
    {"remove_profile_read", "PrfQueryProfileData", FALSE, PASS_REMOVE},
    {"remove_lookup", "WinQueryObject", 0, PASS_REMOVE},
    {"remove_destroy", "WinDestroyObject", FALSE, PASS_REMOVE},
};

class FaultLoop : public Workstation, public testing::WithParamInterface<LoopCase> {
protected:
    void SetUp() override
    {
        Workstation::SetUp();
        if (HasFatalFailure())
            return;
        // Both passes do all they can: the sweep, the content unlocking, the profile sweep.
        setenv("CLEANINI", "YES", 1);
        Parameters({{"EDITOR", {{"ZRC_FOLDER", "TITLE=Tools;ZRC_CHILD_SETUP=SUB"}, {"SUB", "TITLE=Sub;OBJECTID=<ZR_SUB>"}}},
                    {"CALC", {{"ZRC_FOLDER", "TITLE=Figures;OBJECTID=<ZR_FIGURES>"}}}});
        allocationsOfTable_ = wks::AllocationsOutstanding();
    }

    int64_t allocationsOfTable_ = 0;

    // The store as the enumeration leaves it before the create pass.
    static void Enumerate()
    {
        Register({"EDITOR", "CALC", "WIDE"});
        StoreText("EDITOR", "ZRC_SETUP_PRE", "TITLE=Editing;A=1");
        StoreText("EDITOR", "ZRC_SETUP_POST", "ZR_NODELETE=YES");
        StoreText("CALC", "ZRC_SETUP_POST", "B=2");
    }

    static void CleanCreate()
    {
        Enumerate();
        RunObjectPass(PASS_CREATE);
    }
};

TEST_P(FaultLoop, NoCrashNoLeakAndConvergence)
{
    const LoopCase &row = GetParam();
    std::vector<std::string> initial = Snapshot();
    CleanCreate();
    std::vector<std::string> created = Snapshot();
    ASSERT_GT(created.size(), initial.size() + 5);
    RunObjectPass(PASS_REMOVE);
    ASSERT_EQ(Snapshot(), initial);

    uint64_t n = 1;
    for (;; ++n) {
        SCOPED_TRACE(std::string(row.service) + " call " + std::to_string(n) + " failed");
        if (row.pass == PASS_CREATE)
            Enumerate();
        else
            CleanCreate();
        wks::FaultReset();
        wks::FaultInject(row.service, n, row.result);
        RunObjectPass(row.pass);
        uint64_t calls = wks::FaultCallCount(row.service);
        wks::FaultReset();
        ASSERT_EQ(wks::AllocationsOutstanding(), allocationsOfTable_) << "heap blocks left behind";

        if (row.pass == PASS_CREATE)
            RunObjectPass(PASS_REMOVE);
        CleanCreate();
        ASSERT_EQ(Snapshot(), created);
        RunObjectPass(PASS_REMOVE);
        ASSERT_EQ(Snapshot(), initial);
        if (calls < n)
            break; // the pass made fewer calls than n: every one has failed once
    }
    std::cout << row.service << ": " << n - 1 << " calls failed one by one\n";
    EXPECT_GT(n, 2u) << "the pass calls the service";
}

INSTANTIATE_TEST_SUITE_P(Table, FaultLoop, testing::ValuesIn(LOOP_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
