// End to end: the real deskrefresh and deskctl on a temporary workstation set up from the
// office examples, looked at through `deskctl desktop --json` as a person would.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktopjson.h"
#include "support/programs.h"

namespace {

using nlohmann::json;
using testsupport::Example;
using testsupport::FileBytes;
using testsupport::Program;
using testsupport::RunProgram;

class OfficeRefresh : public testing::Test {
protected:
    // A workstation whose domain file is a copy of the example, so a test may edit it.
    void SetUpWorkstation(const std::string &example, const std::string &user,
                          const std::string &codePage = "")
    {
        domainFile_ = testsupport::WriteFile(home_, "domain.toml", FileBytes(Example(example)));
        ASSERT_EQ(testsupport::SetUpWorkstation(domainFile_, user, codePage), "");
    }

    void Refresh(const std::map<std::string, std::string> &environment = {})
    {
        auto run = RunProgram(Program("deskrefresh"), {"/r"}, environment);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "") << "deskrefresh printed something";
    }

    static json Objects() { return testsupport::DesktopObjects(); }

    static const json *Find(const json &objects, const std::string &field, const std::string &value)
    {
        return testsupport::FindObject(objects, field, value);
    }

    static const json *ByHandle(const json &objects, uint64_t handle)
    {
        return testsupport::FindObject(objects, "handle", handle);
    }

    // The titles of the folders an object lies in, outermost first, the desktop left out.
    static std::vector<std::string> FolderPath(const json &objects, const json &object)
    {
        std::vector<std::string> path;
        const json *folder = ByHandle(objects, object["folder"].get<uint64_t>());
        while (folder != nullptr && (*folder)["object_id"] != "<WP_DESKTOP>") {
            path.insert(path.begin(), (*folder)["title"].get<std::string>());
            folder = ByHandle(objects, (*folder)["folder"].get<uint64_t>());
        }
        return path;
    }

    // The desktop as a person sees it: every object by its place, class, title, lock and
    // setup, without handles (which change as objects are made again) and with the handle
    // digits of generated folder IDs left out.
    static std::multiset<std::string> Picture(const json &objects)
    {
        std::multiset<std::string> picture;
        for (const auto &object : objects) {
            std::string objectId = object["object_id"];
            if (objectId.rfind("<ZR_FOLDERID_", 0) == 0)
                objectId = "<ZR_FOLDERID_*>";
            std::string path;
            for (const auto &title : FolderPath(objects, object))
                path += title + "/";
            picture.insert(path + object["title"].get<std::string>() + "|" +
                           object["class"].get<std::string>() + "|" + objectId + "|" +
                           (object["locked"].get<bool>() ? "locked" : "") + "|" +
                           object["setup"].dump());
        }
        return picture;
    }

    testsupport::TempHome home_;
    std::filesystem::path domainFile_;
};

