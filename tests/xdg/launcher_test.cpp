// The launcher: an exported entry's Exec line runs the application's LINUX_EXEC command
// (the user level's before the domain's), without a shell; what it cannot run it refuses
// with one line and exit code 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "xdg/execline.h"
#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using testsupport::FileBytes;
using testsupport::Program;

// The example's command lines, which the tests replace.
const char CLOCK_EXEC[] = "LINUX_EXEC = \"watch -t -n 1 date\"";
const char MAIL_EXEC[] = "LINUX_EXEC = \"xdg-open mailto:\"";
const char SHEET_EXEC[] = "LINUX_EXEC = \"xdg-open https://www.libreoffice.org/discover/calc/\"";

// ExecOf and RunExec together do what a desktop does on a click: read the entry, undo its two
// layers of escaping and start the program with its arguments, with no shell between. Field codes
// are not expanded here, so this fits entries without them.
class LauncherTest : public xdgtest::XdgTest {
protected:
    // The arguments of an entry's Exec key: the value's escapes undone, then split.
    static std::vector<std::string> ExecOf(const fs::path &entry)
    {
        std::string bytes = FileBytes(entry);
        size_t at = bytes.find("\nExec=");
        EXPECT_NE(at, std::string::npos) << entry;
        // The 6 skips the newline and "Exec="; the newline in the search keeps TryExec from
        // matching.
        std::string value = bytes.substr(at + 6, bytes.find('\n', at + 6) - at - 6), line;
        // One pass from the left, so an escaped backslash uses up both characters and the next one
        // is plain: \\s gives \s, not a backslash and a blank. A lone backslash at the end stays.
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '\\' || i + 1 == value.size()) {
                line += value[i];
                continue;
            }
            char escaped = value[++i];
            line += escaped == 's'   ? ' '
                    : escaped == 'n' ? '\n'
                    : escaped == 't' ? '\t'
                    : escaped == 'r' ? '\r'
                                     : escaped;
        }
        std::string why;
        // The value's escapes go first, then the quoting. The argument a"b stands in the file as
        // "a\\"b"; undone to "a\"b" it splits, while split as it stands the quote would close
        // early and the line be refused.
        auto arguments = xdg::ExecSplit(line, &why);
        EXPECT_TRUE(arguments) << line << ": " << why;
        return arguments.value_or(std::vector<std::string>{});
    }

    static testsupport::ProgramResult RunExec(const std::vector<std::string> &arguments)
    {
        return testsupport::RunProgram(arguments.at(0),
                                       std::vector<std::string>(arguments.begin() + 1, arguments.end()));
    }
};

TEST_F(LauncherTest, AnExportedEntryRunsTheApplicationsCommand)
{
    // The marker files tell which command ran. Three of their names hold a blank, so they appear
    // only if the quotes in LINUX_EXEC are respected; split at the blank, touch would make other
    // files.
    fs::path marker = Scratch() / "clock ran", userMarker = Scratch() / "alice mail ran",
             domainMarker = Scratch() / "domain mail ran", refused = Scratch() / "never";
    SetUpWorkstation("office.toml", "alice");
    EditDomain(CLOCK_EXEC, "LINUX_EXEC = 'touch \"" + marker.string() + "\"'");
    EditDomain(MAIL_EXEC, "LINUX_EXEC = 'touch \"" + domainMarker.string() + "\"'");
    // Puts a MAIL table ahead of EDITOR's and repeats EDITOR's header after it, so the keys that
    // follow stay with EDITOR.
    EditDomain("[users.alice.parameters.EDITOR]", "[users.alice.parameters.MAIL]\nLINUX_EXEC = 'touch \"" +
                                                      userMarker.string() +
                                                      "\"'\n[users.alice.parameters.EDITOR]");
    // Shell syntax is refused, not handed to a shell.
    EditDomain(SHEET_EXEC, "LINUX_EXEC = 'touch " + refused.string() + "; true'");
    Refresh();
    fs::path desktop = Scratch() / "desktop";
    auto exported = Deskctl({"export", "--xdg", "--desktop-dir", desktop.string()});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;

    std::vector<std::string> clock = ExecOf(desktop / "Clock.desktop");
    // The entry holds the launcher and the ID, not the touch command, so the marker below shows
    // that kovelrun found the command itself.
    ASSERT_EQ(clock, (std::vector<std::string>{Program("kovelrun").string(), "CLOCK"}));
    auto ran = RunExec(clock);
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_TRUE(fs::exists(marker));

    ran = RunExec(ExecOf(desktop / "Mail.desktop"));
    EXPECT_EQ(ran.exitCode, 0) << ran.err;
    EXPECT_TRUE(fs::exists(userMarker)) << "the user level's command wins";
    EXPECT_FALSE(fs::exists(domainMarker));

    ran = RunExec(ExecOf(desktop / "Office/Calculation/Spreadsheets/Spreadsheet.desktop"));
    EXPECT_EQ(ran.exitCode, 1);
    EXPECT_NE(ran.err.find("LINUX_EXEC"), std::string::npos) << ran.err;
    // The touch before the semicolon must not run either: the line is refused as a whole.
    EXPECT_FALSE(fs::exists(refused));
}

