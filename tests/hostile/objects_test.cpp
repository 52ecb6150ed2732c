// The user's objects are never destroyed by accident: a handle that the store still records is
// never given to a new object, and destroying a folder takes only what really lies in it, even
// when its content value or an object ID entry is damaged.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "state/objectrecord.h"
#include "state/session.h"
#include "state/state_fixture.h"

namespace {

using statetest::SessionTest;

std::string Entry(HOBJECT object)
{
    uint16_t handle = wks::ProfileHandleOf(object);
    return std::string{static_cast<char>(handle & 0xFF), static_cast<char>(handle >> 8), '\0', '\0'};
}

std::string HandleBytes(HOBJECT object) { return wks::ObjectHandleBytes(object); }

void Record(const std::string &appId, const std::string &handles)
{
    wks::StateImage &image = *wks::SessionImage();
    image.store.push_back({appId, {{"FoldersCreated", handles}}, {}});
    image.storeChanged = true;
}

class HandleReuse : public SessionTest {};

TEST_F(HandleReuse, HandlesThatTheStoreRecordsAreNeverHandedOutAgain)
{
    auto lock = wks::SessionLock();
    HOBJECT tools = WinCreateObject("WPFolder", "Tools", "OBJECTID=<ZR_TOOLS>", "<WP_DESKTOP>", 0);
    HOBJECT editors = WinCreateObject("WPFolder", "Editors", "", "<ZR_TOOLS>", 0);
    ASSERT_NE(tools, 0u);
    ASSERT_NE(editors, 0u);
    Record("EDITOR", HandleBytes(tools) + HandleBytes(editors));
    // A person removes the folder by hand; the store still lists both handles.
    ASSERT_TRUE(WinDestroyObject(tools));
    const std::set<HOBJECT> recorded{tools, editors};
    for (uint16_t last : {uint16_t(0xFFFE), uint16_t(0xFFFF), uint16_t(0), uint16_t(tools - 0x20001)}) {
        SCOPED_TRACE(last);
        wks::SessionImage()->lastProfileHandle = last;
        std::set<HOBJECT> made;
        for (int i = 0; i < 3; ++i) {
            HOBJECT object = WinCreateObject("WPProgram", "New", "", "<WP_DESKTOP>", 0);
            ASSERT_NE(object, 0u);
            EXPECT_EQ(recorded.count(object), 0u) << std::hex << object << " is recorded in FoldersCreated";
            made.insert(object);
        }
        for (HOBJECT object : made)
            WinDestroyObject(object);
    }

    // When every handle that no object holds is recorded, nothing can be made.
    std::string everyFree;
    for (uint32_t handle = 1; handle <= 0xFFFF; ++handle)
        if (wks::ProfileHandleValid(handle) && !wks::ObjectLoad(*wks::SessionImage(), static_cast<uint16_t>(handle)))
            everyFree += HandleBytes(wks::OBJECT_HANDLE_BASE + handle);
    Record("CALC", everyFree);
    EXPECT_EQ(WinCreateObject("WPProgram", "None", "", "<WP_DESKTOP>", 0), 0u) << "a recorded handle was reused";
}

// The handles the store records are followed through every kind of change of the store: a
// handle is free again once no "FoldersCreated" value records it, and only then.
TEST_F(HandleReuse, TheRecordedHandlesFollowEveryChangeOfTheStore)
{
    auto lock = wks::SessionLock();
    wks::StateImage &image = *wks::SessionImage();
    HOBJECT probe = WinCreateObject("WPProgram", "Probe", "", "<WP_DESKTOP>", 0);
    ASSERT_NE(probe, 0u);
    ASSERT_TRUE(WinDestroyObject(probe));
    // True when the next object made after the one before the probe's handle gets that handle.
    auto probeIsFree = [&] {
        image.lastProfileHandle = static_cast<uint16_t>(wks::ProfileHandleOf(probe) - 1);
        HOBJECT object = WinCreateObject("WPProgram", "Again", "", "<WP_DESKTOP>", 0);
        EXPECT_NE(object, 0u);
        WinDestroyObject(object);
        return object == probe;
    };
    const std::string bytes = HandleBytes(probe);
    struct Step {
        const char *name;
        std::function<void()> change;
        bool free;
    };
    const Step steps[] = {
        {"an application registered with it", [&] { image.store.push_back({"ONE", {{"FoldersCreated", bytes}}, {}}); },
         false},
        {"a second application records it twice",
         [&] {
             image.store.push_back({"TWO", {}, {}});
             image.store.WriteValue("TWO", "FoldersCreated", bytes + bytes);
         },
         false},
        {"the first record rewritten without it", [&] { image.store.WriteValue("ONE", "FoldersCreated", ""); }, false},
        {"the second application removed", [&] { image.store.Remove({"TWO"}); }, true},
        {"a value of another name", [&] { image.store.WriteValue("ONE", "Other", bytes); }, true},
        {"recorded again", [&] { image.store.WriteValue("ONE", "FoldersCreated", bytes); }, false},
        {"the values dropped in place", [&] { image.store.Change("ONE")->values.clear(); }, true},
    };
    EXPECT_TRUE(probeIsFree());
    for (const Step &step : steps) {
        step.change();
        EXPECT_EQ(probeIsFree(), step.free) << step.name;
    }
}

// ---- Destroying a folder whose profile entries are damaged ----------------------------------------

struct Damage {
    const char *name;
    // Damages the profile; returns the handle that the removal then unlocks and destroys.
    std::function<HOBJECT(HOBJECT desktop, HOBJECT user, HOBJECT doomed, HOBJECT inner)> apply;
    bool doomedGoes; // the doomed folder itself goes
};

void AppendContent(HOBJECT folder, HOBJECT listed)
{
    std::string *content = wks::ProfileModify(*wks::SessionImage(), PROFILE_FOLDER_CONTENT,
                                              wks::ProfileKey(wks::ProfileHandleOf(folder)));
    ASSERT_NE(content, nullptr);
    content->append(Entry(listed));
}

const Damage DAMAGES[] = {
    {"stray_entry_lists_the_users_folder",
     [](HOBJECT, HOBJECT user, HOBJECT doomed, HOBJECT) { AppendContent(doomed, user); return doomed; }, true},
    {"stray_entry_lists_the_desktop",
     [](HOBJECT desktop, HOBJECT, HOBJECT doomed, HOBJECT) { AppendContent(doomed, desktop); return doomed; }, true},
    {"inner_folder_lists_its_parent",
     [](HOBJECT, HOBJECT, HOBJECT doomed, HOBJECT inner) { AppendContent(inner, doomed); return doomed; }, true},
    {"folder_lists_itself",
     [](HOBJECT, HOBJECT, HOBJECT doomed, HOBJECT) { AppendContent(doomed, doomed); return doomed; }, true},
    {"inner_folder_lists_the_users_folder",
     [](HOBJECT, HOBJECT user, HOBJECT doomed, HOBJECT inner) { AppendContent(inner, user); return doomed; }, true},
    {"program_object_id_names_the_users_folder",
     [](HOBJECT, HOBJECT user, HOBJECT, HOBJECT) {
         wks::ProfileWrite(*wks::SessionImage(), PROFILE_LOCATIONS, "<ZRID_CLOCK>", HandleBytes(user));
         return WinQueryObject("<ZRID_CLOCK>");
     },
     false},
};

class DamagedFolders : public SessionTest, public testing::WithParamInterface<Damage> {};

TEST_P(DamagedFolders, DestroyingAFolderTakesOnlyWhatLiesInIt)
{
    const Damage &row = GetParam();
    auto lock = wks::SessionLock();
    HOBJECT desktop = WinQueryObject("<WP_DESKTOP>");
    HOBJECT user = WinCreateObject("WPFolder", "My Work", "OBJECTID=<MY_WORK>", "<WP_DESKTOP>", 0);
    HOBJECT letter = WinCreateObject("WPProgram", "Letter", "OBJECTID=<MY_LETTER>", "<MY_WORK>", 0);
    HOBJECT doomed = WinCreateObject("WPFolder", "Tools", "OBJECTID=<ZR_TOOLS>", "<WP_DESKTOP>", 0);
    HOBJECT inner = WinCreateObject("WPFolder", "Editors", "OBJECTID=<ZR_EDITORS>", "<ZR_TOOLS>", 0);
    HOBJECT program = WinCreateObject("WPProgram", "Editor", "OBJECTID=<ZRID_EDITOR>", "<ZR_EDITORS>", 0);
    ASSERT_TRUE(desktop && user && letter && doomed && inner && program);

    HOBJECT target = row.apply(desktop, user, doomed, inner);
    // What the removal pass does with a handle it found: unlock it, destroy it.
    if (target != 0) {
        WinSetObjectData(target, "ZR_NODELETE=NO");
        WinDestroyObject(target);
    }

    for (const char *kept : {"<WP_DESKTOP>", "<MY_WORK>", "<MY_LETTER>", "<WP_CONFIG>", "<WP_PROMPTS>"})
        EXPECT_NE(WinQueryObject(kept), 0u) << kept << " was destroyed";
    if (row.doomedGoes) {
        for (const char *gone : {"<ZR_TOOLS>", "<ZR_EDITORS>", "<ZRID_EDITOR>"})
            EXPECT_EQ(WinQueryObject(gone), 0u) << gone << " is still there";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedFolders, testing::ValuesIn(DAMAGES),
                         [](const testing::TestParamInfo<Damage> &info) { return std::string(info.param.name); });

} // namespace
