// deskctl plan: after the domain changes, the plan lists exactly what the next refresh
// then does to the desktop and the store, gives its exit code, and leaves every file of
// the workstation as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/desktopjson.h"
#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class PlanTest : public xdgtest::XdgTest {
protected:
    // An object as the plan names it: folder titles below the desktop, title, object ID,
    // class, lock and setup; built from `deskctl desktop --json`, the desktop left out.
    static std::multiset<std::string> Rows(const json &objects, std::map<uint64_t, std::string> *folderPaths)
    {
        std::multiset<std::string> rows;
        std::map<uint64_t, json> paths; // handle → folder titles of its contents
        for (const json &object : objects) {
            uint64_t handle = object["handle"], folder = object["folder"];
            if (folder == 0) {
                paths[handle] = json::array();
                continue;
            }
            json path = paths[folder];
            rows.insert(Row(path, object));
            json inner = path;
            inner.push_back(object["title"]);
            paths[handle] = inner;
            std::string joined;
            for (const auto &title : inner)
                joined += (joined.empty() ? "" : "/") + title.get<std::string>();
            (*folderPaths)[handle] = joined;
        }
        return rows;
    }

    static std::string Row(const json &path, const json &object)
    {
        return json{path, object["title"], object["object_id"], object["class"], object["locked"],
                    object["setup"]}
            .dump();
    }

    static std::string PlanRow(const json &object)
    {
        return json{object["path"], object["title"], object["object_id"],
                    object["class"], object["locked"], object["setup"]}
            .dump();
    }

    // The store's values by (ID, name) as the plan shows them: texts, and the folders of
    // "FoldersCreated" by their paths.
    static std::map<std::pair<std::string, std::string>, std::string>
    Values(const std::map<uint64_t, std::string> &paths)
    {
        auto shown = testsupport::Run(testsupport::Program("deskctl"), {"store", "--json"});
        EXPECT_EQ(shown.exitCode, 0) << shown.err;
        std::map<std::pair<std::string, std::string>, std::string> values;
        json store = json::parse(shown.out);
        for (const json &application : store["applications"]) {
            std::string id = application["id"];
            for (const auto &[name, text] : application["values"].items())
                values[{id, name}] = text.get<std::string>();
            std::string folders;
            for (const json &handle : application["folders_created"])
                folders += (folders.empty() ? "" : "; ") + paths.at(handle.get<uint64_t>());
            if (!application["folders_created"].empty())
                values[{id, "FoldersCreated"}] = folders;
        }
        return values;
    }

    // Every file of the workstation folder but the database engine's shared-memory index,
    // which every reader of the database uses, and an empty write-ahead log, which a reader
    // may find missing and make.
    xdgtest::Snapshot WorkstationFiles()
    {
        xdgtest::Snapshot files = xdgtest::TakeSnapshot(home_.path() / "home");
        std::erase_if(files, [](const auto &file) {
            return file.first.ends_with("-shm") || (file.first.ends_with("-wal") && file.second.empty());
        });
        return files;
    }
};

