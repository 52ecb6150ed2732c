// Parameter retrieval of one level: the query and its one enlargement, what the records
// leave in the pair list and the store, records whose texts are damaged, and double-byte
// texts.
#include "catalogue_fixture.h"

#include "platform/lanapi.h"

namespace {

using namespace cattest;

class Retrieval : public CatalogueTest {
protected:
    // entry_ is the test's own and not part of applicationTable, so both of its lists are released
    // here. After a test that has cleared entry_, these calls get a null list and a count of 0.
    void TearDown() override
    {
        ReleaseParameterPairs(entry_.domainPairs, entry_.domainCount);
        ReleaseParameterPairs(entry_.userPairs, entry_.userCount);
        CatalogueTest::TearDown();
    }

    // The empty braces start it with null lists and zero counts, which TearDown relies on when a
    // test fills one level only or none.
    ApplicationEntry entry_{};
};

// A value that makes the reply larger than the first query buffer.
const std::u16string LARGE_VALUE(5000, u'v');

struct RetrievalCase {
    const char *name;
    std::vector<wks::ParameterReply> replies;
    // Counts DosAllocMem calls from 1: the first is the query buffer, the second the larger buffer
    // for the repeated query.
    uint64_t allocationToFail; // 0: none
    // It is 0 just where the first buffer cannot be allocated. A failed query, or a level that
    // ends without pairs, still gives 1.
    ULONG result;
    Pairs pairs; // the domain level afterwards
    size_t queries;
    size_t parameterHandOvers;            // AppStoreSetParameters calls
    // The length includes the terminator: "b" is written with 2 and "aaa" with 4.
    std::vector<std::string> setupWrites; // AppStoreWriteValue arguments: ID, name, length
};

std::vector<RetrievalCase> RetrievalCases()
{
    // Built ahead of the list because its byte count is needed twice: as the size the failing
    // first answer asks for, and as the records the second answer delivers.
    wks::ParameterReply large = Reply({{u"BIG", LARGE_VALUE}});
    // Some cases queue a reply that must stay unfetched: after a needed size of 0, one query and
    // no pairs show that X=1 was not asked for. In the case about positions, a record without a
    // name loses its value v0 as well but keeps its slot, so five records give five pairs.
    return {
        {"reply fits the first buffer", {Reply({{u"ZRC_FOLDER", u"f"}, {u"X", u"1"}})}, 0, 1, {{"ZRC_FOLDER", "f"}, {"X", "1"}}, 1, 1, {}},
        {"larger reply asked for once with the size needed",
         {Failure(NERR_BufTooSmall, static_cast<uint32_t>(large.bytes.size())), large},
         0,
         1,
         {{"BIG", std::string(5000, 'v')}},
         2,
         1,
         {}},
        {"second too-small ends the level", {Failure(NERR_BufTooSmall, 9000), Failure(NERR_BufTooSmall, 9000)}, 0, 1, {}, 2, 0, {}},
        {"needed size 0 is not retried", {Failure(NERR_BufTooSmall, 0), Reply({{u"X", u"1"}})}, 0, 1, {}, 1, 0, {}},
        {"larger buffer not allocated", {Failure(NERR_BufTooSmall, 9000), Reply({{u"X", u"1"}})}, 2, 1, {}, 1, 0, {}},
        {"first buffer not allocated", {Reply({{u"X", u"1"}})}, 1, 0, {}, 0, 0, {}},
        {"query fails", {Failure(NERR_AppNotFound)}, 0, 1, {}, 1, 0, {}},
        {"no records: no pairs, still handed over", {Reply({})}, 0, 1, {}, 1, 1, {}},
        {"records keep their positions",
         {Reply({{std::nullopt, u"v0"}, {u"B", u"v1"}, {u"C", std::nullopt}, {std::nullopt, std::nullopt}, {u"E", u"v4"}})},
         0,
         1,
         {{std::nullopt, std::nullopt}, {"B", "v1"}, {"C", std::nullopt}, {std::nullopt, std::nullopt}, {"E", "v4"}},
         1,
         1,
         {}},
        {"setup texts go to the store in record order",
         {Reply({{u"ZRC_SETUP_POST", u"b"}, {u"X", u"1"}, {u"ZRC_SETUP_PRE", u"aaa"}})},
         0,
         1,
         {{"ZRC_SETUP_POST", "b"}, {"X", "1"}, {"ZRC_SETUP_PRE", "aaa"}},
         1,
         1,
         {"EDITOR,ZRC_SETUP_POST,2", "EDITOR,ZRC_SETUP_PRE,4"}},
        {"setup name in other case stays out of the store", {Reply({{u"zrc_setup_pre", u"x"}})}, 0, 1, {{"zrc_setup_pre", "x"}}, 1, 1, {}},
        {"setup name without value writes nothing", {Reply({{u"ZRC_SETUP_PRE", std::nullopt}})}, 0, 1, {{"ZRC_SETUP_PRE", std::nullopt}}, 1, 1, {}},
        // Code page 850 has no character for U+65E5.
        {"texts the code page cannot hold",
         {Reply({{u"\u65e5", u"v"}, {u"ZRC_SETUP_PRE", u"\u65e5"}, {u"ZRC_SETUP_POST", u"ok"}})},
         0,
         1,
         {{std::nullopt, std::nullopt}, {"ZRC_SETUP_PRE", std::nullopt}, {"ZRC_SETUP_POST", "ok"}},
         1,
         1,
         {"EDITOR,ZRC_SETUP_POST,3"}},
    };
}

TEST_F(Retrieval, QueriesKeepsAndHandsOver)
{
    for (const RetrievalCase &c : RetrievalCases()) {
        SCOPED_TRACE(c.name);
        // A case may leave a reply in the queue, which would otherwise answer the first query of
        // the next case.
        wks::ReplyReset();
        for (const auto &reply : c.replies)
            wks::ReplyQueueParameterQuery(reply);
        wks::FaultReset();
        if (c.allocationToFail != 0)
            wks::FaultInject("DosAllocMem", c.allocationToFail, ERROR_NOT_ENOUGH_MEMORY);
        // Started after the replies and the fault are set up, and taken right after the call, so
        // the counts below cover this one retrieval.
        wks::JournalStart();

        EXPECT_EQ(RetrieveApplicationParameters("EDITOR", LEVEL_DOMAIN, &entry_), c.result);
        std::vector<wks::JournalEntry> journal = wks::JournalTake();

        EXPECT_EQ(LevelPairs(entry_, LEVEL_DOMAIN), c.pairs);
        EXPECT_EQ(entry_.userCount, 0u);
        // Pointer and count must agree: a list is null exactly when it has no pairs, also after a
        // failed query or allocation.
        EXPECT_EQ(entry_.domainPairs == nullptr, entry_.domainCount == 0);
        EXPECT_EQ(CountService(journal, "NetZrQueryAppParameters"), c.queries);
        EXPECT_EQ(CountService(journal, "AppStoreSetParameters"), c.parameterHandOvers);
        std::vector<std::string> writes;
        for (const auto &call : journal)
            if (call.service == "AppStoreWriteValue")
                writes.push_back(call.arguments);
        // Compares the order as well as the content: POST comes before PRE when the records come
        // that way round.
        EXPECT_EQ(writes, c.setupWrites);

        // The list is released before entry_ is cleared, since clearing drops the only pointer to
        // it. Without the clearing, TearDown would release the last case's list a second time.
        ReleaseParameterPairs(entry_.domainPairs, entry_.domainCount);
        entry_ = {};
        // A case that ends before the chosen allocation would leave its fault armed for later
        // calls.
        wks::FaultReset();
    }
}

TEST_F(Retrieval, LevelDecidesTheUserName)
{
    // Replies are handed out in the order queued, so D answers the domain query and U the user
    // query.
    wks::ReplyQueueParameterQuery(Reply({{u"D", u"1"}}));
    wks::ReplyQueueParameterQuery(Reply({{u"U", u"2"}}));
    ASSERT_EQ(RetrieveApplicationParameters("EDITOR", LEVEL_DOMAIN, &entry_), 1u);
    ASSERT_EQ(RetrieveApplicationParameters("EDITOR", LEVEL_USER, &entry_), 1u);
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    // The domain level asks with a null user name, the user level with the name of the logged-on
    // user.
    EXPECT_EQ(Calls(journal, "NetZr"),
              (std::vector<std::string>{"NetZrQueryAppParameters(\\\\TESTDC,null,EDITOR)",
                                        "NetZrQueryAppParameters(\\\\TESTDC,alice,EDITOR)"}));
    // Both calls used the same entry, so this also shows that the user level's retrieval leaves
    // the domain's list as it was.
    EXPECT_EQ(LevelPairs(entry_, LEVEL_DOMAIN), (Pairs{{"D", "1"}}));
    EXPECT_EQ(LevelPairs(entry_, LEVEL_USER), (Pairs{{"U", "2"}}));
}

// The ID's conversion is not a gate: the query is asked in any case, with an ID that is
// empty rather than unterminated.
TEST_F(Retrieval, IdThatDoesNotConvertIsStillAskedFor)
{
    wks::ReplyQueueParameterQuery(Failure(NERR_AppNotFound));
    wks::FaultInject("UniStrToUcs", 1, ULS_ILLEGALSEQUENCE);
    EXPECT_EQ(RetrieveApplicationParameters("EDITOR", LEVEL_DOMAIN, &entry_), 1u);
    // Nothing stands between the last comma and the bracket: the ID reached the query as an empty
    // text.
    EXPECT_EQ(Calls(wks::JournalTake(), "NetZr"),
              (std::vector<std::string>{"NetZrQueryAppParameters(\\\\TESTDC,null,)"}));
    EXPECT_EQ(entry_.domainCount, 0u);
}

TEST_F(Retrieval, WithoutTableEntryOnlyTheStoreHears)
{
    // A setup name is used because it causes both kinds of store call, the single value and the
    // whole parameter set. A name such as X would cause only the second.
    wks::ReplyQueueParameterQuery(Reply({{u"ZRC_SETUP_PRE", u"a"}}));
    ASSERT_EQ(RetrieveApplicationParameters("EDITOR", LEVEL_DOMAIN, nullptr), 1u);
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    EXPECT_EQ(CountService(journal, "AppStoreWriteValue"), 1u);
    EXPECT_EQ(CountService(journal, "AppStoreSetParameters"), 1u);
}

// Damaged records, each given in a buffer of exactly its size.
class Records : public Retrieval {};

// One record NAME=VALUE; the name at 28, the value at 38.
std::vector<uint8_t> OneRecord() { return wks::BuildParameterRecords({{u"NAME", u"VALUE"}}); }

// Writes the value low byte first, so 0x10000 becomes 00 00 01 00. Going byte by byte needs no
// alignment. The field offset is not checked, so field + 3 must lie inside the image.
void PutField(std::vector<uint8_t> &image, size_t field, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        image[field + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct RecordCase {
    const char *name;
    std::vector<uint8_t> image;
    ULONG count;
    Pairs pairs;
};

std::vector<RecordCase> RecordCases()
{
    // The image is 50 bytes long: 28 for the record, 10 for NAME and 12 for VALUE, each with a
    // two-byte terminator.
    std::vector<uint8_t> base = OneRecord();
    // Works on a copy of the base, so each case has just one field damaged.
    auto patched = [&](size_t field, uint32_t value) {
        std::vector<uint8_t> image = base;
        PutField(image, field, value);
        return image;
    };
    // Two bytes are one code unit, the terminator of VALUE. The text then runs up to the buffer's
    // end at byte 48 without a zero.
    std::vector<uint8_t> unterminated(base.begin(), base.end() - 2);
    // One byte less than the 28 a record takes, so not even the first record can be read.
    std::vector<uint8_t> tooShort(base.begin(), base.begin() + 27);
    // A name that cannot be read costs the value too, while a value that cannot be read leaves the
    // name. A count of 1000 over one record gives one pair, as the bytes present set the limit.
    return {
        {"whole record", base, 1, {{"NAME", "VALUE"}}},
        {"name at the buffer's end", patched(PARAMETER_RECORD_NAME, static_cast<uint32_t>(base.size())), 1, {{std::nullopt, std::nullopt}}},
        {"name far outside", patched(PARAMETER_RECORD_NAME, 0xFFFFFFF0u), 1, {{std::nullopt, std::nullopt}}},
        {"name at an odd offset", patched(PARAMETER_RECORD_NAME, 29), 1, {{std::nullopt, std::nullopt}}},
        {"value outside", patched(PARAMETER_RECORD_VALUE, 0x10000), 1, {{"NAME", std::nullopt}}},
        {"value without terminator", unterminated, 1, {{"NAME", std::nullopt}}},
        {"count beyond the records", base, 1000, {{"NAME", "VALUE"}}},
        {"buffer shorter than a record", tooShort, 1, {}},
    };
}

TEST_F(Records, DamagedTextsAreAbsent)
{
    for (const RecordCase &c : RecordCases()) {
        SCOPED_TRACE(c.name);
        KeepParameterRecords("EDITOR", c.image.data(), c.image.size(), c.count, LEVEL_DOMAIN, &entry_);
        EXPECT_EQ(LevelPairs(entry_, LEVEL_DOMAIN), c.pairs);
        ReleaseParameterPairs(entry_.domainPairs, entry_.domainCount);
        entry_ = {};
    }
}

TEST_F(Records, KeepingTwiceReplacesTheList)
{
    std::vector<uint8_t> image = OneRecord();
    KeepParameterRecords("EDITOR", image.data(), image.size(), 1, LEVEL_USER, &entry_);
    KeepParameterRecords("EDITOR", image.data(), image.size(), 1, LEVEL_USER, &entry_);
    // One pair, not two: the second call must not append to what the first one left.
    EXPECT_EQ(LevelPairs(entry_, LEVEL_USER), (Pairs{{"NAME", "VALUE"}}));
    EXPECT_EQ(entry_.domainCount, 0u);
}

// Double-byte code page 932: a character takes two bytes in the code page but one code unit.
class DoubleByteRetrieval : public CatalogueTest {
protected:
    DoubleByteRetrieval() : CatalogueTest("932") {}
};

TEST_F(DoubleByteRetrieval, TextsLongerInTheCodePageArriveWhole)
{
    const char JAPANESE[] = "\x93\xfa\x96\x7b\x8c\xea"; // three characters, six bytes
    // Three characters are three code units but six code-page bytes, seven with the terminator. A
    // buffer sized by the number of code units would cut them.
    wks::ReplyQueueParameterQuery(Reply({{u"ZRC_FOLDER", u"\u65e5\u672c\u8a9e"}, {u"\u65e5\u672c", u"x"}, {u"ZRC_SETUP_PRE", u"\u65e5\u672c\u8a9e"}}));
    // The entry has to be one of applicationTable, because the lookup at the end searches there
    // and finds it by the ID set below.
    AllocateApplicationTable(1);
    ASSERT_EQ(applicationTable.count, 1u);
    strcpy(applicationTable.entries[0].id, "EDITOR");
    ASSERT_EQ(RetrieveApplicationParameters("EDITOR", LEVEL_DOMAIN, &applicationTable.entries[0]), 1u);
    EXPECT_EQ(LevelPairs(applicationTable.entries[0], LEVEL_DOMAIN),
              (Pairs{{"ZRC_FOLDER", JAPANESE}, {"\x93\xfa\x96\x7b", "x"}, {"ZRC_SETUP_PRE", JAPANESE}}));
    // The store is given the code-page bytes and the terminator, not the UCS-2 length.
    EXPECT_EQ(Calls(wks::JournalTake(), "AppStoreWriteValue"),
              (std::vector<std::string>{"AppStoreWriteValue(EDITOR,ZRC_SETUP_PRE,7)"}));
    char buffer[261] = "";
    EXPECT_EQ(QueryApplicationParameter("editor", "ZRC_FOLDER", buffer, sizeof buffer), 1u);
    EXPECT_STREQ(buffer, JAPANESE);
}

} // namespace
