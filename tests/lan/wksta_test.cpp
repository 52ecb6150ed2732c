// The workstation information record and the domain controller lookup.
#include <cstring>
#include <vector>

#include "core/home.h"
#include "lan_fixture.h"
#include "state/database.h"
#include "state/recorded.h"
#include "platform/lanapi.h"

namespace {

// Checks the two workstation calls, Net32WkstaGetInfo and Net32GetDCName, for their results and
// for every byte they may or may not write. Query refills the buffer and resets available_ before
// each call, so Field and Untouched speak of the latest call alone. A test puts a domain in force
// first and then, where the record is wanted, calls Logon, which creates the workstation's
// database with that domain and user.
constexpr ULONG INFO_SIZE = 1000;
constexpr uint8_t UNTOUCHED = 0xA5;

class Workstation : public lantest::LanTest {
protected:
    // Records a logon of user on a workstation set up for the domain in force.
    void Logon(const std::string &user)
    {
        std::string why;
        ASSERT_TRUE(wks::HomeEnsure(&why)) << why;
        wks::StateImage image;
        // WKS_DOMAIN must be set by now, as a std::string cannot be assigned a null pointer: a
        // test calls UseDomain or UseDomainFile before Logon.
        image.domainFile = std::getenv("WKS_DOMAIN");
        image.logonUser = user;
        ASSERT_TRUE(wks::DatabaseCreate(wks::HomePath() / "workstation.db", image, &why)) << why;
        // A failed ASSERT leaves only this helper, not the test that called it, so callers ask
        // HasFatalFailure before they go on.
        ASSERT_EQ(wks::StateLogonUser(), user);
    }

    APIRET Query(const char *server = nullptr, ULONG level = 1, ULONG size = INFO_SIZE)
    {
        // The buffer has its full 1000 bytes whatever size the call is told, so a write beyond the
        // told size lands in filled bytes and is seen.
        buffer_.assign(INFO_SIZE, UNTOUCHED);
        available_ = 0xBEEF;
        return Net32WkstaGetInfo(server, level, buffer_.data(), size, &available_);
    }

    std::optional<std::string> Field(size_t offset) const
    {
        return lantest::TextAt(buffer_.data(), buffer_.size(), offset);
    }

    bool Untouched() const
    {
        for (uint8_t byte : buffer_)
            if (byte != UNTOUCHED)
                return false;
        // available_ is left out on purpose of the check: a buffer that is too small is refused
        // but still gets the size needed.
        return true;
    }

