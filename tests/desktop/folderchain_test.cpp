// Folder chains: the folders made from an application's parameters, where each goes, the
// object IDs given and generated, how a chain ends, and what "FoldersCreated" records.
#include "desktop_fixture.h"

#include "desktop/folderchain.h"

namespace {

using namespace desktoptest;

const uint32_t EARLIER_HANDLE = 0x2ABCD; // recorded before the chain is built

struct ExpectedFolder {
    std::string title;
    std::string setup; // "{D}": the desktop's digits; "{1}": the first folder's
    std::string location;
};

struct ChainCase {
    const char *name;
    std::vector<Parameter> parameters;
    uint64_t refusedCreation; // 0: none; n: the nth creation is refused
    std::vector<ExpectedFolder> creations;
    std::string location;
    size_t recorded;
};

const std::vector<Parameter> THREE_LINKED = {
    {"ZRC_FOLDER", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE"},
    {"MIDDLE", "TITLE=Middle;OBJECTID=<T2>;ZRC_CHILD_SETUP=inner"},
    {"INNER", "TITLE=Inner;OBJECTID=<T3>"},
};

const ChainCase CHAIN_CASES[] = {
    {"no_first_definition", {{"OTHER", "TITLE=x"}}, 0, {}, "", 0},
    {"given_object_id",
     {{"ZRC_FOLDER", "TITLE=Tools;OBJECTID=<T1>"}},
     0,
     {{"Tools", "TITLE=Tools;OBJECTID=<T1>", "<WP_DESKTOP>"}},
     "<T1>",
     1},
    {"three_linked",
     THREE_LINKED,
     0,
     {{"Outer", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE", "<WP_DESKTOP>"},
      {"Middle", "TITLE=Middle;OBJECTID=<T2>;ZRC_CHILD_SETUP=inner", "<T1>"},
      {"Inner", "TITLE=Inner;OBJECTID=<T3>", "<T2>"}},
     "<T3>",
     3},
    {"child_parameter_missing",
     {{"ZRC_FOLDER", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=ABSENT"}},
     0,
     {{"Outer", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=ABSENT", "<WP_DESKTOP>"}},
     "<T1>",
     1},
    {"child_without_title",
     {{"ZRC_FOLDER", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE"}, {"MIDDLE", "OBJECTID=<T2>"}},
     0,
     {{"Outer", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE", "<WP_DESKTOP>"}},
     "<T1>",
     1},
    {"second_refused",
     THREE_LINKED,
     2,
     {{"Outer", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE", "<WP_DESKTOP>"},
      {"Middle", "TITLE=Middle;OBJECTID=<T2>;ZRC_CHILD_SETUP=inner", "<T1>"}},
     "<T1>",
     1},
    {"first_refused",
     THREE_LINKED,
     1,
     {{"Outer", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE", "<WP_DESKTOP>"}},
     "",
     0},
    {"first_without_title", {{"ZRC_FOLDER", "OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE"}}, 0, {}, "", 0},
    {"empty_object_id_is_kept",
     {{"ZRC_FOLDER", "TITLE=Outer;OBJECTID=;ZRC_CHILD_SETUP=MIDDLE"}, {"MIDDLE", "TITLE=Middle;OBJECTID=<T2>"}},
     0,
     {{"Outer", "TITLE=Outer;OBJECTID=;ZRC_CHILD_SETUP=MIDDLE", "<WP_DESKTOP>"},
      {"Middle", "TITLE=Middle;OBJECTID=<T2>", ""}},
     "",
     1},
    {"empty_title",
     {{"ZRC_FOLDER", "TITLE=;OBJECTID=<T1>"}},
     0,
     {{"", "TITLE=;OBJECTID=<T1>", "<WP_DESKTOP>"}},
     "<T1>",
     1},
    {"names_itself",
     {{"ZRC_FOLDER", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=zrc_folder"}},
     0,
     {{"Outer", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=zrc_folder", "<WP_DESKTOP>"}},
     "<T1>",
     1},
    {"names_an_earlier_one",
     {{"ZRC_FOLDER", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE"},
      {"MIDDLE", "TITLE=Middle;OBJECTID=<T2>;ZRC_CHILD_SETUP=INNER"},
      {"INNER", "TITLE=Inner;OBJECTID=<T3>;ZRC_CHILD_SETUP=Middle"}},
     0,
     {{"Outer", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE", "<WP_DESKTOP>"},
      {"Middle", "TITLE=Middle;OBJECTID=<T2>;ZRC_CHILD_SETUP=INNER", "<T1>"},
      {"Inner", "TITLE=Inner;OBJECTID=<T3>;ZRC_CHILD_SETUP=Middle", "<T2>"}},
     "<T3>",
     3},
    {"generated_on_desktop",
     {{"ZRC_FOLDER", "TITLE=Tools"}},
     0,
     {{"Tools", "TITLE=Tools;OBJECTID=<ZR_FOLDERID_Tools{D}>", "<WP_DESKTOP>"}},
     "<ZR_FOLDERID_Tools{D}>",
     1},
    {"generated_inside_first",
     {{"ZRC_FOLDER", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE"}, {"MIDDLE", "TITLE=My Tools"}},
     0,
     {{"Outer", "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE", "<WP_DESKTOP>"},
      {"My Tools", "TITLE=My Tools;OBJECTID=<ZR_FOLDERID_My Tools{1}>", "<T1>"}},
     "<ZR_FOLDERID_My Tools{1}>",
     2},
};

// EDITOR registered, with one handle recorded before the chain is built.
class ChainWorkstation : public Workstation {
protected:
    void SetUp() override
    {
        Workstation::SetUp();
        if (HasFatalFailure())
            return;
        Register({"EDITOR"});
        StoreBytes("EDITOR", "FoldersCreated", Handles({EARLIER_HANDLE}));
    }

    static std::string Replace(std::string text, const std::string &mark, const std::string &by)
    {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + by.size()))
            text.replace(at, mark.size(), by);
        return text;
    }

    std::string Expand(const std::string &text) const
    {
        std::string expanded = Replace(text, "{D}", DesktopDigits());
        if (!CreateCalls().empty())
            expanded = Replace(expanded, "{1}", HandleDigits(CreateCalls()[0].result));
        return expanded;
    }
};

class FolderChain : public ChainWorkstation, public testing::WithParamInterface<ChainCase> {};

TEST_P(FolderChain, MakesRecordsAndHandsBackTheInnermost)
{
    const ChainCase &row = GetParam();
    Parameters({{"EDITOR", row.parameters}});
    if (row.refusedCreation != 0)
        wks::FaultInject("WinCreateObject", row.refusedCreation, 0);
    wks::JournalStart();
    char location[FOLDER_TEXT_SIZE];
    strcpy(location, "stale");

    BuildFolderChain("EDITOR", location, sizeof location);

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    const std::vector<CreateCall> &calls = CreateCalls();
    ASSERT_EQ(calls.size(), row.creations.size());
    std::vector<uint32_t> recorded{EARLIER_HANDLE};
    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE("creation " + std::to_string(i + 1));
        EXPECT_EQ(calls[i].className, "WPFolder");
        EXPECT_EQ(calls[i].flags, CO_UPDATEIFEXISTS);
        EXPECT_EQ(calls[i].title, row.creations[i].title);
        EXPECT_EQ(calls[i].setup, Expand(row.creations[i].setup));
        EXPECT_EQ(calls[i].location, row.creations[i].location);
        if (calls[i].result == 0)
            continue;
        recorded.push_back(calls[i].result);
        // Each folder lies in the one its location names.
        std::optional<StoredObject> folder = Object(calls[i].result);
        ASSERT_TRUE(folder.has_value());
        EXPECT_EQ(folder->folderKey, ProfileKey(WinQueryObject(calls[i].location.c_str())));
    }
    EXPECT_EQ(location, Expand(row.location));
    ASSERT_EQ(recorded.size(), row.recorded + 1);
    EXPECT_EQ(FoldersCreated("EDITOR"), recorded);
    if (row.recorded == 0) {
        EXPECT_TRUE(Calls(journal, "AppStoreQueryValue").empty());
        EXPECT_TRUE(Calls(journal, "AppStoreWriteValue").empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FolderChain, testing::ValuesIn(CHAIN_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

class FolderChainBounds : public ChainWorkstation {};

// A chain has no length of its own: 70 distinct definitions make 70 folders, each inside the
// one before, and the loop rule still stops the chain where the last one names the first.
TEST_F(FolderChainBounds, ChainOfSeventyDistinctDefinitionsMakesSeventyFolders)
{
    const int CHAIN = 70;
    std::vector<Parameter> parameters;
    for (int n = 1; n <= CHAIN; ++n) {
        std::string name = n == 1 ? "ZRC_FOLDER" : "LEVEL" + std::to_string(n);
        std::string child = n == CHAIN ? "ZRC_FOLDER" : "LEVEL" + std::to_string(n + 1);
        parameters.push_back({name, "TITLE=F" + std::to_string(n) + ";OBJECTID=<F" + std::to_string(n) +
                                        ">;ZRC_CHILD_SETUP=" + child});
    }
    Parameters({{"EDITOR", parameters}});
    char location[FOLDER_TEXT_SIZE];
    int64_t outstanding = wks::AllocationsOutstanding();

    BuildFolderChain("EDITOR", location, sizeof location);

    ASSERT_EQ(CreateCalls().size(), 70u);
    for (size_t n = 1; n < CreateCalls().size(); ++n)
        EXPECT_EQ(CreateCalls()[n].location, "<F" + std::to_string(n) + ">") << "folder " << n + 1;
    EXPECT_EQ(location, std::string("<F70>"));
    EXPECT_EQ(FoldersCreated("EDITOR").size(), 71u) << "the earlier handle and the 70";
    EXPECT_EQ(wks::AllocationsOutstanding(), outstanding) << "the names' blocks are given back";
}

// Without memory to remember a longer chain's names the chain ends there; what it made
// stays made and recorded.
TEST_F(FolderChainBounds, WithoutMemoryForMoreNamesTheChainStops)
{
    const int CHAIN = 40;
    std::vector<Parameter> parameters;
    for (int n = 1; n <= CHAIN; ++n) {
        std::string name = n == 1 ? "ZRC_FOLDER" : "LEVEL" + std::to_string(n);
        parameters.push_back({name, "TITLE=F" + std::to_string(n) + ";OBJECTID=<F" + std::to_string(n) +
                                        ">;ZRC_CHILD_SETUP=LEVEL" + std::to_string(n + 1)});
    }
    Parameters({{"EDITOR", parameters}});
    char location[FOLDER_TEXT_SIZE];
    wks::JournalStart();
    BuildFolderChain("EDITOR", location, sizeof location);
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    ASSERT_EQ(CreateCalls().size(), static_cast<size_t>(CHAIN));
    // The names' block is the one allocation of its size: 16 inline names, doubled.
    const std::string namesBlock = std::to_string(32 * FOLDER_TEXT_SIZE);
    uint64_t nth = 0, namesAt = 0;
    for (const auto &entry : journal) {
        if (entry.service == "DosAllocMem" && ++nth != 0 && entry.arguments == namesBlock && namesAt == 0)
            namesAt = nth;
    }
    ASSERT_NE(namesAt, 0u) << "a chain longer than its inline names takes a block for them";

    // The same chain again, the folders now there, with that block refused.
    CreateCallsClear();
    wks::FaultInject("DosAllocMem", namesAt, ERROR_NOT_ENOUGH_MEMORY);
    BuildFolderChain("EDITOR", location, sizeof location);
    wks::FaultReset();
    // Sixteen names fit inline (the first folder's included); the 17th folder is made, and
    // its name finds no room.
    EXPECT_EQ(CreateCalls().size(), 17u) << "the folder whose name found no room is the last";
    EXPECT_EQ(location, std::string("<F17>"));
}

TEST_F(FolderChainBounds, GeneratedObjectIdIsCutTo260Bytes)
{
    std::string title(250, 'x');
    Parameters({{"EDITOR", {{"ZRC_FOLDER", "TITLE=" + title}}}});
    char location[FOLDER_TEXT_SIZE];

    BuildFolderChain("EDITOR", location, sizeof location);

    std::string expected = ("<ZR_FOLDERID_" + title).substr(0, FOLDER_TEXT_SIZE - 1);
    EXPECT_EQ(location, expected);
    ASSERT_EQ(CreateCalls().size(), 1u);
    EXPECT_EQ(CreateCalls()[0].setup, "TITLE=" + title + ";OBJECTID=" + expected);
}

TEST_F(FolderChainBounds, WithoutMemoryForTheSetupTheGeneratedIdStillLeadsOn)
{
    Parameters({{"EDITOR", {{"ZRC_FOLDER", "TITLE=Tools;ZRC_CHILD_SETUP=MIDDLE"}, {"MIDDLE", "TITLE=Inner;OBJECTID=<T2>"}}}});
    wks::FaultInject("DosAllocMem", 1, ERROR_NOT_ENOUGH_MEMORY);
    char location[FOLDER_TEXT_SIZE];

    BuildFolderChain("EDITOR", location, sizeof location);

    std::string generated = "<ZR_FOLDERID_Tools" + DesktopDigits() + ">";
    ASSERT_EQ(CreateCalls().size(), 2u);
    EXPECT_EQ(CreateCalls()[0].setup, "TITLE=Tools;ZRC_CHILD_SETUP=MIDDLE");
    EXPECT_EQ(Object(CreateCalls()[0].result).value_or(StoredObject{}).objectId, "");
    // The next folder is placed by the generated ID, which names no object: it is refused.
    EXPECT_EQ(CreateCalls()[1].location, generated);
    EXPECT_EQ(location, generated);
}

// The calls of one chain in order: given, generated and given object IDs, each folder recorded
// right after its creation, each definition copied behind its folder, the location queried
// only where an object ID is generated, and the block sizes that go with each.
TEST_F(FolderChainBounds, CallsInOrderWithTheirSizes)
{
    const std::string outer = "TITLE=Outer;OBJECTID=<T1>;ZRC_CHILD_SETUP=MIDDLE";
    const std::string middle = "TITLE=Middle;ZRC_CHILD_SETUP=INNER";
    const std::string inner = "TITLE=Inner;OBJECTID=<T3>";
    Parameters({{"EDITOR", {{"ZRC_FOLDER", outer}, {"MIDDLE", middle}, {"INNER", inner}}}});
    wks::JournalStart();
    char location[FOLDER_TEXT_SIZE];

    BuildFolderChain("EDITOR", location, sizeof location);

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    ASSERT_EQ(CreateCalls().size(), 3u);
    const std::string generated = "<ZR_FOLDERID_Middle" + HandleDigits(CreateCalls()[0].result) + ">";
    EXPECT_EQ(location, std::string("<T3>"));
    auto size = [](size_t bytes) { return std::to_string(bytes); };
    std::vector<std::string> expected;
    // Size query, a block for what is held and one handle more, the read, the write.
    auto recordOf = [&](size_t handlesHeld) {
        const std::string grown = size(4 * handlesHeld + 4);
        expected.insert(expected.end(), {"AppStoreQueryValue EDITOR,FoldersCreated", "DosAllocMem " + grown,
                                         "AppStoreQueryValue EDITOR,FoldersCreated",
                                         "AppStoreWriteValue EDITOR,FoldersCreated," + grown});
    };
    expected.push_back("WinCreateObject WPFolder,<T1>,2");
    recordOf(1);
    expected.push_back("DosAllocMem " + size(outer.size() + 1));
    expected.push_back("WinQueryObject <T1>");
    expected.push_back("DosAllocMem " + size(middle.size() + generated.size() + 11));
    expected.push_back("WinCreateObject WPFolder," + generated + ",2");
    recordOf(2);
    expected.push_back("DosAllocMem " + size(middle.size() + 1));
    expected.push_back("WinCreateObject WPFolder,<T3>,2");
    recordOf(3);
    expected.push_back("DosAllocMem " + size(inner.size() + 1));

    std::vector<std::string> steps;
    for (const auto &entry : journal)
        if (entry.service == "WinQueryObject" || entry.service == "WinCreateObject" ||
            entry.service == "AppStoreQueryValue" || entry.service == "AppStoreWriteValue" ||
            entry.service == "DosAllocMem")
            steps.push_back(entry.service + " " + entry.arguments);
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(CreateCalls()[1].setup, middle + ";OBJECTID=" + generated);
    EXPECT_EQ(CreateCalls()[1].location, "<T1>");
}

// No memory for the copy of a definition ends the chain behind the folder made from it; the
// folders made so far stay recorded. The allocations of THREE_LINKED, whose object IDs are all
// given, in order: the record of the first folder, the copy of the first definition, the
// record of the second, the copy of the second.
struct CopyFailureCase {
    const char *name;
    uint64_t failingAllocation;
    size_t folders;
    const char *location;
};

const CopyFailureCase COPY_FAILURE_CASES[] = {
    {"first_definition", 2, 1, "<T1>"},
    {"second_definition", 4, 2, "<T2>"},
};

class FolderChainCopyFailure : public ChainWorkstation, public testing::WithParamInterface<CopyFailureCase> {};

TEST_P(FolderChainCopyFailure, EndsTheChainThere)
{
    const CopyFailureCase &row = GetParam();
    Parameters({{"EDITOR", THREE_LINKED}});
    wks::FaultInject("DosAllocMem", row.failingAllocation, ERROR_NOT_ENOUGH_MEMORY);
    char location[FOLDER_TEXT_SIZE];

    BuildFolderChain("EDITOR", location, sizeof location);

    EXPECT_EQ(CreateCalls().size(), row.folders);
    EXPECT_EQ(location, std::string(row.location));
    EXPECT_EQ(FoldersCreated("EDITOR").size(), row.folders + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderChainCopyFailure, testing::ValuesIn(COPY_FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Generated object IDs -------------------------------------------------------------- */

struct ObjectIdCase {
    const char *name;
    std::string title;
    const char *location;
    uint32_t locationHandle; // written for location under "PM_Workplace:Location"; 0: none
    ULONG size;
    std::string expected;
    bool doubleByte = false; // the lead bytes of code page 932 in force
};

const ObjectIdCase OBJECT_ID_CASES[] = {
    {"digits_1A", "Tools", "<L>", 0x2001A, 261, "<ZR_FOLDERID_Tools1A>"},
    {"low_bits_zero_one_digit", "Tools", "<L>", 0x30000, 261, "<ZR_FOLDERID_Tools0>"},
    {"no_leading_zeros", "Tools", "<L>", 0x200A0, 261, "<ZR_FOLDERID_ToolsA0>"},
    {"four_digits", "Tools", "<L>", 0x2FEDC, 261, "<ZR_FOLDERID_ToolsFEDC>"},
    {"unknown_location_no_digits", "Tools", "<NOWHERE>", 0, 261, "<ZR_FOLDERID_Tools>"},
    {"blanks_kept", "My Tools ", "<L>", 0x2001A, 261, "<ZR_FOLDERID_My Tools 1A>"},
    {"empty_title", "", "<L>", 0x2001A, 261, "<ZR_FOLDERID_1A>"},
    {"cut_to_size", "Tools", "<L>", 0x2001A, 10, "<ZR_FOLDE"},
    // "<ZR_FOLDERID_" is 13 bytes: 244 title bytes and "1A>" make 260, one more loses the ">".
    {"exactly_260_whole", std::string(244, 'x'), "<L>", 0x2001A, 261, "<ZR_FOLDERID_" + std::string(244, 'x') + "1A>"},
    {"261_loses_close", std::string(245, 'x'), "<L>", 0x2001A, 261, "<ZR_FOLDERID_" + std::string(245, 'x') + "1A"},
    {"double_byte_kept_whole", "\x81\x40", "<L>", 0x2001A, 261, "<ZR_FOLDERID_\x81\x40"
                                                                "1A>",
     true},
    // The 260th byte is a lead byte: it becomes a blank rather than half a character.
    {"cut_never_halves_character", std::string(246, 'x') + "\x81\x40", "<L>", 0x2001A, 261,
     "<ZR_FOLDERID_" + std::string(246, 'x') + " ", true},
};

class FolderObjectId : public Workstation, public testing::WithParamInterface<ObjectIdCase> {};

TEST_P(FolderObjectId, ComposesPrefixTitleDigits)
{
    const ObjectIdCase &row = GetParam();
    if (row.doubleByte)
        testsupport::StartTextState("932");
    if (row.locationHandle != 0)
        WriteProfile(LOCATIONS, row.location, LittleEndian32(row.locationHandle));
    char buffer[FOLDER_TEXT_SIZE + 1];
    memset(buffer, '#', sizeof buffer);

    MakeFolderObjectId(row.title.c_str(), row.location, buffer, row.size);

    EXPECT_EQ(std::string(buffer), row.expected);
    EXPECT_EQ(buffer[row.size], '#');
}

INSTANTIATE_TEST_SUITE_P(Table, FolderObjectId, testing::ValuesIn(OBJECT_ID_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Recording ------------------------------------------------------------------------- */

const uint32_t NEW_HANDLE = 0x21234;

struct RecordCase {
    const char *name;
    std::optional<std::string> before; // the stored value; nullopt: none
    const char *failing;               // a service failed at its nth call, or null
    uint64_t nth;
    int64_t result;
    std::string after;
};

const RecordCase RECORD_CASES[] = {
    {"first_handle", std::nullopt, nullptr, 0, 0, Handles({NEW_HANDLE})},
    {"appended_behind", Handles({0x21111, 0x22222}), nullptr, 0, 0, Handles({0x21111, 0x22222, NEW_HANDLE})},
    {"rest_of_bytes_gives_way", Handles({0x21111}) + "\x07\x07", nullptr, 0, 0, Handles({0x21111, NEW_HANDLE})},
    {"size_unknown_writes_alone", Handles({0x21111}), "AppStoreQueryValue", 1, STORE_NOT_OPEN, Handles({NEW_HANDLE})},
    // "More data" still counts as a written size: here the 0 the size query left, so the
    // value is not read and the new handle is written alone.
    {"size_as_more_data_writes_what_it_says", Handles({0x21111}), "AppStoreQueryValue", 1, STORE_MORE_DATA,
     Handles({NEW_HANDLE})},
    {"read_fails_unchanged", Handles({0x21111}), "AppStoreQueryValue", 2, STORE_NOT_OPEN, Handles({0x21111})},
    {"no_memory_unchanged", Handles({0x21111}), "DosAllocMem", 1, ERROR_NOT_ENOUGH_MEMORY, Handles({0x21111})},
    {"write_fails_unchanged", Handles({0x21111}), "AppStoreWriteValue", 1, STORE_NOT_OPEN, Handles({0x21111})},
};

class FolderRecord : public Workstation, public testing::WithParamInterface<RecordCase> {};

TEST_P(FolderRecord, AppendsOneHandle)
{
    const RecordCase &row = GetParam();
    Register({"EDITOR"});
    if (row.before)
        StoreBytes("EDITOR", "FoldersCreated", *row.before);
    if (row.failing != nullptr)
        wks::FaultInject(row.failing, row.nth, row.result);

    RecordCreatedFolder("EDITOR", NEW_HANDLE);

    wks::FaultReset();
    EXPECT_EQ(StoreValue("EDITOR", "FoldersCreated").value_or("<none>"), row.after);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderRecord, testing::ValuesIn(RECORD_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
