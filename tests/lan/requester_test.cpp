// The requester module UPMLAN, loaded as the system loads it: the entries of a user's
// applications, its refusals, and crafted replies.
#include <cstring>
#include <vector>

#include "lan/domain.h"
#include "lan_fixture.h"
#include "platform/doscalls.h"
#include "platform/lanapi.h"

namespace {

using lantest::Le16;

// Loads UPMLAN with DosLoadModule, resolves its one entry by name and calls it as an application
// would, checking the reply byte by byte. Tests choose the domain through WKS_DOMAIN or queue a
// crafted reply, then go through Call, which fills the shared buffer_ and count_. Walk decodes
// that reply, and Untouched proves that a refusal wrote nothing. Since both members outlive a
// call, a test must refill them before it can use Untouched again. Call passes no buffer size, so
// the buffer must hold the largest reply: 1365 entries of 12 bytes take 16380 of these 16384.
constexpr size_t BUFFER_SIZE = 16384;
// A fill value other than 0, so that a NUL written as padding or terminator shows as a change.
constexpr uint8_t UNTOUCHED = 0xA5;

class Requester : public lantest::LanTest {
protected:
    void SetUp() override
    {
        LanTest::SetUp();
        ASSERT_EQ(DosLoadModule(nullptr, 0, "UPMLAN", &module_), 0u);
        PFN entry = nullptr;
        // Ordinal 0 makes DosQueryProcAddr look the entry up by its name.
        ASSERT_EQ(DosQueryProcAddr(module_, 0, UPMLAN_ENTRY_NAME, &entry), 0u);
        // PFN is a generic function pointer. Calling through the cast is defined only while
        // PFN_NETUSERGETALLAPPS matches the entry's real signature, which the compiler cannot
        // check here.
        entry_ = reinterpret_cast<PFN_NETUSERGETALLAPPS>(reinterpret_cast<void (*)()>(entry));
        buffer_.assign(BUFFER_SIZE, UNTOUCHED);
    }

    void TearDown() override
    {
        // TearDown runs even when SetUp failed, so a module that never loaded leaves 0 here and is
        // not freed. The module goes before the base class takes its own set-up down.
        if (module_ != 0)
            DosFreeModule(module_);
        LanTest::TearDown();
    }

    USHORT Call(const char *server, const char *user) { return entry_(server, user, buffer_.data(), &count_); }

    // The IDs of the reply, each entry found through the length word of the one before.
    std::vector<std::string> Walk() const
    {
        std::vector<std::string> ids;
        size_t at = 0;
        // The count comes from the reply, so the second condition keeps a wrong count or length
        // from reading beyond the buffer: an entry is read only if all its 12 bytes lie inside.
        for (USHORT i = 0; i < count_ && at + 12 <= BUFFER_SIZE; ++i) {
            const uint8_t *entry = buffer_.data() + at;
            // An ID of ten bytes fills its field and has no NUL, hence strnlen with the limit 10.
            ids.emplace_back(reinterpret_cast<const char *>(entry), strnlen(reinterpret_cast<const char *>(entry), 10));
            // The length word follows the ten ID bytes. A length under 12 would put the next entry
            // inside this one, and 0 would read the same entry again, so the walk ends there.
            uint16_t length = Le16(entry + 10);
            if (length < 12)
                break;
            at += length;
        }
        return ids;
    }

    bool Untouched() const
    {
        for (uint8_t byte : buffer_)
            if (byte != UNTOUCHED)
                return false;
        // The count must be unchanged as well as the buffer: 0xBEEF is the value the member starts
        // with and the tests put back.
        return count_ == 0xBEEF;
    }

