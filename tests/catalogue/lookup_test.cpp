// The parameter lookup over a table: which entry and which pair win, case rules, how the
// copy is cut, and that a lookup that finds nothing leaves the caller's buffer alone.
#include "catalogue_fixture.h"

namespace {

using namespace cattest;

class Lookup : public CatalogueTest {
protected:
    // EDITOR (twice, the second only holding SECOND) and CALC without parameters.
    void SetUp() override
    {
        CatalogueTest::SetUp();
        AllocateApplicationTable(3);
        ASSERT_EQ(applicationTable.count, 3u);
        Keep(0, "EDITOR", LEVEL_DOMAIN,
             {{u"ZRC_FOLDER", u"domain folder"}, {u"ONLYDOM", u"d1"}, {u"LONG", u"abcdef"}, {u"DUP", u"first"}, {u"DUP", u"second"}, {u"NOVAL", u"domain value"}});
        // The user level holds two incomplete pairs: a value without a name, and NOVAL without a
        // value. NOVAL is also set at the domain level, so the lookup has to pass over the user's
        // pair and go on to "domain value".
        Keep(0, "EDITOR", LEVEL_USER, {{u"ZRC_FOLDER", u"user folder"}, {std::nullopt, u"orphan"}, {u"NOVAL", std::nullopt}});
        Keep(1, "EDITOR", LEVEL_DOMAIN, {{u"SECOND", u"x"}});
        strcpy(applicationTable.entries[2].id, "CALC");
    }

    // Builds the record image in memory and hands it straight to KeepParameterRecords, so no query
    // takes part in these tests. The count passed is the number of texts, which matches the image.
    // The ID is copied with strcpy and must fit the entry's id field.
    void Keep(ULONG index, const char *id, ULONG level, const Texts &texts)
    {
        strcpy(applicationTable.entries[index].id, id);
        std::vector<uint8_t> image = wks::BuildParameterRecords(texts);
        KeepParameterRecords(id, image.data(), image.size(), texts.size(), level,
                             &applicationTable.entries[index]);
    }
};

struct LookupCase {
    const char *name;
    const char *appId;
    const char *parameter;
    LONG length;
    std::optional<std::string> expected; // nullopt: not found
};

const LookupCase LOOKUP_CASES[] = {
    {"user level wins", "EDITOR", "ZRC_FOLDER", 261, "user folder"},
    {"domain level when the user has none", "EDITOR", "ONLYDOM", 261, "d1"},
    {"ID without regard to case", "eDiToR", "ONLYDOM", 261, "d1"},
    {"name without regard to case", "EDITOR", "zrc_Folder", 261, "user folder"},
    {"first pair of a name wins", "EDITOR", "DUP", 261, "first"},
    {"pair without value passed over", "EDITOR", "NOVAL", 261, "domain value"},
    {"value cut at length - 1", "EDITOR", "LONG", 4, "abc"},
    {"value of length - 1 whole", "EDITOR", "LONG", 7, "abcdef"},
    {"length 1 gives the empty text", "EDITOR", "LONG", 1, ""},
    {"largest length", "EDITOR", "LONG", 65536, "abcdef"},
    {"later entry of the same ID not searched", "EDITOR", "SECOND", 261, std::nullopt},
    {"entry without parameters", "CALC", "ZRC_FOLDER", 261, std::nullopt},
    {"unknown ID", "NOSUCH", "ZRC_FOLDER", 261, std::nullopt},
    {"unknown name", "EDITOR", "NOSUCH", 261, std::nullopt},
    {"nameless pair never matches", "EDITOR", "", 261, std::nullopt},
    {"length 0 refused", "EDITOR", "LONG", 0, std::nullopt},
    {"negative length refused", "EDITOR", "LONG", -5, std::nullopt},
    {"length above 65536 refused", "EDITOR", "LONG", 65537, std::nullopt},
};

TEST_F(Lookup, FindsByTheRules)
{
    for (const LookupCase &c : LOOKUP_CASES) {
        SCOPED_TRACE(c.name);
        // Filled with '#' and larger than the largest accepted length, so 70000 - 65536 = 4464
        // bytes remain as a guard even in that case.
        std::vector<char> buffer(70000, '#');
        ULONG found = QueryApplicationParameter(c.appId, c.parameter, buffer.data(), c.length);
        if (!c.expected) {
            EXPECT_EQ(found, 0u);
            EXPECT_EQ(std::count(buffer.begin(), buffer.end(), '#'), 70000) << "buffer touched";
            continue;
        }
        // This has to stop the test on failure: an untouched buffer holds no terminator, and the
        // string built below would read past its end.
        ASSERT_EQ(found, 1u);
        EXPECT_EQ(std::string(buffer.data()), *c.expected);
        // With length 4, "abc" and its terminator take bytes 0 to 3, and the 69996 bytes from
        // index 4 on must still be '#'.
        EXPECT_EQ(std::count(buffer.begin() + c.length, buffer.end(), '#'), 70000 - c.length)
            << "written at or beyond length";
    }
}

// Built on the plain fixture, because Lookup's SetUp would already have allocated a table. The
// lookup is tried before an allocation and again after one of zero entries.
TEST_F(CatalogueTest, NoTableFindsNothing)
{
    char buffer[8] = "keep";
    EXPECT_EQ(QueryApplicationParameter("EDITOR", "ZRC_FOLDER", buffer, sizeof buffer), 0u);
    AllocateApplicationTable(0);
    EXPECT_EQ(applicationTable.entries, nullptr);
    EXPECT_EQ(applicationTable.count, 0u);
    EXPECT_EQ(QueryApplicationParameter("EDITOR", "ZRC_FOLDER", buffer, sizeof buffer), 0u);
    EXPECT_STREQ(buffer, "keep");
    // Releasing a null table of zero entries must be accepted; the call simply has to return.
    ReleaseApplicationTable(nullptr, 0);
}

TEST_F(CatalogueTest, TableWithoutMemoryStaysEmpty)
{
    // Fails the first allocation from here on. The count must then stay 0 along with the null
    // pointer, or a loop up to count would follow that pointer.
    wks::FaultInject("DosAllocMem", 1, ERROR_NOT_ENOUGH_MEMORY);
    AllocateApplicationTable(4);
    EXPECT_EQ(applicationTable.entries, nullptr);
    EXPECT_EQ(applicationTable.count, 0u);
}

} // namespace