    std::vector<uint8_t> buffer_;
    ULONG available_ = 0;
};

TEST_F(Workstation, RefusalsLeaveTheBufferAsItWas)
{
    struct Row {
        const char *name;
        const char *domain; // the domain file's text, nullptr for none in force
        const char *server;
        ULONG level;
        APIRET result;
    };
    const std::string sound = lantest::DOMAIN_HEAD;
    // No row sets up a workstation. OtherLevel and OtherServer still get their own results, so
    // level and server are checked before the workstation is looked for.
    const Row rows[] = {
        {"NoDomain", nullptr, nullptr, 1, NERR_WkstaNotStarted},
        {"FaultyDomain", "[domain]\nname = 1\n", nullptr, 1, NERR_DomainFileFaulty},
        {"NoWorkstation", sound.c_str(), nullptr, 1, NERR_WkstaNotStarted},
        {"OtherLevel", sound.c_str(), nullptr, 2, ERROR_INVALID_LEVEL},
        {"OtherServer", sound.c_str(), "\\\\ELSEWHERE", 1, NERR_InvalidComputer},
    };
    for (const Row &row : rows) {
        if (row.domain)
            UseDomain(row.domain);
        else
            unsetenv("WKS_DOMAIN");
        EXPECT_EQ(Query(row.server, row.level), row.result) << row.name;
        EXPECT_TRUE(Untouched()) << row.name;
    }
}

TEST_F(Workstation, RecordPointsInsideTheBuffer)
{
    UseDomainFile(lantest::Example("office.toml"));
    Logon("alice");
    if (HasFatalFailure())
        return;
    wks::JournalStart();
    ASSERT_EQ(Query(), 0u);
    EXPECT_EQ(Field(WKSTA_INFO_1_USERNAME), "alice");
    EXPECT_EQ(Field(WKSTA_INFO_1_LOGON_DOMAIN), "OFFICE");
    EXPECT_EQ(Field(WKSTA_INFO_1_LOGON_SERVER), "\\\\OFFICEDC");
    // Every other field of the record is 0.
    for (size_t at = 0; at < WKSTA_INFO_1_SIZE; ++at) {
        bool inField = false;
        for (size_t field : {WKSTA_INFO_1_USERNAME, WKSTA_INFO_1_LOGON_SERVER, WKSTA_INFO_1_LOGON_DOMAIN})
            inField = inField || (at >= field && at < field + 4);
        if (!inField) {
            EXPECT_EQ(buffer_[at], 0) << "offset " << at;
        }
    }
    // Kept aside because the next Query resets available_.
    ULONG used = available_;
    // The texts follow the record with their terminators: alice takes 6 bytes, OFFICE 7 and
    // \\OFFICEDC 11, together 24.
    EXPECT_EQ(used, WKSTA_INFO_1_SIZE + 6u + 7u + 11u);
    EXPECT_EQ(buffer_[used], UNTOUCHED);

    // Too small by one byte: the size needed, and nothing written.
    EXPECT_EQ(Query(nullptr, 1, used - 1), static_cast<APIRET>(NERR_BufTooSmall));
    EXPECT_EQ(available_, used);
    EXPECT_TRUE(Untouched());

    std::vector<wks::JournalEntry> entries = wks::JournalTake();
    ASSERT_FALSE(entries.empty());
    // Both queries so far are journalled, so the refused one is the last entry.
    EXPECT_EQ(entries.back().service, "Net32WkstaGetInfo");
    EXPECT_EQ(entries.back().result, NERR_BufTooSmall);

    // Calls are counted from the injection on: 1 means the next call, although two were made
    // before.
    wks::FaultInject("Net32WkstaGetInfo", 1, 2102);
    EXPECT_EQ(Query(), 2102u);
    EXPECT_TRUE(Untouched());
}

TEST_F(Workstation, NoLogonServerAndDoubleByteUserName)
{
    UseCodePage("932");
    UseDomainFile(lantest::Example("office932.toml"));
    // The name is recorded in UTF-8, and the record must give it in code page 932, as the four
    // bytes below.
    Logon("山田");
    if (HasFatalFailure())
        return;
    ASSERT_EQ(Query(), 0u);
    EXPECT_EQ(Field(WKSTA_INFO_1_USERNAME), "\x8e\x52\x93\x63");
    EXPECT_EQ(Field(WKSTA_INFO_1_LOGON_DOMAIN), "TOKYO");
    // This domain gives no logon server, which is a null pointer in the record and not a pointer
    // to an empty text.
    EXPECT_EQ(lantest::Le32(buffer_.data() + WKSTA_INFO_1_LOGON_SERVER), 0u);

    // Without WKS_DOMAIN the domain file the workstation recorded is in force.
    unsetenv("WKS_DOMAIN");
    // Logon stored the domain file's path in the database, and the same answer must now come from
    // there.
    ASSERT_EQ(Query(), 0u);
    EXPECT_EQ(Field(WKSTA_INFO_1_LOGON_DOMAIN), "TOKYO");
}

TEST_F(Workstation, NobodyLoggedOn)
{
    UseDomainFile(lantest::Example("office.toml"));
    // The database exists but has no user, which gives NERR_NotLoggedOn; with no database at all
    // the result is NERR_WkstaNotStarted.
    Logon("");
    if (HasFatalFailure())
        return;
    EXPECT_EQ(Query(), static_cast<APIRET>(NERR_NotLoggedOn));
    EXPECT_TRUE(Untouched());
}

TEST_F(Workstation, DomainControllerLookup)
{
    UseDomainFile(lantest::Example("office.toml"));
    struct Row {
        const char *name;
        const char *server;
        const char *domain;
        ULONG size;
        APIRET result;
    };
    // \\OFFICEDC has 10 characters and a terminator, so a size of 11 just fits and 10 is refused.
    // An empty server means this workstation here, as null does, whereas the requester refuses it.
    // No row needs a logon.
    const Row rows[] = {
        {"Exact", nullptr, "OFFICE", 20, 0},
        {"AnyCase", nullptr, "office", 20, 0},
        {"ThisWorkstationsDomain", nullptr, nullptr, 20, 0},
        {"JustFits", "", "OFFICE", 11, 0},
        {"UnknownDomain", nullptr, "ELSEWHERE", 20, NERR_DCNotFound},
        {"TooSmall", nullptr, "OFFICE", 10, NERR_BufTooSmall},
        {"OtherServer", "\\\\ELSEWHERE", "OFFICE", 20, NERR_InvalidComputer},
    };
    // Nothing is written but the name and its terminator, and nothing at all on a refusal.
    auto expectWritten = [](const char(&name)[20], size_t bytes, const char *row) {
        for (size_t at = bytes; at < sizeof name; ++at)
            EXPECT_EQ(name[at], 'x') << row << " offset " << at;
    };
    for (const Row &row : rows) {
        char name[20];
        std::memset(name, 'x', sizeof name);
        EXPECT_EQ(Net32GetDCName(row.server, row.domain, name, row.size), row.result) << row.name;
        if (row.result == 0) {
            EXPECT_STREQ(name, "\\\\OFFICEDC") << row.name;
        }
        // After a success the bytes 11 to 19 must still be x, after a refusal all 20.
        expectWritten(name, row.result == 0 ? 11 : 0, row.name);
    }

    char name[20];
    // One fill serves the three refusals below, since none of them may write.
    std::memset(name, 'x', sizeof name);
    wks::FaultInject("Net32GetDCName", 1, 2453);
    EXPECT_EQ(Net32GetDCName(nullptr, "OFFICE", name, sizeof name), 2453u);
    expectWritten(name, 0, "Fault");
    // A fault in a user's entry is enough to refuse the lookup, although the lookup asks only for
    // the domain.
    UseDomain(std::string(lantest::DOMAIN_HEAD) + "[users.bob]\nshell = \"sh\"\n");
    EXPECT_EQ(Net32GetDCName(nullptr, "OFFICE", name, sizeof name), static_cast<APIRET>(NERR_DomainFileFaulty));
    expectWritten(name, 0, "FaultyDomain");
    unsetenv("WKS_DOMAIN");
    EXPECT_EQ(Net32GetDCName(nullptr, "OFFICE", name, sizeof name), static_cast<APIRET>(NERR_WkstaNotStarted));
    expectWritten(name, 0, "NoDomain");
}

} // namespace