    HMODULE module_ = 0;
    PFN_NETUSERGETALLAPPS entry_ = nullptr;
    std::vector<uint8_t> buffer_;
    USHORT count_ = 0xBEEF;
};

TEST_F(Requester, ListsTheAssignedApplicationsInFileOrder)
{
    UseDomainFile(lantest::Example("office.toml"));
    struct Row {
        const char *name;
        const char *server;
        const char *user;
        std::vector<std::string> ids;
    };
    const Row rows[] = {
        {"NoServer", nullptr, "alice", {"EDITOR", "SHEET", "MAIL", "CLOCK"}},
        {"LogonServerAnyCase", "\\\\officedc", "ALICE", {"EDITOR", "SHEET", "MAIL", "CLOCK"}},
        {"PrivateApplication", "\\\\OFFICEDC", "bob", {"EDITOR", "SHEET", "MAIL", "LEDGER"}},
        {"OneApplication", nullptr, "guest", {"CLOCK"}},
    };
    for (const Row &row : rows) {
        // The row before may have left a longer reply. Without the refill, guest's single entry
        // would be followed by bob's second one, and the check of byte 12 would fail.
        buffer_.assign(BUFFER_SIZE, UNTOUCHED);
        ASSERT_EQ(Call(row.server, row.user), 0) << row.name;
        EXPECT_EQ(count_, row.ids.size()) << row.name;
        EXPECT_EQ(Walk(), row.ids) << row.name;
        // Each entry is the NUL-padded ID and the length word 12.
        for (size_t i = 0; i < row.ids.size(); ++i) {
            // Entries are found at multiples of 12 here, not through Walk, so the layout is
            // checked apart from the length words. For EDITOR, bytes 6 to 9 must be 0.
            const uint8_t *entry = buffer_.data() + i * 12;
            EXPECT_EQ(Le16(entry + 10), 12) << row.name;
            for (size_t pad = row.ids[i].size(); pad < 10; ++pad)
                EXPECT_EQ(entry[pad], 0) << row.name << " entry " << i;
        }
        // The first byte after the reply: four entries end at 48, so byte 48 must keep its fill.
        EXPECT_EQ(buffer_[row.ids.size() * 12], UNTOUCHED) << row.name;
    }
}

TEST_F(Requester, RefusesWithoutWritingAnything)
{
    struct Row {
        const char *name;
        const char *domain; // "" for none in force
        const char *server;
        const char *user;
        USHORT result;
    };
    // The rows keep only pointers into these strings, so both strings must outlive the loop.
    const std::string office = lantest::Example("office.toml").string();
    const std::string faulty =
        testsupport::WriteFile(*home_, "faulty.toml", std::string(lantest::DOMAIN_HEAD) + "[users.alice]\nshell = 1\n")
            .string();
    // A null server is accepted elsewhere with the same domain, but an empty one is refused like a
    // foreign name. A domain file that is missing gives the same result as a faulty one, while no
    // domain at all gives NERR_WkstaNotStarted.
    const Row rows[] = {
        {"UnknownUser", office.c_str(), nullptr, "mallory", NERR_UserNotFound},
        {"NoUser", office.c_str(), nullptr, nullptr, NERR_UserNotFound},
        {"OtherServer", office.c_str(), "\\\\ELSEWHERE", "alice", NERR_InvalidComputer},
        {"EmptyServer", office.c_str(), "", "alice", NERR_InvalidComputer},
        {"NoDomain", "", nullptr, "alice", NERR_WkstaNotStarted},
        {"FaultyDomain", faulty.c_str(), nullptr, "alice", NERR_DomainFileFaulty},
        {"MissingDomainFile", "/nonexistent/domain.toml", nullptr, "alice", NERR_DomainFileFaulty},
    };
    for (const Row &row : rows) {
        if (row.domain[0] != '\0')
            UseDomainFile(row.domain);
        else
            unsetenv("WKS_DOMAIN");
        buffer_.assign(BUFFER_SIZE, UNTOUCHED);
        // Reset together with the buffer, since Untouched compares both.
        count_ = 0xBEEF;
        EXPECT_EQ(Call(row.server, row.user), row.result) << row.name;
        EXPECT_TRUE(Untouched()) << row.name;
    }
}

// A domain that assigns one user `count` applications.
std::string ManyApplications(int count)
{
    std::string text = lantest::DOMAIN_HEAD, assigned;
    for (int i = 0; i < count; ++i) {
        std::string id = "A" + std::to_string(i);
        text += "[applications." + id + "]\ntitle = \"" + id + "\"\n";
        // The separator goes before each ID but the first: a count of 2 gives "A0", "A1". IDs run
        // from A0 to A followed by count - 1.
        assigned += (i ? ", \"" : "\"") + id + "\"";
    }
    return text + "[users.many]\napplications = [" + assigned + "]\n";
}

TEST_F(Requester, HoldsAtMost1365Applications)
{
    // The limit follows from the buffer: 1365 * 12 = 16380 fits into 16384, while 1366 * 12 =
    // 16392 does not.
    UseDomain(ManyApplications(1365));
    ASSERT_EQ(Call(nullptr, "many"), 0);
    EXPECT_EQ(count_, 1365);
    std::vector<std::string> ids = Walk();
    ASSERT_EQ(ids.size(), 1365u);
    EXPECT_EQ(ids.back(), "A1364");
    // Byte 16380 is the first of the four left over, too few for another entry.
    EXPECT_EQ(buffer_[16380], UNTOUCHED);

    // A file assigning more is served: the requester fails for that user alone, writing
    // nothing, and the domain check warns of it.
    std::filesystem::path tooMany =
        UseDomain(ManyApplications(1366) + "[users.few]\napplications = [\"A7\"]\n");
    buffer_.assign(BUFFER_SIZE, UNTOUCHED);
    count_ = 0xBEEF;
    EXPECT_EQ(Call(nullptr, "many"), NERR_BufTooSmall);
    EXPECT_TRUE(Untouched());
    // The domain still holds 1366 applications, but the limit applies to the user's own
    // assignment, here one.
    ASSERT_EQ(Call(nullptr, "few"), 0);
    EXPECT_EQ(Walk(), std::vector<std::string>{"A7"});
    std::vector<std::string> warnings;
    // Faults are returned and warnings go to the third argument, so a file over the limit counts
    // as sound.
    EXPECT_EQ(wks::DomainFileCheck(tooMany, 850, &warnings), std::vector<std::string>{});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(": warning: user many is assigned 1366 applications; the requester's reply holds "
                               "at most 1365, so the requester cannot answer for this user: the user gets no "
                               "applications"),
              std::string::npos)
        << warnings[0];
}

