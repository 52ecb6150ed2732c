// An exported entry's text from the application's Linux settings: each setting's key, what a
// desktop entry cannot carry left out, and every text accepted by desktop-file-validate; which
// folders the export leaves out; the merge folder of a menu prefix.
#include <gtest/gtest.h>

#include <cstdlib>

#include "xdg/desktopentry.h"
#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using xdgtest::RequireTool;

// Three table-driven tests compare what the export's functions return with the value expected in a
// row. Program builds the object, a row adds its settings and parameters, and Line reads single
// keys back out of the text that DesktopEntryText makes. The same text goes through the validator,
// so a row has to pass on both its keys and its validity. The menu prefix comes from the process
// environment, which the last test sets before each call and clears at the end.
const char LAUNCHER[] = "/usr/lib/deskrefresh/kovelrun";

// The title stays Clock whatever the ID, and the row about a comment that repeats the name relies
// on it. Extra settings go in after EXENAME and PARAMETERS.
xdg::DesktopNode Program(const std::string &id, std::vector<std::pair<std::string, std::string>> more = {})
{
    xdg::DesktopNode program;
    program.className = "WPProgram";
    program.title = "Clock";
    program.objectId = "<ZRID_" + id + ">";
    program.setup = {{"EXENAME", "KOVELRUN.EXE"}, {"PARAMETERS", id}};
    program.setup.insert(program.setup.end(), more.begin(), more.end());
    return program;
}

// Gives the whole line, key included, or an empty string when the key is missing. The newline in
// the search keeps Exec from matching inside TryExec; it also means that a key on the text's first
// line is not found. On a last line without a newline, substr cuts the overlong count at the end
// of the text.
std::string Line(const std::string &entry, const std::string &key)
{
    size_t at = entry.find("\n" + key + "=");
    return at == std::string::npos ? "" : entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
}

class DesktopEntryTest : public xdgtest::XdgTest {};

TEST_F(DesktopEntryTest, SettingsBecomeKeysThatValidate)
{
    fs::path validator = RequireTool("desktop-file-validate", "desktop-file-utils");
    ASSERT_FALSE(validator.empty());
    fs::path iconFile = testsupport::WriteFile(home_, "clock.png", "a picture");
    fs::path folder = Scratch() / "work";
    fs::create_directories(folder);
    struct Row {
        const char *name;
        std::vector<wks::StoreParameter> parameters;
        std::vector<std::pair<std::string, std::string>> setup; // beside EXENAME and PARAMETERS
        std::vector<std::string> lines;                         // "Key=value", or "Key=" for no such key
    };
    // The launcher and the ID, not the LINUX_EXEC command: of that command the rows expect no more
    // than its file field code, so "viewer %F" gives this text plus " %F".
    const std::string exec = std::string("Exec=") + LAUNCHER + " CLOCK";
    // Level 1 is the user's and wins over level 0, but parameter by parameter: LINUX_TERMINAL, set
    // at level 0 alone, still counts beside the user's icon. In the categories both ; and ,
    // separate, and blanks are trimmed: of Utility, NoSuchThing, X-Office-Clock, Utility and
    // Clock, the second falls out as unregistered and the fourth as a repeat.
    const Row rows[] = {
        {"nothing set: no optional key",
         {},
         {{"ZR_FILEICON", "/nonexistent/clock.png"}},
         {exec, std::string("TryExec=") + LAUNCHER, "Terminal=false", "Icon=", "Categories=", "MimeType=",
          "Comment=", "Path="}},
        {"the icon file when no theme icon is given", {}, {{"ZR_FILEICON", iconFile.string()}}, {"Icon=" + iconFile.string()}},
        {"the user level wins",
         {{0, "LINUX_ICON", "x-office-calendar"}, {1, "LINUX_ICON", "alarm"}, {0, "LINUX_TERMINAL", "yes"}},
         {{"ZR_FILEICON", iconFile.string()}},
         {"Icon=alarm", "Terminal=true"}},
        {"a theme name stands without its extension", {{0, "LINUX_ICON", " mail-send.png "}}, {}, {"Icon=mail-send"}},
        {"an absolute icon path", {{0, "LINUX_ICON", "/usr/share/pixmaps/clock.svg"}}, {}, {"Icon=/usr/share/pixmaps/clock.svg"}},
        {"unregistered categories and repeats left out, X- names kept",
         {{0, "LINUX_CATEGORIES", "Utility; NoSuchThing ;X-Office-Clock;Utility,Clock"}},
         {},
         {"Categories=Utility;X-Office-Clock;Clock;"}},
        {"nothing left of the categories", {{0, "LINUX_CATEGORIES", "Nonsense; ;"}}, {}, {"Categories="}},
        {"MIME types of unknown media types left out",
         {{0, "LINUX_EXEC", "viewer %F"}, {0, "LINUX_MIMETYPES", "text/csv;foo/bar;image/png;not-a-type"}},
         {},
         {exec + " %F", "MimeType=text/csv;image/png;"}},
        {"a MIME type holding a separator is left out",
         {{0, "LINUX_MIMETYPES", "image/png=Exec;text/plain;text/x(y);image/jpeg"}},
         {},
         {"MimeType=text/plain;image/jpeg;"}},
        {"the command's URL field code", {{0, "LINUX_EXEC", "browser --new %U"}}, {}, {exec + " %U"}},
        {"a doubled percent is no field code", {{0, "LINUX_EXEC", "printf 100%%"}}, {}, {exec}},
        {"a terminal setting other than yes is no", {{0, "LINUX_TERMINAL", "maybe"}}, {}, {"Terminal=false"}},
        {"a comment that repeats the name is left out", {{0, "LINUX_COMMENT", " Clock "}}, {}, {"Comment="}},
        {"a comment on one line", {{0, "LINUX_COMMENT", "Shows the\ntime"}}, {}, {"Comment=Shows the time"}},
        {"STARTUPDIR as Path when the folder exists", {}, {{"STARTUPDIR", folder.string()}}, {"Path=" + folder.string()}},
        {"no Path for a missing folder", {}, {{"STARTUPDIR", "/nonexistent/office"}}, {"Path="}},
        {"no Path for a relative folder", {}, {{"STARTUPDIR", "work"}}, {"Path="}},
    };
    for (const Row &row : rows) {
        xdg::ApplicationBook book = {{"CLOCK", row.parameters}};
        std::string entry = xdg::DesktopEntryText(Program("CLOCK", row.setup), "CLOCK", LAUNCHER, book);
        for (const std::string &line : row.lines) {
            std::string key = line.substr(0, line.find('='));
            // An expected line that ends in = stands for a missing key: "Path=" asks Line for Path
            // and expects the empty string.
            EXPECT_EQ(Line(entry, key), line.back() == '=' ? "" : line) << row.name << "\n"
                                                                        << entry;
        }
        fs::path file = testsupport::WriteFile(home_, "entry.desktop", entry);
        auto run = testsupport::RunProgram(validator, {file.string()});
        EXPECT_EQ(run.exitCode, 0) << row.name << ": " << run.out << run.err;
        // The validator can print warnings and hints and still exit with 0, so its output has to
        // be empty as well.
        EXPECT_EQ(run.out + run.err, "") << row.name << "\n"
                                         << entry;
    }
}

