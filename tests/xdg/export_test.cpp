// deskctl export --xdg on the office example: desktop entries and folders in the desktop
// folder, the applications menu read back by a real menu parser, and what the export may
// touch on its next run (its own files only, never through a link).
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FileBytes;

using xdgtest::RequireTool;
using xdgtest::Snapshot;
using xdgtest::TakeSnapshot;

// The tests follow one order: set up the workstation, edit the domain, Refresh, then Export, and
// look at the files afterwards. Desktop entries land in the desktop folder and a second set in
// DataHome() for the menu, so most checks have two places to look.
class ExportTest : public xdgtest::XdgTest {
protected:
    // Puts "export --xdg" in front of the given arguments. Command lines that must lack --xdg go
    // to Deskctl directly.
    testsupport::ProgramResult Export(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> arguments = {"export", "--xdg"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return Deskctl(arguments);
    }

    // Every desktop entry and folder description below the folder (or the file itself)
    // passes the validator without a word.
    void ExpectValid(const fs::path &folder)
    {
        // A single file is validated whatever its extension, which lets a test pick out the
        // export's entries in a folder that also holds the user's.
        if (fs::is_regular_file(folder)) {
            auto run = testsupport::RunProgram(RequireTool("desktop-file-validate", "desktop-file-utils"),
                                               {folder.string()});
            EXPECT_EQ(run.exitCode, 0) << folder << ": " << run.out << run.err;
            EXPECT_EQ(run.out + run.err, "") << folder;
            return;
        }
        fs::path validator = RequireTool("desktop-file-validate", "desktop-file-utils");
        // A failed assertion leaves this helper but not the test that called it.
        ASSERT_FALSE(validator.empty());
        size_t checked = 0;
        for (const auto &entry : fs::recursive_directory_iterator(folder)) {
            std::string extension = entry.path().extension().string();
            // Other files, such as a user's notes, are passed over; .directory files are the
            // folder descriptions.
            if (!entry.is_regular_file() || (extension != ".desktop" && extension != ".directory"))
                continue;
            auto run = testsupport::RunProgram(validator, {entry.path().string()});
            EXPECT_EQ(run.exitCode, 0) << entry.path() << ": " << run.out << run.err;
            EXPECT_EQ(run.out + run.err, "") << entry.path();
            ++checked;
        }
        // Without this count a folder with no entries at all would pass.
        EXPECT_GT(checked, 0u) << "nothing to validate in " << folder;
    }

    // The applications menu as python3-xdg reads it, from a base menu that merges the
    // user's merged-menu folder, as a desktop's own menu does.
    json MenuTree()
    {
        fs::path python = RequireTool(xdgtest::SYSTEM_PYTHON, "python3-xdg");
        // The parser looks for menus/applications.menu below each folder in XDG_CONFIG_DIRS, so
        // this path has to match the value set for the run below.
        fs::path base = Scratch() / "etc-xdg" / "menus" / "applications.menu";
        fs::create_directories(base.parent_path());
        // DefaultMergeDirs is what pulls in the user's applications-merged folder; without it the
        // exported menu would not be read. DefaultAppDirs and DefaultDirectoryDirs let the parser
        // find the entries and folder descriptions the menu refers to. The temporary stream closes
        // at the end of the statement, so the file is complete before the parser starts.
        std::ofstream(base) << "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd\">\n"
                               "<Menu><Name>Applications</Name><DefaultAppDirs/><DefaultDirectoryDirs/>"
                               "<DefaultMergeDirs/></Menu>\n";
        // WKS_SOURCE_DIR must be set for the test run, because the path is built directly from
        // what getenv returns.
        fs::path script = fs::path(std::getenv("WKS_SOURCE_DIR")) / "tests" / "xdg" / "menu_tree.py";
        // XDG_DATA_DIRS points away from the system's folders, so applications installed on the
        // machine do not turn up in the tree.
        auto run = testsupport::RunProgram(python, {script.string()},
                                           {{"XDG_CONFIG_DIRS", (Scratch() / "etc-xdg").string()},
                                            {"XDG_DATA_DIRS", (Scratch() / "no-system-data").string()}});
        EXPECT_EQ(run.exitCode, 0) << run.err << " (the menu parser is the Debian package python3-xdg)";
        // After a failed run the result is a null value, which makes the caller's comparison fail
        // instead of letting json::parse throw on incomplete output.
        return run.exitCode == 0 ? json::parse(run.out) : json();
    }

    // Gives the full "Key=value" line, or "" when the key is missing. As the search begins with a
    // newline, asking for "Exec" does not return the TryExec line.
    static std::string Line(const std::string &entry, const std::string &key)
    {
        size_t at = entry.find("\n" + key + "=");
        return at == std::string::npos ? "" : entry.substr(at + 1, entry.find('\n', at + 1) - at - 1);
    }
};

// Covers one export from end to end: which files exist, that they validate, what single keys hold,
// and how the menu nests. The three edits beforehand make Icon and Path depend on files the test
// controls.
TEST_F(ExportTest, OfficeDesktopValidatesAndTheMenuNestsTheChains)
{
    // The content is no image, so the expected Icon line rests on the file being there and not on
    // what is in it.
    fs::path icon = testsupport::WriteFile(home_, "sheet.png", "not really a picture");
    fs::path work = Scratch() / "office work";
    fs::create_directories(work);
    SetUpWorkstation("office.toml", "alice");
    // The spreadsheet has its icon file and no theme icon; the editor's working folder exists.
    EditDomain("icon = \"/usr/share/pixmaps/sheet.png\"", "icon = \"" + icon.string() + "\"");
    // With the theme icon taken out, the icon file set above is the one left to use; otherwise
    // LINUX_ICON would win over it.
    EditDomain("LINUX_ICON = \"x-office-spreadsheet\"", "");
    // The folder's name contains a blank, and the Path line is expected to hold it as it is,
    // without quotes.
    EditDomain("STARTUPDIR=/home/alice", "STARTUPDIR=" + work.string());
    Refresh();
    // This export gets no --desktop-dir. For a user who has configured no desktop folder,
    // xdg-user-dir answers HOME/Desktop, which is where the checks below look.
    RequireTool("xdg-user-dir", "xdg-user-dirs");
    auto exported = Export(); // no desktop folder configured: HOME/Desktop
    ASSERT_EQ(exported.exitCode, 0) << exported.err;

    fs::path desktop = User() / "Desktop";
    // Folder objects become directories named after their titles, and a launcher that sits
    // directly on the desktop goes to the top level.
    for (const char *file :
         {"Tools/Editors/Text Editor.desktop", "Office/Calculation/Spreadsheets/Spreadsheet.desktop",
          "Mail.desktop", "Clock.desktop"})
        EXPECT_TRUE(fs::is_regular_file(desktop / file)) << file;
    // These built-in folders hold no launcher in the example, so the export has to leave them out
    // altogether.
    for (const char *folder : {"System Setup", "Templates", "Command Prompts"})
        EXPECT_FALSE(fs::exists(desktop / folder)) << "the built-in folder " << folder;
    ExpectValid(desktop);
    // The menu's entries and folder descriptions are separate files from those on the desktop and
    // need a check of their own.
    ExpectValid(DataHome());

    std::string editor = FileBytes(desktop / "Tools/Editors/Text Editor.desktop");
    EXPECT_EQ(Line(editor, "Type"), "Type=Application");
    EXPECT_EQ(Line(editor, "Name"), "Name=Text Editor");
    std::string kovelrun = testsupport::Program("kovelrun").string();
    // The command takes files (editor %F), so the entry hands them to the launcher.
    EXPECT_EQ(Line(editor, "Exec"), "Exec=" + kovelrun + " EDITOR %F");
    EXPECT_EQ(Line(editor, "TryExec"), "TryExec=" + kovelrun);
    EXPECT_EQ(Line(editor, "Path"), "Path=" + work.string()) << "alice's STARTUPDIR";
    EXPECT_EQ(Line(editor, "Icon"), "Icon=accessories-text-editor");
    EXPECT_EQ(Line(editor, "Categories"), "Categories=Utility;TextEditor;");
    EXPECT_EQ(Line(editor, "MimeType"), "MimeType=text/plain;");
    EXPECT_EQ(Line(editor, "Comment"), "Comment=Edit plain text files");
    EXPECT_EQ(Line(editor, "Terminal"), "Terminal=true");
    std::string sheet = FileBytes(desktop / "Office/Calculation/Spreadsheets/Spreadsheet.desktop");
    EXPECT_EQ(Line(sheet, "Icon"), "Icon=" + icon.string()) << "the icon file, as no LINUX_ICON is given";
    EXPECT_EQ(Line(sheet, "Exec"), "Exec=" + kovelrun + " SHEET") << "a command without a field code takes no files";
    EXPECT_EQ(Line(sheet, "Path"), "") << "the folder /srv/office/sheets does not exist";
    EXPECT_EQ(Line(sheet, "Terminal"), "Terminal=false");
    struct stat mode {};
    ASSERT_EQ(::stat((desktop / "Mail.desktop").c_str(), &mode), 0);
    // The mask removes the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(mode.st_mode & 0777, 0755u) << "desktops start only launchers marked executable";
    // The menu's copy is named after the application's ID, not its title, but its bytes are the
    // same as the desktop's.
    EXPECT_EQ(FileBytes(DataHome() / "applications" / "deskrefresh-EDITOR.desktop"), editor);

    // Arrays compare in order, so this also fixes the sorting: Clock before Mail, and Office
    // before Tools. The order of keys within an object does not matter. Clock and Mail lie
    // directly on the desktop and therefore appear at the top of the menu, outside any submenu.
    json expected = json::parse(R"({"name": "Applications", "entries": ["Clock", "Mail"], "menus": [
        {"name": "Office", "entries": [], "menus": [
            {"name": "Calculation", "entries": [], "menus": [
                {"name": "Spreadsheets", "entries": ["Spreadsheet"], "menus": []}]}]},
        {"name": "Tools", "entries": [], "menus": [
            {"name": "Editors", "entries": ["Text Editor"], "menus": []}]}]})");
    EXPECT_EQ(MenuTree(), expected);
}

