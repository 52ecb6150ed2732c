// The application store: registration order, the size rules of its queries, removal,
// titles and icons from the domain, parameter replies, and what survives the session.
#include "state_fixture.h"

#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "lan/replies.h"

namespace {

using namespace statetest;

// An enumeration entry: the ID in a 10-byte field, a length word, data of the requester.
std::string Entry(const std::string &id, size_t length = 12)
{
    // Filled with zeros, so an ID shorter than its field is terminated without further work. The
    // length must be at least 11, because the byte at offset 10 is written below.
    std::string entry(length, '\0');
    // Copies at most the 10 bytes of the field, so a long ID cannot run into the length word; one
    // of 10 characters or more leaves the field without a terminator.
    std::memcpy(entry.data(), id.data(), std::min<size_t>(id.size(), 10));
    // Writes the low byte alone. The high byte stays 0, so the default entry carries the bytes 12
    // and 0, and the helper serves lengths up to 255.
    entry[10] = static_cast<char>(length);
    return entry;
}

// The temporary entries live until the call has returned, so their pointers stay valid for it. A
// failed ASSERT leaves this helper only; the test goes on.
void Register(const std::string &id) { ASSERT_EQ(AppStoreAddApplication(Entry(id).data(), Entry(id).data()), 0u); }

// Asks for the size with no buffer, then fetches the list into one of exactly that size. The
// result keeps its terminators: a zero after each ID and one more at the end, so CALC alone gives
// 6 bytes.
std::string AppIds()
{
    ULONG size = 0;
    EXPECT_EQ(AppStoreQueryAppIds(nullptr, &size), 0u);
    std::string list(size, '\0');
    EXPECT_EQ(AppStoreQueryAppIds(list.data(), &size), 0u);
    EXPECT_EQ(size, list.size());
    return list;
}

// A parameter reply: 28-byte records, then the UCS-2 texts their offsets point at.
std::string Reply(const std::vector<std::pair<std::optional<std::u16string>, std::optional<std::u16string>>> &pairs)
{
    // Turned into a string so that the tests can cut the reply with substr and patch it by byte
    // offset.
    std::vector<uint8_t> image = wks::BuildParameterRecords(pairs);
    return std::string(image.begin(), image.end());
}

// Each test starts in an open session with EDITOR and CALC registered in this order and one value
// under each. The expected lists and sizes below count on that.
class Store : public SessionTest {
protected:
    void SetUp() override
    {
        // Has to come first: the store calls after it need the session that the base opens.
        SessionTest::SetUp();
        ASSERT_EQ(AppStoreSetDomainController("\\\\TESTDC"), 0u);
        Register("EDITOR");
        Register("CALC");
        // The size of 4 includes the terminator.
        ASSERT_EQ(AppStoreWriteValue("EDITOR", "ZRC_SETUP_PRE", "pre", 4), 0u);
        ASSERT_EQ(AppStoreWriteValue("CALC", "FoldersCreated", "\x01\x01\x02\x00", 4), 0u);
    }
};

// A null buffer asks for the size and succeeds; a large enough one receives the value and the size
// is set to the bytes used; a short one gets STORE_MORE_DATA and the size needed. When nothing is
// found, size and buffer stay as they were.
TEST_F(Store, QueryValueFollowsTheSizeRules)
{
    struct QueryCase {
        const char *name;
        const char *appId;
        const char *valueName;
        bool withBuffer;
        ULONG size;
        ULONG result;
        ULONG sizeAfter;
        std::string bytes; // the buffer afterwards
    };
    // The '#' filling shows what was written: with 6 bytes offered, 4 are replaced and two marks
    // remain. Texts with a zero inside are built with an explicit length, as the plain constructor
    // would stop at the zero. An overlong ID is simply not found here, while registration calls it
    // invalid.
    const QueryCase cases[] = {
        {"size_query", "EDITOR", "ZRC_SETUP_PRE", false, 0, 0, 4, ""},
        {"exact_buffer", "EDITOR", "ZRC_SETUP_PRE", true, 4, 0, 4, std::string("pre\0", 4)},
        {"larger_buffer", "EDITOR", "ZRC_SETUP_PRE", true, 6, 0, 4, std::string("pre\0##", 6)},
        {"short_buffer_untouched", "EDITOR", "ZRC_SETUP_PRE", true, 3, STORE_MORE_DATA, 4, "###"},
        {"binary_value", "CALC", "FoldersCreated", true, 4, 0, 4, std::string("\x01\x01\x02\x00", 4)},
        {"unknown_value", "EDITOR", "ZRC_SETUP_POST", true, 4, STORE_NOT_FOUND, 4, "####"},
        {"unknown_id", "NOSUCH", "ZRC_SETUP_PRE", false, 0, STORE_NOT_FOUND, 0, ""},
        {"id_too_long", "ABCDEFGHI", "ZRC_SETUP_PRE", false, 0, STORE_NOT_FOUND, 0, ""},
    };
    for (const QueryCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer(c.size, '#');
        ULONG size = c.size;
        EXPECT_EQ(AppStoreQueryValue(c.appId, c.valueName, c.withBuffer ? buffer.data() : nullptr, &size),
                  c.result);
        EXPECT_EQ(size, c.sizeAfter);
        EXPECT_EQ(buffer, c.bytes);
    }
    ULONG size = 0;
    EXPECT_EQ(AppStoreQueryAppIds(nullptr, &size), 0u);
    // The list of IDs follows the same rules. EDITOR and CALC take 7 + 5 + 1 = 13 bytes, so 12 are
    // offered, none is written and 13 comes back as the size.
    std::string shortList(size - 1, '#');
    ULONG shortSize = size - 1;
    EXPECT_EQ(AppStoreQueryAppIds(shortList.data(), &shortSize), static_cast<ULONG>(STORE_MORE_DATA));
    EXPECT_EQ(shortSize, size);
    EXPECT_EQ(shortList, std::string(size - 1, '#'));
}

TEST_F(Store, RegistrationOrderRemovalAndEntries)
{
    Register("EDITOR"); // known already: keeps its place
    Register("SHEET");
    // 7 + 5 + 6 bytes for the three IDs with their terminators and 1 for the end of the list make
    // 19.
    EXPECT_EQ(AppIds(), std::string("EDITOR\0CALC\0SHEET\0\0", 19));

    // The ID ends within the entry's 10-byte field and has at most 8 characters.
    EXPECT_EQ(AppStoreAddApplication("ABCDEFGHI", "ABCDEFGHI"), static_cast<ULONG>(STORE_INVALID));
    // The nine letters above end within the field but exceed 8 characters; these twelve have no
    // terminator in the first 10 bytes at all.
    EXPECT_EQ(AppStoreAddApplication("ABCDEFGHIJKL", "ABCDEFGHIJKL"), static_cast<ULONG>(STORE_INVALID));
    EXPECT_EQ(AppStoreAddApplication("", ""), static_cast<ULONG>(STORE_INVALID));
    EXPECT_EQ(AppStoreAddApplication(nullptr, nullptr), static_cast<ULONG>(STORE_INVALID));
    // Writing a value does not register the ID.
    EXPECT_EQ(AppStoreWriteValue("NOSUCH", "X", "x", 1), static_cast<ULONG>(STORE_NOT_FOUND));

    // The unknown ID in the middle neither fails the call nor ends it: SHEET, which stands after
    // it, is removed as well.
    EXPECT_EQ(AppStoreRemoveAppIds(std::string("EDITOR\0NOSUCH\0SHEET\0\0", 21).data()), 0u);
    EXPECT_EQ(AppIds(), std::string("CALC\0\0", 6));
    // Registered anew, the ID goes to the end of the order and starts without the values it had
    // before.
    Register("EDITOR");
    ULONG size = 0;
    EXPECT_EQ(AppStoreQueryValue("EDITOR", "ZRC_SETUP_PRE", nullptr, &size), static_cast<ULONG>(STORE_NOT_FOUND))
        << "values go with the ID";
    EXPECT_EQ(AppIds(), std::string("CALC\0EDITOR\0\0", 13));
    // A list of no IDs is its end mark alone; it succeeds and removes nothing.
    EXPECT_EQ(AppStoreRemoveAppIds(std::string("\0", 1).data()), 0u);
    EXPECT_EQ(AppIds(), std::string("CALC\0EDITOR\0\0", 13));
}

TEST_F(Store, TitlesAndIconsComeFromTheDomain)
{
    // Registered in the store but absent from the domain, so its title falls back to the ID and
    // its icon is empty.
    Register("LOCAL");
    struct TitleCase {
        const char *appId;
        ULONG result;
        const char *title;
        const char *icon;
    };
    const TitleCase cases[] = {
        {"EDITOR", 0, "Text Editor", "/usr/share/pixmaps/editor.png"},
        {"CALC", 0, "Calculator", ""},
        {"LOCAL", 0, "LOCAL", ""}, // the domain does not know it
        {"NOSUCH", STORE_NOT_FOUND, "untouched", "untouched"},
    };
    for (const TitleCase &c : cases) {
        SCOPED_TRACE(c.appId);
        // The queries are not told a buffer size, so the arrays must have the sizes the store
        // names. The text put in beforehand shows that an ID not found writes nothing.
        char title[STORE_TITLE_SIZE] = "untouched";
        char icon[STORE_ICON_SIZE] = "untouched";
        EXPECT_EQ(AppStoreQueryTitle(c.appId, title), c.result);
        EXPECT_EQ(AppStoreQueryIcon(c.appId, icon), c.result);
        EXPECT_STREQ(title, c.title);
        EXPECT_STREQ(icon, c.icon);
    }
}

// One run sees one domain: the file is looked at once per session, so a file rewritten
// during a session is seen by the next session, not by the rest of this one.
TEST_F(Store, TheDomainIsReadOncePerSession)
{
    const std::filesystem::path domainFile = workstation_->Home().parent_path() / "domain.toml";
    // Ignores the result code: on failure the zeroed text comes back empty and matches neither
    // title.
    auto title = [] {
        CHAR text[STORE_TITLE_SIZE] = {0};
        AppStoreQueryTitle("EDITOR", text);
        return std::string(text);
    };
    // Makes sure the session has its reading before the file changes; otherwise the check after
    // the rewrite would prove nothing.
    ASSERT_EQ(title(), "Text Editor");
    std::string renamed = DOMAIN_FILE;
    renamed.replace(renamed.find("Text Editor"), 11, "Word Writer");
    // The temporary stream is closed at the end of this statement, so the new text is in the file
    // before the next query.
    std::ofstream(domainFile, std::ios::trunc) << renamed;
    EXPECT_EQ(title(), "Text Editor") << "the session keeps its reading";
    End();
    // Opens the second session after End has closed the fixture's, and keeps it open for the last
    // query.
    SessionScope next;
    EXPECT_EQ(title(), "Word Writer") << "the next session reads the file again";
}

TEST_F(Store, ParameterRepliesAreCheckedAgainstTheirSize)
{
    std::string reply = Reply({{u"ZRC_FOLDER", u"TITLE=Tools"}, {u"ZRC_SETUP_POST", u"X=1"}});
    // The last argument is the level: 0 is listed as "domain" and 1 as "user" in the JSON below.
    EXPECT_EQ(AppStoreSetParameters("EDITOR", reply.data(), static_cast<ULONG>(reply.size()), 7, 2, 0), 0u);
    EXPECT_EQ(AppStoreSetParameters("EDITOR", nullptr, 0, 0, 0, 1), 0u) << "an empty reply";

    // A pointer whose text or terminator lies outside the reply is taken as absent, as 0 is:
    // the domain level loses the value of its second record (its terminator is cut off),
    // the user level the first record (its name lies beyond the reply).
    std::string unterminated = reply.substr(0, reply.size() - 2);
    // Cutting 2 bytes removes the final UCS-2 terminator. This reply takes the place of the one
    // set for level 0 above, which is why the JSON below shows an empty value where X=1 was.
    EXPECT_EQ(AppStoreSetParameters("EDITOR", unterminated.data(), static_cast<ULONG>(unterminated.size()), 0, 2, 0),
              0u);
    std::string outside = reply;
    uint32_t far = static_cast<uint32_t>(reply.size()) + 10;
    // Offset 8 of a record holds the offset of its name. Pointing it 10 bytes past the reply's end
    // makes the first record nameless, and it is dropped whole.
    std::memcpy(&outside[8], &far, 4);
    EXPECT_EQ(AppStoreSetParameters("EDITOR", outside.data(), static_cast<ULONG>(outside.size()), 0, 2, 1), 0u);

    struct BadReply {
        const char *name;
        std::string bytes;
        ULONG size;
        ULONG count;
        ULONG level;
    };
    // The reply itself is sound, so each row fails for one reason. Two records need 2 * 28 = 56
    // bytes and the first row admits to 40; the second row names level 2.
    const BadReply bad[] = {
        {"records_beyond_the_size", reply, 40, 2, 0},
        {"unknown_level", reply, static_cast<ULONG>(reply.size()), 2, 2},
    };
    for (const BadReply &c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AppStoreSetParameters("EDITOR", c.bytes.data(), c.size, 0, c.count, c.level),
                  static_cast<ULONG>(STORE_INVALID));
    }
    EXPECT_EQ(AppStoreSetParameters("NOSUCH", reply.data(), static_cast<ULONG>(reply.size()), 0, 2, 0),
              static_cast<ULONG>(STORE_NOT_FOUND));

