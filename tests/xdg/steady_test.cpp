// The steady export: an export over its own unchanged export finds nothing to do without
// reading the workstation's state or its files, and every change that would make a full
// export write something else makes it do the full work, with the same result.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>

#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileBytes;
using xdgtest::Snapshot;
using xdgtest::TakeSnapshot;

// What the export trusts a file's stamp for only once its change time lies this far back.
constexpr auto SETTLE = std::chrono::milliseconds(2100);

// The Office submenu here is the text that TheMergedLayoutChanges searches for and extends, so
// changing its name or spacing also changes what that case does.
const char LAYOUT_MENU[] = "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd\">\n"
                           "<Menu><Name>Applications</Name><Menu><Name>Office</Name></Menu></Menu>\n";

// The fixture makes one entry, the spreadsheet, depend on things outside the export: an icon file,
// a startup folder and a system menu layout. Every test starts from a refreshed workstation that
// has not been exported yet, so the first Export() is a full one.
class SteadyTest : public xdgtest::XdgTest {
protected:
    void SetUp() override
    {
        XdgTest::SetUp();
        // The spreadsheet's icon file and startup folder lie in the test's folders, still missing.
        fs::create_directories(Icons());
        // The layout has to be on disk, and XDG_CONFIG_DIRS has to point at its folder, before the
        // first export, so that a later edit of it counts as a change and not as a first sight.
        fs::create_directories(Layout().parent_path());
        std::ofstream(Layout().parent_path() / "applications.menu") << LAYOUT_MENU;
        SetEnv("XDG_CONFIG_DIRS", (Scratch() / "etc-xdg").string());
        SetUpWorkstation("office.toml", "alice");
        // The icon's path is named while the file is missing. The folder above it exists, so
        // TheIconFileAppears only has to create the file itself; the startup folder of the line
        // further down is not created at all.
        EditDomain("/usr/share/pixmaps/sheet.png", (Icons() / "sheet.png").string());
        EditDomain("LINUX_ICON = \"x-office-spreadsheet\"", ""); // the icon file, not a theme's
        EditDomain("STARTUPDIR=/srv/office/sheets", "STARTUPDIR=" + Work().string());
        // The refresh comes after all edits of the domain, so that the first export already works
        // from the edited state.
        Refresh();
    }
    // The environment belongs to the whole process, so a variable left changed would reach the
    // tests that run after this one. A name saved without a value was unset before and is unset
    // again, not set to an empty string.
    void TearDown() override
    {
        for (const auto &[name, value] : savedEnv_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

    void SetEnv(const std::string &name, const std::string &value)
    {
        // Only the first change of a name saves its value. If a test set XDG_CONFIG_DIRS again
        // after SetUp, saving once more would store the scratch path as the original, and TearDown
        // would put that back.
        if (savedEnv_.count(name) == 0) {
            const char *now = std::getenv(name.c_str());
            // The value is copied into a string before setenv runs, because the pointer from
            // getenv may no longer be valid after the variable is changed.
            savedEnv_[name] = now ? std::optional<std::string>(now) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

    testsupport::ProgramResult Export(const std::vector<std::string> &more = {})
    {
        // The tests tell a steady export from a full one by the text that --explain leaves on the
        // error stream, so each export asks for it.
        std::vector<std::string> arguments = {"export", "--xdg", "--explain"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        testsupport::ProgramResult run = Deskctl(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run;
    }

    // An export whose files then settle, and one that finds them so and leaves its note; what
    // that one said.
    testsupport::ProgramResult ExportAndSettle()
    {
        EXPECT_NE(Export().err.find("full export"), std::string::npos);
        std::this_thread::sleep_for(SETTLE);
        // This second export still does the full work, as the first one ran while its files were
        // fresh. Only a third export can be steady, which is why the tests call Export() once more
        // after this helper.
        testsupport::ProgramResult settled = Export();
        EXPECT_NE(settled.err.find("full export"), std::string::npos);
        return settled;
    }

    // Everything the export writes below the user's folders (its own record apart).
    Snapshot Written() const
    {
        // Keys are full paths, since the same relative path can occur below more than one of the
        // folders. Elsewhere is included for the cases that move the desktop folder there.
        Snapshot all;
        for (const fs::path &folder : {User() / "Desktop", DataHome(), ConfigHome(), User() / "Elsewhere"})
            for (const auto &[path, content] : TakeSnapshot(folder))
                all[(folder / path).string()] = content;
        return all;
    }

    fs::path Icons() const { return Scratch() / "icons"; }
    fs::path Work() const { return Scratch() / "work"; }
    fs::path Layout() const { return Scratch() / "etc-xdg" / "menus" / "applications.menu"; }
    // Removing this file is how a test forces the full work. The export's record lies beside it in
    // the same folder.
    fs::path Note() const { return User() / ".local" / "state" / "deskrefresh-export" / "steady"; }
    fs::path Sheet() const { return User() / "Desktop" / "Office" / "Calculation" / "Spreadsheets" / "Spreadsheet.desktop"; }

    std::map<std::string, std::optional<std::string>> savedEnv_;
};

TEST_F(SteadyTest, NothingChangedReadsAndWritesNothing)
{
    testsupport::ProgramResult full = ExportAndSettle();
    Snapshot before = Written();
    // Content alone would not show a file written again with the same bytes. The change time moves
    // on such a write, and the inode number changes when a new file is renamed over the old one,
    // so both are taken before the steady run.
    struct stat record {
    }, sheet{};
    fs::path recordFile = Note().parent_path() / "record";
    ASSERT_EQ(::stat(recordFile.c_str(), &record), 0);
    ASSERT_EQ(::stat(Sheet().c_str(), &sheet), 0);
    std::string noteBytes = FileBytes(Note());

    testsupport::ProgramResult steady = Export();
    EXPECT_NE(steady.err.find("steady export: nothing changed since the last export"), std::string::npos) << steady.err;
    // The output is compared with that of the second, full export in ExportAndSettle(), so the
    // steady path has to give the summary without doing the work that produced it.
    EXPECT_EQ(steady.out, full.out) << "the same summary as the export that made the files";
    EXPECT_EQ(Written(), before);
    struct stat recordAfter {
    }, sheetAfter{};
    ASSERT_EQ(::stat(recordFile.c_str(), &recordAfter), 0);
    ASSERT_EQ(::stat(Sheet().c_str(), &sheetAfter), 0);
    EXPECT_EQ(recordAfter.st_ctim.tv_nsec, record.st_ctim.tv_nsec) << "the record is not written again";
    EXPECT_EQ(sheetAfter.st_ctim.tv_nsec, sheet.st_ctim.tv_nsec);
    EXPECT_EQ(sheetAfter.st_ino, sheet.st_ino);
    EXPECT_EQ(FileBytes(Note()), noteBytes) << "nor the note";
    // A note of another key's, or a damaged one, is no note: the full export runs.
    std::ofstream(Note(), std::ios::app) << "F\t1\t2\t3\t4\t5\t/x\n";
    // The appended line leaves everything before it intact, yet the note as a whole is refused,
    // and the reason given is that there is no note. The files written must still come out the
    // same.
    EXPECT_NE(Export().err.find("full export: the last export left no steady note"), std::string::npos);
    EXPECT_EQ(Written(), before);
}

// Declared ahead because the two types need each other: the case's functions take a SteadyChange,
// and SteadyChange is parameterised by the case. A reference to an incomplete type is enough in a
// function signature.
class SteadyChange;

// The cases fill these fields by position, so a new field belongs at the end, with a default. The
// name becomes part of the test's name and therefore has to be unique and made of letters, digits
// or underscores.
struct SteadyCase {
    const char *name;
    std::function<void(SteadyChange &)> change;
    // Searched for only from the full export message onwards. An empty string matches there at
    // once, so TheStartupFolderAppears accepts whatever reason is given, but still fails when no
    // full export ran.
    const char *why;                // what --explain names as the reason for the full export
    // The case list is built before any fixture exists, so a path in the scratch folder cannot be
    // written there; the test puts the real path in place of the placeholder.
    std::vector<std::string> extra; // arguments of the exports after the change ({elsewhere}: a folder of the user's)
    // Runs last, after both full exports, and so checks the state they agree on. Cases without it
    // rely on that agreement alone.
    std::function<void(SteadyChange &)> expect = nullptr;
};

// The cases' lambdas are not members of the fixture and cannot reach its protected parts, so what
// they need is made public here.
class SteadyChange : public SteadyTest, public testing::WithParamInterface<SteadyCase> {
public:
    // Public for the cases' changes.
    using SteadyTest::EditDomain;
    using SteadyTest::Refresh;
    using SteadyTest::SetEnv;
    fs::path Home() const { return User(); }
    fs::path Data() const { return DataHome(); }
    fs::path Config() const { return ConfigHome(); }
    fs::path WorkFolder() const { return Work(); }
    fs::path IconFolder() const { return Icons(); }
    fs::path LayoutFile() const { return Layout(); }
    fs::path SheetEntry() const { return Sheet(); }
    fs::path Database() const { return Scratch() / "home" / "workstation.db"; }
    fs::path RecordFile() const { return Note().parent_path() / "record"; }
};

// The file's own bytes written over it: the same bytes, the same inode, new times.
void Rewrite(const fs::path &file)
{
    // The bytes are read before the file is opened for writing, since opening with trunc empties
    // it.
    std::string bytes = FileBytes(file);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Each change makes the export do its full work, and what it leaves is what an export that
// does the full work regardless (its note removed) leaves.
TEST_P(SteadyChange, MakesTheFullExportRun)
{
    const SteadyCase &c = GetParam();
    ExportAndSettle();
    // This shows that the export would have been steady without the change, so the full export
    // below can be put down to the change alone. ASSERT ends the test here if that does not hold.
    ASSERT_NE(Export().err.find("steady export"), std::string::npos) << "nothing changed yet";
    c.change(*this);
    std::vector<std::string> extra;
    for (const std::string &argument : c.extra)
        extra.push_back(argument == "{elsewhere}" ? (User() / "Elsewhere").string() : argument);
    testsupport::ProgramResult changed = Export(extra);
    size_t full = changed.err.find("deskctl: full export: ");
    EXPECT_NE(full, std::string::npos) << changed.err;
    EXPECT_NE(changed.err.find(c.why, full), std::string::npos) << changed.err;
    // The snapshot is taken before the note is removed. The second export then has to do the full
    // work over the same changed state, and any difference means the first one missed something.
    Snapshot after = Written();
    fs::remove(Note());
    testsupport::ProgramResult again = Export(extra);
    EXPECT_NE(again.err.find("deskctl: full export: "), std::string::npos) << again.err;
    EXPECT_EQ(xdgtest::Differences(after, Written()), std::vector<std::string>{});
    EXPECT_EQ(changed.out, again.out);
    if (c.expect)
        c.expect(*this);
}

// The leading line break ties the match to the start of a line, so the first line of a file is
// never found. The end is left open: "Icon=/a" also matches a line "Icon=/a.png".
bool Holds(const fs::path &file, const std::string &line) { return FileBytes(file).find("\n" + line) != std::string::npos; }

INSTANTIATE_TEST_SUITE_P(
    Changes, SteadyChange,
    testing::Values(
        SteadyCase{"ARefreshThatChangesTheDesktop",
                   [](SteadyChange &t) {
                       // With EDITOR out of the list, the Tools folder must disappear from the
                       // desktop, which the last function of this case checks.
                       t.EditDomain("applications = [\"EDITOR\", \"SHEET\", \"MAIL\", \"CLOCK\"]",
                                    "applications = [\"SHEET\", \"MAIL\", \"CLOCK\"]");
                       t.Refresh();
                   },
                   "the workstation's committed state changed",
                   {},
                   [](SteadyChange &t) { EXPECT_FALSE(fs::exists(t.Home() / "Desktop" / "Tools")); }},
        SteadyCase{"TheSealGone", [](SteadyChange &t) { fs::remove(t.Database().string() + "-seal"); }, "carries no seal", {}},
        SteadyCase{"AnotherDesktopFolder", [](SteadyChange &) {}, "options or environment changed", {"--desktop-dir", "{elsewhere}"}},
        SteadyCase{"UserDirsNameAnotherDesktop",
                   [](SteadyChange &t) {
                       // No variable is set here, yet the reason expected is the one for options
                       // and environment, because the desktop folder read from this file counts
                       // among them.
                       std::ofstream(t.Config() / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Elsewhere\"\n";
                   },
                   "options or environment changed",
                   {},
                   [](SteadyChange &t) { EXPECT_TRUE(fs::exists(t.Home() / "Elsewhere" / "Clock.desktop")); }},
        SteadyCase{"AMenuPrefix", [](SteadyChange &t) { t.SetEnv("XDG_MENU_PREFIX", "gnome-"); }, "options or environment changed", {}, [](SteadyChange &t) { EXPECT_TRUE(fs::exists(t.Config() / "menus" / "gnome-applications-merged")); }},
        SteadyCase{"AnotherDataFolder", [](SteadyChange &t) { t.SetEnv("XDG_DATA_HOME", (t.Home() / "data2").string()); }, "options or environment changed", {}},
        SteadyCase{"TheIconFileAppears",
                   [](SteadyChange &t) { std::ofstream(t.IconFolder() / "sheet.png") << "png"; },
                   "changed",
                   {},
                   [](SteadyChange &t) {
                       EXPECT_TRUE(Holds(t.SheetEntry(), "Icon=" + (t.IconFolder() / "sheet.png").string()));
                   }},
        SteadyCase{"TheStartupFolderAppears", [](SteadyChange &t) { fs::create_directories(t.WorkFolder()); }, "", {}, [](SteadyChange &t) { EXPECT_TRUE(Holds(t.SheetEntry(), "Path=" + t.WorkFolder().string())); }},
        SteadyCase{"TheMergedLayoutChanges",
                   [](SteadyChange &t) {
                       // Read into a variable first: in one expression the stream on the left of
                       // << would be opened, and the file emptied, before the right side read it.
                       std::string layout = FileBytes(t.LayoutFile());
                       // The replacement closes Office and opens Games, and the closing tag that
                       // belonged to Office now closes Games. The result is
                       // <Menu><Name>Office</Name></Menu><Menu><Name>Games</Name></Menu>, still
                       // well formed.
                       std::ofstream(t.LayoutFile()) << xdgtest::Replace(layout, "<Name>Office</Name>",
                                                                         "<Name>Office</Name></Menu><Menu><Name>Games</Name>");
                   },
                   "the menu file",
                   {},
                   [](SteadyChange &t) {
                       // The new submenu has to show up in the user's own menu file, which proves
                       // that the layout was merged again and not just noticed.
                       EXPECT_NE(FileBytes(t.Config() / "menus" / "applications.menu").find("<Name>Games</Name>"),
                                 std::string::npos);
                   }},
        SteadyCase{"AnEntryEdited", [](SteadyChange &t) { std::ofstream(t.SheetEntry(), std::ios::app) << "X-Mine=1\n"; }, "changed", {}, [](SteadyChange &t) { EXPECT_TRUE(Holds(t.SheetEntry(), "X-Mine=1")); }},
        SteadyCase{"AnEntryRewrittenWithItsOwnBytes", [](SteadyChange &t) { Rewrite(t.SheetEntry()); }, "the file", {}},
        SteadyCase{"AnEntryRemoved", [](SteadyChange &t) { fs::remove(t.SheetEntry()); }, "changed", {}, [](SteadyChange &t) { EXPECT_TRUE(fs::exists(t.SheetEntry())); }},
        SteadyCase{"AnEntryMoved",
                   [](SteadyChange &t) {
                       fs::rename(t.SheetEntry(), t.SheetEntry().parent_path() / "Renamed.desktop");
                   },
                   "changed",
                   {}},
        SteadyCase{"AMenuEntryRemoved",
                   [](SteadyChange &t) { fs::remove(t.Data() / "applications" / "deskrefresh-SHEET.desktop"); },
                   "changed",
                   {},
                   [](SteadyChange &t) {
                       // Noticing the loss is not enough; the full export has to put the removed
                       // entry back.
                       EXPECT_TRUE(fs::exists(t.Data() / "applications" / "deskrefresh-SHEET.desktop"));
                   }},
        SteadyCase{"AFolderOfTheExportRemoved", [](SteadyChange &t) { fs::remove_all(t.Home() / "Desktop" / "Tools"); }, "changed", {}},
        SteadyCase{"AUserFileInTheDesktopFolder",
                   [](SteadyChange &t) { std::ofstream(t.Home() / "Desktop" / "Clock (2).desktop") << "mine\n"; },
                   "the folder",
                   {}},
        SteadyCase{"TheRecordRewritten", [](SteadyChange &t) { Rewrite(t.RecordFile()); }, "the export's record changed", {}}),
    [](const testing::TestParamInfo<SteadyCase> &info) { return std::string(info.param.name); });

} // namespace