// The workstation is set up with code page 932, while the names expected here are UTF-8, both as
// file names and inside the entry. A title passed on without conversion would give other bytes and
// fail at the first file check.
TEST_F(ExportTest, JapaneseTitlesFromCodePage932AreUtf8)
{
    SetUpWorkstation("office932.toml", "山田", "932");
    Refresh();
    fs::path desktop = Scratch() / "desktop";
    auto exported = Export({"--desktop-dir", desktop.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    fs::path entry = desktop / "道具" / "文書" / "文書作成.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_EQ(Line(FileBytes(entry), "Name"), "Name=文書作成");
    ExpectValid(desktop);
    ExpectValid(DataHome());
    json tree = MenuTree();
    // The count is asserted first so that the index 1 used next refers to a real submenu.
    ASSERT_EQ(tree["menus"].size(), 2u) << tree.dump();
    EXPECT_EQ(tree["menus"][1], json::parse(R"({"name": "道具", "entries": [], "menus": [
        {"name": "文書", "entries": ["文書作成"], "menus": []}]})"));
}

// Runs three exports into one folder. The first creates the files, the second follows the removal
// of the editor from the domain, and the third follows the user emptying a folder. Between them
// the test compares snapshots and not just single files, so an unexpected change anywhere in the
// desktop folder shows.
TEST_F(ExportTest, SecondExportChangesOnlyItsOwnFiles)
{
    SetUpWorkstation("office.toml", "alice");
    Refresh();
    fs::path desktop = Scratch() / "my desktop";
    ASSERT_EQ(Export({"--desktop-dir", desktop.string()}).exitCode, 0);
    // The user's files: beside the export's, inside a folder the export made, in the menu folder.
    std::map<fs::path, std::string> mine = {{desktop / "notes.txt", "mine\n"},
                                            {desktop / "Tools" / "todo.txt", "also mine\n"},
                                            {DataHome() / "applications" / "mine.desktop",
                                             "[Desktop Entry]\nType=Application\nName=Mine\nExec=true\n"}};
    for (const auto &[file, text] : mine)
        std::ofstream(file) << text;
    // The inode number is remembered because a file replaced by an identical one would have the
    // same bytes but usually another inode.
    struct stat mail {};
    ASSERT_EQ(::stat((desktop / "Mail.desktop").c_str(), &mail), 0);
    // Taken after the user's files were written, so they are part of the state that must not
    // change.
    Snapshot before = TakeSnapshot(desktop);

    // Taking EDITOR off the list is the one change between the two exports; everything that
    // differs afterwards has to follow from it.
    EditDomain("applications = [\"EDITOR\", \"SHEET\", \"MAIL\", \"CLOCK\"]",
               "applications = [\"SHEET\", \"MAIL\", \"CLOCK\"]");
    Refresh();
    // The option is given here as one argument with '=', and elsewhere as two arguments; both
    // forms have to name the same folder.
    auto second = Export({"--desktop-dir=" + desktop.string()});
    ASSERT_EQ(second.exitCode, 0) << second.err;

    for (const auto &[file, text] : mine)
        EXPECT_EQ(FileBytes(file), text) << file;
    Snapshot after = TakeSnapshot(desktop);
    // Sorts each path into one of three lists: missing from the second snapshot, present with
    // other content, or new. Comparing whole lists makes a failure name the paths concerned.
    std::vector<std::string> gone, changed, added;
    for (const auto &[path, content] : before)
        if (after.count(path) == 0)
            gone.push_back(path);
        else if (after.at(path) != content)
            changed.push_back(path);
    for (const auto &[path, content] : after)
        if (before.count(path) == 0)
            added.push_back(path);
    EXPECT_EQ(gone, (std::vector<std::string>{"Tools/Editors", "Tools/Editors/Text Editor.desktop"}));
    EXPECT_EQ(changed, std::vector<std::string>{});
    EXPECT_EQ(added, std::vector<std::string>{});
    // The menu's copy has to disappear together with the one on the desktop.
    EXPECT_FALSE(fs::exists(DataHome() / "applications" / "deskrefresh-EDITOR.desktop"));
    struct stat mailAfter {};
    ASSERT_EQ(::stat((desktop / "Mail.desktop").c_str(), &mailAfter), 0);
    EXPECT_EQ(mailAfter.st_ino, mail.st_ino) << "an unchanged entry is left as it was";
    // The user's mine.desktop lies below this folder and is validated too, which is why its text
    // above is a complete entry.
    ExpectValid(DataHome());
    // Counts submenus and not entries, so the user's own application in the same data folder does
    // not affect the number.
    EXPECT_EQ(MenuTree()["menus"].size(), 1u) << "only the Office chain is left";

    // Once the user empties the folder the export made, the next export removes it too.
    fs::remove(desktop / "Tools" / "todo.txt");
    // The export has to remember that it made Tools, even though the run before had nothing to put
    // there and left it standing.
    ASSERT_EQ(Export({"--desktop-dir", desktop.string()}).exitCode, 0);
    EXPECT_FALSE(fs::exists(desktop / "Tools"));
}

// First places the user's files and links where the export wants to write, then edits what the
// export itself wrote. In both parts the user's version must survive, but the outcome differs: a
// name that was already taken gets a numbered neighbour, while an edited entry is kept with no
// copy beside it.
TEST_F(ExportTest, NeverWritesOverOrThroughWhatTheUserMade)
{
    SetUpWorkstation("office.toml", "alice");
    // A leading dot would hide the file and a slash would act as a folder separator. Each becomes
    // '_', so ".Clock/Alarm" is expected as "_Clock_Alarm".
    EditDomain("title = \"Clock\"", "title = \".Clock/Alarm\"");
    Refresh();
    // A person's own program object that starts the launcher, its title with control characters.
    auto made = Deskctl({"create", "WPProgram", "Tab\there\x01", "EXENAME=KOVELRUN.EXE;PARAMETERS=CLOCK",
                         "<WP_DESKTOP>"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    fs::path desktop = Scratch() / "desktop", outside = Scratch() / "outside";
    fs::create_directories(desktop);
    fs::create_directories(outside);
    // Written before the first export, so there can be no record of the export having made it.
    std::ofstream(desktop / "Mail.desktop") << "the user's own\n";
    // A link to a real folder: following it would put the Calculation chain into the outside
    // folder.
    fs::create_directory_symlink(outside, desktop / "Office");
    // The target does not exist, so a check that follows links would report the name as free.
    // Creating the folder through the link would then make it outside the desktop.
    fs::create_symlink(outside / "made-through-a-link", desktop / "Tools");
    // Taken once the links are in place, and compared after the first export and again at the end.
    Snapshot outsideBefore = TakeSnapshot(outside);

    auto exported = Export({"--desktop-dir", desktop.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    EXPECT_EQ(FileBytes(desktop / "Mail.desktop"), "the user's own\n");
    // The taken name stays with the user and the export's entry gets " (2)" before the extension;
    // folders get it at the end of the name.
    EXPECT_TRUE(fs::is_regular_file(desktop / "Mail (2).desktop"));
    EXPECT_TRUE(fs::is_directory(desktop / "Office (2)" / "Calculation" / "Spreadsheets"));
    EXPECT_TRUE(fs::is_directory(desktop / "Tools (2)" / "Editors"));
    EXPECT_TRUE(fs::is_regular_file(desktop / "_Clock_Alarm.desktop"))
        << "no '/' and no leading '.' in a name";
    // The tab turns into a blank and the \x01 at the end leaves nothing behind, in the file name
    // as well as in the Name key checked next.
    ASSERT_TRUE(fs::is_regular_file(desktop / "Tab here.desktop")) << "control characters replaced";
    EXPECT_EQ(Line(FileBytes(desktop / "Tab here.desktop"), "Name"), "Name=Tab here");
    // The export's results are validated one by one, because the user's Mail.desktop in the same
    // folder is plain text and would fail.
    for (const char *made : {"Tab here.desktop", "_Clock_Alarm.desktop", "Mail (2).desktop", "Office (2)"})
        ExpectValid(desktop / made);
    EXPECT_EQ(TakeSnapshot(outside), outsideBefore);

    // An entry the user changed is the user's from then on: kept, said in one line, and no
    // copy beside it, on this export and the next; the export's own names stay.
    fs::path edited = desktop / "Tools (2)" / "Editors" / "Text Editor.desktop";
    fs::path editedMenu = DataHome() / "applications" / "deskrefresh-EDITOR.desktop";
    // Appending keeps the entry readable but changes its bytes, in the desktop's copy and in the
    // menu's.
    for (const fs::path &file : {edited, editedMenu})
        std::ofstream(file, std::ios::app) << "X-Mine=yes\n";
    std::string editedBytes = FileBytes(edited);
    // The second round shows that the outcome is stable: the edited files are still recognised as
    // the user's and not taken back or copied on a later run.
    for (int round = 0; round < 2; ++round) {
        auto again = Export({"--desktop-dir", desktop.string()});
        ASSERT_EQ(again.exitCode, 0) << again.err;
        // Two lines are one for each kept file, which also means that nothing else is reported.
        EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 2) << again.err;
        EXPECT_NE(again.err.find("kept " + edited.string()), std::string::npos) << again.err;
        EXPECT_NE(again.err.find("kept " + editedMenu.string()), std::string::npos) << again.err;
        EXPECT_EQ(FileBytes(edited), editedBytes);
        EXPECT_FALSE(fs::exists(desktop / "Tools (2)" / "Editors" / "Text Editor (2).desktop"));
        EXPECT_FALSE(fs::exists(DataHome() / "applications" / "deskrefresh-EDITOR-2.desktop"));
        EXPECT_TRUE(fs::is_regular_file(desktop / "Mail (2).desktop"));
        // The export has to recognise "Mail (2)" as its own name from the run before. If it took
        // that name as occupied, each run would add another number.
        EXPECT_FALSE(fs::exists(desktop / "Mail (3).desktop"));
    }
    EXPECT_NE(MenuTree().dump().find("Text Editor"), std::string::npos) << "the kept entry stays in the menu";
    EXPECT_EQ(TakeSnapshot(outside), outsideBefore);
    ExpectValid(desktop / "Office (2)");
}

// Four ways to get the command line wrong: no kind of export, an argument too many, an option
// without its value, and an unknown option. Each must end with exit code 2 and one line on the
// error stream.
TEST_F(ExportTest, RefusesBadArguments)
{
    SetUpWorkstation("office.toml", "alice");
    for (const std::vector<std::string> &arguments :
         std::vector<std::vector<std::string>>{{"export"},
                                               {"export", "--xdg", "extra"},
                                               {"export", "--xdg", "--desktop-dir"},
                                               {"export", "--xdg", "--what"}}) {
        auto run = Deskctl(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.back();
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // Searching backwards from position 0 can match there and nowhere else, so this tests what
        // the line starts with.
        EXPECT_EQ(run.err.rfind("deskctl: ", 0), 0u) << run.err;
    }
    // Asking for help is not an error: it exits with 0 and writes to standard output.
    auto help = Deskctl({"export", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--desktop-dir"), std::string::npos);
}

} // namespace
