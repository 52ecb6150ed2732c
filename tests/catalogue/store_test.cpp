// The enumeration against a real workstation: the domain's assignments and parameters end
// up in the application store and in the table.
#include "catalogue_fixture.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/appstore.h"
#include "support/testdomain.h"

namespace {

using namespace cattest;

// EDITOR has ZRC_SETUP_POST at both domain and user level, so a test can tell which level wins.
// ZRC_SETUP_PRE and ZRC_FOLDER are set for the domain alone, and CALC is assigned without
// parameters of its own here.
const std::string DOMAIN_FILE = testsupport::TestDomain()
                                    .WithoutEditorIcon()
                                    .EditorParameters("ZRC_FOLDER = \"TITLE=Tools;OBJECTID=<ZR_TOOLS>\"\n"
                                                      "ZRC_SETUP_POST = \"domain post\"\n"
                                                      "ZRC_SETUP_PRE = \"domain pre\"\n")
                                    .Users("[users.alice]\napplications = [\"EDITOR\", \"CALC\"]\n"
                                           "[users.alice.parameters.EDITOR]\nZRC_SETUP_POST = \"ZR_NODELETE=YES\"\n")
                                    .Text();

class StoreRun : public CatalogueTest {
protected:
    // The fixture's part runs first and sets alice's identity, the same user the workstation is
    // set up for. The store is opened last, once the workstation exists.
    void SetUp() override
    {
        CatalogueTest::SetUp();
        std::filesystem::path domain = testsupport::WriteFile(Home(), "domain.toml", DOMAIN_FILE);
        ASSERT_EQ(testsupport::SetUpWorkstation(domain, "alice"), "");
        ASSERT_EQ(AppStoreOpen(0), 0u);
    }

    // The store closes before the fixture's TearDown, which compares outstanding heap blocks with
    // the count taken before the store was opened.
    void TearDown() override
    {
        AppStoreClose();
        CatalogueTest::TearDown();
    }

    std::string StoreText(const char *appId, const char *valueName)
    {
        ULONG size = 0;
        if (AppStoreQueryValue(appId, valueName, nullptr, &size) != 0 || size == 0)
            return "<none>";
        std::string value(size, '\0');
        if (AppStoreQueryValue(appId, valueName, value.data(), &size) != 0)
            return "<none>";
        value.resize(strnlen(value.c_str(), size));
        return value;
    }
};

TEST_F(StoreRun, DomainAssignmentsReachStoreAndTable)
{
    EnumerateAssignedApplications("\\\\TESTDC");

    ULONG size = 0;
    ASSERT_EQ(AppStoreQueryAppIds(nullptr, &size), 0u);
    std::string ids(size, '\0');
    ASSERT_EQ(AppStoreQueryAppIds(ids.data(), &size), 0u);
    // The explicit length keeps the embedded NULs: 7 bytes for EDITOR, 5 for CALC and 1 closing
    // the list make 13.
    EXPECT_EQ(ids, std::string("EDITOR\0CALC\0\0", 13));
    EXPECT_EQ(StoreText("EDITOR", "ZRC_SETUP_PRE"), "domain pre");
    EXPECT_EQ(StoreText("EDITOR", "ZRC_SETUP_POST"), "ZR_NODELETE=YES") << "the user level is written last";
    EXPECT_EQ(StoreText("CALC", "ZRC_SETUP_PRE"), "<none>");

    ASSERT_EQ(TableIds(), (std::vector<std::string>{"EDITOR", "CALC"}));
    char value[261] = "";
    // The lower-case ID must find the EDITOR entry too.
    EXPECT_EQ(QueryApplicationParameter("editor", "ZRC_FOLDER", value, sizeof value), 1u);
    EXPECT_STREQ(value, "TITLE=Tools;OBJECTID=<ZR_TOOLS>");
    EXPECT_EQ(QueryApplicationParameter("EDITOR", "ZRC_SETUP_POST", value, sizeof value), 1u);
    EXPECT_STREQ(value, "ZR_NODELETE=YES");
}

// A reply that claims more bytes than the query buffer holds: neither the table nor the
// store reads beyond the buffer (the sanitizer build sees any read past it), and a text
// that lies beyond it counts as absent.
TEST_F(StoreRun, ReplyClaimingMoreThanTheBufferIsReadOnlyInsideIt)
{
    // No enumeration runs in this test, so the application is added to the store by hand.
    const char entryBytes[12] = "EDITOR";
    ASSERT_EQ(AppStoreAddApplication(entryBytes, entryBytes), 0u);
    wks::ParameterReply reply = Reply({{u"NAME", u"VALUE"}});
    const uint32_t beyond = QUERY_BUFFER_SIZE + 4; // the value pointer leads past the buffer
    // Overwrites the record's value pointer, at byte 16; the name stays readable.
    std::memcpy(reply.bytes.data() + 16, &beyond, sizeof beyond);
    reply.sizeNeeded = 1u << 20;
    wks::ReplyQueueParameterQuery(reply);

    ApplicationEntry entry{};
    EXPECT_EQ(RetrieveApplicationParameters("EDITOR", LEVEL_DOMAIN, &entry), 1u);
    EXPECT_EQ(LevelPairs(entry, LEVEL_DOMAIN), (Pairs{{"NAME", std::nullopt}}));
    // This entry is a local, not part of the table, so the fixture's release would not free its
    // pairs.
    ReleaseParameterPairs(entry.domainPairs, entry.domainCount);

    // deskctl reads the store from another process, so this one closes it first and reopens it
    // afterwards for TearDown.
    ASSERT_EQ(AppStoreClose(), 0u);
    auto shown = testsupport::RunProgram(testsupport::Program("deskctl"), {"store", "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    auto parameters = nlohmann::json::parse(shown.out)["applications"][0]["parameters"];
    // The value that is null in the table appears in the store as an empty text.
    EXPECT_EQ(parameters, nlohmann::json::parse(R"([{"level": "domain", "name": "NAME", "value": ""}])"));
    ASSERT_EQ(AppStoreOpen(0), 0u);
}

} // namespace