TEST_F(Requester, DoubleByteIdsAndUsers)
{
    UseCodePage("932");
    UseDomain(std::string(lantest::DOMAIN_HEAD) + "[applications.\"編集\"]\ntitle = \"t\"\n[users.\"山田\"]\n"
                                                  "applications = [\"編集\"]\n");
    // The second bytes 0x52 and 0x63 are also the ASCII letters R and c. User names match in any
    // case, so folding byte by byte would turn 0x63 into 0x43 and name another character.
    std::string user = "\x8e\x52\x93\x63"; // 山田 in code page 932
    ASSERT_EQ(Call(nullptr, user.c_str()), 0);
    EXPECT_EQ(Walk(), std::vector<std::string>{"\x95\xd2\x8f\x57"}); // 編集
}

TEST_F(Requester, CraftedReplyComesFirstExactlyAsGiven)
{
    UseDomainFile(lantest::Example("office.toml"));
    // The first entry claims 40 bytes, so Walk must step from 0 to 40 to find SHORT; fixed steps
    // of 12 would miss it.
    std::vector<uint8_t> image = wks::BuildRequesterEntries({{"LONG", 40}, {"SHORT", 12}});
    ASSERT_EQ(image.size(), 52u);
    wks::ReplyQueueRequester({0, 2, image});
    // Result, count and bytes are independent in a crafted reply: this refusal still writes count
    // 7 and three bytes, which the domain's own refusals never do in these tests.
    wks::ReplyQueueRequester({NERR_UserNotFound, 7, {1, 2, 3}});

    // The office domain would refuse this server, so success shows that the queued reply is given
    // before server and user are looked at.
    ASSERT_EQ(Call("\\\\ANYWHERE", "nobody"), 0);
    EXPECT_EQ(Walk(), (std::vector<std::string>{"LONG", "SHORT"}));
    EXPECT_EQ(std::memcmp(buffer_.data(), image.data(), image.size()), 0);
    EXPECT_EQ(buffer_[image.size()], UNTOUCHED);

    EXPECT_EQ(Call(nullptr, "alice"), NERR_UserNotFound);
    EXPECT_EQ(count_, 7);
    EXPECT_EQ(buffer_[0], 1);

    // The queue is empty again: the domain answers.
    ASSERT_EQ(Call(nullptr, "alice"), 0);
    EXPECT_EQ(count_, 4);
}

TEST_F(Requester, FaultsAndJournal)
{
    UseDomainFile(lantest::Example("office.toml"));
    wks::JournalStart();
    // The fault is for the second call: the first is answered by the domain, the second returns 51
    // and writes nothing.
    wks::FaultInject("I_NETUSERGETALLAPPS", 2, 51);
    EXPECT_EQ(Call(nullptr, "alice"), 0);
    count_ = 0xBEEF;
    buffer_.assign(BUFFER_SIZE, UNTOUCHED);
    EXPECT_EQ(Call("\\\\OFFICEDC", "bob"), 51);
    EXPECT_TRUE(Untouched());
    // The call that met the fault is counted too, and it is journalled below with the injected
    // result.
    EXPECT_EQ(wks::FaultCallCount("I_NETUSERGETALLAPPS"), 2u);

    std::vector<wks::JournalEntry> entries = testsupport::EntriesOf(wks::JournalTake(), "I_NETUSERGETALLAPPS");
    ASSERT_EQ(entries.size(), 2u);
    // A null server is written as the word null in the journal.
    EXPECT_EQ(entries[0].arguments, "null,alice");
    EXPECT_EQ(entries[0].result, 0);
    EXPECT_EQ(entries[1].arguments, "\\\\OFFICEDC,bob");
    EXPECT_EQ(entries[1].result, 51);
}

} // namespace
