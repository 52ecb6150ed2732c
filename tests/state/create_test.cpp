// Creating the workstation database: a creation failed or ended at any of its steps, or one
// that runs out of room on a real small disk, leaves nothing in the folder and says why in
// one line; one that succeeds leaves a file that every later command finds sound.
#include "state_fixture.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/home.h"
#include "state/database.h"

namespace {

using namespace statetest;
using testsupport::Program;

size_t Lines(const std::string &text) { return size_t(std::count(text.begin(), text.end(), '\n')); }

// The names in a folder, sorted.
std::vector<std::string> Names(const std::filesystem::path &folder)
{
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// An image with something in each table a creation writes.
wks::StateImage SmallImage()
{
    wks::StateImage image;
    image.domainFile = "/etc/domain.toml";
    image.codePage = 850;
    image.logonUser = "alice";
    image.settingsChanged = true;
    image.store.push_back(wks::StoreApplication{"EDITOR", {{"ZRC_SETUP_PRE", "TITLE=Editor"}}, {}});
    return image;
}

class CreateTest : public StateTest {
protected:
    void SetUp() override
    {
        StateTest::SetUp();
        std::string why;
        ASSERT_TRUE(wks::HomeEnsure(&why)) << why;
    }

    // The steps a clean creation counts.
    uint64_t Steps()
    {
        wks::FaultReset();
        std::string why;
        EXPECT_TRUE(wks::DatabaseCreate(Database(), SmallImage(), &why)) << why;
        uint64_t steps = wks::FaultCallCount(wks::DATABASE_CREATE_SERVICE);
        std::filesystem::remove(Database());
        std::filesystem::remove(Database().string() + "-shm");
        return steps;
    }
};

// Each step failed in turn: false, one line naming the step and the cause, nothing left
// beside the folder's other files; the next creation makes a sound file.
TEST_F(CreateTest, FailureAtEveryStepLeavesNothing)
{
    const uint64_t steps = Steps();
    ASSERT_GE(steps, 8u);
    const std::vector<std::string> before = Names(Home());
    for (uint64_t n = 1; n <= steps; ++n) {
        SCOPED_TRACE("failed step " + std::to_string(n));
        wks::FaultReset();
        wks::FaultInject(wks::DATABASE_CREATE_SERVICE, n, ENOSPC);
        std::string why;
        EXPECT_FALSE(wks::DatabaseCreate(Database(), SmallImage(), &why));
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        EXPECT_NE(why.find("could not be made: "), std::string::npos) << why;
        EXPECT_NE(why.find(std::strerror(ENOSPC)), std::string::npos) << why;
        EXPECT_EQ(Names(Home()), before);
    }
    wks::FaultReset();
    std::string why;
    ASSERT_TRUE(wks::DatabaseCreate(Database(), SmallImage(), &why)) << why;
    EXPECT_EQ(wks::DatabaseCheck(Database(), &why), wks::DatabaseStatus::Ok) << why;
}

// A process that dies at a step leaves no file, or (after the last) the whole one; the drafts
// it left are cleared, and a creation after it converges.
TEST_F(CreateTest, DeathAtEveryStepLeavesNothingOrTheWholeFile)
{
    const uint64_t steps = Steps();
    for (uint64_t n = 1; n <= steps; ++n) {
        SCOPED_TRACE("died at step " + std::to_string(n));
        std::error_code ignored;
        std::filesystem::remove_all(Home(), ignored);
        std::string why;
        ASSERT_TRUE(wks::HomeEnsure(&why)) << why;
        pid_t child = fork();
        if (child == 0) {
            wks::FaultReset();
            wks::FaultInject(wks::DATABASE_CREATE_SERVICE, n, -7);
            std::string said;
            wks::DatabaseCreate(Database(), SmallImage(), &said);
            _exit(0);
        }
        EXPECT_EQ(testsupport::Wait(child), 7);
        wks::DatabaseClearDrafts(Database());
        std::vector<std::string> left = Names(Home());
        if (std::filesystem::exists(Database())) {
            EXPECT_EQ(left, std::vector<std::string>{"workstation.db"});
            EXPECT_EQ(wks::DatabaseCheck(Database(), &why), wks::DatabaseStatus::Ok) << why;
        } else {
            EXPECT_TRUE(left.empty()) << left.front();
            EXPECT_TRUE(wks::DatabaseCreate(Database(), SmallImage(), &why)) << why;
        }
    }
}

// ---- A real small disk ---------------------------------------------------------------------

constexpr uint64_t DISK_SIZE = 2 * 1024 * 1024;
constexpr uint64_t FREE_STEP = 4096; // the page a tmpfs gives out
constexpr uint64_t FREE_MOST = 480 * 1024;

uint64_t FreeBytes(const std::filesystem::path &folder)
{
    struct statvfs status {};
    return statvfs(folder.c_str(), &status) == 0 ? uint64_t(status.f_bavail) * status.f_frsize : 0;
}

// Fills the disk of folder with one file until `left` bytes stay free; false when it cannot.
bool FillUntil(const std::filesystem::path &filler, uint64_t left)
{
    uint64_t free = FreeBytes(filler.parent_path());
    if (free < left)
        return false;
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    std::string block(FREE_STEP, 'f');
    for (uint64_t written = 0; written + FREE_STEP <= free - left; written += FREE_STEP)
        out.write(block.data(), std::streamsize(block.size()));
    out.close();
    return FreeBytes(filler.parent_path()) <= left + FREE_STEP;
}

// deskctl init with from 0 to FREE_MOST bytes free, a page at a time: it sets up a sound
// workstation, or says in one line that it could not and leaves nothing; after room is
// made, the workstation it set up is sound and works, and one it did not can be set up.
TEST_F(StateTest, InitOnANearlyFullDiskIsWholeOrNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small disk needs the superuser";
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        nlohmann::json results = nlohmann::json::array();
        const std::filesystem::path disk = home_.path() / "disk";
        std::filesystem::create_directories(disk);
        const std::string options = "size=" + std::to_string(DISK_SIZE) + ",mode=0700";
        if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) == 0) {
            const std::filesystem::path home = disk / "home", filler = disk / "filler";
            setenv("WKS_HOME", home.c_str(), 1);
            auto deskctl = [](const std::vector<std::string> &words) {
                auto run = testsupport::Run(Program("deskctl"), words);
                return nlohmann::json{{"exit", run.exitCode}, {"err", run.err}};
            };
            for (uint64_t left = 0; left <= FREE_MOST; left += FREE_STEP) {
                std::error_code ignored;
                std::filesystem::remove_all(home, ignored);
                std::filesystem::remove(filler, ignored);
                nlohmann::json result{{"free", left}};
                result["filled"] = FillUntil(filler, left);
                result["init"] = deskctl({"init", "--domain", domain_.string()});
                result["left"] = Names(home);
                std::filesystem::remove(filler, ignored);
                result["check"] = deskctl({"check"});
                result["change"] = deskctl({"create", "WPFolder", "After", "OBJECTID=<After>", "<WP_DESKTOP>"});
                result["again"] = deskctl({"init", "--domain", domain_.string()});
                results.push_back(result);
            }
            umount(disk.c_str());
        }
        std::string text = results.dump();
        bool sent = write(channel[1], text.data(), text.size()) == ssize_t(text.size());
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    std::string text = testsupport::DrainPipe(channel[0]);
    ASSERT_EQ(testsupport::Wait(child), 0);
    nlohmann::json results = nlohmann::json::parse(text);
    if (results.empty())
        GTEST_SKIP() << "this process cannot mount a small disk";
    size_t made = 0, refused = 0;
    uint64_t smallestMade = 0;
    for (const auto &result : results) {
        SCOPED_TRACE("free " + std::to_string(result["free"].get<uint64_t>()) + " bytes");
        EXPECT_TRUE(result["filled"].get<bool>());
        const std::string err = result["init"]["err"];
        if (result["init"]["exit"] == 0) {
            if (made++ == 0)
                smallestMade = result["free"];
            EXPECT_EQ(result["check"]["exit"], 0) << result["check"]["err"];
            EXPECT_EQ(result["change"]["exit"], 0) << result["change"]["err"];
        } else {
            ++refused;
            EXPECT_EQ(result["init"]["exit"], 1) << err;
            EXPECT_EQ(Lines(err), 1u) << err;
            EXPECT_TRUE(result["left"].empty()) << result["left"].dump();
            EXPECT_NE(result["check"]["exit"], 0) << "no workstation was set up";
            EXPECT_EQ(result["again"]["exit"], 0) << result["again"]["err"];
        }
    }
    RecordProperty("smallest_free_set_up", std::to_string(smallestMade));
    EXPECT_GT(refused, 0u) << "the smallest room must be too small";
    EXPECT_GT(made, 0u) << "the largest room must be enough";
    EXPECT_EQ(results.back()["init"]["exit"], 0) << results.back()["init"]["err"];
}

} // namespace
