// Test support for the catalogue: a temporary workstation in a chosen code page with the
// run's identity and converter filled as the driver would, an empty table, and helpers to
// craft replies and read the journal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "core/faults.h"
#include "os2/memory.h"
#include "core/journal.h"
#include "shared/identity.h"
#include "lan/replies.h"
#include "nls/nls.h"
#include "platform/uconv.h"
#include "support/journal.h"
#include "support/programs.h"
#include "support/textstate.h"

namespace cattest {

using Texts = std::vector<std::pair<std::optional<std::u16string>, std::optional<std::u16string>>>;
using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;
using Pairs = std::vector<Pair>;

inline const UniChar PROCESS_CODE_PAGE_NAME[] = {'@', 'p', 'a', 't', 'h', '=', 'y', 'e', 's', 0};

// The identity a logon of alice at domain controller \\TESTDC gives the run.
inline void FillIdentity(const char *user, const char *dcName)
{
    memset(&logonIdentity, 0, sizeof logonIdentity);
    strncpy(logonIdentity.userName, user, USER_NAME_SIZE - 1);
    strncpy(logonIdentity.dcName, dcName, DC_NAME_SIZE - 1);
    for (size_t i = 0; user[i] != '\0' && i < USER_NAME_UCS_UNITS - 1; ++i)
        logonIdentity.userNameUcs[i] = static_cast<unsigned char>(user[i]);
}

// The pairs of one level as texts, for comparison.
inline Pairs LevelPairs(const ApplicationEntry &entry, ULONG level)
{
    const ParameterPair *pairs = level == LEVEL_USER ? entry.userPairs : entry.domainPairs;
    ULONG count = level == LEVEL_USER ? entry.userCount : entry.domainCount;
    Pairs result;
    for (ULONG i = 0; i < count; ++i)
        result.emplace_back(pairs[i].name ? std::optional<std::string>(pairs[i].name) : std::nullopt,
                            pairs[i].value ? std::optional<std::string>(pairs[i].value) : std::nullopt);
    return result;
}

// The IDs in the table, in order.
inline std::vector<std::string> TableIds()
{
    std::vector<std::string> ids;
    for (ULONG i = 0; i < applicationTable.count; ++i)
        ids.emplace_back(applicationTable.entries[i].id);
    return ids;
}

// Empty when the table keeps its invariants: a block exactly when the count is non-zero,
// every ID terminated and non-empty, a pair array exactly when its count is non-zero.
inline std::string TableFault()
{
    if ((applicationTable.entries == nullptr) != (applicationTable.count == 0))
        return "block and count disagree";
    for (ULONG i = 0; i < applicationTable.count; ++i) {
        const ApplicationEntry &entry = applicationTable.entries[i];
        if (memchr(entry.id, '\0', sizeof entry.id) == nullptr || entry.id[0] == '\0')
            return "entry " + std::to_string(i) + " has no ID";
        if ((entry.domainPairs == nullptr) != (entry.domainCount == 0))
            return "entry " + std::to_string(i) + " domain pairs and count disagree";
        if ((entry.userPairs == nullptr) != (entry.userCount == 0))
            return "entry " + std::to_string(i) + " user pairs and count disagree";
    }
    return "";
}

// Journal entries of the services whose names begin with prefix, as "service(arguments)".
inline std::vector<std::string> Calls(const std::vector<wks::JournalEntry> &journal, const std::string &prefix)
{
    std::vector<std::string> calls;
    for (const auto &entry : journal)
        if (entry.service.compare(0, prefix.size(), prefix) == 0)
            calls.push_back(entry.service + "(" + entry.arguments + ")");
    return calls;
}

using testsupport::CountService;

inline wks::ParameterReply Reply(const Texts &texts)
{
    wks::ParameterReply reply;
    reply.bytes = wks::BuildParameterRecords(texts);
    reply.recordCount = static_cast<uint32_t>(texts.size());
    reply.sizeNeeded = static_cast<uint32_t>(reply.bytes.size());
    return reply;
}

inline wks::ParameterReply Failure(uint32_t result, uint32_t sizeNeeded = 0)
{
    wks::ParameterReply reply;
    reply.result = result;
    reply.sizeNeeded = sizeNeeded;
    return reply;
}

inline wks::RequesterReply Requester(const std::vector<std::pair<std::string, uint16_t>> &entries, uint16_t count)
{
    wks::RequesterReply reply;
    reply.bytes = wks::BuildRequesterEntries(entries);
    reply.count = count;
    return reply;
}

// A run's setting for the catalogue: its own WKS_HOME, the code page's text state and
// converter, alice's identity, an empty table, no faults, no queued replies, the journal
// kept in memory. The table is released at the end.
class CatalogueTest : public testing::Test {
protected:
    explicit CatalogueTest(const char *codePage = "850") : codePage_(codePage) {}

    void SetUp() override
    {
        testsupport::StartTextState(codePage_);
        CodePageConverter = nullptr;
        ASSERT_EQ(UniCreateUconvObject(PROCESS_CODE_PAGE_NAME, &CodePageConverter), ULS_SUCCESS);
        FillIdentity("alice", "\\\\TESTDC");
        applicationTable.entries = nullptr;
        applicationTable.count = 0;
        wks::FaultReset();
        wks::ReplyReset();
        wks::JournalStart();
        allocationsAtStart_ = wks::AllocationsOutstanding();
    }

    void TearDown() override
    {
        ReleaseTable();
        EXPECT_EQ(wks::AllocationsOutstanding(), allocationsAtStart_) << "heap blocks left behind";
        wks::JournalStop();
        wks::FaultReset();
        wks::ReplyReset();
        UniFreeUconvObject(CodePageConverter);
        CodePageConverter = nullptr;
        unsetenv("WKS_CODEPAGE");
    }

    void ReleaseTable()
    {
        ReleaseApplicationTable(applicationTable.entries, applicationTable.count);
        applicationTable.entries = nullptr;
        applicationTable.count = 0;
    }

    const testsupport::TempHome &Home() const { return home_; }

    int64_t allocationsAtStart_ = 0;

private:
    const char *codePage_;
    testsupport::TempHome home_; // first: it clears the workstation's variables
};

} // namespace cattest
