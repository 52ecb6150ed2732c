// The user's desktop folder from user-dirs.dirs, read as data: each form of the file's lines,
// the same folder as the shell tool of xdg-user-dirs gives for every benign file, and
// nothing of the file run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include <sys/stat.h>

#include "xdg/userdirs.h"
#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using xdgtest::RequireTool;

class UserDirsTest : public xdgtest::XdgTest {};

TEST_F(UserDirsTest, TheDesktopFolderIsReadFromEachFormOfTheFile)
{
    fs::path tool = RequireTool("xdg-user-dir", "xdg-user-dirs");
    const fs::path home = User();
    // The commands in the last two rows would create this file, so its absence after each row
    // shows that nothing of the text was run.
    const fs::path mark = Scratch() / "ran";
    fs::create_directories(ConfigHome());
    struct Row {
        const char *name;
        // No value means that no file is written for the row, which is not the same as an empty
        // file.
        std::optional<std::string> text; // the file; nullopt for none
        std::string desktop;             // the folder expected, below HOME when relative
        // False only means that the tool is not asked. It is set for the forms where its answer
        // may differ and for the rows that carry a command.
        bool asTheShellTool;             // the shell tool gives the same folder
    };
    // Forms that are refused expect the fallback "Desktop". The strings are escaped for C++ as
    // well: the quote and backslash row puts $HOME/a\"b\\c into the file, which is read as a"b\c.
    // A value of "$HOME/" would make the home folder itself the desktop and falls back too, while
    // "$HOME/Desk//" only loses its slashes.
    const Row rows[] = {
        {"no file", std::nullopt, "Desktop", false},
        {"the file of a fresh account", "# This file is written by xdg-user-dirs-update\n"
                                        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_MUSIC_DIR=\"$HOME/Musik\"\n",
         "Schreibtisch", true},
        {"an absolute folder", "XDG_DESKTOP_DIR=\"/srv/desks/u\"\n", "/srv/desks/u", true},
        {"blanks around the sign", "  XDG_DESKTOP_DIR = \"$HOME/Desk\"\n", "Desk", false},
        {"a blank in the name", "XDG_DESKTOP_DIR=\"$HOME/My Desktop\"\n", "My Desktop", true},
        {"escaped quote and backslash", "XDG_DESKTOP_DIR=\"$HOME/a\\\"b\\\\c\"\n", "a\"b\\c", false},
        {"trailing slashes dropped", "XDG_DESKTOP_DIR=\"$HOME/Desk//\"\n", "Desk", false},
        {"a comment is no line", "#XDG_DESKTOP_DIR=\"$HOME/Old\"\nXDG_DESKTOP_DIR=\"$HOME/New\"\n", "New", true},
        {"the last line counts", "XDG_DESKTOP_DIR=\"$HOME/One\"\nXDG_DESKTOP_DIR=\"$HOME/Two\"\n", "Two", true},
        {"HOME itself: no desktop folder", "XDG_DESKTOP_DIR=\"$HOME/\"\n", "Desktop", false},
        {"another key only", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "Desktop", false},
        {"unquoted: not a form of the file", "XDG_DESKTOP_DIR=$HOME/Bare\n", "Desktop", false},
        {"relative: not a form of the file", "XDG_DESKTOP_DIR=\"Desk\"\n", "Desktop", false},
        {"no closing quote", "XDG_DESKTOP_DIR=\"$HOME/Desk\n", "Desktop", false},
        {"$HOME as a prefix of a word", "XDG_DESKTOP_DIR=\"$HOMEWORK\"\n", "Desktop", false},
        {"no line break at the end", "XDG_DESKTOP_DIR=\"$HOME/End\"", "End", true},
        // The user's shell code: a shell that sources the file would run it.
        {"a command after the line", "XDG_DESKTOP_DIR=\"$HOME/Desk\"; touch " + mark.string() + "\n", "Desk", false},
        {"a command substitution in the value", "XDG_DESKTOP_DIR=\"$HOME/$(touch " + mark.string() + ")\"\n",
         "$(touch " + mark.string() + ")", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, a row that writes no file would read the one left by an earlier row.
        // Removing a file that is not there is no error.
        fs::remove(ConfigHome() / "user-dirs.dirs");
        if (row.text)
            testsupport::WriteFile(home_, "user/config/user-dirs.dirs", *row.text);
        fs::path expected = row.desktop[0] == '/' ? fs::path(row.desktop) : home / row.desktop;
        EXPECT_EQ(xdg::UserDesktopFolder(home), expected);
        EXPECT_FALSE(fs::exists(mark)) << "the file was run";
        // Neither row with a command gets here, so the tool never sees those files and cannot
        // create the mark itself.
        if (row.asTheShellTool) {
            auto asked = testsupport::RunProgram(tool, {"DESKTOP"});
            EXPECT_EQ(asked.out, expected.string() + "\n");
        }
    }
}

// Each step leaves a different folder name or falls back to "Desktop", so the result shows which
// file was read. The steps build on each other: whatever stands at the file's name is removed
// before another kind of file takes its place.
TEST_F(UserDirsTest, TheFileIsFoundThroughXdgConfigHomeAndMustBeARegularFile)
{
    fs::create_directories(ConfigHome());
    testsupport::WriteFile(home_, "user/config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/FromConfig\"\n");
    EXPECT_EQ(xdg::UserDesktopFolder(User()), User() / "FromConfig");
    fs::path other = Scratch() / "other-config";
    fs::create_directories(other);
    setenv("XDG_CONFIG_HOME", other.c_str(), 1);
    EXPECT_EQ(xdg::UserDesktopFolder(User()), User() / "Desktop") << "no file in that folder";
    fs::create_directory(other / "user-dirs.dirs");
    EXPECT_EQ(xdg::UserDesktopFolder(User()), User() / "Desktop") << "a folder of that name";
    fs::remove(other / "user-dirs.dirs");
    // Opening a FIFO for reading normally waits until somebody opens it for writing. Nobody does
    // here, so a reader that did not check the file's type would hang the test instead of failing
    // it.
    ASSERT_EQ(::mkfifo((other / "user-dirs.dirs").c_str(), 0600), 0);
    EXPECT_EQ(xdg::UserDesktopFolder(User()), User() / "Desktop") << "a FIFO of that name, which nobody writes";
    fs::remove(other / "user-dirs.dirs");
    // The line is well formed and would name a folder below HOME, so only its length of over 70000
    // bytes can be the reason for the fallback.
    testsupport::WriteFile(home_, "other-config/user-dirs.dirs",
                           "XDG_DESKTOP_DIR=\"$HOME/" + std::string(70000, 'a') + "\"\n");
    EXPECT_EQ(xdg::UserDesktopFolder(User()), User() / "Desktop") << "longer than a file of folder names is";
    fs::create_directories(User() / ".config");
    // The file goes into the .config folder below the home folder, the default when
    // XDG_CONFIG_HOME cannot be used. FromDotConfig differs from the FromConfig of the first step,
    // so the two files cannot be confused.
    testsupport::WriteFile(home_, "user/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/FromDotConfig\"\n");
    setenv("XDG_CONFIG_HOME", "relative/config", 1);
    EXPECT_EQ(xdg::UserDesktopFolder(User()), User() / "FromDotConfig") << "a relative XDG_CONFIG_HOME is not used";
    // The variable is set for the whole process, so it is pointed back at the fixture's own folder
    // at the end.
    setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
}

} // namespace