TEST_F(OfficeRefresh, BuildsTheAssignedObjectsInTheirFolderChains)
{
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    json objects = Objects();

    struct Expected {
        const char *objectId;
        const char *title;
        std::vector<std::string> folders;
        bool locked;
        const char *icon;
    };
    const Expected expected[] = {
        {"<ZRID_EDITOR>", "Text Editor", {"Tools", "Editors"}, false, "/usr/share/pixmaps/editor.png"},
        {"<ZRID_SHEET>", "Spreadsheet", {"Office", "Calculation", "Spreadsheets"}, false, "/usr/share/pixmaps/sheet.png"},
        {"<ZRID_MAIL>", "Mail", {}, true, "/usr/share/pixmaps/mail.png"},
        {"<ZRID_CLOCK>", "Clock", {}, false, ""},
    };
    for (const auto &row : expected) {
        const json *object = Find(objects, "object_id", row.objectId);
        ASSERT_NE(object, nullptr) << row.objectId;
        EXPECT_EQ((*object)["class"], "WPProgram") << row.objectId;
        EXPECT_EQ((*object)["title"], row.title) << row.objectId;
        EXPECT_EQ(FolderPath(objects, *object), row.folders) << row.objectId;
        EXPECT_EQ((*object)["locked"], row.locked) << row.objectId;
        const json &setup = (*object)["setup"];
        EXPECT_EQ(setup["EXENAME"], "KOVELRUN.EXE") << row.objectId;
        std::string id = std::string(row.objectId).substr(6);
        id.pop_back();
        EXPECT_EQ(setup["PARAMETERS"], id) << row.objectId;
        EXPECT_EQ(setup["ZR_FILEICON"], row.icon) << row.objectId;
    }
    // The user-level setup text comes last and wins over the domain's.
    EXPECT_EQ((*Find(objects, "object_id", "<ZRID_EDITOR>"))["setup"]["STARTUPDIR"], "/home/alice");
    EXPECT_EQ((*Find(objects, "object_id", "<ZRID_EDITOR>"))["setup"]["MINIMIZED"], "NO");
    // Bob's private application is not alice's.
    EXPECT_EQ(Find(objects, "object_id", "<ZRID_LEDGER>"), nullptr);

    auto store = json::parse(RunProgram(Program("deskctl"), {"store", "--json"}).out);
    std::vector<std::string> ids;
    for (const auto &application : store["applications"])
        ids.push_back(application["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"EDITOR", "SHEET", "MAIL", "CLOCK"}));
    EXPECT_EQ(store["applications"][1]["folders_created"].size(), 3u);
}

TEST_F(OfficeRefresh, SecondRefreshGivesTheSameDesktop)
{
    SetUpWorkstation("office.toml", "bob");
    Refresh();
    json first = Objects();
    // The first refresh built bob's desktop: without this, two refreshes that both built
    // nothing would pass as well.
    struct Expected {
        const char *objectId;
        const char *title;
        std::vector<std::string> folders;
    };
    const Expected expected[] = {
        {"<ZRID_EDITOR>", "Text Editor", {"Tools", "Editors"}},
        {"<ZRID_SHEET>", "Spreadsheet", {"Office", "Calculation", "Spreadsheets"}},
        {"<ZRID_MAIL>", "Mail", {}},
        {"<ZRID_LEDGER>", "General Ledger", {"Office", "Accounts"}},
    };
    for (const auto &row : expected) {
        const json *object = Find(first, "object_id", row.objectId);
        ASSERT_NE(object, nullptr) << row.objectId;
        EXPECT_EQ((*object)["title"], row.title) << row.objectId;
        EXPECT_EQ(FolderPath(first, *object), row.folders) << row.objectId;
    }
    EXPECT_EQ((*Find(first, "object_id", "<ZRID_LEDGER>"))["setup"]["STARTUPDIR"], "/srv/office/accounts");
    EXPECT_EQ(Find(first, "object_id", "<ZRID_CLOCK>"), nullptr) << "bob is not assigned the clock";

    Refresh();
    json second = Objects();
    EXPECT_EQ(Picture(first), Picture(second));
    EXPECT_EQ(first.size(), second.size());
}

TEST_F(OfficeRefresh, ApplicationTakenAwayLeavesNothingBehind)
{
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    ASSERT_NE(Find(Objects(), "title", "Tools"), nullptr);

    std::string domain = FileBytes(domainFile_);
    std::string assigned = R"(applications = ["EDITOR", "SHEET", "MAIL", "CLOCK"])";
    auto at = domain.find(assigned);
    ASSERT_NE(at, std::string::npos);
    domain.replace(at, assigned.size(), R"(applications = ["SHEET", "MAIL", "CLOCK"])");
    std::ofstream(domainFile_, std::ios::binary) << domain;
    ASSERT_EQ(RunProgram(Program("deskctl"), {"domain", "check", domainFile_.string()}).exitCode, 0);

    Refresh();
    json objects = Objects();
    EXPECT_EQ(Find(objects, "object_id", "<ZRID_EDITOR>"), nullptr);
    EXPECT_EQ(Find(objects, "title", "Tools"), nullptr);
    EXPECT_EQ(Find(objects, "title", "Editors"), nullptr);
    EXPECT_NE(Find(objects, "object_id", "<ZRID_SHEET>"), nullptr);
}

TEST_F(OfficeRefresh, LockedObjectIsRemovedAndRebuilt)
{
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    const json first = Objects();
    const json *mail = Find(first, "object_id", "<ZRID_MAIL>");
    ASSERT_NE(mail, nullptr);
    uint64_t firstHandle = (*mail)["handle"];
    ASSERT_TRUE((*mail)["locked"].get<bool>());

    // A person cannot delete it...
    EXPECT_NE(RunProgram(Program("deskctl"), {"destroy", "<ZRID_MAIL>"}).exitCode, 0);
    // ...but the next refresh replaces it.
    Refresh();
    json objects = Objects();
    auto mails = std::count_if(objects.begin(), objects.end(),
                               [](const json &object) { return object["object_id"] == "<ZRID_MAIL>"; });
    EXPECT_EQ(mails, 1);
    const json *rebuilt = Find(objects, "object_id", "<ZRID_MAIL>");
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE((*rebuilt)["handle"].get<uint64_t>(), firstHandle);
    EXPECT_TRUE((*rebuilt)["locked"].get<bool>());
}

TEST_F(OfficeRefresh, CleanIniSweepsObjectsWithoutObjectId)
{
    SetUpWorkstation("office.toml", "guest");
    Refresh();
    auto scratch = RunProgram(Program("deskctl"), {"create", "WPProgram", "Scratch", "EXENAME=/bin/true", "<WP_DESKTOP>"});
    ASSERT_EQ(scratch.exitCode, 0) << scratch.err;
    auto kept = RunProgram(Program("deskctl"),
                           {"create", "WPProgram", "Kept", "EXENAME=/bin/true;OBJECTID=<MY_KEPT>", "<WP_DESKTOP>"});
    ASSERT_EQ(kept.exitCode, 0) << kept.err;

    Refresh(); // without CLEANINI the person's objects stay
    EXPECT_NE(Find(Objects(), "title", "Scratch"), nullptr);

    Refresh({{"CLEANINI", "yes"}});
    json objects = Objects();
    EXPECT_EQ(Find(objects, "title", "Scratch"), nullptr);
    EXPECT_NE(Find(objects, "object_id", "<MY_KEPT>"), nullptr);
    EXPECT_NE(Find(objects, "object_id", "<ZRID_CLOCK>"), nullptr);
    EXPECT_NE(Find(objects, "object_id", "<WP_DESKTOP>"), nullptr);
}

TEST_F(OfficeRefresh, JapaneseTitlesInCodePage932)
{
    SetUpWorkstation("office932.toml", "山田", "932");
    Refresh();
    json objects = Objects();
    const json *program = Find(objects, "object_id", "<ZRID_WAPURO>");
    ASSERT_NE(program, nullptr);
    EXPECT_EQ((*program)["title"], "文書作成");
    EXPECT_EQ(FolderPath(objects, *program), (std::vector<std::string>{"道具", "文書"}));
    EXPECT_EQ((*program)["setup"]["STARTUPDIR"], "/home/山田");
    const json *sheet = Find(objects, "object_id", "<ZRID_KEISAN>");
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(FolderPath(objects, *sheet), (std::vector<std::string>{"事務", "計算", "表"}));

    auto shown = RunProgram(Program("deskctl"), {"desktop"});
    EXPECT_NE(shown.out.find("文書作成"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("表計算ソフト"), std::string::npos) << shown.out;
}

} // namespace
