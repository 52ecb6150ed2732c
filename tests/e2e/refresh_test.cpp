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

// Each test has its own temporary home and runs the programs as separate processes, so what one
// program leaves for the next goes through the workstation's stored state. The usual order is set
// up, refresh, then read the objects again, since a listing taken earlier does not follow later
// changes.
class OfficeRefresh : public testing::Test {
protected:
    // A workstation whose domain file is a copy of the example, so a test may edit it.
    void SetUpWorkstation(const std::string &example, const std::string &user,
                          const std::string &codePage = "")
    {
        domainFile_ = testsupport::WriteFile(home_, "domain.toml", FileBytes(Example(example)));
        // The qualified name is needed: inside the class the plain name finds this member and not
        // the helper that takes a path. An empty string means success. A failed ASSERT here leaves
        // this function only, and the test body runs on.
        ASSERT_EQ(testsupport::SetUpWorkstation(domainFile_, user, codePage), "");
    }

    // The environment is for settings of a single run, such as CLEANINI or WKS_TRACE. A refresh
    // has to be silent as well as successful, so both output streams are joined and compared with
    // nothing.
    void Refresh(const std::map<std::string, std::string> &environment = {})
    {
        auto run = RunProgram(Program("deskrefresh"), {"/r"}, environment);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.out + run.err, "") << "deskrefresh printed something";
    }

    static json Objects() { return testsupport::DesktopObjects(); }

    // The result is null when no object matches. Callers that read through the pointer keep the
    // listing in a local variable, because the pointer must not outlive the array it was found in.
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
        // Walks upwards from the object and puts each title in front. An object in Editors inside
        // Tools meets Editors first, then Tools, and gives {"Tools", "Editors"}. The walk ends at
        // the desktop, or at a handle no object bears, so an object directly on the desktop gives
        // an empty list.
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
        // A multiset makes the comparison independent of the listing order and still counts
        // duplicates: an object built twice gives two equal entries, which a plain set would merge
        // into one.
        std::multiset<std::string> picture;
        for (const auto &object : objects) {
            std::string objectId = object["object_id"];
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. IDs that differ only behind the prefix become equal here.
            if (objectId.rfind("<ZR_FOLDERID_", 0) == 0)
                objectId = "<ZR_FOLDERID_*>";
            std::string path;
            for (const auto &title : FolderPath(objects, object))
                path += title + "/";
            // The object's own title follows the path, so an entry begins like "Tools/Editors/Text
            // Editor|WPProgram|". The dump writes the setup keys in sorted order, so two equal
            // setups give the same text whatever order their fields were set in.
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
    // An empty folder list means the object lies directly on the desktop. The clock has no icon,
    // but its ZR_FILEICON key is still expected, with an empty value.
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
        // Cuts the application's ID out of the object ID: without the six characters "<ZRID_" the
        // text "<ZRID_EDITOR>" is "EDITOR>", and dropping the last character leaves "EDITOR",
        // which the program gets as its parameter.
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
    // Comparing vectors checks the order too: the store lists the applications in the order in
    // which the domain file assigns them.
    EXPECT_EQ(ids, (std::vector<std::string>{"EDITOR", "SHEET", "MAIL", "CLOCK"}));
    // Entry 1 is SHEET, whose chain Office, Calculation, Spreadsheets makes three folders.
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
    // Handles are left out of the pictures, so objects that were removed and made again compare
    // equal as long as their place, class, title, lock and setup are the same.
    EXPECT_EQ(Picture(first), Picture(second));
    EXPECT_EQ(first.size(), second.size());
}