// A folder is skipped when it is built in or locked and has no launcher at any depth; the CLOCK
// program two levels below <WP_CONFIG> is enough to keep that one.
TEST_F(DesktopEntryTest, BuiltInAndLockedFoldersAreLeftOutWhileTheyHoldNoLauncher)
{
    auto folder = [](const std::string &objectId, bool locked, std::vector<xdg::DesktopNode> contents) {
        xdg::DesktopNode node;
        node.className = "WPFolder";
        node.title = "Folder";
        node.objectId = objectId;
        node.locked = locked;
        node.contents = std::move(contents);
        return node;
    };
    // Of the same class as the nodes from Program but without KOVELRUN.EXE as its EXENAME, so it
    // does not count as a launcher.
    xdg::DesktopNode other;
    other.className = "WPProgram";
    other.setup = {{"EXENAME", "/bin/true"}};
    struct Row {
        const char *name;
        xdg::DesktopNode folder;
        bool skipped;
    };
    const Row rows[] = {
        {"an empty built-in folder", folder("<WP_TEMPS>", true, {}), true},
        {"a built-in folder holding what the export does not write", folder("<WP_PROMPTS>", false, {other}), true},
        {"a built-in folder holding a launcher deep down",
         folder("<WP_CONFIG>", true, {folder("", false, {Program("CLOCK")})}), false},
        {"a locked folder of the domain's, empty", folder("<ZR_TOOLS>", true, {}), true},
        {"a locked folder holding a launcher", folder("<ZR_TOOLS>", true, {Program("MAIL")}), false},
        {"an ordinary empty folder", folder("<ZR_OFFICE>", false, {}), false},
    };
    for (const Row &row : rows)
        EXPECT_EQ(xdg::ExportSkipsFolder(row.folder), row.skipped) << row.name;
}

TEST_F(DesktopEntryTest, TheMenuPrefixNamesAMergeFolderOfItsOwn)
{
    const fs::path menus = "/home/u/.config/menus";
    struct Row {
        const char *prefix; // nullptr: not set
        const char *folder; // "" for none
    };
    // The prefix becomes part of a folder's name, so one that holds a slash or starts with a dot
    // gives no folder: "../" would otherwise lead out of the menus folder.
    const Row rows[] = {{"lxde-", "/home/u/.config/menus/lxde-applications-merged"},
                        {"gnome-", "/home/u/.config/menus/gnome-applications-merged"},
                        {nullptr, ""},
                        {"", ""},
                        {"../", ""},
                        {".hidden-", ""},
                        {"a/b-", ""}};
    for (const Row &row : rows) {
        if (row.prefix != nullptr)
            setenv("XDG_MENU_PREFIX", row.prefix, 1);
        else
            unsetenv("XDG_MENU_PREFIX");
        std::optional<fs::path> folder = xdg::PrefixedMergeFolder(menus);
        EXPECT_EQ(folder.value_or("").string(), row.folder) << (row.prefix ? row.prefix : "(unset)");
    }
    // The environment outlives the test, and the last row would leave "a/b-" to whatever runs next
    // in this process.
    unsetenv("XDG_MENU_PREFIX");
}

} // namespace
