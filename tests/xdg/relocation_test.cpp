// The desktop export after its folders moved under it: a home copied to new inodes (a restore
// from a backup, a move to another disk), a desktop folder copied back into place, a desktop
// folder that the user's folder settings moved. Each converges to what an export into a fresh
// home makes, with no second copy of an entry and nothing of the user's touched; the export's
// removal then reaches every folder it ever wrote to and says what it left.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileBytes;
using xdgtest::Snapshot;
using xdgtest::TakeSnapshot;

class RelocationTest : public xdgtest::XdgTest {
protected:
    void SetUp() override
    {
        XdgTest::SetUp();
        SetUpWorkstation("office.toml", "alice");
        Refresh();
    }

    testsupport::ProgramResult Export() { return Deskctl({"export", "--xdg"}); }

    // The user's own files: beside the export's entries, in a folder the export made, among
    // the menu's entries.
    void PlantUsersFiles(const fs::path &desktop)
    {
        std::ofstream(desktop / "notes.txt") << "mine\n";
        std::ofstream(desktop / "Tools" / "todo.txt") << "also mine\n";
        std::ofstream(DataHome() / "applications" / "mine.desktop")
            << "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n";
    }

    // What the home holds, less the export's record (its identities and times differ by nature).
    Snapshot Home()
    {
        Snapshot home = TakeSnapshot(User());
        std::erase_if(home, [](const auto &entry) { return entry.first.rfind(".local/state", 0) == 0; });
        return home;
    }

    static void Copy(const fs::path &from, const fs::path &to)
    {
        auto copied = testsupport::RunProgram("/bin/cp", {"-a", from.string(), to.string()});
        ASSERT_EQ(copied.exitCode, 0) << copied.err;
    }

    // The desktop folder that the user's folder settings name from now on.
    void SetDesktopDir(const std::string &name)
    {
        fs::create_directories(ConfigHome());
        std::ofstream(ConfigHome() / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/" << name << "\"\n";
    }
};

std::vector<std::string> Doubles(const Snapshot &snapshot)
{
    std::vector<std::string> doubles;
    for (const auto &[path, content] : snapshot)
        if (path.find(" (2)") != std::string::npos || path.find("-2.desktop") != std::string::npos)
            doubles.push_back(path);
    return doubles;
}

TEST_F(RelocationTest, ACopiedHomeOrDesktopFolderConvergesToAFreshExport)
{
    xdgtest::RequireTool("xdg-user-dir", "xdg-user-dirs");
    struct Case {
        const char *name;
        std::function<void()> move;
    };
    const fs::path user = User(), copy = Scratch() / "user copy";
    const std::vector<Case> cases = {
        {"the home copied to new inodes in place",
         [&] {
             Copy(user, copy);
             fs::remove_all(user);
             fs::rename(copy, user);
         }},
        {"the home copied and linked back",
         [&] {
             Copy(user, copy);
             fs::remove_all(user);
             fs::create_directory_symlink(copy, user);
         }},
        {"the desktop folder copied back into place",
         [&] {
             Copy(user / "Desktop", user / "Desktop moved");
             fs::remove_all(user / "Desktop");
             fs::rename(user / "Desktop moved", user / "Desktop");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (fs::is_symlink(user))
            fs::remove(user);
        fs::remove_all(user);
        fs::remove_all(copy);
        auto first = Export();
        ASSERT_EQ(first.exitCode, 0) << first.err;
        PlantUsersFiles(user / "Desktop");
        const Snapshot fresh = Home();
        c.move();
        for (int round = 0; round < 2; ++round) {
            auto again = Export();
            ASSERT_EQ(again.exitCode, 0) << again.err;
            EXPECT_EQ(again.err, "") << "nothing passed over";
            Snapshot now = Home();
            EXPECT_EQ(xdgtest::Differences(fresh, now), std::vector<std::string>{});
            EXPECT_EQ(Doubles(now), std::vector<std::string>{});
        }
    }
}

TEST_F(RelocationTest, AChangedDesktopFolderTakesTheEntriesAlongAndRemovalReachesBoth)
{
    xdgtest::RequireTool("xdg-user-dir", "xdg-user-dirs");
    setenv("XDG_MENU_PREFIX", "lxde-", 1);
    auto first = Export();
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const fs::path old = User() / "Desktop", moved = User() / "Schreibtisch";
    PlantUsersFiles(old);
    const Snapshot exported = TakeSnapshot(old);
    // A locale's name for the folder, set after the first logon.
    SetDesktopDir("Schreibtisch");
    auto again = Export();
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err, "deskctl: the desktop folder is now " + moved.string() + " (it was " + old.string() +
                             "): the entries the export made there were removed, where unchanged\n");
    Snapshot expected = exported;
    for (const char *mine : {"notes.txt", "Tools/todo.txt"})
        expected.erase(mine);
    EXPECT_EQ(xdgtest::Differences(expected, TakeSnapshot(moved)), std::vector<std::string>{});
    EXPECT_EQ(TakeSnapshot(old), (Snapshot{{"notes.txt", "mine\n"}, {"Tools", "<folder>"}, {"Tools/todo.txt", "also mine\n"}}))
        << "the user's files stay, and the folder that holds one of them";
    EXPECT_EQ(Doubles(Home()), std::vector<std::string>{});

    // The removal, from a session without the menu prefix: it reaches the old desktop folder,
    // the new one and the prefix's copy of the menu, and names what it left and why.
    unsetenv("XDG_MENU_PREFIX");
    fs::path edited = moved / "Mail.desktop";
    std::ofstream(edited, std::ios::app) << "X-Mine=yes\n";
    std::ofstream(moved / "Office" / "mine.txt") << "mine\n";
    auto removed = Deskctl({"export", "--remove"});
    ASSERT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out.rfind("removed ", 0), 0u) << removed.out;
    EXPECT_NE(removed.out.find("; left what is named above"), std::string::npos) << removed.out;
    const std::vector<std::string> left = {
        "deskctl: left " + old.string() + "/Tools: it holds files that are not the export's",
        "deskctl: left " + edited.string() + ": it was changed after the export made it",
        "deskctl: left " + moved.string() + "/Office: it holds files that are not the export's"};
    for (const std::string &line : left)
        EXPECT_NE(removed.err.find(line + "\n"), std::string::npos) << removed.err;
    EXPECT_EQ(std::count(removed.err.begin(), removed.err.end(), '\n'), 3) << removed.err;
    EXPECT_EQ(TakeSnapshot(moved),
              (Snapshot{{"Mail.desktop", FileBytes(edited)}, {"Office", "<folder>"}, {"Office/mine.txt", "mine\n"}}));
    EXPECT_FALSE(fs::exists(ConfigHome() / "menus" / "lxde-applications-merged" / "deskrefresh.menu"));
    EXPECT_FALSE(fs::exists(ConfigHome() / "menus" / "applications-merged" / "deskrefresh.menu"));
    EXPECT_EQ(TakeSnapshot(DataHome() / "applications").size(), 1u) << "the user's mine.desktop alone";
}

} // namespace
