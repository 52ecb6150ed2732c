// The enumeration: the requester call, the walk over its reply (also damaged ones), what
// the store sees and in which order, and every allocation failing in turn.
#include "catalogue_fixture.h"

#include "platform/appstore.h"
#include "platform/lanapi.h"

namespace {

using namespace cattest;
using Entries = std::vector<std::pair<std::string, uint16_t>>;

// Runs the enumeration against scripted replies and compares what it leaves in the application
// table with the service calls noted in the journal. One test hands a crafted buffer straight to
// the walk; the others queue a requester reply first, then parameter replies in the order the
// queries will take them, and start at the requester call. Replies and faults must be set before
// the call under test. Tests that loop over cases in which a table may be built release it after
// each one, because the table is global and the fixture counts the heap blocks left at the end.
class Enumeration : public CatalogueTest {};

// One crafted reply and the IDs the walk must find in it. An entry's length word counts its own
// header, the 10-byte ID field and the 2-byte length, so 12 is the smallest valid length.
struct WalkCase {
    const char *name;
    Entries entries;
    size_t bufferSize; // 0: exactly the entries
    // The number of entries the reply claims, which may be more or fewer than the buffer really
    // holds.
    uint16_t count;
    std::vector<std::string> ids;
};

// A bad length ends the walk, since the next entry can no longer be located, while a bad ID only
// skips its own entry. In the first case the entries start at offsets 0, 12, 52 and 65, so NOTE's
// length word is unaligned. In the case of the last entry longer than the rest, A4 starts at 12288
// and claims 8192 bytes where 4096 remain, so it is dropped.
const WalkCase WALK_CASES[] = {
    {"entries found by their length words", {{"EDIT", 12}, {"MAIL", 40}, {"CALC", 13}, {"NOTE", 12}}, 0, 4, {"EDIT", "MAIL", "CALC", "NOTE"}},
    {"count below the entries", {{"EDIT", 12}, {"MAIL", 12}}, 0, 1, {"EDIT"}},
    {"count 0", {{"EDIT", 12}}, 0, 0, {}},
    {"count beyond the buffer's end", {{"EDIT", 12}, {"MAIL", 12}}, 0, 9, {"EDIT", "MAIL"}},
    {"count beyond the entries, zeros behind", {{"EDIT", 12}}, ENUMERATION_BUFFER_SIZE, 1000, {"EDIT"}},
    {"entry length below 12 stops the walk", {{"EDIT", 12}, {"BAD", 11}, {"CALC", 12}}, 0, 3, {"EDIT"}},
    {"entry length 0 stops the walk", {{"EDIT", 20}, {"BAD", 0}, {"CALC", 12}}, 0, 3, {"EDIT"}},
    {"entry running past the end", {{"EDIT", 12}, {"LONG", 100}}, 40, 2, {"EDIT"}},
    {"entries filling the 16384 bytes", {{"A1", 4096}, {"A2", 4096}, {"A3", 4096}, {"A4", 4096}}, 0, 5, {"A1", "A2", "A3", "A4"}},
    {"last entry longer than the rest", {{"A1", 4096}, {"A2", 4096}, {"A3", 4096}, {"A4", 8192}}, ENUMERATION_BUFFER_SIZE, 4, {"A1", "A2", "A3"}},
    {"ID of 8 characters", {{"ABCDEFGH", 12}}, 0, 1, {"ABCDEFGH"}},
    {"ID of 9 characters passed over", {{"ABCDEFGHI", 12}, {"EDIT", 12}}, 0, 2, {"EDIT"}},
    {"ID filling its field passed over", {{"ABCDEFGHIJ", 12}, {"EDIT", 12}}, 0, 2, {"EDIT"}},
    {"empty ID passed over", {{"", 12}, {"EDIT", 12}}, 0, 2, {"EDIT"}},
    {"nothing in the buffer", {}, 0, 3, {}},
};

TEST_F(Enumeration, WalkStaysInsideTheReply)
{
    for (const WalkCase &c : WALK_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> reply = wks::BuildRequesterEntries(c.entries);
        // Growing the reply appends zeros, which read as an entry of length 0; shrinking it cuts
        // an entry short, as with LONG, which claims 100 bytes from offset 12 of a 40-byte buffer.
        reply.resize(c.bufferSize != 0 ? c.bufferSize : reply.size());
        wks::JournalStart();
        RecordAssignedApplications(reply.data(), reply.size(), c.count);
        std::vector<wks::JournalEntry> journal = wks::JournalTake();

        EXPECT_EQ(TableIds(), c.ids);
        EXPECT_EQ(TableFault(), "");
        std::vector<std::string> registered;
        for (const auto &call : journal)
            if (call.service == "AppStoreAddApplication")
                registered.push_back(call.arguments);
        EXPECT_EQ(registered, c.ids);
        // Skipped and cut-off entries must cause no query either: four accepted IDs give exactly
        // eight queries, and an empty list gives none.
        EXPECT_EQ(CountService(journal, "NetZrQueryAppParameters"), 2 * c.ids.size())
            << "domain then user level for each application";
        ReleaseTable();
    }
}

// One requester reply with the logon server passed in, the calls expected to follow and the IDs
// that end up in the table.
struct RequesterCase {
    const char *name;
    wks::RequesterReply reply;
    const char *logonServer;
    std::vector<std::string> services; // the requester and the store, in order
    std::vector<std::string> ids;
};

std::vector<RequesterCase> RequesterCases()
{
    // An entry and a count of 1 accompany the error code, yet the case expects no store call and
    // no table entry: the result code decides.
    wks::RequesterReply failed = Requester({{"EDIT", 12}}, 1);
    failed.result = NERR_UserNotFound;
    // The domain controller is stored after any successful reply, even one without applications.
    // In the last case both parameter replies are empty, and the store is still told the
    // parameters of each level, hence two AppStoreSetParameters calls.
    return {
        {"count 0 still names the domain controller", Requester({}, 0), "\\\\TESTDC", {"I_NETUSERGETALLAPPS(\\\\TESTDC,alice)", "AppStoreSetDomainController"}, {}},
        {"failed call leaves store and table alone", failed, nullptr, {"I_NETUSERGETALLAPPS(null,alice)"}, {}},
        {"no logon server is a null server", Requester({{"EDIT", 12}}, 1), nullptr, {"I_NETUSERGETALLAPPS(null,alice)", "AppStoreSetDomainController", "AppStoreAddApplication", "AppStoreSetParameters", "AppStoreSetParameters"}, {"EDIT"}},
    };
}

// The requester's and the store's calls, the requester's with its arguments.
std::vector<std::string> RequesterAndStore(const std::vector<wks::JournalEntry> &journal)
{
    std::vector<std::string> calls;
    for (const auto &entry : journal) {
        // The requester's arguments are kept because the cases differ in the server passed, null
        // or a name; for the store only the order of calls matters here.
        if (entry.service == "I_NETUSERGETALLAPPS")
            calls.push_back(entry.service + "(" + entry.arguments + ")");
        else if (entry.service.rfind("AppStore", 0) == 0)
            calls.push_back(entry.service);
    }
    return calls;
}

TEST_F(Enumeration, RequesterReplyDecidesWhatFollows)
{
    for (const RequesterCase &c : RequesterCases()) {
        SCOPED_TRACE(c.name);
        wks::ReplyReset();
        wks::ReplyQueueRequester(c.reply);
        // Two empty replies serve the domain and the user query of a single application. Cases
        // without applications leave them unused, and the reset at the top of the loop drops them.
        wks::ReplyQueueParameterQuery(Reply({}));
        wks::ReplyQueueParameterQuery(Reply({}));
        wks::JournalStart();
        EnumerateAssignedApplications(c.logonServer);
        EXPECT_EQ(RequesterAndStore(wks::JournalTake()), c.services);
        EXPECT_EQ(TableIds(), c.ids);
        EXPECT_EQ(TableFault(), "");
        ReleaseTable();
    }
}

TEST_F(Enumeration, MissingModuleOrEntryDoesNothing)
{
    for (const char *service : {"DosLoadModule", "DosQueryProcAddr"}) {
        SCOPED_TRACE(service);
        wks::ReplyReset();
        wks::ReplyQueueRequester(Requester({{"EDIT", 12}}, 1));
        wks::FaultReset();
        // Call number 1 of the service fails, so the queued requester reply must stay unused.
        wks::FaultInject(service, 1, std::string(service) == "DosLoadModule" ? ERROR_MOD_NOT_FOUND : ERROR_PROC_NOT_FOUND);
        wks::JournalStart();
        EnumerateAssignedApplications("\\\\TESTDC");
        std::vector<wks::JournalEntry> journal = wks::JournalTake();
        EXPECT_EQ(RequesterAndStore(journal), std::vector<std::string>{});
        EXPECT_EQ(applicationTable.entries, nullptr);
        EXPECT_EQ(applicationTable.count, 0u);
        // Loading and freeing must balance: a module that never loaded is not freed, but one that
        // loaded and lacks the entry is freed once.
        EXPECT_EQ(wks::FaultCallCount("DosFreeModule"), std::string(service) == "DosLoadModule" ? 0u : 1u);
    }
}

TEST_F(Enumeration, StoreHearsEachApplicationInOrder)
{
    wks::ReplyQueueRequester(Requester({{"EDIT", 12}, {"CALC", 30}}, 2));
    wks::ReplyQueueParameterQuery(
        Reply({{u"ZRC_SETUP_POST", u"dpost"}, {u"ZRC_FOLDER", u"f"}, {u"ZRC_SETUP_PRE", u"dpre"}}));
    wks::ReplyQueueParameterQuery(Reply({{u"ZRC_SETUP_POST", u"upost"}}));
    // A failed domain query does not stop the user query for CALC. It also produces no
    // AppStoreSetParameters call for that level, unlike a successful reply with no records.
    wks::ReplyQueueParameterQuery(Failure(NERR_AppNotFound));
    wks::ReplyQueueParameterQuery(Reply({{u"ZRC_SETUP_PRE", u"cpre"}}));
    EnumerateAssignedApplications("\\\\TESTDC");
    std::vector<wks::JournalEntry> journal = wks::JournalTake();

    std::vector<std::string> order;
    for (const auto &entry : journal) {
        if (entry.service == "AppStoreWriteValue") {
            size_t name = entry.arguments.find("ZRC_SETUP_");
            // Only setup texts may be written to the store, so a write of ZRC_FOLDER would fail
            // here. The check also protects substr, which throws when given npos as its start.
            ASSERT_NE(name, std::string::npos) << entry.arguments;
            // Cuts the parameter name out of the arguments, up to the next comma; with no comma
            // the count is huge and substr stops at the end of the text.
            order.push_back("write " + entry.arguments.substr(name, entry.arguments.find(',', name) - name));
        } else if (entry.service == "AppStoreAddApplication" || entry.service == "AppStoreSetParameters") {
            order.push_back(entry.service + "(" + entry.arguments + ")");
        } else if (entry.service.rfind("AppStore", 0) == 0 || entry.service == "NetZrQueryAppParameters") {
            order.push_back(entry.service);
        }
    }
    // An application is added before its parameters, and a level's setup texts are written, in
    // reply order, before that level's AppStoreSetParameters. Its numbers are the pair count and
    // the level: EDIT,3,0 counts all three domain pairs although only two were written.
    EXPECT_EQ(order, (std::vector<std::string>{
                         "AppStoreSetDomainController",
                         "AppStoreAddApplication(EDIT)",
                         "NetZrQueryAppParameters",
                         "write ZRC_SETUP_POST",
                         "write ZRC_SETUP_PRE",
                         "AppStoreSetParameters(EDIT,3,0)",
                         "NetZrQueryAppParameters",
                         "write ZRC_SETUP_POST",
                         "AppStoreSetParameters(EDIT,1,1)",
                         "AppStoreAddApplication(CALC)",
                         "NetZrQueryAppParameters",
                         "NetZrQueryAppParameters",
                         "write ZRC_SETUP_PRE",
                         "AppStoreSetParameters(CALC,1,1)",
                     }));
    ASSERT_EQ(TableIds(), (std::vector<std::string>{"EDIT", "CALC"}));
    // The table keeps every pair in reply order, including ZRC_FOLDER, which the store was not
    // sent as a value.
    EXPECT_EQ(LevelPairs(applicationTable.entries[0], LEVEL_DOMAIN),
              (Pairs{{"ZRC_SETUP_POST", "dpost"}, {"ZRC_FOLDER", "f"}, {"ZRC_SETUP_PRE", "dpre"}}));
    EXPECT_EQ(LevelPairs(applicationTable.entries[0], LEVEL_USER), (Pairs{{"ZRC_SETUP_POST", "upost"}}));
    EXPECT_EQ(applicationTable.entries[1].domainCount, 0u);
    EXPECT_EQ(LevelPairs(applicationTable.entries[1], LEVEL_USER), (Pairs{{"ZRC_SETUP_PRE", "cpre"}}));
}

TEST_F(Enumeration, DomainLevelWithoutMemorySkipsTheUserLevel)
{
    wks::ReplyQueueRequester(Requester({{"EDIT", 12}, {"CALC", 12}}, 2));
    wks::ReplyQueueParameterQuery(Reply({{u"D", u"1"}}));
    wks::ReplyQueueParameterQuery(Reply({{u"U", u"2"}}));
    // The table itself is allocation 1, which is why the first query buffer is number 2.
    wks::FaultInject("DosAllocMem", 2, ERROR_NOT_ENOUGH_MEMORY); // EDIT's first query buffer
    EnumerateAssignedApplications("\\\\TESTDC");
    // EDIT makes no query at all, so CALC takes both queued replies: D for the domain level, where
    // the user name is null, and U for the user level.
    EXPECT_EQ(Calls(wks::JournalTake(), "NetZr"),
              (std::vector<std::string>{"NetZrQueryAppParameters(\\\\TESTDC,null,CALC)",
                                        "NetZrQueryAppParameters(\\\\TESTDC,alice,CALC)"}));
    ASSERT_EQ(TableIds(), (std::vector<std::string>{"EDIT", "CALC"}));
    EXPECT_EQ(applicationTable.entries[0].domainCount + applicationTable.entries[0].userCount, 0u);
    EXPECT_EQ(LevelPairs(applicationTable.entries[1], LEVEL_USER), (Pairs{{"U", "2"}}));
}

// The store does not depend on the table: with no memory for the table, the application, its setup
// text and both levels' parameters still reach the store.
TEST_F(Enumeration, WithoutTableApplicationsAreStillRecorded)
{
    wks::ReplyQueueRequester(Requester({{"EDIT", 12}}, 1));
    wks::ReplyQueueParameterQuery(Reply({{u"ZRC_SETUP_PRE", u"a"}}));
    wks::ReplyQueueParameterQuery(Reply({}));
    wks::FaultInject("DosAllocMem", 1, ERROR_NOT_ENOUGH_MEMORY); // the table
    EnumerateAssignedApplications("\\\\TESTDC");
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    EXPECT_EQ(applicationTable.entries, nullptr);
    EXPECT_EQ(applicationTable.count, 0u);
    EXPECT_EQ(CountService(journal, "AppStoreAddApplication"), 1u);
    EXPECT_EQ(CountService(journal, "AppStoreWriteValue"), 1u);
    EXPECT_EQ(CountService(journal, "AppStoreSetParameters"), 2u);
}

// Two applications, both levels, a setup text, an enlarged buffer and missing texts: every
// allocation of the system is made at least once.
void QueueFaultLoopReplies()
{
    // A failed allocation can skip queries and leave replies unused; without this reset they would
    // be handed to the wrong queries of the next run.
    wks::ReplyReset();
    wks::ReplyQueueRequester(Requester({{"EDIT", 12}, {"CALC", 20}}, 2));
    wks::ParameterReply large = Reply({{u"ZRC_FOLDER", std::u16string(5000, u'f')}, {std::nullopt, u"x"}});
    // The first answer reports the size needed, over 10000 bytes for the 5000 two-byte characters
    // alone, so the domain query for EDIT is repeated with a larger buffer and takes the next
    // reply.
    wks::ReplyQueueParameterQuery(Failure(NERR_BufTooSmall, static_cast<uint32_t>(large.bytes.size())));
    wks::ReplyQueueParameterQuery(large);
    wks::ReplyQueueParameterQuery(Reply({{u"ZRC_SETUP_PRE", u"a"}, {u"NOVALUE", std::nullopt}}));
    wks::ReplyQueueParameterQuery(Reply({{u"ZRC_SETUP_POST", u"b"}}));
    wks::ReplyQueueParameterQuery(Reply({{u"X", u"1"}, {u"Y", u"2"}}));
}

// A run without faults counts the allocations, then one run for each number makes just that
// allocation fail. Whichever it is, the table must stay consistent, both applications must reach
// the store and no block may be left behind.
TEST_F(Enumeration, EveryAllocationMayFail)
{
    QueueFaultLoopReplies();
    wks::FaultReset();
    EnumerateAssignedApplications("\\\\TESTDC");
    uint64_t allocations = wks::FaultCallCount("DosAllocMem");
    // Keeps the loop below from passing with little or nothing to try.
    ASSERT_GT(allocations, 15u);
    ReleaseTable();
    ASSERT_EQ(wks::AllocationsOutstanding(), allocationsAtStart_);

    for (uint64_t n = 1; n <= allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        QueueFaultLoopReplies();
        // The reset comes before the injection because it clears faults, and the allocation number
        // n is meant to count from the start of this run.
        wks::FaultReset();
        wks::FaultInject("DosAllocMem", n, ERROR_NOT_ENOUGH_MEMORY);
        wks::JournalStart();
        EnumerateAssignedApplications("\\\\TESTDC");
        std::vector<wks::JournalEntry> journal = wks::JournalTake();

        EXPECT_EQ(TableFault(), "");
        EXPECT_EQ(CountService(journal, "AppStoreAddApplication"), 2u);
        std::vector<std::string> ids = TableIds();
        // The table either could not be allocated and is empty, or lists both applications; losing
        // parameters must not remove an application's entry.
        EXPECT_TRUE(ids.empty() || ids == (std::vector<std::string>{"EDIT", "CALC"}));
        char buffer[16] = "";
        // The result is ignored because X may have been lost with the failed allocation; the
        // lookup only has to cope with a partly filled or absent table.
        QueryApplicationParameter("CALC", "X", buffer, sizeof buffer);
        ReleaseTable();
        EXPECT_EQ(wks::AllocationsOutstanding(), allocationsAtStart_);
    }
}

} // namespace