TEST_F(LauncherTest, RefusesWhatItCannotRunWithOneLine)
{
    fs::path tools = Scratch() / "tools", ranMarker = Scratch() / "ran in", shellMarker = Scratch() / "shell ran";
    fs::create_directories(tools);
    // A script without "#!": execvp would have handed it to /bin/sh.
    fs::path noInterpreter = testsupport::WriteFile(home_, "no-interpreter", "touch '" + shellMarker.string() + "'\n");
    // Executable by its owner, so that the refusal comes from the missing #! and not from the
    // permissions.
    fs::permissions(noInterpreter, fs::perms::owner_all);
    fs::path localTool = tools / "localtool";
    std::ofstream(localTool) << "#!/bin/sh\npwd > '" << ranMarker.string() << "'\n";
    fs::permissions(localTool, fs::perms::owner_all);
    SetUpWorkstation("office.toml", "alice");
    EditDomain(CLOCK_EXEC, "LINUX_EXEC = '/nonexistent/program --flag'");
    EditDomain(MAIL_EXEC, "LINUX_EXEC = '" + noInterpreter.string() + "'");
    EditDomain("LINUX_EXEC = \"editor %F\"", "");
    // The spreadsheet starts in the tools folder, where a program of the same name lies.
    EditDomain("STARTUPDIR=/srv/office/sheets", "STARTUPDIR=" + tools.string());
    EditDomain(SHEET_EXEC, "LINUX_EXEC = 'localtool'");
    Refresh();
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        int exitCode;
        const char *says;
    };
    // In a PATH an empty entry or a dot means the working folder, which for SHEET is the tools
    // folder, so an ordinary search would find localtool there; 127 shows that such entries are
    // passed over. As in shells, 127 stands for a command not found and 126 for one found but not
    // runnable; 1 means that the ID gave no command.
    const Case cases[] = {
        {"no LINUX_EXEC parameter", {"EDITOR"}, {}, 1, "has no parameter LINUX_EXEC"},
        {"an application the store does not know", {"NOSUCH"}, {}, 1, "does not know the application NOSUCH"},
        {"a command that is not there", {"CLOCK"}, {}, 127, "cannot run /nonexistent/program"},
        {"a script without #!", {"MAIL"}, {}, 126, "not a valid executable"},
        {"an empty PATH entry is not the working folder", {"SHEET"}, {{"PATH", ":/usr/bin:/bin"}}, 127, "cannot run localtool"},
        {"a relative PATH entry neither", {"SHEET"}, {{"PATH", ".:/usr/bin:/bin"}}, 127, "cannot run localtool"},
        {"no ID", {}, {}, 2, "usage"},
    };
    for (const Case &row : cases) {
        auto run = testsupport::RunProgram(Program("kovelrun"), row.arguments, row.environment);
        EXPECT_EQ(run.exitCode, row.exitCode) << row.name << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << row.name << ": " << run.err;
        EXPECT_NE(run.err.find(row.says), std::string::npos) << row.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << row.name;
    }
    EXPECT_FALSE(fs::exists(shellMarker)) << "no shell ran the script";
    // Checked before the run below, which creates this marker on purpose.
    EXPECT_FALSE(fs::exists(ranMarker));

    // Started by hand, not through an entry, the command still runs in the object's STARTUPDIR.
    auto run = testsupport::RunProgram(Program("kovelrun"), {"SHEET"}, {{"PATH", tools.string() + ":/usr/bin:/bin"}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // With the tools folder in PATH by its full path the same command is found; the newline is the
    // one pwd prints.
    EXPECT_EQ(FileBytes(ranMarker), tools.string() + "\n");
}

} // namespace