TEST_F(OfficeRefresh, ApplicationTakenAwayLeavesNothingBehind)
{
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    // Shows that the folder existed before the change; otherwise its absence at the end would
    // prove nothing.
    ASSERT_NE(Find(Objects(), "title", "Tools"), nullptr);

    std::string domain = FileBytes(domainFile_);
    // This text has to match the example file to the letter. The ASSERT on the search stops the
    // test when the example's assignment is written differently, before replace is called with an
    // invalid position.
    std::string assigned = R"(applications = ["EDITOR", "SHEET", "MAIL", "CLOCK"])";
    auto at = domain.find(assigned);
    ASSERT_NE(at, std::string::npos);
    domain.replace(at, assigned.size(), R"(applications = ["SHEET", "MAIL", "CLOCK"])");
    // The stream is a temporary, destroyed at the end of the statement. That flushes and closes
    // the file before deskctl and the refresh read it.
    std::ofstream(domainFile_, std::ios::binary) << domain;
    // The edited file must still pass the check without faults or warnings, so that the changes
    // seen below come from the shorter assignment and not from a broken domain file.
    ASSERT_EQ(RunProgram(Program("deskctl"), {"domain", "check", domainFile_.string()}).exitCode, 0);

    Refresh();
    json objects = Objects();
    EXPECT_EQ(Find(objects, "object_id", "<ZRID_EDITOR>"), nullptr);
    // Tools and Editors held the editor alone, so they go with it. The spreadsheet lies in another
    // chain and has to stay.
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
    // The number is copied out because the object's handle is what tells a rebuilt object from one
    // that was merely updated in place.
    uint64_t firstHandle = (*mail)["handle"];
    ASSERT_TRUE((*mail)["locked"].get<bool>());

    // A person cannot delete it...
    EXPECT_NE(RunProgram(Program("deskctl"), {"destroy", "<ZRID_MAIL>"}).exitCode, 0);
    // ...but the next refresh replaces it.
    Refresh();
    json objects = Objects();
    // Counting is needed here, as a search by object ID yields a single object and would not show
    // a second Mail left beside the rebuilt one.
    auto mails = std::count_if(objects.begin(), objects.end(),
                               [](const json &object) { return object["object_id"] == "<ZRID_MAIL>"; });
    EXPECT_EQ(mails, 1);
    const json *rebuilt = Find(objects, "object_id", "<ZRID_MAIL>");
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE((*rebuilt)["handle"].get<uint64_t>(), firstHandle);
    // The lock has to be set again on the new object, or a person could delete it after the first
    // rebuild.
    EXPECT_TRUE((*rebuilt)["locked"].get<bool>());
}

TEST_F(OfficeRefresh, CleanIniSweepsObjectsWithoutObjectId)
{
    SetUpWorkstation("office.toml", "guest");
    Refresh();
    // Scratch gets no OBJECTID in its setup text and Kept below does. This is the only difference
    // that matters to the sweep.
    auto scratch = RunProgram(Program("deskctl"), {"create", "WPProgram", "Scratch", "EXENAME=/bin/true", "<WP_DESKTOP>"});
    ASSERT_EQ(scratch.exitCode, 0) << scratch.err;
    auto kept = RunProgram(Program("deskctl"),
                           {"create", "WPProgram", "Kept", "EXENAME=/bin/true;OBJECTID=<MY_KEPT>", "<WP_DESKTOP>"});
    ASSERT_EQ(kept.exitCode, 0) << kept.err;

    Refresh(); // without CLEANINI the person's objects stay
    EXPECT_NE(Find(Objects(), "title", "Scratch"), nullptr);

    // The variable is passed to this run alone. The sweep goes by the missing object ID, so it
    // takes Scratch and leaves Kept, the assigned clock and the desktop itself.
    Refresh({{"CLEANINI", "yes"}});
    json objects = Objects();
    EXPECT_EQ(Find(objects, "title", "Scratch"), nullptr);
    EXPECT_NE(Find(objects, "object_id", "<MY_KEPT>"), nullptr);
    EXPECT_NE(Find(objects, "object_id", "<ZRID_CLOCK>"), nullptr);
    EXPECT_NE(Find(objects, "object_id", "<WP_DESKTOP>"), nullptr);
}

