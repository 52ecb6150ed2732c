// The removal pass: program objects, the destroy with one retry, the recorded folders (each
// distinct one once, those beyond the table at once), their unlocking, and the desktop sweep
// over crafted and real profile values.
#include "desktop_fixture.h"

#include "desktop/removal.h"

namespace {

using namespace desktoptest;

// The prefix selects a family of services: "Win" keeps the object calls and drops profile and
// store calls. A name shorter than the prefix simply does not match.
std::vector<std::string> Services(const std::vector<wks::JournalEntry> &journal, const std::string &prefix)
{
    std::vector<std::string> services;
    for (const auto &entry : journal)
        if (entry.service.compare(0, prefix.size(), prefix) == 0)
            services.push_back(entry.service);
    return services;
}

// The handles of the journal's calls of service, as the journal writes them.
std::vector<std::string> HandlesOf(const std::vector<wks::JournalEntry> &journal, const std::string &service)
{
    // The handle is the first argument. Where it is the sole one, as for WinDestroyObject, no
    // comma is found and the whole text is taken.
    std::vector<std::string> handles;
    for (const auto &arguments : Calls(journal, service))
        handles.push_back(arguments.substr(0, arguments.find(',')));
    return handles;
}

std::vector<std::string> HandleTexts(const std::vector<uint32_t> &handles)
{
    std::vector<std::string> texts;
    for (uint32_t handle : handles)
        texts.push_back(HandleText(handle));
    return texts;
}

class Removal : public Workstation {};

/* ---- Destroy with retry ---------------------------------------------------------------- */

struct ForceCase {
    const char *name;
    const char *setup; // of the object made first; null: the handle names no object
    // The complete sequence of "Win" calls, so an extra attempt or a missing unlock fails the row.
    std::vector<std::string> calls;
};

// The first attempt is made without unlocking. A failure leads to one unlock and one more attempt,
// and the unknown handle shows that it ends there: its second failure is not followed by a third
// try.
const ForceCase FORCE_CASES[] = {
    {"goes_at_first_attempt", "OBJECTID=<F>", {"WinDestroyObject"}},
    {"locked_unlocked_and_retried", "OBJECTID=<F>;ZR_NODELETE=YES", {"WinDestroyObject", "WinSetObjectData", "WinDestroyObject"}},
    {"unknown_tried_twice", nullptr, {"WinDestroyObject", "WinSetObjectData", "WinDestroyObject"}},
};

class ForceDestroy : public Workstation, public testing::WithParamInterface<ForceCase> {};

TEST_P(ForceDestroy, RetriesOnceAfterUnlocking)
{
    const ForceCase &row = GetParam();
    // Used as it stands by the row without a setup, where no object is made for it.
    HOBJECT handle = 0x2FFFE;
    if (row.setup != nullptr) {
        handle = Make("WPProgram", "p", row.setup);
        ASSERT_NE(handle, 0u);
    }
    wks::JournalStart();
    ForceDestroyObject(handle);
    EXPECT_EQ(Services(wks::JournalTake(), "Win"), row.calls);
    EXPECT_EQ(WinQueryObject("<F>"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, ForceDestroy, testing::ValuesIn(FORCE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Program objects ------------------------------------------------------------------- */

TEST_F(Removal, ProgramObjectsAreUnlockedAndDestroyed)
{
    // WIDE is registered but gets no object. Its ID is looked up and then skipped, without an
    // unlock or destroy call for a handle of 0.
    Register({"EDITOR", "CALC", "WIDE"});
    HOBJECT locked = Make("WPProgram", "e", "OBJECTID=<ZRID_EDITOR>;ZR_NODELETE=YES");
    HOBJECT plain = Make("WPProgram", "c", "OBJECTID=<ZRID_CALC>");
    // Has an object ID that comes from none of the registered applications, so it has to survive.
    HOBJECT other = Make("WPProgram", "o", "OBJECTID=<OTHER>");
    ASSERT_TRUE(locked != 0 && plain != 0 && other != 0);
    wks::JournalStart();

    RemoveProgramObjects(List({"EDITOR", "CALC", "WIDE"}).c_str());

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    EXPECT_EQ(Calls(journal, "WinQueryObject"),
              (std::vector<std::string>{"<ZRID_EDITOR>", "<ZRID_CALC>", "<ZRID_WIDE>"}));
    // The unlock is sent to the plain object as well, since the pass does not find out first
    // whether an object is locked. As it comes before the destroy, one attempt is enough for both
    // and no retry shows up in the lists.
    EXPECT_EQ(HandlesOf(journal, "WinSetObjectData"), HandleTexts({locked, plain}));
    EXPECT_EQ(HandlesOf(journal, "WinDestroyObject"), HandleTexts({locked, plain}));
    EXPECT_LT(FirstCall(journal, "WinSetObjectData", HandleText(locked) + "," + UNLOCK),
              FirstCall(journal, "WinDestroyObject", HandleText(locked)));
    EXPECT_FALSE(Object(locked).has_value());
    EXPECT_FALSE(Object(plain).has_value());
    EXPECT_TRUE(Object(other).has_value());
    EXPECT_TRUE(Calls(journal, "PrfQueryProfileSize").empty()) << "no sweep without CLEANINI";
}

TEST_F(Removal, ProgramObjectsThenSweepThenFolders)
{
    setenv("CLEANINI", "YES", 1);
    Register({"EDITOR"});
    HOBJECT program = Make("WPProgram", "e", "OBJECTID=<ZRID_EDITOR>;ZR_NODELETE=YES");
    HOBJECT folder = Make("WPFolder", "Tools", "OBJECTID=<TF>");
    // Made without an object ID, so the sweep is the step that removes it. The folder above has
    // one and is spared by the sweep, which leaves it to the step that works through
    // FoldersCreated.
    HOBJECT unnamed = Make("WPProgram", "u", "EXENAME=x");
    ASSERT_TRUE(program != 0 && folder != 0 && unnamed != 0);
    StoreBytes("EDITOR", "FoldersCreated", Handles({folder}));
    wks::JournalStart();

    RemoveProgramObjects(List({"EDITOR"}).c_str());

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    size_t programGone = FirstCall(journal, "WinDestroyObject", HandleText(program));
    size_t sweep = FirstCall(journal, "PrfQueryProfileSize", std::string(LOCATIONS) + ",<WP_DESKTOP>");
    size_t unnamedGone = FirstCall(journal, "WinDestroyObject", HandleText(unnamed));
    size_t folders = FirstCall(journal, "AppStoreQueryValue", "EDITOR,FoldersCreated");
    size_t folderGone = FirstCall(journal, "WinDestroyObject", HandleText(folder));
    // The comparisons form a chain that ends at the journal's size. A call that was not found
    // would have an index not below that size, so the last comparison also proves that the earlier
    // calls took place.
    EXPECT_LT(programGone, sweep);
    EXPECT_LT(sweep, unnamedGone);
    EXPECT_LT(unnamedGone, folders);
    EXPECT_LT(folders, folderGone);
    EXPECT_LT(folderGone, journal.size());
    EXPECT_FALSE(Object(program).has_value());
    EXPECT_FALSE(Object(unnamed).has_value());
    EXPECT_FALSE(Object(folder).has_value());
}

TEST_F(Removal, EmptyListStillSweepsWithCleanIni)
{
    setenv("CLEANINI", "yes", 1);
    wks::JournalStart();
    RemoveProgramObjects(List({}).c_str());
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    EXPECT_TRUE(Calls(journal, "WinQueryObject").empty());
    EXPECT_TRUE(Calls(journal, "AppStoreQueryValue").empty());
    // The sweep does not depend on any application: it begins with the location of the desktop
    // even when there was nothing to look up. at(0) throws if no such call was made, which fails
    // the test.
    EXPECT_EQ(Calls(journal, "PrfQueryProfileSize").at(0), std::string(LOCATIONS) + ",<WP_DESKTOP>");
}

/* ---- Recorded folders ------------------------------------------------------------------ */

struct StoredFolders {
    std::string appId;
    std::vector<int> folders; // indexes into the folders made for the test
    // Between 1 and 3 such bytes leave a value whose size is not a multiple of 4.
    size_t restBytes;         // bytes of no whole handle behind them
};

struct CollectCase {
    const char *name;
    std::vector<StoredFolders> values;
    std::vector<int> destroyed; // in order, each once
};

// In the first row EDITOR records folders 0, 1, 0 and CALC 1, 2. Duplicates are dropped within a
// value and across applications, and the first occurrence sets the order: 0, 1, 2. Six bytes give
// 6 / 4 = 1 handle with 2 bytes ignored, and three bytes give none.
const CollectCase COLLECT_CASES[] = {
    {"same_handle_destroyed_once", {{"EDITOR", {0, 1, 0}, 0}, {"CALC", {1, 2}, 0}}, {0, 1, 2}},
    {"six_bytes_one_handle", {{"EDITOR", {1}, 2}}, {1}},
    {"three_bytes_none", {{"EDITOR", {}, 3}}, {}},
    {"application_without_value", {{"EDITOR", {2}, 0}}, {2}},
};

class FolderRemoval : public Workstation, public testing::WithParamInterface<CollectCase> {};

TEST_P(FolderRemoval, DestroysEachRecordedFolderOnce)
{
    const CollectCase &row = GetParam();
    Register({"EDITOR", "CALC"});
    std::vector<uint32_t> folders;
    for (int i = 0; i < 3; ++i) {
        folders.push_back(Make("WPFolder", "f", "OBJECTID=<F" + std::to_string(i) + ">"));
        ASSERT_NE(folders.back(), 0u);
    }
    for (const StoredFolders &value : row.values) {
        std::vector<uint32_t> handles;
        for (int index : value.folders)
            handles.push_back(folders[index]);
        // The filler is not zero, so a rest wrongly read as a handle would appear in the journal
        // lists as an additional entry.
        StoreBytes(value.appId, "FoldersCreated", Handles(handles) + std::string(value.restBytes, '\x11'));
    }
    std::optional<std::string> editorBefore = StoreValue("EDITOR", "FoldersCreated");
    // A record an earlier pass worked off: the table starts afresh.
    folderHandleTable.entries[0] = {0, 0x3ABCD};
    // The table is global and outlives a pass, so its count has to be put back before collecting.
    // The handle 0x3ABCD belongs to no folder of this test, and the exact lists below would show
    // it if it were worked on again.
    folderHandleTable.count = 1;
    wks::JournalStart();

    RemoveCreatedFolders(List({"EDITOR", "CALC"}).c_str());

    // Two expectations are built: this one with duplicates for the unlocking, the next one without
    // them for the destroying. For the first row that is five unlocks but three destroys.
    std::vector<uint32_t> recorded;
    for (const StoredFolders &value : row.values)
        for (int index : value.folders)
            recorded.push_back(folders[index]);
    std::vector<uint32_t> expected;
    for (int index : row.destroyed)
        expected.push_back(folders[index]);
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    EXPECT_EQ(HandlesOf(journal, "WinSetObjectData"), HandleTexts(recorded)) << "every record, duplicates included";
    // Finds the last unlock of the pass. A destroy that failed would be followed by another
    // unlock, so this order also depends on each folder going at the first attempt.
    size_t lastUnlock = 0;
    for (size_t i = 0; i < journal.size(); ++i)
        if (journal[i].service == "WinSetObjectData")
            lastUnlock = i;
    EXPECT_GT(FirstCall(journal, "WinDestroyObject"), lastUnlock) << "all are unlocked before the first goes";
    EXPECT_EQ(HandlesOf(journal, "WinDestroyObject"), HandleTexts(expected));
    for (uint32_t handle : expected)
        EXPECT_FALSE(Object(handle).has_value()) << HandleText(handle);
    // Pending is cleared for duplicates too. An entry left pending would mean another destroy call
    // for a handle that is already gone.
    for (ULONG i = 0; i < folderHandleTable.count; ++i)
        EXPECT_EQ(folderHandleTable.entries[i].pending, 0) << i;
    EXPECT_EQ(StoreValue("EDITOR", "FoldersCreated"), editorBefore) << "the value is left to the store";
}

INSTANTIATE_TEST_SUITE_P(Table, FolderRemoval, testing::ValuesIn(COLLECT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Removal, HandlesBeyondTheTableAreDestroyedAsRead)
{
    Register({"EDITOR", "CALC"});
    // Handles that name no object: each destroy fails, is unlocked and tried once more. The
    // thousand that fill the table come from two applications.
    std::vector<uint32_t> handles;
    // Numbered from 0x30001 upwards without repeats, so that no entry of the table is skipped as a
    // duplicate and the positions below can be calculated.
    for (uint32_t i = 1; i <= FOLDER_HANDLE_LIMIT; ++i)
        handles.push_back(0x30000 + i);
    const uint32_t beyond = 0x3FFF1;
    // Recorded twice on purpose: handles that find no room in the table are not compared with each
    // other, so both occurrences are worked on.
    handles.push_back(beyond);
    handles.push_back(beyond);
    // EDITOR gets 600 handles and CALC the other 400 plus the two beyond the table. The limit is
    // therefore reached in the second application's value, which shows that the count runs on
    // across applications.
    const size_t editorShare = 600;
    StoreBytes("EDITOR", "FoldersCreated",
               Handles(std::vector<uint32_t>(handles.begin(), handles.begin() + editorShare)));
    StoreBytes("CALC", "FoldersCreated", Handles(std::vector<uint32_t>(handles.begin() + editorShare, handles.end())));
    wks::JournalStart();

    RemoveCreatedFolders(List({"EDITOR", "CALC"}).c_str());

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    std::vector<std::string> destroyed = HandlesOf(journal, "WinDestroyObject");
    // With 1000 entries and 2 beyond them, two attempts each make 2004 destroy calls. Fatal,
    // because the loops below index into this list.
    ASSERT_EQ(destroyed.size(), 2 * handles.size());
    // Both occurrences of the handle beyond the thousandth go first, each with its retry.
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(destroyed[i], HandleText(beyond)) << i;
    // The first four places belong to the handle beyond the table, and each entry takes two after
    // that: entry 0 is at 4 and 5, entry 999 at 2002 and 2003.
    for (size_t i = 0; i < FOLDER_HANDLE_LIMIT; ++i) {
        EXPECT_EQ(destroyed[4 + 2 * i], HandleText(handles[i]));
        EXPECT_EQ(destroyed[5 + 2 * i], HandleText(handles[i]));
    }
    // Finds where in the journal the last attempt for the handle beyond the table stands. Four
    // destroy calls are certain here, since the fatal check above has passed.
    size_t fourthDestroy = 0;
    for (size_t i = 0, seen = 0; i < journal.size() && seen < 4; ++i)
        if (journal[i].service == "WinDestroyObject" && ++seen == 4)
            fourthDestroy = i;
    EXPECT_LT(fourthDestroy, FirstCall(journal, "WinSetObjectData", HandleText(handles[0]) + "," + UNLOCK))
        << "before the folders are unlocked";
}

struct UnlockWalkCase {
    const char *name;
    bool cleanIni;
    std::string content;            // the crafted content value of the recorded folder
    std::vector<uint32_t> unlocked; // before the folder itself
};

// Entries are separated by zero bytes, and the first two bytes of each, low byte first, give the
// low half of a handle above 0x20000: 0x11, 0x11 gives 0x21111. Without a zero between them, four
// bytes are one entry. In the second row the entry at offset 0 is taken although it starts with
// zero, giving 0x21200; the walk goes on at offset 1 with 0x12, 0 for 0x20012 and then reaches
// 0x23333. A single byte at the end is half a handle and is dropped.
const UnlockWalkCase UNLOCK_WALK_CASES[] = {
    {"four_byte_entries", true, Bytes({0x11, 0x11, 0, 0, 0x22, 0x22, 0, 0}), {0x21111, 0x22222}},
    {"first_entry_whatever_its_byte", true, Bytes({0, 0x12, 0, 0, 0x33, 0x33, 0, 0}), {0x21200, 0x20012, 0x23333}},
    {"odd_byte_at_end_unused", true, Bytes({0x11, 0x11, 0, 0, 0x22}), {0x21111}},
    {"entry_runs_to_the_end", true, Bytes({0x11, 0x11, 0x22, 0x22}), {0x21111}},
    {"empty_value", true, "", {}},
    {"without_cleanini_content_unread", false, Bytes({0x11, 0x11, 0, 0}), {}},
};

class FolderUnlock : public Workstation, public testing::WithParamInterface<UnlockWalkCase> {};

TEST_P(FolderUnlock, WalksContentUpToItsReportedSize)
{
    const UnlockWalkCase &row = GetParam();
    // Its low 16 bits, F00F, are the key of the content value written below. No folder object is
    // made, because the walk needs just the profile value.
    const HOBJECT folder = 0x2F00F;
    WriteProfile(CONTENTS, "F00F", row.content);
    if (row.cleanIni)
        setenv("CLEANINI", "YES", 1);
    // The same folder stands in the table twice, and UnlockFolders handles both entries in full.
    // Sorting out duplicates is left to the destroying.
    FolderHandleEntry table[2] = {{1, folder}, {1, folder}};
    wks::JournalStart();

    UnlockFolders(table, 2);

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    std::vector<uint32_t> expected;
    // Content comes before its folder, once for each table entry. The first row thus expects
    // 0x21111, 0x22222 and 0x2F00F, and then the same three again.
    for (int pass = 0; pass < 2; ++pass) {
        expected.insert(expected.end(), row.unlocked.begin(), row.unlocked.end());
        expected.push_back(folder);
    }
    EXPECT_EQ(HandlesOf(journal, "WinSetObjectData"), HandleTexts(expected)) << "duplicates included";
    for (const auto &arguments : Calls(journal, "WinSetObjectData"))
        EXPECT_EQ(arguments.substr(arguments.find(',') + 1), UNLOCK);
    // Without CLEANINI the content value is not even asked for its size, while the folder itself
    // is still unlocked.
    EXPECT_EQ(Calls(journal, "PrfQueryProfileSize").empty(), !row.cleanIni);
}

INSTANTIATE_TEST_SUITE_P(Table, FolderUnlock, testing::ValuesIn(UNLOCK_WALK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

struct LockedContentCase {
    const char *name;
    const char *cleanIni;
    bool folderGone;
};

// A locked object inside keeps its folder from being destroyed, and unlocking the folder does not
// reach that object. CLEANINI adds the walk over the content, which does.
const LockedContentCase LOCKED_CONTENT_CASES[] = {
    {"cleanini_unlocks_content", "YES", true},
    {"without_cleanini_folder_stays", nullptr, false},
};

class LockedContent : public Workstation, public testing::WithParamInterface<LockedContentCase> {};

TEST_P(LockedContent, FolderWithLockedObjectGoesOnlyWithCleanIni)
{
    Register({"EDITOR"});
    HOBJECT folder = Make("WPFolder", "Tools", "OBJECTID=<TF>");
    HOBJECT inside = Make("WPProgram", "p", "OBJECTID=<P>;ZR_NODELETE=YES", "<TF>");
    ASSERT_TRUE(folder != 0 && inside != 0);
    StoreBytes("EDITOR", "FoldersCreated", Handles({folder}));
    if (GetParam().cleanIni != nullptr)
        setenv("CLEANINI", GetParam().cleanIni, 1);

    RemoveCreatedFolders(List({"EDITOR"}).c_str());

    EXPECT_EQ(!Object(folder).has_value(), GetParam().folderGone);
    // Folder and content share one fate: both go, or both are still there, so a folder that stays
    // has not been partly emptied.
    EXPECT_EQ(!Object(inside).has_value(), GetParam().folderGone);
}

INSTANTIATE_TEST_SUITE_P(Table, LockedContent, testing::ValuesIn(LOCKED_CONTENT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- Desktop sweep --------------------------------------------------------------------- */

struct SweepCase {
    const char *name;
    // Four bytes, low byte first. The low half of the handle names the content value: 0x2F00F
    // leads to the key "F00F".
    std::string desktopLocation; // the crafted "<WP_DESKTOP>" value
    std::string content;         // the crafted content value it leads to
    uint64_t failedSizeQuery;    // 0: none; n: the nth PrfQueryProfileSize fails
    std::vector<uint32_t> destroyed;
    std::optional<std::string> shortLocation = std::nullopt; // "<SHORT>"'s value, when one
    uint64_t answeredDataQuery = 0;                          // 0: none; n: the nth PrfQueryProfileData gives answer
    // Used when answeredDataQuery is not 0; the other rows leave it at its default.
    wks::FaultAnswer answer = {};
};

const std::string FAKE_DESKTOP = LittleEndian32(0x2F00F);

// A profile answer of TRUE: the bytes copied, and the size reported whatever they are.
wks::FaultAnswer ProfileAnswer(const std::string &bytes, uint32_t size)
{
    // Size is passed apart from the bytes so that a row can report less than it supplies, which is
    // how a list is cut short.
    return {TRUE, size, std::vector<uint8_t>(bytes.begin(), bytes.end())};
}

// The object IDs' real key list is "<WP_DESKTOP>", "<NAMED>" and the empty key, 22 bytes;
// "<NAMED>" names 0x22222.
const std::string KEYS_WITH_NAMED = std::string("<WP_DESKTOP>") + '\0' + "<NAMED>" + '\0' + '\0';

// Size and data queries run in the same order: 1 is the desktop's location, 2 its content, 3 the
// key list read for the first entry, and size query 4 the first object ID's value. A failure at 3
// spares that one entry: 0x21111 stays, 0x22222 is named and 0x23333 goes. Unlike the folder walk,
// a zero at the start of an entry ends this one, so 0x25555 is not reached. "<WP_DESKTOP>" and its
// terminator take 13 bytes; 20 adds the 7 characters of "<NAMED>" without a terminator.
const SweepCase SWEEP_CASES[] = {
    {"four_byte_entries_to_their_size", FAKE_DESKTOP, Bytes({0x11, 0x11, 0, 0, 0x22, 0x22, 0, 0, 0x33, 0x33, 0, 0}), 0, {0x21111, 0x23333}},
    {"zero_first_byte_ends_the_walk", FAKE_DESKTOP, Bytes({0x11, 0x11, 0, 0, 0, 0x44, 0, 0, 0x55, 0x55, 0, 0}), 0, {0x21111}},
    {"odd_byte_at_end_unused", FAKE_DESKTOP, Bytes({0x11, 0x11, 0, 0, 0x33}), 0, {0x21111}},
    {"entry_runs_to_the_end", FAKE_DESKTOP, Bytes({0x11, 0x11, 0x33, 0x33}), 0, {0x21111}},
    {"first_byte_zero", FAKE_DESKTOP, Bytes({0, 0x11, 0, 0}), 0, {}},
    {"location_value_too_short", Bytes({0x0F}), Bytes({0x11, 0x11, 0, 0}), 0, {}},
    {"content_value_empty", FAKE_DESKTOP, "", 0, {}},
    // One byte holds no handle, whatever lies behind it: the entry it might begin stays unnamed.
    {"object_id_value_too_short_names_nothing", FAKE_DESKTOP, Bytes({0x11, 0x11, 0, 0}), 0, {0x21111}, Bytes({0x11})},
    {"key_list_unreadable_for_one_entry", FAKE_DESKTOP, Bytes({0x11, 0x11, 0, 0, 0x22, 0x22, 0, 0, 0x33, 0x33, 0, 0}), 3, {0x23333}},
    // An object ID whose value cannot be read might name the entry: nothing more goes.
    {"location_value_unreadable_ends_the_sweep", FAKE_DESKTOP, Bytes({0x11, 0x11, 0, 0, 0x22, 0x22, 0, 0, 0x33, 0x33, 0, 0}), 4, {}},
    // The content read reports 8 bytes where its size query gave 4: changed or damaged, not walked.
    {"content_read_longer_than_its_size_query", FAKE_DESKTOP, Bytes({0x11, 0x11, 0, 0}), 0, {}, std::nullopt, 2, ProfileAnswer(Bytes({0x11, 0x11, 0, 0, 0x33, 0x33, 0, 0}), 8)},
    // Key lists that end without their empty key: "<NAMED>" lies behind the reported size,
    // or is cut by it, so it names nothing and the entry goes.
    {"key_list_ends_at_its_size_without_empty_key", FAKE_DESKTOP, Bytes({0x22, 0x22, 0, 0}), 0, {0x22222}, std::nullopt, 3, ProfileAnswer(KEYS_WITH_NAMED, 13)},
    {"key_list_ends_in_a_cut_key", FAKE_DESKTOP, Bytes({0x22, 0x22, 0, 0}), 0, {0x22222}, std::nullopt, 3, ProfileAnswer(KEYS_WITH_NAMED, 20)},
};

class DesktopSweep : public Workstation, public testing::WithParamInterface<SweepCase> {};

TEST_P(DesktopSweep, DestroysEntriesNoObjectIdNames)
{
    const SweepCase &row = GetParam();
    WriteProfile(LOCATIONS, "<WP_DESKTOP>", row.desktopLocation);
    // Gives one entry a name in each row, so 0x22222 must stay wherever the key list is read
    // whole.
    WriteProfile(LOCATIONS, "<NAMED>", LittleEndian32(0x22222));
    WriteProfile(CONTENTS, "F00F", row.content);
    if (row.shortLocation)
        WriteProfile(LOCATIONS, "<SHORT>", *row.shortLocation);
    if (row.failedSizeQuery != 0)
        wks::FaultInject("PrfQueryProfileSize", row.failedSizeQuery, FALSE);
    if (row.answeredDataQuery != 0)
        wks::FaultInjectAnswer("PrfQueryProfileData", row.answeredDataQuery, row.answer);
    wks::JournalStart();

    SweepDesktop();

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    // No objects are made for these handles, yet each is expected once and not twice: the sweep
    // unlocks, tries a single time and goes on, without the retry that ForceDestroyObject makes.
    EXPECT_EQ(HandlesOf(journal, "WinDestroyObject"), HandleTexts(row.destroyed));
    EXPECT_EQ(HandlesOf(journal, "WinSetObjectData"), HandleTexts(row.destroyed)) << "each unlocked first";
}

INSTANTIATE_TEST_SUITE_P(Table, DesktopSweep, testing::ValuesIn(SWEEP_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Removal, SweepKeepsWhatAnObjectIdNames)
{
    HOBJECT named = Make("WPProgram", "named", "OBJECTID=<KEEP>");
    HOBJECT unnamed = Make("WPProgram", "unnamed", "EXENAME=x");
    // Locked but without an object ID. It goes all the same, because the sweep unlocks an entry
    // before destroying it.
    HOBJECT locked = Make("WPProgram", "locked", "ZR_NODELETE=YES");
    HOBJECT folder = Make("WPFolder", "folder", "");
    ASSERT_TRUE(named != 0 && unnamed != 0 && locked != 0 && folder != 0);
    ASSERT_NE(Make("WPProgram", "inside", "", "<WP_DESKTOP>"), 0u);
    HOBJECT desktop = WinQueryObject("<WP_DESKTOP>");
    // Read after the last object is made, so that the difference in size comes from the sweep
    // alone.
    std::string contentBefore = ReadProfile(CONTENTS, ProfileKey(desktop).c_str()).value_or("");

    SweepDesktop();

    EXPECT_TRUE(Object(named).has_value());
    EXPECT_FALSE(Object(unnamed).has_value());
    EXPECT_FALSE(Object(locked).has_value());
    EXPECT_FALSE(Object(folder).has_value());
    std::string contentAfter = ReadProfile(CONTENTS, ProfileKey(desktop).c_str()).value_or("");
    // Four objects without an ID go: unnamed, locked, folder and the one titled "inside". At 4
    // bytes an entry, the desktop's content value shrinks by 16.
    EXPECT_EQ(contentAfter.size(), contentBefore.size() - 4 * 4) << "every object with an ID stays";
}

} // namespace