TEST_F(PlanTest, ListsWhatTheNextRefreshDoes)
{
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    // Alice loses the editor, gains the ledger, and the spreadsheet starts elsewhere.
    EditDomain("applications = [\"EDITOR\", \"SHEET\", \"MAIL\", \"CLOCK\"]",
               "applications = [\"SHEET\", \"MAIL\", \"CLOCK\", \"LEDGER\"]");
    EditDomain("ZRC_SETUP_POST = \"STARTUPDIR=/srv/office/sheets\"",
               "ZRC_SETUP_POST = \"STARTUPDIR=/srv/sheets\"");

    xdgtest::Snapshot filesBefore = WorkstationFiles();
    auto planned = Deskctl({"plan", "--json"});
    ASSERT_EQ(planned.exitCode, 0) << planned.err;
    EXPECT_EQ(xdgtest::Differences(filesBefore, WorkstationFiles()), std::vector<std::string>{})
        << "the plan changed the workstation";
    json plan = json::parse(planned.out);
    EXPECT_EQ(plan["version"], 1);

    std::map<uint64_t, std::string> pathsBefore, pathsAfter;
    std::multiset<std::string> before = Rows(testsupport::DesktopObjects(), &pathsBefore);
    auto valuesBefore = Values(pathsBefore);
    auto refresh = testsupport::Run(testsupport::Program("deskrefresh"), {"/r"});
    std::multiset<std::string> after = Rows(testsupport::DesktopObjects(), &pathsAfter);
    auto valuesAfter = Values(pathsAfter);

    std::multiset<std::string> gone, came, plannedGone, plannedCame;
    std::set_difference(before.begin(), before.end(), after.begin(), after.end(),
                        std::inserter(gone, gone.end()));
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::inserter(came, came.end()));
    for (const json &object : plan["objects"]["go"])
        plannedGone.insert(PlanRow(object));
    for (const json &object : plan["objects"]["come"])
        plannedCame.insert(PlanRow(object));
    for (const json &change : plan["objects"]["change"]) {
        plannedGone.insert(PlanRow(change["before"]));
        plannedCame.insert(PlanRow(change["after"]));
    }
    EXPECT_EQ(plannedGone, gone);
    EXPECT_EQ(plannedCame, came);
    EXPECT_EQ(plan["exit_code"], refresh.exitCode);
    EXPECT_EQ(plan["user"], "alice");

    std::map<std::pair<std::string, std::string>, std::string> added, dropped, changed, plannedAdded,
        plannedDropped, plannedChanged;
    for (const auto &[key, text] : valuesBefore)
        if (valuesAfter.count(key) == 0)
            dropped[key] = text;
        else if (valuesAfter.at(key) != text)
            changed[key] = text + " -> " + valuesAfter.at(key);
    for (const auto &[key, text] : valuesAfter)
        if (valuesBefore.count(key) == 0)
            added[key] = text;
    for (const json &value : plan["store"]["values_added"])
        plannedAdded[{value["id"], value["name"]}] = value["value"];
    for (const json &value : plan["store"]["values_dropped"])
        plannedDropped[{value["id"], value["name"]}] = value["value"];
    for (const json &value : plan["store"]["values_changed"])
        plannedChanged[{value["id"], value["name"]}] =
            value["before"].get<std::string>() + " -> " + value["after"].get<std::string>();
    EXPECT_EQ(plannedAdded, added);
    EXPECT_EQ(plannedDropped, dropped);
    EXPECT_EQ(plannedChanged, changed);
    EXPECT_EQ(plan["store"]["applications_added"], json::array({"LEDGER"}));
    EXPECT_EQ(plan["store"]["applications_dropped"], json::array({"EDITOR"}));

    // The edit shows where a person looks for it.
    EXPECT_EQ(plannedGone.count(Row(json::array({"Tools", "Editors"}),
                                    json{{"title", "Text Editor"},
                                         {"object_id", "<ZRID_EDITOR>"},
                                         {"class", "WPProgram"},
                                         {"locked", false},
                                         {"setup",
                                          {{"EXENAME", "KOVELRUN.EXE"},
                                           {"PARAMETERS", "EDITOR"},
                                           {"ZR_FILEICON", "/usr/share/pixmaps/editor.png"},
                                           {"MINIMIZED", "NO"},
                                           {"STARTUPDIR", "/home/alice"}}}})),
              1u);
    EXPECT_FALSE(gone.empty());
    EXPECT_FALSE(came.empty());
}

// A writer holds the workstation and makes a folder with the ID of the Tools folder: a plan
// started meanwhile waits for it, so its copy holds the folder and the refresh of the copy
// takes that folder over instead of making one.
TEST_F(PlanTest, WaitsForWhatHoldsTheWorkstation)
{
    SetUpWorkstation("office.toml", "alice");
    fs::path marker = Scratch() / "holding";
    pid_t writer = testsupport::Start(testsupport::Program("state_writer"),
                                      {"hold", marker.string(), "1500", "ZR_TOOLS"});
    int writerExit = -1;
    bool ended = false;
    while (!fs::exists(marker) && !(ended = testsupport::HasEnded(writer, &writerExit)))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(ended) << "the writer ended with " << writerExit << " before it held the workstation";
    auto planned = Deskctl({"plan", "--json"});
    EXPECT_EQ(testsupport::Wait(writer), 0);
    ASSERT_EQ(planned.exitCode, 0) << planned.err;
    json plan = json::parse(planned.out);
    bool takenOver = false;
    for (const json &change : plan["objects"]["change"])
        takenOver =
            takenOver || (change["before"]["title"] == "ZR_TOOLS" && change["after"]["title"] == "Tools");
    EXPECT_TRUE(takenOver) << plan.dump(2);
}

TEST_F(PlanTest, TextViewAndNothingToDo)
{
    SetUpWorkstation("office.toml", "guest");
    Refresh();
    auto planned = Deskctl({"plan"});
    ASSERT_EQ(planned.exitCode, 0) << planned.err;
    EXPECT_EQ(planned.out, "a refresh of guest would\n  change nothing\nand exit with 0\n");

    EditDomain("applications = [\"CLOCK\"]", "applications = [\"CLOCK\", \"MAIL\"]");
    planned = Deskctl({"plan"});
    ASSERT_EQ(planned.exitCode, 0) << planned.err;
    EXPECT_NE(planned.out.find("  make    Mail  [WPProgram <ZRID_MAIL> locked]\n"), std::string::npos)
        << planned.out;
    EXPECT_NE(planned.out.find("  register MAIL in the store\n"), std::string::npos) << planned.out;
    EXPECT_EQ(Deskctl({"plan", "--jsn"}).exitCode, 2);
}

} // namespace