TEST_F(OfficeRefresh, JapaneseTitlesInCodePage932)
{
    // The workstation runs in code page 932, while the JSON listing is UTF-8, so the titles
    // compared below have been through a conversion.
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
    // In code page 932 the second byte of 表 is 0x5C, the code of a backslash. Code that looks at
    // such text byte by byte would take half of this title for a separator or an escape.
    EXPECT_EQ(FolderPath(objects, *sheet), (std::vector<std::string>{"事務", "計算", "表"}));

    auto shown = RunProgram(Program("deskctl"), {"desktop"});
    EXPECT_NE(shown.out.find("文書作成"), std::string::npos) << shown.out;
    // Here both 表 and ソ have 0x5C as their second byte, and the plain listing has to show them
    // whole as the JSON does.
    EXPECT_NE(shown.out.find("表計算ソフト"), std::string::npos) << shown.out;
}

// A domain with a folder definition longer than a refresh reads and a user assigned more
// applications than the requester's reply holds is served: every other user gets their
// desktop, the long definition is cut as a refresh cuts it, the large assignment gets the
// requester's failure, and each run records the cause (and traces it).
TEST_F(OfficeRefresh, LimitsOfOneDefinitionAndOneUserConcernNobodyElse)
{
    // 300 bytes: the cut falls inside ZR_NOTE and takes ZRC_CHILD_SETUP with it.
    std::string longDefinition = "TITLE=Tools;OBJECTID=<ZR_TOOLS>;ZR_NOTE=" + std::string(240, 'x') +
                                 ";ZRC_CHILD_SETUP=SUB";
    // 40 bytes stand before the value of ZR_NOTE, the value has 240, and the child setup field
    // with its semicolon has 20. A cut at 260 bytes therefore leaves 220 of the 240 and nothing of
    // the last field.
    ASSERT_EQ(longDefinition.size(), 300u);
    // The eight backslashes in the source are four in the file, which a TOML basic string reads as
    // two: \\OFFICEDC.
    std::string domain = "[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\OFFICEDC\"\n"
                         "[applications.EDITOR]\ntitle = \"Text Editor\"\n[applications.EDITOR.parameters]\n"
                         "ZRC_FOLDER = \"" +
                         longDefinition + "\"\nSUB = \"TITLE=Editors\"\n[applications.CALC]\ntitle = \"Calculator\"\n";
    std::string many;
    // These 1366 applications and CALC make the 1367 that the warning for user many reports.
    for (int i = 0; i < 1366; ++i) {
        domain += "[applications.A" + std::to_string(i) + "]\ntitle = \"A" + std::to_string(i) + "\"\n";
        many += (i == 0 ? "\"A" : ", \"A") + std::to_string(i) + "\"";
    }
    domain += "[users.alice]\napplications = [\"EDITOR\", \"CALC\"]\n[users.bob]\napplications = [\"CALC\"]\n"
              "[users.many]\napplications = [" +
              many + ", \"CALC\"]\n";
    domainFile_ = testsupport::WriteFile(home_, "domain.toml", domain);

    auto checked = RunProgram(Program("deskctl"), {"domain", "check", domainFile_.string()});
    // Warnings without faults give exit code 3. They do not stop init, which below ends with 0 on
    // the same file.
    EXPECT_EQ(checked.exitCode, 3) << checked.out << checked.err;
    EXPECT_NE(checked.out.find(":7:14: warning: the folder definition ZRC_FOLDER of application EDITOR is 300 bytes"),
              std::string::npos)
        << checked.out;
    EXPECT_NE(checked.out.find("warning: user many is assigned 1367 applications"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find(": no faults, 2 warnings"), std::string::npos) << checked.out;

    auto init = RunProgram(Program("deskctl"), {"init", "--domain", domainFile_.string()});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    // One line for each of the two warnings, and nothing else on the error stream.
    EXPECT_EQ(std::count(init.err.begin(), init.err.end(), '\n'), 2) << init.err;
    EXPECT_EQ(init.err.rfind("deskctl: warning: " + domainFile_.string() + ":", 0), 0u) << init.err;

    struct UserCase {
        const char *user;
        std::vector<std::string> programs; // the object IDs of the programs the user gets
        const char *failure;               // a part of the run's recorded failure, "" for none
    };
    // The order matters, as all rows share one workstation. After bob, user many must end up with
    // no program at all, so bob's calculator has to go too, and alice's second turn shows that her
    // desktop is built again after that. Her two rows look for different parts of the recorded
    // failure.
    const UserCase users[] = {
        {"alice", {"<ZRID_EDITOR>", "<ZRID_CALC>"}, "the folder definition ZRC_FOLDER of application EDITOR is 300 bytes"},
        {"bob", {"<ZRID_CALC>"}, ""},
        {"many", {}, "user many is assigned 1367 applications"},
        {"alice", {"<ZRID_EDITOR>", "<ZRID_CALC>"}, "the chain ends with this folder"},
    };
    std::filesystem::path trace = home_.path() / "trace.log";
    for (const UserCase &row : users) {
        ASSERT_EQ(RunProgram(Program("deskctl"), {"logon", row.user}).exitCode, 0) << row.user;
        // Empties the trace before each run, so that a line from the previous user's refresh is
        // not taken for this one's.
        std::ofstream(trace, std::ios::trunc).close();
        Refresh({{"WKS_TRACE", trace.string()}});
        json objects = Objects();
        std::vector<std::string> programs;
        // Collects every program on the desktop, not just the expected ones, so anything left over
        // from the previous user makes the comparison fail.
        for (const auto &object : objects)
            if (object["class"] == "WPProgram")
                programs.push_back(object["object_id"]);
        EXPECT_EQ(programs, row.programs) << row.user;
        if (const json *editor = Find(objects, "object_id", "<ZRID_EDITOR>")) {
            // The first folder of the chain, as the first 260 bytes describe it; the
            // ZRC_CHILD_SETUP field behind them is lost, so the chain ends there.
            EXPECT_EQ(FolderPath(objects, *editor), std::vector<std::string>{"Tools"}) << row.user;
            const json *tools = Find(objects, "object_id", "<ZR_TOOLS>");
            ASSERT_NE(tools, nullptr);
            // 40 of the 260 bytes read are the text in front of the value, which leaves 220
            // characters of the note.
            EXPECT_EQ((*tools)["setup"]["ZR_NOTE"].get<std::string>().size(), 260u - 40u) << row.user;
        }
        // Asks for one run only; the user check below confirms that it is the refresh just made.
        json runs = json::parse(RunProgram(Program("deskctl"), {"runs", "--json", "-n", "1"}).out);
        ASSERT_EQ(runs["runs"].size(), 1u);
        const json &run = runs["runs"][0];
        EXPECT_EQ(run["user"], row.user);
        // Reaching a limit is recorded as a failure but does not change the exit code of the run.
        EXPECT_EQ(run["exit_code"], 0);
        std::string failure = run["failure"];
        // An empty expectation needs its own comparison, since a search for an empty text succeeds
        // in any string.
        if (row.failure[0] == '\0') {
            EXPECT_EQ(failure, "") << row.user;
        } else {
            EXPECT_NE(failure.find(row.failure), std::string::npos) << row.user << ": " << failure;
        }
        std::string traced = FileBytes(trace);
        // The trace must have the DomainLimit call exactly when a failure is expected, so bob's
        // run has to be without it.
        EXPECT_EQ(traced.find("DomainLimit(") != std::string::npos, row.failure[0] != '\0') << row.user << "\n"
                                                                                            << traced;
    }
}

// A title field of an application's setup texts gives its object every byte behind
// "TITLE=", a blank or "=" right behind it included; a folder definition's TITLE is read as
// the keyword value the program looks up. Both hold for the creation and for the next
// refresh's replacement and update alike.
TEST_F(OfficeRefresh, TitleFieldsKeepEveryByteBehindTitleEquals)
{
    struct TitleCase {
        const char *id;
        const char *parameters; // the application's parameters table
        const char *title;      // its object's title
    };
    const TitleCase cases[] = {
        {"BLANK", "ZRC_SETUP_PRE = \"TITLE= Lead\"", " Lead"},
        {"EQUALS", "ZRC_SETUP_PRE = \"TITLE==x\"", "=x"},
        {"MIXED", "ZRC_SETUP_PRE = \"A=1;TITLE= = x ;B=2\"", " = x "},
        {"EMPTY", "ZRC_SETUP_PRE = \"TITLE=\"", ""},
        {"POST", "ZRC_SETUP_POST = \"B=2;TITLE= Post\"", " Post"},
        {"KEYWORD", "ZRC_SETUP_PRE = \"TITLE = x\"", "Plain"},
    };
    std::string domain = "[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\OFFICEDC\"\n"
                         "[applications.FOLDED]\ntitle = \"In a folder\"\n[applications.FOLDED.parameters]\n"
                         "ZRC_FOLDER = \"TITLE= Lead;OBJECTID=<ZR_LEAD>\"\n";
    std::string assigned = "\"FOLDED\"";
    for (const TitleCase &c : cases) {
        domain += std::string("[applications.") + c.id + "]\ntitle = \"Plain\"\n[applications." + c.id +
                  ".parameters]\n" + c.parameters + "\n";
        assigned += std::string(", \"") + c.id + "\"";
    }
    domain += "[users.alice]\napplications = [" + assigned + "]\n";
    domainFile_ = testsupport::WriteFile(home_, "domain.toml", domain);
    ASSERT_EQ(testsupport::SetUpWorkstation(domainFile_, "alice"), "");
    for (int refresh = 1; refresh <= 2; ++refresh) {
        SCOPED_TRACE("refresh " + std::to_string(refresh));
        Refresh();
        json objects = Objects();
        for (const TitleCase &c : cases) {
            const json *object = Find(objects, "object_id", std::string("<ZRID_") + c.id + ">");
            ASSERT_NE(object, nullptr) << c.id;
            EXPECT_EQ((*object)["title"], c.title) << c.id;
        }
        const json *folder = Find(objects, "object_id", "<ZR_LEAD>");
        ASSERT_NE(folder, nullptr);
        EXPECT_EQ((*folder)["title"], "Lead");
    }
}

// A folder definition whose object ID a person's own program bears: the update-if-exists is
// refused, so the program keeps its title, is not recorded as a folder and survives the
// next refresh's removal pass; the application's object goes on the desktop.
TEST_F(OfficeRefresh, AFolderUpdateLeavesAnObjectOfAnotherClassAlone)
{
    SetUpWorkstation("office.toml", "alice");
    // Made before the first refresh, with the object ID that the example's Tools folder uses, so
    // the refresh finds the ID already taken.
    auto made = RunProgram(Program("deskctl"),
                           {"create", "WPProgram", "My tools", "EXENAME=/bin/true;OBJECTID=<ZR_TOOLS>", "<WP_DESKTOP>"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // The first round shows the refused update. The second shows that the removal pass, which runs
    // before the desktop is built again, does not take the program for a folder of the last
    // refresh.
    for (int refresh = 1; refresh <= 2; ++refresh) {
        Refresh();
        json objects = Objects();
        const json *mine = Find(objects, "object_id", "<ZR_TOOLS>");
        ASSERT_NE(mine, nullptr) << "refresh " << refresh;
        EXPECT_EQ((*mine)["class"], "WPProgram") << "refresh " << refresh;
        EXPECT_EQ((*mine)["title"], "My tools") << "refresh " << refresh;
        // The whole setup is compared, so a single field merged in from the folder definition
        // would be noticed.
        EXPECT_EQ((*mine)["setup"], json({{"EXENAME", "/bin/true"}})) << "refresh " << refresh;
        const json *editor = Find(objects, "object_id", "<ZRID_EDITOR>");
        ASSERT_NE(editor, nullptr) << "refresh " << refresh;
        // Without its first folder the chain is not built: the editor, otherwise in Tools and
        // Editors, lies directly on the desktop.
        EXPECT_EQ(FolderPath(objects, *editor), std::vector<std::string>{}) << "refresh " << refresh;
        auto store = json::parse(RunProgram(Program("deskctl"), {"store", "--json"}).out);
        for (const auto &application : store["applications"]) {
            if (application["id"] == "EDITOR") {
                EXPECT_EQ(application["folders_created"], json::array()) << "refresh " << refresh;
            }
        }
    }
}

} // namespace
