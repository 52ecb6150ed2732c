// The program object pass: the pass driver, the setup string and titles of each program
// object, where it goes, what CLEANINI unlocks first, and the steps that fail.
#include "desktop_fixture.h"

#include "desktop/objectpass.h"
#include "desktop/passcommon.h"

namespace {

using namespace desktoptest;

/* ---- Environment and object IDs -------------------------------------------------------- */

struct CleanIniCase {
    const char *name;
    const char *value; // null: unset
    bool expected;
};

// The whole value has to be YES, with only its case left open. "YES " and "YESS" differ by one
// character behind the word and count as not set, as does an empty value.
const CleanIniCase CLEAN_INI_CASES[] = {
    {"unset", nullptr, false},
    {"empty", "", false},
    {"upper", "YES", true},
    {"lower", "yes", true},
    {"mixed", "yEs", true},
    {"blank_behind", "YES ", false},
    {"blank_before", " YES", false},
    {"longer", "YESS", false},
    {"other", "NO", false},
};

class CleanIni : public testing::TestWithParam<CleanIniCase> {};

TEST_P(CleanIni, HoldsOnlyForYesInAnyCase)
{
    const CleanIniCase &row = GetParam();
    testsupport::StartTextState("850");
    // The null row removes the variable, since the environment the tests were started from may
    // already carry it.
    if (row.value != nullptr)
        setenv("CLEANINI", row.value, 1);
    else
        unsetenv("CLEANINI");
    // The answer is a platform BOOL; comparing it with FALSE first gives a real bool, so the row
    // does not depend on which nonzero value stands for true.
    EXPECT_EQ(IsCleanIniSet() != FALSE, row.expected);
    // The environment belongs to the whole process, so values left here would reach the tests that
    // run after this one.
    unsetenv("CLEANINI");
    unsetenv("WKS_CODEPAGE");
}

// The row's name becomes part of the test's name. googletest takes only letters, digits and
// underscores there and wants each name once in a table, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Table, CleanIni, testing::ValuesIn(CLEAN_INI_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProgramObjectId, FramesTheIdAndRefusesOneTooLong)
{
    char buffer[PROGRAM_OBJECT_ID_SIZE];
    // The frame adds seven characters, "<ZRID_" and ">". Eight letters, the longest ID accepted
    // here, therefore give 15 characters and a terminator; a ninth letter is refused.
    EXPECT_TRUE(MakeProgramObjectId("EDITOR", buffer));
    EXPECT_STREQ(buffer, "<ZRID_EDITOR>");
    EXPECT_TRUE(MakeProgramObjectId("ABCDEFGH", buffer));
    EXPECT_STREQ(buffer, "<ZRID_ABCDEFGH>");
    EXPECT_FALSE(MakeProgramObjectId("ABCDEFGHI", buffer));
    // The buffer still held the ID framed before. A refused ID empties it, so a caller that
    // overlooks the result does not go on with the previous object's ID.
    EXPECT_STREQ(buffer, "");
}

/* ---- Setup strings and titles ---------------------------------------------------------- */

const std::string EDITOR_FIELDS =
    "EXENAME=KOVELRUN.EXE;PARAMETERS=EDITOR;ZR_FILEICON=/usr/share/pixmaps/editor.png;OBJECTID=<ZRID_EDITOR>";
// Exactly as long as the limit of 43, so it must come through whole; the row with 50 letters shows
// the cut beyond it.
const std::string WIDE_TITLE = "A title of exactly forty-three characters..";

struct ComposeCase {
    const char *name;
    const char *appId;
    // An absent text is not stored at all, which differs from a stored one that becomes empty once
    // its TITLE is taken out: the latter still leaves its semicolon in the setup string. These are
    // std::string so that a row can carry zero bytes.
    std::optional<std::string> pre;
    std::optional<std::string> post;
    std::string setup;
    std::string title; // sent after the creation; the creation title adds a carriage return
};

// The setup string is the PRE text, the program's own fields and the POST text, joined by
// semicolons. A TITLE is taken out of both texts, and the one from PRE goes before the one from
// POST, then the stored title. In pre_title_wins, "TITLE=First;A=1" leaves "A=1" and
// "B=2;TITLE=Second" leaves "B=2;", and the title is First. An empty TITLE= still counts as given
// and does not fall back to the stored title.
const ComposeCase COMPOSE_CASES[] = {
    {"no_texts", "EDITOR", std::nullopt, std::nullopt, EDITOR_FIELDS, "Text Editor"},
    {"pre_and_post", "EDITOR", "A=1", "B=2", "A=1;" + EDITOR_FIELDS + ";B=2", "Text Editor"},
    {"pre_only_title", "EDITOR", "TITLE=Mine", std::nullopt, ";" + EDITOR_FIELDS, "Mine"},
    {"post_only_title", "EDITOR", std::nullopt, "TITLE=Mine", EDITOR_FIELDS + ";", "Mine"},
    {"pre_title_wins", "EDITOR", "TITLE=First;A=1", "B=2;TITLE=Second", "A=1;" + EDITOR_FIELDS + ";B=2;", "First"},
    {"post_title_without_pre_title", "EDITOR", "A=1", "TITLE=Second;B=2", "A=1;" + EDITOR_FIELDS + ";B=2", "Second"},
    {"empty_title", "EDITOR", "TITLE=", std::nullopt, ";" + EDITOR_FIELDS, ""},
    {"no_icon", "CALC", std::nullopt, std::nullopt,
     "EXENAME=KOVELRUN.EXE;PARAMETERS=CALC;ZR_FILEICON=;OBJECTID=<ZRID_CALC>", "Calculator"},
    {"title_of_43_whole", "WIDE", std::nullopt, std::nullopt,
     "EXENAME=KOVELRUN.EXE;PARAMETERS=WIDE;ZR_FILEICON=;OBJECTID=<ZRID_WIDE>", WIDE_TITLE},
    {"setup_title_cut_to_43", "EDITOR", "TITLE=" + std::string(50, 't'), std::nullopt, ";" + EDITOR_FIELDS,
     std::string(43, 't')},
    // The store reports more bytes than the texts hold: the buffer is sized by the reports.
    {"bytes_behind_the_terminators", "EDITOR", std::string("A=1\0junk", 8), std::string("B=2\0\0\0", 6),
     "A=1;" + EDITOR_FIELDS + ";B=2", "Text Editor"},
};

// Workstation is already a googletest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ProgramSetup : public Workstation, public testing::WithParamInterface<ComposeCase> {};

TEST_P(ProgramSetup, ComposedPieceByPiece)
{
    const ComposeCase &row = GetParam();
    Register({row.appId});
    // The heap blocks expected, in order: one for each stored text, its length plus a terminator,
    // then the setup buffer.
    std::vector<std::string> sizes;
    ULONG textSizes = 0;
    if (row.pre) {
        StoreText(row.appId, "ZRC_SETUP_PRE", *row.pre);
        sizes.push_back(std::to_string(row.pre->size() + 1));
        textSizes += static_cast<ULONG>(row.pre->size() + 1);
    }
    if (row.post) {
        StoreText(row.appId, "ZRC_SETUP_POST", *row.post);
        sizes.push_back(std::to_string(row.post->size() + 1));
        textSizes += static_cast<ULONG>(row.post->size() + 1);
    }
    // The setup buffer is 360 bytes plus the reported sizes of the texts. "A=1" and "B=2" give
    // blocks of 4 and 4 and a buffer of 368. With the junk behind the terminators the reports are
    // 9 and 7, so the buffer is 376 although the composed string is no longer.
    sizes.push_back(std::to_string(360 + textSizes));
    // Started after the texts are stored, so that the journal holds the calls of the pass alone.
    wks::JournalStart();

    CreateProgramObjects(List({row.appId}).c_str());

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    EXPECT_EQ(Calls(journal, "DosAllocMem"), sizes) << "text blocks, then the setup buffer";
    // Stops the test here if nothing was created, since the next line takes the first element.
    ASSERT_EQ(CreateCalls().size(), 1u);
    const CreateCall &call = CreateCalls()[0];
    EXPECT_EQ(call.className, "WPProgram");
    EXPECT_EQ(call.flags, CO_REPLACEIFEXISTS);
    EXPECT_EQ(call.location, "<WP_DESKTOP>");
    EXPECT_EQ(call.setup, row.setup);
    EXPECT_EQ(call.title, row.title + "\r");
    ASSERT_NE(call.result, 0u);
    // One call is expected, to the handle that the creation returned. An empty title is sent too,
    // as "TITLE=;".
    EXPECT_EQ(Calls(journal, "WinSetObjectData"),
              std::vector<std::string>{HandleText(call.result) + ",TITLE=" + row.title + ";"});
    std::optional<StoredObject> object = Object(call.result);
    ASSERT_TRUE(object.has_value());
    // What stays on the object is the title without the carriage return that the creation carried.
    EXPECT_EQ(object->title, row.title);
    EXPECT_EQ(object->folderKey, ProfileKey(WinQueryObject("<WP_DESKTOP>")));
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramSetup, testing::ValuesIn(COMPOSE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

class CreatePass : public Workstation {};

// The calls of a create branch that show the order of its steps.
std::vector<std::string> CreationSteps(const std::vector<wks::JournalEntry> &journal)
{
    // Calls not picked out below leave no step, so the exact comparison in the test is not upset
    // by other services or by object data without a title.
    std::vector<std::string> steps;
    for (const auto &entry : journal) {
        const std::string &service = entry.service;
        if (service == "WinCreateObject") // class, object ID; not the flags
            steps.push_back(service + " " + entry.arguments.substr(0, entry.arguments.rfind(',')));
        else if (service == "AppStoreQueryValue")
            steps.push_back(service + " " + entry.arguments);
        else if (service == "AppStoreQueryTitle" || service == "AppStoreQueryIcon" || service == "DosAllocMem")
            steps.push_back(service);
        else if (service == "WinSetObjectData" && entry.arguments.find(",TITLE=") != std::string::npos)
            steps.push_back("title sent");
    }
    return steps;
}

TEST_F(CreatePass, ProgramObjectGoesIntoTheInnermostFolder)
{
    // EDITOR's definition leads to a second one: ZRC_CHILD_SETUP names the parameter SUB, whose
    // folder <T2> is the inner one. The program object must land there and not in <T1>.
    Register({"EDITOR", "CALC"});
    // CALC's folder definition has no title: no folder is made for it.
    Parameters({{"EDITOR", {{"ZRC_FOLDER", "TITLE=Tools;OBJECTID=<T1>;ZRC_CHILD_SETUP=SUB"}, {"SUB", "TITLE=Sub;OBJECTID=<T2>"}}},
                {"CALC", {{"ZRC_FOLDER", "OBJECTID=<UNTITLED>"}}}});
    StoreText("EDITOR", "ZRC_SETUP_PRE", "A=1");
    StoreText("EDITOR", "ZRC_SETUP_POST", "B=2");
    wks::JournalStart();

    CreateProgramObjects(List({"EDITOR"}).c_str());

    std::vector<std::string> steps = CreationSteps(wks::JournalTake());
    // Splits the steps at the first read of the PRE text. Should that read not occur, the iterator
    // is the end and the comparison of the rest fails on an empty list.
    auto firstText = std::find(steps.begin(), steps.end(), "AppStoreQueryValue EDITOR,ZRC_SETUP_PRE");
    EXPECT_EQ(std::count(steps.begin(), firstText, "WinCreateObject WPFolder,<T1>") +
                  std::count(steps.begin(), firstText, "WinCreateObject WPFolder,<T2>"),
              2)
        << "the chain is made before anything else is read";
    // Each text is asked for twice, once for its size and once for its contents, with the
    // allocation between. The third allocation is the setup buffer. The failure table below counts
    // its calls by this order.
    EXPECT_EQ(std::vector<std::string>(firstText, steps.end()),
              (std::vector<std::string>{"AppStoreQueryValue EDITOR,ZRC_SETUP_PRE", "DosAllocMem",
                                        "AppStoreQueryValue EDITOR,ZRC_SETUP_PRE",
                                        "AppStoreQueryValue EDITOR,ZRC_SETUP_POST", "DosAllocMem",
                                        "AppStoreQueryValue EDITOR,ZRC_SETUP_POST", "DosAllocMem",
                                        "AppStoreQueryTitle", "AppStoreQueryIcon",
                                        "WinCreateObject WPProgram,<ZRID_EDITOR>", "title sent"}));

    // Cleared so that the indexes below count from this pass: 0 and 1 are the two folders, 2 is
    // EDITOR and 3 is CALC.
    CreateCallsClear();
    CreateProgramObjects(List({"EDITOR", "CALC"}).c_str());

    ASSERT_EQ(CreateCalls().size(), 4u);
    EXPECT_EQ(CreateCalls()[2].location, "<T2>");
    // The empty StoredObject stands in when there is no such object, so the comparison fails
    // instead of reading an empty optional.
    EXPECT_EQ(Object(WinQueryObject("<ZRID_EDITOR>")).value_or(StoredObject{}).folderKey,
              ProfileKey(WinQueryObject("<T2>")));
    // CALC comes right after EDITOR in the same list, so a folder carried over from the previous
    // application would show here as <T2>.
    EXPECT_EQ(CreateCalls()[3].className, "WPProgram");
    EXPECT_EQ(CreateCalls()[3].location, "<WP_DESKTOP>") << "no folder made: the next application starts afresh";
}

/* ---- Failing steps --------------------------------------------------------------------- */

struct CreateFailureCase {
    const char *name;
    const char *service;
    // Counted from 1 among the calls to that service.
    uint64_t nth;
    int64_t result;
    const char *setup; // of the creation; null: no creation
    bool titleSent;
};

// The table below keeps pointers into these strings, so they must be defined before it: objects in
// one file are initialised in the order of their definition.
const std::string WITH_BOTH = "A=1;" + EDITOR_FIELDS + ";B=2";
const std::string WITHOUT_PRE = EDITOR_FIELDS + ";B=2";
const std::string WITHOUT_POST = "A=1;" + EDITOR_FIELDS;

// A text that cannot be sized, given a block or read is left out together with its semicolon, and
// the object is still created. Without the setup buffer there is no creation at all. A refused
// creation was given the full setup but yields no handle, so no title follows.
const CreateFailureCase CREATE_FAILURE_CASES[] = {
    {"pre_size_unknown", "AppStoreQueryValue", 1, STORE_NOT_OPEN, WITHOUT_PRE.c_str(), true},
    {"pre_unreadable", "AppStoreQueryValue", 2, STORE_NOT_OPEN, WITHOUT_PRE.c_str(), true},
    {"post_size_unknown", "AppStoreQueryValue", 3, STORE_NOT_OPEN, WITHOUT_POST.c_str(), true},
    {"post_unreadable", "AppStoreQueryValue", 4, STORE_NOT_OPEN, WITHOUT_POST.c_str(), true},
    {"pre_block_unavailable", "DosAllocMem", 1, ERROR_NOT_ENOUGH_MEMORY, WITHOUT_PRE.c_str(), true},
    {"post_block_unavailable", "DosAllocMem", 2, ERROR_NOT_ENOUGH_MEMORY, WITHOUT_POST.c_str(), true},
    {"setup_buffer_unavailable", "DosAllocMem", 3, ERROR_NOT_ENOUGH_MEMORY, nullptr, false},
    {"creation_refused", "WinCreateObject", 1, 0, WITH_BOTH.c_str(), false},
};

class ProgramFailure : public Workstation, public testing::WithParamInterface<CreateFailureCase> {};

TEST_P(ProgramFailure, LeavesOutWhatFailedAndGoesOn)
{
    const CreateFailureCase &row = GetParam();
    Register({"EDITOR", "CALC"});
    StoreText("EDITOR", "ZRC_SETUP_PRE", "A=1");
    StoreText("EDITOR", "ZRC_SETUP_POST", "B=2");
    wks::FaultInject(row.service, row.nth, row.result);
    wks::JournalStart();

    CreateProgramObjects(List({"EDITOR", "CALC"}).c_str());

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    std::vector<std::string> titlesSent;
    // Drops the handle before the first comma and keeps the data, for example "TITLE=Calculator;".
    for (const auto &arguments : Calls(journal, "WinSetObjectData"))
        titlesSent.push_back(arguments.substr(arguments.find(',') + 1));
    std::vector<std::string> expectedTitles;
    if (row.setup == nullptr) {
        // The single creation is CALC's; EDITOR never got as far as the call.
        ASSERT_EQ(CreateCalls().size(), 1u);
    } else {
        ASSERT_EQ(CreateCalls().size(), 2u);
        EXPECT_EQ(CreateCalls()[0].setup, row.setup);
    }
    if (row.titleSent)
        expectedTitles.push_back("TITLE=Text Editor;");
    expectedTitles.push_back("TITLE=Calculator;");
    EXPECT_EQ(titlesSent, expectedTitles);
    // CALC's creation is the last one whether or not EDITOR had one, hence back() and not an
    // index.
    EXPECT_EQ(CreateCalls().back().setup, "EXENAME=KOVELRUN.EXE;PARAMETERS=CALC;ZR_FILEICON=;OBJECTID=<ZRID_CALC>")
        << "the next application follows";
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramFailure, testing::ValuesIn(CREATE_FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* ---- CLEANINI before creation ---------------------------------------------------------- */

struct UnlockCase {
    const char *name;
    const char *cleanIni; // null: unset
    bool existing;        // a locked object bears the program object ID already
    bool unlocksExisting;
    // The sweep is the fallback for an ID that no present object answers to; it takes CLEANINI as
    // well.
    bool sweepsProfile;
    bool created;
};

// A locked object refuses to be replaced, so creation fails over it unless it was unlocked first.
// Where no object bears the ID, creation succeeds with or without CLEANINI.
const UnlockCase UNLOCK_CASES[] = {
    {"lower_case_unlocks_existing", "yes", true, true, false, true},
    {"upper_case_unlocks_existing", "YES", true, true, false, true},
    {"blank_behind_does_nothing", "YES ", true, false, false, false},
    {"unset_does_nothing", nullptr, true, false, false, false},
    {"no_object_sweeps_profile", "YES", false, false, true, true},
    {"no_object_without_cleanini", "NO", false, false, false, true},
};

class ProgramUnlock : public Workstation, public testing::WithParamInterface<UnlockCase> {};

TEST_P(ProgramUnlock, UnlocksOlderObjectsOnlyWithCleanIni)
{
    const UnlockCase &row = GetParam();
    Register({"EDITOR"});
    // Stays 0 in the rows without an object. No unlock is then expected for that handle, which
    // fits unlocksExisting being false there.
    HOBJECT existing = 0;
    if (row.existing) {
        existing = Make("WPProgram", "older", "OBJECTID=<ZRID_EDITOR>;ZR_NODELETE=YES");
        ASSERT_NE(existing, 0u);
        // Takes away the creation of the older object, so that at(0) below is the one made by the
        // pass.
        CreateCallsClear();
    }
    if (row.cleanIni != nullptr)
        setenv("CLEANINI", row.cleanIni, 1);
    wks::JournalStart();

    CreateProgramObjects(List({"EDITOR"}).c_str());

    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    size_t creation = FirstCall(journal, "WinCreateObject");
    ASSERT_LT(creation, journal.size());
    size_t unlock = FirstCall(journal, "WinSetObjectData", HandleText(existing) + "," + UNLOCK);
    // The order counts, not just the presence: an unlock behind the creation would come too late
    // for the replacement.
    EXPECT_EQ(unlock < creation, row.unlocksExisting);
    std::vector<std::string> listReads = Calls(journal, "PrfQueryProfileSize");
    // A size query with a null key asks for the list of all keys in the section, which is how a
    // sweep begins.
    EXPECT_EQ(std::count(listReads.begin(), listReads.end(), std::string(OBJECTS) + ",null") > 0, row.sweepsProfile);
    EXPECT_EQ(CreateCalls().at(0).result != 0, row.created);
}

INSTANTIATE_TEST_SUITE_P(Table, ProgramUnlock, testing::ValuesIn(UNLOCK_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(CreatePass, ProfileSweepUnlocksEveryObjectStoredWithTheId)
{
    const std::string id = "<ZRID_EDITOR>";
    struct Crafted {
        const char *key;
        std::string value;
    };
    // A value is walked as a row of zero-ended texts, and only a text equal to the whole ID
    // counts. The key is the low part of the handle in hexadecimal: F001 stands for 0x2F001. In
    // the first entry the extra zeros between the two IDs do not end the walk.
    const Crafted crafted[] = {
        {"F001", "x" + std::string(1, '\0') + id + std::string(3, '\0') + "y" + '\0' + id + '\0'}, // twice
        {"f002", id},                                                                              // runs into the end of the value; lower case
        {"F003", id.substr(0, id.size() - 1)},                                                     // cut by the reported size
        {"F004", std::string(1, '\0') + id + '\0'},                                                // a first byte of zero is not walked
        {"F005", "<zrid_editor>" + std::string(1, '\0')},                                          // compared byte for byte
        {"F006", "a" + id + '\0' + id + "z" + '\0' + "<" + id + '\0' + "<"},                       // inside longer texts
        {"NOTAKEY", id + '\0'},                                                                    // names no profile handle
        {"12345", id + '\0'},
    };
    for (const Crafted &entry : crafted)
        WriteProfile(OBJECTS, entry.key, entry.value);
    wks::JournalStart();

    UnlockProfileObjects(id.c_str());

    std::vector<std::string> unlocked = Calls(wks::JournalTake(), "WinSetObjectData");
    // Sorted so that the result does not hang on the order in which the sweep meets the keys.
    std::sort(unlocked.begin(), unlocked.end());
    // F001 appears twice because its value holds the ID twice: there is one unlock for each match,
    // not one for each object.
    EXPECT_EQ(unlocked, (std::vector<std::string>{"0x2F001," + std::string(UNLOCK), "0x2F001," + std::string(UNLOCK),
                                                  "0x2F002," + std::string(UNLOCK)}));
}

/* ---- Pass driver ----------------------------------------------------------------------- */

TEST_F(CreatePass, OnlyTheRemovePassHandsTheListBack)
{
    Register({"EDITOR", "CALC"});
    wks::JournalStart();
    RunObjectPass(PASS_CREATE);
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    // The create pass leaves the registrations in the store, so the remove pass below still finds
    // both IDs there.
    EXPECT_TRUE(Calls(journal, "AppStoreRemoveAppIds").empty());
    EXPECT_NE(WinQueryObject("<ZRID_EDITOR>"), 0u);
    EXPECT_NE(WinQueryObject("<ZRID_CALC>"), 0u);
    EXPECT_EQ(RegisteredIds(), (std::vector<std::string>{"EDITOR", "CALC"}));

    wks::JournalStart();
    RunObjectPass(PASS_REMOVE);
    journal = wks::JournalTake();
    // The whole list goes back in one call, in the order of registration.
    EXPECT_EQ(Calls(journal, "AppStoreRemoveAppIds"), std::vector<std::string>{"EDITOR,CALC"});
    EXPECT_EQ(WinQueryObject("<ZRID_EDITOR>"), 0u);
    EXPECT_EQ(WinQueryObject("<ZRID_CALC>"), 0u);
    EXPECT_TRUE(RegisteredIds().empty());
}

TEST_F(CreatePass, EmptyListCreatesNothingAndReadsNoProfile)
{
    // Set so that the profile checks below mean something: without it no sweep would be due in any
    // case.
    setenv("CLEANINI", "YES", 1);
    wks::JournalStart();
    RunObjectPass(PASS_CREATE);
    std::vector<wks::JournalEntry> journal = wks::JournalTake();
    EXPECT_TRUE(CreateCalls().empty());
    EXPECT_TRUE(Calls(journal, "PrfQueryProfileSize").empty());
    EXPECT_TRUE(Calls(journal, "PrfQueryProfileData").empty());
}

struct ListFailureCase {
    const char *name;
    uint64_t nth;                                          // the failing AppStoreQueryAppIds call
    // The block is asked for between the size query and the read, so a failed first query leaves 0
    // and a failed second one leaves 1.
    size_t allocations;                                    // heap blocks asked for
    std::optional<wks::FaultAnswer> answer = std::nullopt; // given by that call in place of a failure
};

// In the last row the call itself succeeds, so the pass has to notice from the size or the
// contents. The 8 bytes it holds are EDITOR, a zero and the C of CALC, and a walk looking for the
// closing empty text would leave the block.
const ListFailureCase LIST_FAILURE_CASES[] = {
    {"size_unknown", 1, 0},
    {"list_unreadable", 2, 1},
    // "CALC" registered between the two queries: the read reports 13 bytes into the 8 that
    // the size query gave, and the 8 it holds are not closed.
    {"list_grew_between_its_queries", 2, 1,
     wks::FaultAnswer{NO_ERROR, 13, {'E', 'D', 'I', 'T', 'O', 'R', 0, 'C', 'A', 'L', 'C', 0, 0}}},
};

class PassListFailure : public Workstation, public testing::WithParamInterface<ListFailureCase> {};

TEST_P(PassListFailure, EndsThePass)
{
    Register({"EDITOR"});
    for (ULONG mode : {PASS_CREATE, PASS_REMOVE}) {
        // Starts the count of calls afresh, so that nth means the same call in the second mode as
        // in the first.
        wks::FaultReset();
        if (GetParam().answer)
            wks::FaultInjectAnswer("AppStoreQueryAppIds", GetParam().nth, *GetParam().answer);
        else
            wks::FaultInject("AppStoreQueryAppIds", GetParam().nth, STORE_NOT_OPEN);
        wks::JournalStart();
        RunObjectPass(mode);
        std::vector<wks::JournalEntry> journal = wks::JournalTake();
        EXPECT_EQ(Calls(journal, "DosAllocMem").size(), GetParam().allocations) << mode;
        EXPECT_TRUE(Calls(journal, "WinQueryObject").empty()) << mode;
        // Matters most in the remove pass: IDs that could not be read must not be taken out of the
        // store.
        EXPECT_TRUE(Calls(journal, "AppStoreRemoveAppIds").empty()) << mode;
    }
    // Checked after both modes, so neither the create nor the remove pass may have changed
    // anything.
    EXPECT_TRUE(CreateCalls().empty());
    EXPECT_EQ(RegisteredIds(), std::vector<std::string>{"EDITOR"});
}

INSTANTIATE_TEST_SUITE_P(Table, PassListFailure, testing::ValuesIn(LIST_FAILURE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
