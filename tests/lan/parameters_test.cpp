// The parameter query: the records of both levels in file order with their UCS-2 texts,
// the size needed for a small buffer, refusals, and crafted replies.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "lan_fixture.h"
#include "platform/lanapi.h"

namespace {

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;

// Fills the buffer before a query. It is not zero, so a written terminator shows up as a change
// too.
constexpr uint8_t UNTOUCHED = 0xA5;
// Put into the output fields before the call, so a test can tell "left alone" from a real answer
// of 0.
constexpr ULONG UNSET = 0xBEEF;

struct Answer {
    APIRET result = 0;
    ULONG recordCount = UNSET;
    ULONG sizeNeeded = UNSET;
    ULONG reference = UNSET;
    // Exactly as long as the size told to the query, so reading the answer stays within what was
    // offered.
    std::vector<uint8_t> buffer;

    // An empty buffer counts as untouched, which the row of size 0 below relies on.
    bool BufferUntouched() const
    {
        for (uint8_t byte : buffer)
            if (byte != UNTOUCHED)
                return false;
        return true;
    }
};

// Without a user a null pointer is passed, which asks for the domain level; a name asks for that
// user's own parameters. The last two arguments default to values that the query accepts, and a
// test changes one to see it refused.
Answer Ask(const char *server, const std::u16string &appId, const std::optional<std::u16string> &user, ULONG size,
           ULONG one = 1, ULONG fields = 0x0F00)
{
    Answer answer;
    answer.buffer.assign(size, UNTOUCHED);
    ULONG reserved = 0;
    // Starts as the buffer's size and not as UNSET, which is why a refused query is expected to
    // leave 8096 here.
    answer.sizeNeeded = size;
    answer.result = NetZrQueryAppParameters(server, &answer.reference, reinterpret_cast<const UniChar *>(appId.c_str()),
                                            user ? reinterpret_cast<const UniChar *>(user->c_str()) : nullptr, one,
                                            fields, answer.buffer.data(), size, &answer.recordCount, &reserved,
                                            &answer.sizeNeeded, 0);
    return answer;
}

// The records' texts, each read through its pointer field within the buffer; a text that
// lies before the end of the records, or outside the buffer, fails the test.
Pairs Decode(const Answer &answer)
{
    Pairs pairs;
    const uint8_t *records = answer.buffer.data();
    size_t size = answer.buffer.size();
    // The count comes from the answer and may be larger than the buffer allows, or still be UNSET
    // after a refusal. The second condition stops at the last record that fits whole.
    for (ULONG i = 0; i < answer.recordCount && (i + 1) * PARAMETER_RECORD_SIZE <= size; ++i) {
        const uint8_t *record = records + i * PARAMETER_RECORD_SIZE;
        // The pointer fields hold offsets from the start of the buffer, not from the record. With
        // ten records of 28 bytes, no name may start before byte 280.
        EXPECT_GE(lantest::Le32(record + PARAMETER_RECORD_NAME), answer.recordCount * PARAMETER_RECORD_SIZE);
        std::optional<std::u16string> name = lantest::UcsAt(records, size, i * PARAMETER_RECORD_SIZE + PARAMETER_RECORD_NAME);
        std::optional<std::u16string> value =
            lantest::UcsAt(records, size, i * PARAMETER_RECORD_SIZE + PARAMETER_RECORD_VALUE);
        EXPECT_TRUE(name && value) << "record " << i;
        // A text that could not be read becomes "?", so the pairs stay in step with the records
        // and the comparison shows which one is wrong.
        pairs.emplace_back(name.value_or(u"?"), value.value_or(u"?"));
    }
    return pairs;
}

// Each text takes two bytes a unit and a terminator of two more. The pair A and 1 thus needs 28 +
// 2 × (1 + 1 + 1 + 1) = 36 bytes.
ULONG ImageSize(const Pairs &pairs)
{
    ULONG size = 0;
    for (const auto &[name, value] : pairs)
        size += PARAMETER_RECORD_SIZE + 2 * (name.size() + 1 + value.size() + 1);
    return size;
}

const char *const DC = "\\\\OFFICEDC";

class ParameterQuery : public lantest::LanTest {
protected:
    void SetUp() override
    {
        // The base comes first: it creates the temporary home and clears faults and replies left
        // by an earlier test, before the example is put in force.
        LanTest::SetUp();
        UseDomainFile(lantest::Example("office.toml"));
    }
};

// The order is part of the expectation, as the pairs are compared as a sequence. The small-buffer
// test also computes its size from this list, so it must match the example file exactly.
const Pairs EDITOR_DOMAIN = {
    {u"ZRC_FOLDER", u"TITLE=Tools;OBJECTID=<ZR_TOOLS>;ZRC_CHILD_SETUP=TOOLS_SUB"},
    {u"TOOLS_SUB", u"TITLE=Editors"},
    {u"ZRC_SETUP_PRE", u"MINIMIZED=NO"},
    {u"ZRC_SETUP_POST", u"STARTUPDIR=/srv/office"},
    {u"LINUX_EXEC", u"editor %F"},
    {u"LINUX_TERMINAL", u"yes"},
    {u"LINUX_ICON", u"accessories-text-editor"},
    {u"LINUX_CATEGORIES", u"Utility;TextEditor"},
    {u"LINUX_COMMENT", u"Edit plain text files"},
    {u"LINUX_MIMETYPES", u"text/plain"},
};

TEST_F(ParameterQuery, RecordsOfEachLevelInFileOrder)
{
    struct Row {
        const char *name;
        const char *server;
        std::u16string appId;
        std::optional<std::u16string> user;
        Pairs pairs;
        // In these rows 0 for the domain level and 1 for the user level, even where the user has
        // no parameters and the answer holds no records.
        ULONG reference;
    };
    const Row rows[] = {
        {"DomainLevel", DC, u"EDITOR", std::nullopt, EDITOR_DOMAIN, 0},
        {"ThreeFoldersDeep", DC, u"SHEET", std::nullopt, {{u"ZRC_FOLDER", u"TITLE=Office;OBJECTID=<ZR_OFFICE>;ZRC_CHILD_SETUP=OFFICE_CALC"}, {u"OFFICE_CALC", u"TITLE=Calculation;OBJECTID=<ZR_CALC>;ZRC_CHILD_SETUP=CALC_SHEETS"}, {u"CALC_SHEETS", u"TITLE=Spreadsheets"}, {u"ZRC_SETUP_POST", u"STARTUPDIR=/srv/office/sheets"}, {u"LINUX_EXEC", u"xdg-open https://www.libreoffice.org/discover/calc/"}, {u"LINUX_ICON", u"x-office-spreadsheet"}, {u"LINUX_CATEGORIES", u"Office;Spreadsheet"}}, 0},
        {"NoFolderChain", DC, u"CLOCK", std::nullopt, {{u"LINUX_EXEC", u"watch -t -n 1 date"}, {u"LINUX_TERMINAL", u"yes"}, {u"LINUX_ICON", u"x-office-calendar"}, {u"LINUX_CATEGORIES", u"Utility;Clock"}}, 0},
        {"UserLevel", DC, u"EDITOR", u"alice", {{u"ZRC_SETUP_POST", u"STARTUPDIR=/home/alice"}}, 1},
        {"UserLevelAnyCase", "\\\\officedc", u"editor", u"ALICE", {{u"ZRC_SETUP_POST", u"STARTUPDIR=/home/alice"}}, 1},
        {"UserWithoutParameters", DC, u"SHEET", u"alice", {}, 1},
        {"UserLevelOnlyText", DC, u"LEDGER", u"bob", {{u"ZRC_SETUP_POST", u"STARTUPDIR=/srv/office/accounts"}}, 1},
        {"PrivateDomainLevel", DC, u"LEDGER", std::nullopt, {{u"ZRC_FOLDER", u"TITLE=Office;OBJECTID=<ZR_OFFICE>;ZRC_CHILD_SETUP=LEDGER_SUB"}, {u"LEDGER_SUB", u"TITLE=Accounts"}, {u"ZRC_SETUP_PRE", u"TITLE=General Ledger"}, {u"LINUX_EXEC", u"xdg-open https://www.gnucash.org/"}, {u"LINUX_ICON", u"accessories-calculator"}, {u"LINUX_CATEGORIES", u"Office;Finance"}}, 0},
    };
    for (const Row &row : rows) {
        Answer answer = Ask(row.server, row.appId, row.user, 8096);
        ASSERT_EQ(answer.result, 0u) << row.name;
        EXPECT_EQ(answer.recordCount, row.pairs.size()) << row.name;
        EXPECT_EQ(Decode(answer), row.pairs) << row.name;
        EXPECT_EQ(answer.sizeNeeded, ImageSize(row.pairs)) << row.name;
        EXPECT_EQ(answer.reference, row.reference) << row.name;
        // The byte just after the image must be unchanged, so the size reported is also the end of
        // what was written.
        EXPECT_EQ(answer.buffer[ImageSize(row.pairs)], UNTOUCHED) << row.name;
    }
    // An application without parameters answers no records.
    UseDomain("[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\OFFICEDC\"\n[applications.BARE]\ntitle = \"Bare\"\n");
    Answer bare = Ask(DC, u"BARE", std::nullopt, 8096);
    ASSERT_EQ(bare.result, 0u);
    EXPECT_EQ(bare.recordCount, 0u);
}

TEST_F(ParameterQuery, SmallBufferGetsTheSizeNeededAndNothingElse)
{
    ULONG needed = ImageSize(EDITOR_DOMAIN);
    // No room at all, one byte less than a single record, and one byte less than the whole image.
    // None of them may get a part of the answer.
    for (ULONG size : {0u, 27u, needed - 1}) {
        Answer answer = Ask(DC, u"EDITOR", std::nullopt, size);
        EXPECT_EQ(answer.result, static_cast<APIRET>(NERR_BufTooSmall)) << size;
        EXPECT_EQ(answer.sizeNeeded, needed) << size;
        EXPECT_EQ(answer.recordCount, UNSET) << size;
        EXPECT_EQ(answer.reference, UNSET) << size;
        EXPECT_TRUE(answer.BufferUntouched()) << size;
    }
    // The reported size must be enough as it stands, with no spare byte.
    Answer answer = Ask(DC, u"EDITOR", std::nullopt, needed);
    ASSERT_EQ(answer.result, 0u);
    EXPECT_EQ(Decode(answer), EDITOR_DOMAIN);
}

TEST_F(ParameterQuery, Refusals)
{
    struct Row {
        const char *name;
        const char *server;
        std::u16string appId;
        std::optional<std::u16string> user;
        ULONG one;
        APIRET result;
    };
    // Each row has one thing wrong, so its code belongs to that cause. The row with alice shows
    // that an unknown application is reported as such for a known user too.
    const Row rows[] = {
        {"EmptyServer", "", u"EDITOR", std::nullopt, 1, NERR_InvalidComputer},
        {"NoServer", nullptr, u"EDITOR", std::nullopt, 1, NERR_InvalidComputer},
        {"OtherServer", "\\\\ELSEWHERE", u"EDITOR", std::nullopt, 1, NERR_InvalidComputer},
        {"UnknownApplication", DC, u"NOPE", std::nullopt, 1, NERR_AppNotFound},
        {"UnknownApplicationForUser", DC, u"NOPE", u"alice", 1, NERR_AppNotFound},
        {"UnknownUser", DC, u"EDITOR", u"mallory", 1, NERR_UserNotFound},
        {"WrongConstant", DC, u"EDITOR", std::nullopt, 2, ERROR_INVALID_PARAMETER},
    };
    for (const Row &row : rows) {
        Answer answer = Ask(row.server, row.appId, row.user, 8096, row.one);
        EXPECT_EQ(answer.result, row.result) << row.name;
        EXPECT_EQ(answer.recordCount, UNSET) << row.name;
        // A refusal does not report a size: the value passed in comes back, unlike the
        // small-buffer case, which puts the needed size here.
        EXPECT_EQ(answer.sizeNeeded, 8096u) << row.name;
        EXPECT_TRUE(answer.BufferUntouched()) << row.name;
    }
    // Done after the loop, whose rows need the example in force. No domain file and a faulty one
    // give different codes; "[domain]" alone is faulty because it has neither name nor controller.
    unsetenv("WKS_DOMAIN");
    EXPECT_EQ(Ask(DC, u"EDITOR", std::nullopt, 8096).result, static_cast<APIRET>(NERR_WkstaNotStarted));
    UseDomain("[domain]\n");
    EXPECT_EQ(Ask(DC, u"EDITOR", std::nullopt, 8096).result, static_cast<APIRET>(NERR_DomainFileFaulty));
}

TEST_F(ParameterQuery, JapaneseTextsRoundTripInUcs2)
{
    UseCodePage("932");
    UseDomainFile(lantest::Example("office932.toml"));
    Answer domainLevel = Ask("\\\\TOKYODC", u"KEISAN", std::nullopt, 8096);
    ASSERT_EQ(domainLevel.result, 0u);
    // The answer is UCS-2 whatever the code page: 表 is one unit here, though it takes the two
    // bytes 95 5C in code page 932.
    EXPECT_EQ(Decode(domainLevel), (Pairs{{u"ZRC_FOLDER", u"TITLE=事務;ZRC_CHILD_SETUP=JIMU_KEISAN"},
                                          {u"JIMU_KEISAN", u"TITLE=計算;ZRC_CHILD_SETUP=KEISAN_HYOU"},
                                          {u"KEISAN_HYOU", u"TITLE=表"},
                                          {u"ZRC_SETUP_PRE", u"ZR_NODELETE=YES"},
                                          {u"LINUX_EXEC", u"xdg-open https://www.libreoffice.org/discover/calc/"},
                                          {u"LINUX_ICON", u"x-office-spreadsheet"},
                                          {u"LINUX_CATEGORIES", u"Office;Spreadsheet"}}));
    Answer userLevel = Ask("\\\\TOKYODC", u"WAPURO", u"山田", 8096);
    ASSERT_EQ(userLevel.result, 0u);
    EXPECT_EQ(Decode(userLevel), (Pairs{{u"ZRC_SETUP_POST", u"STARTUPDIR=/home/山田"}}));
}

TEST_F(ParameterQuery, CraftedRepliesComeFirstExactlyAsGiven)
{
    // A missing text leaves its pointer at 0 and takes no space, not even for a terminator. Three
    // records of 28 bytes and four texts of 4 bytes make 100.
    std::vector<uint8_t> image = wks::BuildParameterRecords({{u"A", u"1"}, {std::nullopt, u"2"}, {u"C", std::nullopt}});
    ASSERT_EQ(image.size(), 3 * 28u + 4 + 4 + 4 + 4);
    EXPECT_EQ(lantest::Le32(image.data() + 28 + PARAMETER_RECORD_NAME), 0u);
    EXPECT_EQ(lantest::Le32(image.data() + 56 + PARAMETER_RECORD_VALUE), 0u);
    const auto used = static_cast<uint32_t>(image.size());
    wks::ReplyQueueParameterQuery({0, 3, used, 77, image});
    wks::ReplyQueueParameterQuery({0, 3, used, 0, image});
    wks::ReplyQueueParameterQuery({NERR_BufTooSmall, 0, 9000, 0, {}});

    // Queued replies are used up in order and come before any check of the arguments; the domain
    // would refuse this server, application and user.
    Answer full = Ask("\\\\ANYWHERE", u"NOPE", u"nobody", 200);
    EXPECT_EQ(full.result, 0u);
    EXPECT_EQ(full.recordCount, 3u);
    EXPECT_EQ(full.reference, 77u);
    EXPECT_EQ(full.sizeNeeded, used); // the bytes used, as the domain's answers give it
    EXPECT_TRUE(std::equal(image.begin(), image.end(), full.buffer.begin()));
    EXPECT_EQ(full.buffer[image.size()], UNTOUCHED);

    // Ten bytes hold not even one record, yet the reply still succeeds with the image cut to the
    // buffer, so callers can be tested against a damaged answer.
    Answer cut = Ask(DC, u"EDITOR", std::nullopt, 10);
    EXPECT_TRUE(std::equal(cut.buffer.begin(), cut.buffer.end(), image.begin()));

    Answer small = Ask(DC, u"EDITOR", std::nullopt, 100);
    EXPECT_EQ(small.result, static_cast<APIRET>(NERR_BufTooSmall));
    EXPECT_EQ(small.sizeNeeded, 9000u);

    // The three replies are used up, so the fourth query is answered from the domain file again.
    EXPECT_EQ(Ask(DC, u"EDITOR", std::nullopt, 8096).recordCount, EDITOR_DOMAIN.size());

    // A reply of no records is an empty image.
    EXPECT_TRUE(wks::BuildParameterRecords({}).empty());
    // An answer of no records is a success with size 0, and nothing is written to the buffer.
    wks::ReplyQueueParameterQuery({0, 0, 0, 0, wks::BuildParameterRecords({})});
    Answer none = Ask(DC, u"EDITOR", std::nullopt, 100);
    EXPECT_EQ(none.result, 0u);
    EXPECT_EQ(none.recordCount, 0u);
    EXPECT_EQ(none.sizeNeeded, 0u);
    EXPECT_TRUE(none.BufferUntouched());
}

TEST_F(ParameterQuery, FaultsAndJournal)
{
    wks::JournalStart();
    // Makes the first call fail with 59 and leaves the second alone, which then succeeds.
    wks::FaultInject("NetZrQueryAppParameters", 1, 59);
    Answer failed = Ask(DC, u"EDITOR", std::nullopt, 8096);
    EXPECT_EQ(failed.result, 59u);
    EXPECT_TRUE(failed.BufferUntouched());
    EXPECT_EQ(Ask(DC, u"EDITOR", u"alice", 8096).result, 0u);

    // The failed call is recorded as well, with its code. Entries are in the order of the calls,
    // and a missing user is written as "null".
    std::vector<wks::JournalEntry> entries = testsupport::EntriesOf(wks::JournalTake(), "NetZrQueryAppParameters");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].arguments, "\\\\OFFICEDC,null,EDITOR");
    EXPECT_EQ(entries[0].result, 59);
    EXPECT_EQ(entries[1].arguments, "\\\\OFFICEDC,alice,EDITOR");
    EXPECT_EQ(entries[1].result, 0);
}

} // namespace
