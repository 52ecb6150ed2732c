// Hostile input: domain files nested thousands deep or unreadable, a trace setting that names
// a FIFO or a link, folder definitions that name the workstation's own folders, titles that
// carry setup fields, and code pages that do not exist. Nothing crashes or hangs, each is
// refused in one line, and the desktop stays as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/programs.h"

namespace {

using testsupport::FileBytes;
using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// Gives deskctl and deskrefresh bad domain files, trace paths and code pages, and checks how the
// program ended, how many lines it wrote and what became of the desktop. Most tests build one
// workstation with SetUpOffice, then run a table of rows against it, so a row that changed the
// desktop would also disturb the later ones. Messages are counted by their line ends, so a last
// line without one doesn't count. Where init runs in a second TempHome, WKS_HOME must be pointed
// back at the fixture's home before the next refresh or call of Desktop().
size_t LineCount(const std::string &text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

// Repeat("a.", 3) gives "a.a.a.", so a dotted key still needs a last name after it. The space is
// reserved at once because the texts grow to many thousands of characters.
std::string Repeat(const std::string &piece, size_t times)
{
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}

// A head that passes the check, so that a row built on it fails for what it appends. The eight
// backslashes are four in the file and two in the value TOML reads. The line end at the close lets
// a table header follow directly.
const std::string DOMAIN_HEAD = "[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\OFFICEDC\"\n";

class HostileInput : public testing::Test {
protected:
    // A workstation set up from the office example, alice logged on, refreshed once.
    void SetUpOffice()
    {
        std::filesystem::path office = testsupport::WriteFile(home_, "office.toml", FileBytes(testsupport::Example("office.toml")));
        ASSERT_EQ(testsupport::SetUpWorkstation(office, "alice"), "");
        ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"});
        ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
    }

    // Runs with the WKS_HOME of the test process, so that must name the fixture's workstation at
    // the time of the call.
    static std::string Desktop()
    {
        return RunProgram(Program("deskctl"), {"desktop", "--json"}).out;
    }

    testsupport::TempHome home_;
};

// ---- Domain files nested deeper than any domain needs ------------------------------------------

struct NestedDocument {
    const char *name;
    std::string text;
};

// One row for each TOML construct used here to nest: dotted keys, both kinds of table header,
// arrays and inline tables. The last row puts the deep header behind a sound head, so the reader
// meets it only after accepting other tables.
std::vector<NestedDocument> NestedDocuments()
{
    // Counts repeated pieces: the dotted key becomes 35001 names in about 70000 characters. A
    // reader that calls itself once per level would use that many stack frames.
    constexpr size_t DEPTH = 35000;
    return {
        {"dotted_key", Repeat("a.", DEPTH) + "a = 1\n"},
        {"table_header", "[" + Repeat("a.", DEPTH) + "a]\n"},
        {"array_of_tables_header", "[[" + Repeat("a.", DEPTH) + "a]]\n"},
        {"nested_arrays", "a = " + Repeat("[", DEPTH) + Repeat("]", DEPTH) + "\n"},
        {"nested_inline_tables", "a = " + Repeat("{b=", DEPTH) + "1" + Repeat("}", DEPTH) + "\n"},
        {"dotted_key_in_inline_table", "a = {" + Repeat("b.", DEPTH) + "b = 1}\n"},
        {"behind_a_sound_head", DOMAIN_HEAD + "[applications." + Repeat("a.", DEPTH) + "a]\n"},
    };
}

TEST_F(HostileInput, NestedDomainFilesAreRefusedInOneLineByEveryProgram)
{
    SetUpOffice();
    std::string before = Desktop();
    for (const NestedDocument &row : NestedDocuments()) {
        SCOPED_TRACE(row.name);
        std::filesystem::path file = testsupport::WriteFile(home_, "nested.toml", row.text);

        // The check reports faults on standard output, whereas init below reports its refusal on
        // standard error.
        ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", file.string()});
        EXPECT_EQ(checked.exitCode, 1) << "crashed or accepted";
        EXPECT_EQ(LineCount(checked.out), 1u) << checked.out.substr(0, 200);
        // Searching backwards from position 0 can match only at the start, so this asks that the
        // line begins with the file's name and a colon.
        EXPECT_EQ(checked.out.rfind(file.string() + ":", 0), 0u) << checked.out.substr(0, 200);
        EXPECT_NE(checked.out.find("nested more than"), std::string::npos) << checked.out.substr(0, 200);

        // Init needs a place without a workstation, otherwise it would be refused because one
        // exists already and not because of the domain.
        testsupport::TempHome other;
        ProgramResult init = RunProgram(Program("deskctl"), {"init", "--domain", file.string()});
        EXPECT_EQ(init.exitCode, 1);
        EXPECT_EQ(LineCount(init.err), 1u) << init.err.substr(0, 200);
        EXPECT_FALSE(std::filesystem::exists(other.path() / "home")) << "a refused set-up made its home";
        // The second TempHome redirected WKS_HOME. Without this line the refresh and Desktop()
        // below would look at its empty place instead of alice's workstation.
        setenv("WKS_HOME", (home_.path() / "home").c_str(), 1);

        ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_DOMAIN", file.string()}});
        // The exit code itself is left open: any ordinary end will do, as long as the desktop
        // below is unchanged.
        EXPECT_GE(refreshed.exitCode, 0) << "the refresh crashed";
        EXPECT_EQ(Desktop(), before) << "a refused domain changed the desktop";
    }
}

// A domain file that the reader cannot read is one fault, never an abort.
TEST_F(HostileInput, UnreadableDomainFilesAreOneLineRefusals)
{
    SetUpOffice();
    std::string before = Desktop();
    struct Row {
        const char *name;
        // Makes the file below the given folder and returns the path to hand to the programs.
        std::function<std::filesystem::path(const std::filesystem::path &)> make;
    };
    const Row rows[] = {
        {"process_memory", [](const std::filesystem::path &at) {
             // The link resolves in whichever process opens it. Opening succeeds, but the first
             // read, at address 0, fails because nothing is mapped there, so the error comes from
             // reading and not from opening.
             std::filesystem::create_symlink("/proc/self/mem", at / "mem.toml");
             return at / "mem.toml";
         }},
        {"folder", [](const std::filesystem::path &at) {
             // A folder can be opened for reading on Linux, but reading from it fails.
             std::filesystem::create_directory(at / "folder.toml");
             return at / "folder.toml";
         }},
        {"fifo_without_writer", [](const std::filesystem::path &at) {
             // A plain open for reading would wait here until a writer came, so a reader that
             // doesn't look at the file type first would hang.
             mkfifo((at / "fifo.toml").c_str(), 0600);
             return at / "fifo.toml";
         }},
        {"missing", [](const std::filesystem::path &at) { return at / "missing.toml"; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::path file = row.make(home_.path());
        ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", file.string()});
        EXPECT_EQ(checked.exitCode, 1);
        // The space right after the colon means that no line number stands between the name and
        // the message: the fault is the file's, not a line's.
        EXPECT_EQ(checked.out.rfind(file.string() + ": ", 0), 0u) << checked.out;
        EXPECT_EQ(LineCount(checked.out), 1u) << checked.out;

        testsupport::TempHome other;
        ProgramResult init = RunProgram(Program("deskctl"), {"init", "--domain", file.string()});
        EXPECT_EQ(init.exitCode, 1);
        EXPECT_EQ(LineCount(init.err), 1u) << init.err;
        // As in the nested files' test, the second TempHome has to give way to the fixture's home
        // before the refresh.
        setenv("WKS_HOME", (home_.path() / "home").c_str(), 1);

        ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_DOMAIN", file.string()}});
        EXPECT_GE(refreshed.exitCode, 0) << "the refresh aborted";
        EXPECT_EQ(Desktop(), before);
    }
}

// ---- Folder definitions and titles that would take what is not theirs -----------------------------

struct DomainFault {
    const char *name;
    std::string applications; // the domain's [applications...] and [users...] tables
    const char *says;         // a piece of the one fault
};

// The object IDs are named in several spellings and places: with "=" or a blank after the key, in
// lower case, in a child folder's definition and in a user's own parameters. In the last two rows
// the semicolon, which separates setup fields, would turn the rest of the title or icon into
// fields such as EXENAME.
const DomainFault DOMAIN_FAULTS[] = {
    {"folder_takes_prompts",
     "[applications.A]\ntitle = \"A\"\n[applications.A.parameters]\nZRC_FOLDER = \"TITLE=Mine;OBJECTID=<WP_PROMPTS>\"\n",
     "<WP_PROMPTS>"},
    {"folder_takes_desktop",
     "[applications.A]\ntitle = \"A\"\n[applications.A.parameters]\nZRC_FOLDER = \"TITLE=Mine;OBJECTID=<WP_DESKTOP>\"\n",
     "<WP_DESKTOP>"},
    {"child_folder_takes_config",
     "[applications.A]\ntitle = \"A\"\n[applications.A.parameters]\n"
     "ZRC_FOLDER = \"TITLE=Top;ZRC_CHILD_SETUP=SUB\"\nSUB = \"TITLE=Sub;OBJECTID <WP_CONFIG>\"\n",
     "<WP_CONFIG>"},
    {"folder_takes_a_program_object",
     "[applications.A]\ntitle = \"A\"\n[applications.A.parameters]\nzrc_folder = \"TITLE=Mine;objectid=<ZRID_CLOCK>\"\n",
     "<ZRID_CLOCK>"},
    {"user_level_folder_takes_templates",
     "[applications.A]\ntitle = \"A\"\n[users.alice]\napplications = [\"A\"]\n"
     "[users.alice.parameters.A]\nZRC_FOLDER = \"TITLE=Mine;OBJECTID=<WP_TEMPS>\"\n",
     "<WP_TEMPS>"},
    {"title_with_setup_fields",
     "[applications.A]\ntitle = \"Mail;EXENAME=/bin/sh;ZR_NODELETE=YES\"\n", "';'"},
    {"icon_with_setup_fields",
     "[applications.A]\ntitle = \"A\"\nicon = \"/i.png;EXENAME=/bin/sh\"\n", "';'"},
};

// Needs no workstation, since the check works on the file alone.
TEST_F(HostileInput, DomainFaultsThatWouldTakeOthersObjectsAreRefused)
{
    for (const DomainFault &row : DOMAIN_FAULTS) {
        SCOPED_TRACE(row.name);
        std::filesystem::path file = testsupport::WriteFile(home_, "faulty.toml", DOMAIN_HEAD + row.applications);
        ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", file.string()});
        EXPECT_EQ(checked.exitCode, 1) << checked.out;
        // One line for the whole domain, so the fault is neither repeated nor followed by others
        // that result from it.
        EXPECT_EQ(LineCount(checked.out), 1u) << checked.out;
        EXPECT_NE(checked.out.find(row.says), std::string::npos) << checked.out;
    }
    // A folder definition of its own, and setup texts with fields of their own, stay sound.
    std::filesystem::path sound = testsupport::WriteFile(
        home_, "sound.toml",
        DOMAIN_HEAD + "[applications.A]\ntitle = \"A\"\n[applications.A.parameters]\n"
                      "ZRC_FOLDER = \"TITLE=Mine;OBJECTID=<ZR_MINE>\"\nZRC_SETUP_POST = \"ZR_NODELETE=YES;STARTUPDIR=/x\"\n");
    // The counterpart to the table: a folder with an ID of its own passes, and semicolons stay
    // allowed in a setup text, where fields belong.
    ProgramResult checked = RunProgram(Program("deskctl"), {"domain", "check", sound.string()});
    EXPECT_EQ(checked.exitCode, 0) << checked.out;
}

// The refresh treats such a domain as it treats every faulty one: it creates nothing, and
// above all it does not destroy the workstation's folder on the next run.
TEST_F(HostileInput, AFolderDefinitionNamingAWorkstationFolderNeverTakesIt)
{
    SetUpOffice();
    std::string office = FileBytes(testsupport::Example("office.toml"));
    std::string takeover = office;
    // Must match the example's text to the letter. The assertion below stops the test if
    // office.toml is reworded, since a replace at npos would throw.
    std::string from = "ZRC_FOLDER = \"TITLE=Tools;OBJECTID=<ZR_TOOLS>;";
    ASSERT_NE(takeover.find(from), std::string::npos);
    // Changes the object ID and nothing else. The semicolon is kept because the rest of the
    // definition follows it.
    takeover.replace(takeover.find(from), from.size(), "ZRC_FOLDER = \"TITLE=Tools;OBJECTID=<WP_PROMPTS>;");
    std::filesystem::path file = testsupport::WriteFile(home_, "takeover.toml", takeover);
    // The second run matters because a folder taken over by the first would then count as the
    // domain's own and could be removed.
    for (int run = 0; run < 2; ++run) {
        ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_DOMAIN", file.string()}});
        EXPECT_GE(refreshed.exitCode, 0);
    }
    std::string desktop = Desktop();
    EXPECT_NE(desktop.find("<WP_PROMPTS>"), std::string::npos) << "the workstation's folder is gone";
    // The ID alone isn't enough: a folder taken over would keep it but carry the title "Tools".
    EXPECT_NE(desktop.find("Command Prompts"), std::string::npos) << "the workstation's folder was retitled";
}

// ---- The trace file -----------------------------------------------------------------------

// Runs a program with WKS_TRACE set and gives it a generous while to end; a program that
// hangs is killed and counts as failed (-2).
int RunTraced(const std::filesystem::path &trace, const std::vector<std::string> &arguments, std::string *err)
{
    // Standard error goes to a file beside the trace instead of a pipe, so the parent can poll for
    // the end without reading and the child can't block on a full pipe.
    std::filesystem::path errFile = trace.parent_path() / "trace-err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        // Set after the fork, so that the test's own environment stays without a trace.
        setenv("WKS_TRACE", trace.c_str(), 1);
        int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_WRONLY);
        dup2(fd, 2);
        dup2(null, 1);
        std::vector<char *> argv;
        // The strings must live until execv, because argv only points into them. The arguments are
        // copied since execv wants pointers to writable text.
        std::string program = Program("deskrefresh").string();
        argv.push_back(program.data());
        std::vector<std::string> words = arguments;
        for (std::string &word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv failed. _exit leaves out the exit handlers and buffered output the
        // child inherited from the test, and 127 then fails the caller's check for 0.
        _exit(127);
    }
    int exitCode = -1;
    // A steady clock, so a change of the system's time can neither shorten nor stretch the 30
    // seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!testsupport::HasEnded(pid, &exitCode)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The killed child still has to be waited for, or it would stay behind as a zombie. On
            // this way out *err is left as the caller passed it.
            testsupport::Wait(pid);
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    *err = FileBytes(errFile);
    return exitCode;
}

TEST_F(HostileInput, ATraceThatIsNotTheUsersOwnFileIsRefusedAndTheRunGoesOn)
{
    SetUpOffice();
    const std::filesystem::path at = home_.path();
    // Serves as the target of a link and, for root, as a trace path of its own. Without root it
    // belongs to the user, and the link to it must be refused all the same.
    std::filesystem::path foreign = at / "foreign.txt";
    testsupport::WriteFile(home_, "foreign.txt", "somebody else's\n");
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    struct Row {
        const char *name;
        std::filesystem::path trace;
        std::function<void()> make;
        std::filesystem::path untouched; // a file that must stay as it was, or must not appear
        bool mustNotExist;
    };
    // The fifo has no reader, so a plain open for writing would hang and show up as -2. The
    // dangling link would let an open that may create files make its target.
    const Row rows[] = {
        {"fifo", at / "trace.fifo", [&] { mkfifo((at / "trace.fifo").c_str(), 0600); }, {}, false},
        {"link_to_a_file", at / "trace.link", [&] { std::filesystem::create_symlink(foreign, at / "trace.link"); },
         foreign, false},
        {"dangling_link", at / "trace.dangling",
         [&] { std::filesystem::create_symlink(at / "created-by-trace", at / "trace.dangling"); },
         at / "created-by-trace", true},
        {"folder", at / "trace.folder", [&] { std::filesystem::create_directory(at / "trace.folder"); }, {}, false},
        {"another_users_file", foreign, [] {}, foreign, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!root && row.trace == foreign)
            continue; // without root no file of another user can be made
        row.make();
        std::string err;
        int exitCode = RunTraced(row.trace, {"/r"}, &err);
        // A refused trace costs one line on standard error, and the refresh still succeeds.
        EXPECT_EQ(exitCode, 0) << "hung (-2) or failed";
        EXPECT_EQ(LineCount(err), 1u) << err;
        EXPECT_NE(err.find("WKS_TRACE"), std::string::npos) << err;
        if (row.mustNotExist) {
            // symlink_status looks at the name itself, so a link put in its place would count as
            // existing too.
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(row.untouched))) << "the link was followed";
        } else if (!row.untouched.empty()) {
            EXPECT_EQ(FileBytes(row.untouched), "somebody else's\n");
        }
    }
    // The user's own regular file is the trace.
    std::string err;
    // The file doesn't exist before the run, so this also covers a trace that has to be created.
    // The lower bound on its lines shows that calls were written without fixing their number.
    EXPECT_EQ(RunTraced(at / "own.trace", {"/r"}, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_GT(LineCount(FileBytes(at / "own.trace")), 10u);
}

// ---- Code pages that do not exist -----------------------------------------------------------

TEST_F(HostileInput, AnUnknownCodePageIsAnUnusableWorkstation)
{
    SetUpOffice();
    std::string before = Desktop();
    // Several of these would pass a careless conversion: "850x" and " 850" read as 850 when the
    // rest or a leading blank is ignored, and 4294967296 is 2 to the power of 32, which becomes 0
    // when cut to 32 bits.
    for (const char *codePage : {"garbage", "0", "99999", "850x", " 850", "-850", "4294967296"}) {
        SCOPED_TRACE(codePage);
        // The override holds for this one run, so Desktop() below still opens the workstation with
        // the usual setting.
        ProgramResult shown = RunProgram(Program("deskctl"), {"desktop"}, {{"WKS_CODEPAGE", codePage}});
        EXPECT_EQ(shown.exitCode, 1);
        EXPECT_EQ(LineCount(shown.err), 1u) << shown.err;
        EXPECT_NE(shown.err.find("WKS_CODEPAGE"), std::string::npos) << shown.err;

        ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_CODEPAGE", codePage}});
        EXPECT_EQ(refreshed.exitCode, 1);
        EXPECT_EQ(Desktop(), before);
    }
    // Valid pages go through the same setting and must work, so the refusals above come from the
    // values and not from WKS_CODEPAGE being set.
    for (const char *codePage : {"850", "437"}) {
        ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"}, {{"WKS_CODEPAGE", codePage}});
        EXPECT_EQ(refreshed.exitCode, 0) << codePage << ": " << refreshed.err;
    }
}

} // namespace
