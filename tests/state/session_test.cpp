// The session: an unusable workstation is refused without being touched, a run's reads
// never reach the database, a second writer waits for a run, and a writer killed at any
// point leaves the state of before its run.
#include "state_fixture.h"

#include <chrono>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "state/database.h"
#include "state/recorded.h"
#include "state/session.h"
#include "support/desktopjson.h"
#include "support/sql.h"

namespace {

using namespace statetest;
using testsupport::Program;
using testsupport::Sql;

void WriteBytes(const std::filesystem::path &file, const std::string &bytes)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

struct UnusableCase {
    const char *name;
    void (*make)(StateTest &, const std::filesystem::path &database);
    const char *says;
};

class Unusable : public StateTest {
public:
    void MakeReal() { Init(); }
};

const UnusableCase UNUSABLE[] = {
    {"never_set_up", [](StateTest &, const std::filesystem::path &) {}, "no workstation is set up"},
    {"empty_file", [](StateTest &, const std::filesystem::path &db) { WriteBytes(db, ""); }, "is damaged"},
    {"not_a_database",
     [](StateTest &, const std::filesystem::path &db) { WriteBytes(db, std::string(4096, 'x')); },
     "is damaged"},
    {"foreign_database",
     [](StateTest &, const std::filesystem::path &db) {
         std::filesystem::create_directories(db.parent_path());
         Sql(db, "CREATE TABLE notes(text); INSERT INTO notes VALUES('mine')");
     },
     "is not a workstation database"},
    {"ours_without_its_tables",
     [](StateTest &, const std::filesystem::path &db) {
         std::filesystem::create_directories(db.parent_path());
         Sql(db, "PRAGMA application_id = 1145787220; PRAGMA user_version = 1; CREATE TABLE x(y)");
     },
     "is damaged"},
    {"newer_layout",
     [](StateTest &test, const std::filesystem::path &db) {
         static_cast<Unusable &>(test).MakeReal();
         Sql(db, "PRAGMA user_version = 3");
     },
     "newer version"},
    {"cut_short",
     [](StateTest &test, const std::filesystem::path &db) {
         static_cast<Unusable &>(test).MakeReal();
         std::filesystem::resize_file(db, 4096);
     },
     "is damaged"},
};

TEST_F(Unusable, IsRefusedInOneLineAndLeftAsItWas)
{
    const std::vector<std::vector<std::string>> commands = {
        {"desktop"},
        {"desktop", "--json"},
        {"store", "--json"},
        {"profile"},
        {"logon", "alice"},
        {"logoff"},
        {"create", "WPProgram", "X", "", "<WP_DESKTOP>"},
        {"destroy", "<WP_CONFIG>"},
        {"init", "--domain", domain_.string()},
        {"status"},
        {"runs", "--json"},
    };
    for (const UnusableCase &c : UNUSABLE) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(Home(), ignored);
        c.make(*this, Database());
        const std::string bytes = FileBytes(Database());
        const auto listing = FolderListing(Home());
        for (const auto &command : commands) {
            SCOPED_TRACE(command[0]);
            auto result = testsupport::Run(Program("deskctl"), command);
            bool initOverNothing = command[0] == "init" && std::string(c.name) == "never_set_up";
            if (initOverNothing) {
                EXPECT_EQ(result.exitCode, 0) << result.err;
                std::filesystem::remove_all(Home(), ignored);
                continue;
            }
            EXPECT_NE(result.exitCode, 0);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            if (command[0] != "init") {
                EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
            }
        }
        EXPECT_EQ(WinInitialize(0), 0u);
        EXPECT_EQ(AppStoreOpen(0), static_cast<ULONG>(STORE_NOT_OPEN));
        EXPECT_FALSE(wks::StateReadRecorded());
        EXPECT_FALSE(wks::StateLogonUser());
        EXPECT_EQ(FileBytes(Database()), bytes);
        EXPECT_EQ(FolderListing(Home()), listing);
    }
}

// ---- Reads during a run -------------------------------------------------------------------

class RunReads : public SessionTest {};

TEST_F(RunReads, NeverReachTheDatabase)
{
    ASSERT_NE(WinCreateObject("WPProgram", "E", "OBJECTID=<E>", "<WP_DESKTOP>", 0), 0u);
    const uint64_t statements = wks::DatabaseStatementCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(ReadProfile("PM_Workplace:Location", "<E>"));
        ASSERT_TRUE(ReadProfile("PM_Abstract:Objects", nullptr));
        ASSERT_NE(WinQueryObject("<WP_DESKTOP>"), 0u);
        ULONG size = 0;
        ASSERT_EQ(AppStoreQueryAppIds(nullptr, &size), 0u);
        ASSERT_TRUE(wks::StateReadRecorded());
        ASSERT_TRUE(wks::StateLogonUser());
    }
    EXPECT_EQ(wks::DatabaseStatementCount(), statements);

    // Even with the database gone the run reads on; its end cannot write and says so,
    // and makes no new file.
    std::filesystem::path database = wks::StateDatabasePath();
    for (const char *suffix : {"", "-wal", "-shm"})
        std::filesystem::remove(database.string() + suffix);
    EXPECT_TRUE(ReadProfile("PM_Workplace:Location", "<E>"));
    EXPECT_FALSE(workstation_->End());
    EXPECT_FALSE(std::filesystem::exists(database));
}