    // Closed before the tool runs, so that a separate process shows what outlives the session.
    End();
    auto shown = testsupport::Run(testsupport::Program("deskctl"), {"store", "--json"});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    auto store = nlohmann::json::parse(shown.out);
    EXPECT_EQ(store["domain_controller"], "\\\\TESTDC");
    ASSERT_EQ(store["applications"].size(), 2u);
    const auto &editor = store["applications"][0];
    EXPECT_EQ(editor["id"], "EDITOR");
    EXPECT_EQ(editor["title"], "Text Editor");
    EXPECT_EQ(editor["values"], nlohmann::json({{"ZRC_SETUP_PRE", "pre"}}));
    // The record that lost its value stays with an empty text, while the one that lost its name is
    // missing.
    EXPECT_EQ(editor["parameters"],
              nlohmann::json::parse(R"([{"level": "domain", "name": "ZRC_FOLDER", "value": "TITLE=Tools"},
                                        {"level": "domain", "name": "ZRC_SETUP_POST", "value": ""},
                                        {"level": "user", "name": "ZRC_SETUP_POST", "value": "X=1"}])"))
        << "the refused replies kept nothing";
    // The stored bytes 01 01 02 00 read as a little-endian number give 0x20101.
    EXPECT_EQ(store["applications"][1]["folders_created"], nlohmann::json({0x20101}));
}

// Uses no fixture, because SessionTest would open a session. With no workstation set up, opening,
// querying and closing all answer STORE_NOT_OPEN.
TEST(StoreWithoutWorkstation, OpenFailsAndNothingIsServed)
{
    testsupport::TempHome home;
    EXPECT_EQ(AppStoreOpen(0), static_cast<ULONG>(STORE_NOT_OPEN));
    ULONG size = 0;
    EXPECT_EQ(AppStoreQueryAppIds(nullptr, &size), static_cast<ULONG>(STORE_NOT_OPEN));
    EXPECT_EQ(AppStoreClose(), static_cast<ULONG>(STORE_NOT_OPEN));
    // A failed open must not make a workstation on the way.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "home")) << "nothing is created";
}

} // namespace
