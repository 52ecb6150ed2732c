// The fault loop over a whole refresh: count the heap blocks a clean refresh takes, then
// fail each one in turn; every run must end without a crash or a leak, and the clean
// refresh that follows must converge on the same desktop and store.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/catalogue.h"
#include "core/faults.h"
#include "shared/identity.h"
#include "driver/refresh.h"
#include "platform/doscalls.h"
#include "entry.h"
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

TEST(RefreshFaultLoop, EveryFailedAllocationEndsCleanAndTheNextRefreshConverges)
{
    testsupport::TempHome home;
    auto domain = testsupport::WriteFile(home, "domain.toml", DOMAIN_FILE);
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, "carol"), "");

    ASSERT_EQ(RunRefresh(), 0u);
    std::string converged = StateWithoutHandles();

    wks::FaultReset();
    int64_t outstandingBefore = wks::AllocationsOutstanding();
    ASSERT_EQ(RunRefresh(), 0u);
    uint64_t allocations = wks::FaultCallCount("DosAllocMem");
    ASSERT_GT(allocations, 5u);
    ASSERT_EQ(wks::AllocationsOutstanding(), outstandingBefore);
    ASSERT_EQ(StateWithoutHandles(), converged);

    for (uint64_t n = 1; n <= allocations; ++n) {
        wks::FaultReset();
        wks::FaultInject("DosAllocMem", n, ERROR_NOT_ENOUGH_MEMORY);
        EXPECT_EQ(RunRefresh(), 0u) << "allocation " << n;
        EXPECT_EQ(wks::AllocationsOutstanding(), outstandingBefore) << "leak with allocation " << n;
        wks::FaultReset();
        EXPECT_EQ(RunRefresh(), 0u) << "after allocation " << n;
        EXPECT_EQ(StateWithoutHandles(), converged) << "no convergence after allocation " << n;
    }
}

} // namespace