// A name the profile remembers from the query before is known again by its address only
// when its text cannot change (a literal of the program); a caller's buffer that holds
// another name at the same address gets the other name's value.
TEST_F(RunReads, AReusedNameBufferIsReadByWhatItHolds)
{
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "Reused:First", "KEY", "one", 4));
    ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, "Reused:Other", "KEY", "two", 4));
    static const char LITERAL[] = "Reused:First";
    char buffer[16];
    struct Step {
        const char *app;
        const char *holds; // written into buffer first when app is buffer
        const char *value;
    } steps[] = {
        {LITERAL, nullptr, "one"},
        {LITERAL, nullptr, "one"},
        {buffer, "Reused:First", "one"},
        {buffer, "Reused:Other", "two"},
        {buffer, "Reused:Other", "two"},
        {buffer, "Reused:First", "one"},
        {LITERAL, nullptr, "one"},
        {buffer, "Reused:Other", "two"},
        {LITERAL, nullptr, "one"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        if (steps[i].holds != nullptr)
            std::snprintf(buffer, sizeof buffer, "%s", steps[i].holds);
        char value[8] = {0};
        ULONG size = 0;
        ASSERT_TRUE(PrfQueryProfileSize(HINI_USERPROFILE, steps[i].app, "KEY", &size)) << i;
        ASSERT_TRUE(PrfQueryProfileData(HINI_USERPROFILE, steps[i].app, "KEY", value, &size)) << i;
        EXPECT_STREQ(value, steps[i].value) << "step " << i;
    }
}

TEST_F(RunReads, ReadersSeeTheLastCommittedState)
{
    ASSERT_NE(WinCreateObject("WPProgram", "Unsaved", "", "<WP_DESKTOP>", 0), 0u);
    auto during = testsupport::Run(Program("deskctl"), {"desktop"});
    EXPECT_EQ(during.exitCode, 0) << during.err;
    EXPECT_EQ(during.out.find("Unsaved"), std::string::npos);
    End();
    EXPECT_NE(testsupport::Run(Program("deskctl"), {"desktop"}).out.find("Unsaved"), std::string::npos);
}

// A run reads its settings before it opens the session; whatever happens to the file in
// between, the session reads and checks the file as it then stands.
TEST_F(StateTest, SessionAfterASettingsReadSeesTheFileAsItStands)
{
    struct Between {
        const char *name;
        void (*change)(const std::filesystem::path &database);
        const char *logon; // what the session finds; null: the session is refused
    };
    const Between cases[] = {
        {"nothing", [](const std::filesystem::path &) {}, "alice"},
        {"another_run",
         [](const std::filesystem::path &) { ASSERT_EQ(testsupport::Run(Program("deskctl"), {"logoff"}).exitCode, 0); },
         ""},
        {"replaced",
         [](const std::filesystem::path &database) {
             std::filesystem::rename(database.parent_path() / "saved.db", database);
             std::filesystem::remove(database.string() + "-seal");
         },
         ""},
        {"writable_by_others",
         [](const std::filesystem::path &database) {
             std::filesystem::permissions(database, std::filesystem::perms::others_write,
                                          std::filesystem::perm_options::add);
         },
         nullptr},
        {"overwritten_outside_the_engine",
         [](const std::filesystem::path &database) {
             std::fstream file(database, std::ios::in | std::ios::out | std::ios::binary);
             file << std::string(4096, 'x');
         },
         nullptr},
    };
    for (const Between &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(Home(), ignored);
        Init();
        std::filesystem::copy_file(Database(), Home() / "saved.db");
        ASSERT_EQ(testsupport::Run(Program("deskctl"), {"logon", "alice"}).exitCode, 0);

        ASSERT_EQ(wks::StateLogonUser(), "alice");
        c.change(Database());
        HAB anchor = WinInitialize(0);
        if (c.logon == nullptr) {
            EXPECT_EQ(anchor, 0u);
            continue;
        }
        ASSERT_NE(anchor, 0u);
        EXPECT_EQ(wks::StateLogonUser(), c.logon);
        EXPECT_TRUE(WinTerminate(anchor));
        auto status = testsupport::Run(Program("deskctl"), {"check"});
        EXPECT_EQ(status.exitCode, 0) << status.err;
    }
}

// ---- Writers beside a run -----------------------------------------------------------------

std::string Desktop() { return testsupport::Run(Program("deskctl"), {"desktop", "--json"}).out; }
std::string StoreJson() { return testsupport::Run(Program("deskctl"), {"store", "--json"}).out; }

TEST_F(StateTest, ChangeDuringARunWaitsAndBothSurvive)
{
    Init();
    const auto marker = home_.path() / "holding";
    pid_t writer = testsupport::Start(Program("state_writer"), {"hold", marker.string(), "1500", "Held"});
    ASSERT_TRUE(testsupport::WaitForFile(marker, writer));
    auto created = testsupport::Run(Program("deskctl"), {"create", "WPFolder", "Second", "OBJECTID=<Second>", "<WP_DESKTOP>"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(testsupport::Wait(writer), 0);

    // Handles only grow, so deskctl's folder has a greater handle than the writer's exactly
    // when deskctl's session began from the writer's commit: it waited for the run to end.
    // Had it not waited, both would have begun from the same state and one change would
    // be lost or share the other's handle.
    auto objects = nlohmann::json::parse(Desktop())["objects"];
    const nlohmann::json *held = testsupport::FindObject(objects, "object_id", "<Held>");
    const nlohmann::json *second = testsupport::FindObject(objects, "object_id", "<Second>");
    ASSERT_NE(held, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_GT((*second)["handle"].get<uint64_t>(), (*held)["handle"].get<uint64_t>())
        << "deskctl's change was made before the run's was committed";
}

// Kills a writer at many points of its run, the commit included: each time the workstation
// opens and its state is the one before the run or, when the run got through, the one
// after it. Where a kill lands is left to the clock; what is checked holds wherever it lands.
TEST_F(StateTest, KilledWriterLeavesTheStateOfBeforeItsRun)
{
    Init();
    constexpr int COUNT = 2000;
    std::string before = Desktop() + StoreJson();
    int kept = 0, lost = 0;
    // Delays in milliseconds: behind the start (during the run), or behind the marker that
    // the writer leaves just before its close (during the commit).
    struct KillPoint {
        bool afterMarker;
        int delay;
    };
    const KillPoint points[] = {{false, 1}, {false, 15}, {false, 40}, {true, 0}, {true, 1}, {true, 2}, {true, 4}, {true, 7}, {true, 10}, {true, 15}, {true, 25}, {true, 40}, {true, 60}, {true, 100}, {false, 5}, {true, 3}};
    for (size_t i = 0; i < std::size(points); ++i) {
        SCOPED_TRACE("kill point " + std::to_string(i));
        std::string tag = "K" + std::to_string(i);
        const auto marker = home_.path() / ("marker" + std::to_string(i));
        pid_t writer = testsupport::Start(Program("state_writer"), {"run", std::to_string(COUNT), marker.string(), tag});
        if (points[i].afterMarker)
            testsupport::WaitForFile(marker, writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(points[i].delay));
        kill(writer, SIGKILL);
        int exitCode = testsupport::Wait(writer);

        auto check = testsupport::Run(Program("deskctl"), {"check"});
        ASSERT_EQ(check.exitCode, 0) << check.err;
        std::string after = Desktop() + StoreJson();
        auto objects = nlohmann::json::parse(Desktop())["objects"];
        size_t made = std::count_if(objects.begin(), objects.end(), [&tag](const auto &object) {
            return object["title"].template get<std::string>().rfind(tag + "-", 0) == 0;
        });
        if (made == 0) {
            EXPECT_NE(exitCode, 0) << "a run that ended well kept its changes";
            EXPECT_EQ(after, before);
            ++lost;
        } else {
            EXPECT_EQ(made, static_cast<size_t>(COUNT)) << "all of the run or none of it";
            auto store = nlohmann::json::parse(StoreJson())["applications"];
            size_t registered = std::count_if(store.begin(), store.end(), [&tag](const auto &application) {
                return application["id"].template get<std::string>().rfind(tag.substr(0, 1), 0) == 0;
            });
            EXPECT_GE(registered, static_cast<size_t>(COUNT / 100));
            ++kept;
            before = after;
        }
    }
    std::cout << "runs kept: " << kept << ", runs lost: " << lost << "\n";

    // A run left alone gets through and is kept.
    const auto marker = home_.path() / "marker-last";
    pid_t writer = testsupport::Start(Program("state_writer"), {"run", "10", marker.string(), "Z"});
    EXPECT_EQ(testsupport::Wait(writer), 0);
    EXPECT_NE(Desktop().find("\"Z-9\""), std::string::npos);
}

} // namespace
