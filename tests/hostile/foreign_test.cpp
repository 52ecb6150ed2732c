// Files that someone else controls: a home, database or side file that another user owns or
// that the group may write, modules in places others can write, links in the home's path,
// and a set-up that fails half-way. Nothing of the kind is trusted, and nothing is left over.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/home.h"
#include "platform/doscalls.h"
#include "support/programs.h"

namespace {

using testsupport::FileBytes;
using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// Runs deskctl, deskrefresh and DosLoadModule on files whose owner, mode or path was altered
// beforehand. The state test fills the fixture's home through SetUpOffice, then takes each row of
// a table through damage, commands, undo and a comparison with the desktop seen at the start. Its
// rows share one workstation, so an undo that restores too little spoils the rows after it. The
// module test loads inside the test process and therefore passes its settings through this
// process's environment. Rows that give something to OTHER_USER are skipped unless the test runs
// as root.
constexpr uid_t OTHER_USER = 65534;

// Counts line ends, not pieces of text: "a\nb" gives 1 and an empty text 0. A count of 1 therefore
// also asks that the message ends its line.
size_t LineCount(const std::string &text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

class ForeignFiles : public testing::Test {
protected:
    // The home lies one level below the temporary folder, which leaves room beside it for link
    // targets, module folders and marks.
    std::filesystem::path Home() const { return home_.path() / "home"; }
    // SQLite names its side files after this path with "-wal" and "-shm" appended, which is how
    // the rows below reach them.
    std::filesystem::path Database() const { return Home() / "workstation.db"; }

    // Returns void because a failed ASSERT leaves the function with a plain return. The refresh at
    // the end puts the domain's objects on the desktop, so that later comparisons have something
    // to lose.
    void SetUpOffice()
    {
        std::filesystem::path office = testsupport::WriteFile(home_, "office.toml", FileBytes(testsupport::Example("office.toml")));
        ASSERT_EQ(testsupport::SetUpWorkstation(office, "alice"), "");
        ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"});
        ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
    }

    testsupport::TempHome home_;
};

// ---- The home, the database and its side files -----------------------------------------------

struct ForeignState {
    const char *name;
    bool needsRoot; // only root can give a file to another user
    // Gets the home and the database path and makes one thing wrong. The undo must bring back a
    // state the commands accept, since the next row starts from it.
    std::function<void(const std::filesystem::path &home, const std::filesystem::path &database)> damage;
    std::function<void(const std::filesystem::path &home, const std::filesystem::path &database)> undo;
};

// Append mode makes a missing file but keeps the content of one that exists, which matters for a
// log already in use. The mode is set by chmod because the umask would cut the one given at
// creation, and an existing file would keep its old one.
void Touch(const std::filesystem::path &file, mode_t mode)
{
    FILE *made = fopen(file.c_str(), "a");
    ASSERT_NE(made, nullptr);
    fclose(made);
    chmod(file.c_str(), mode);
}

// Each row departs from a sound home in one respect. The undo sets fixed values, 0700 for the
// home, 0600 for the database and the effective user as owner, instead of remembering the old
// ones. A group of -1 tells chown to leave the group alone.
const ForeignState FOREIGN_STATES[] = {
    {"home_writable_by_group", false,
     [](auto &home, auto &) { chmod(home.c_str(), 0770); }, [](auto &home, auto &) { chmod(home.c_str(), 0700); }},
    {"home_of_another_user", true,
     [](auto &home, auto &) { ASSERT_EQ(chown(home.c_str(), OTHER_USER, -1), 0); },
     [](auto &home, auto &) { ASSERT_EQ(chown(home.c_str(), geteuid(), -1), 0); }},
    {"database_writable_by_group", false,
     [](auto &, auto &db) { chmod(db.c_str(), 0660); }, [](auto &, auto &db) { chmod(db.c_str(), 0600); }},
    {"database_of_another_user", true,
     [](auto &, auto &db) { ASSERT_EQ(chown(db.c_str(), OTHER_USER, -1), 0); },
     [](auto &, auto &db) { ASSERT_EQ(chown(db.c_str(), geteuid(), -1), 0); }},
    {"planted_wal", true,
     [](auto &, auto &db) {
         // With mode 0600 the owner is the only thing wrong with the file, so a refusal can't come
         // from the permission bits.
         Touch(db.string() + "-wal", 0600);
         ASSERT_EQ(chown((db.string() + "-wal").c_str(), OTHER_USER, -1), 0);
     },
     [](auto &, auto &db) { ASSERT_EQ(chown((db.string() + "-wal").c_str(), geteuid(), -1), 0); }},
    {"wal_writable_by_group", false,
     [](auto &, auto &db) { Touch(db.string() + "-wal", 0660); },
     [](auto &, auto &db) { chmod((db.string() + "-wal").c_str(), 0600); }},
    {"planted_shm", true,
     [](auto &, auto &db) {
         // Same order as for the log: make the file with a private mode, then give it away.
         Touch(db.string() + "-shm", 0600);
         ASSERT_EQ(chown((db.string() + "-shm").c_str(), OTHER_USER, -1), 0);
     },
     [](auto &, auto &db) { ASSERT_EQ(chown((db.string() + "-shm").c_str(), geteuid(), -1), 0); }},
    {"shm_linked_elsewhere", false,
     [](auto &home, auto &db) {
         // The index of the log is rebuilt from the log when it is missing.
         std::filesystem::remove(db.string() + "-shm");
         // The name has to be free before the link can be made. Nothing here creates the target,
         // so the link dangles.
         std::filesystem::create_symlink(home.parent_path() / "elsewhere", db.string() + "-shm");
     },
     [](auto &, auto &db) { std::filesystem::remove(db.string() + "-shm"); }},
};

TEST_F(ForeignFiles, StateThatOthersCouldWriteIsRefusedByEveryCommand)
{
    SetUpOffice();
    // Taken before the first damage and compared as whole text after each undo.
    std::string before = RunProgram(Program("deskctl"), {"desktop", "--json"}).out;
    for (const ForeignState &row : FOREIGN_STATES) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && geteuid() != 0)
            continue;
        row.damage(Home(), Database());
        // Two commands that show state and two that would change it, so that a check made only on
        // the writing path, or only on the reading one, is noticed.
        for (const std::vector<std::string> &command :
             {std::vector<std::string>{"desktop"}, {"store", "--json"}, {"logon", "bob"}, {"create", "WPFolder", "X", "", "<WP_DESKTOP>"}}) {
            ProgramResult refused = RunProgram(Program("deskctl"), command);
            EXPECT_EQ(refused.exitCode, 1) << command[0] << " accepted it";
            EXPECT_EQ(LineCount(refused.err), 1u) << refused.err;
            // Sound files that others could change are not trusted; they are not damaged.
            EXPECT_EQ(refused.err.find("damaged"), std::string::npos) << refused.err;
        }
        // The refresh is a separate program, so its refusal needs a check of its own.
        ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"});
        EXPECT_EQ(refreshed.exitCode, 1) << "the refresh used it";
        row.undo(Home(), Database());
        // Run after the undo, because the command would be refused before it. It shows both that
        // the workstation opens again and that none of the refused commands left a mark.
        EXPECT_EQ(RunProgram(Program("deskctl"), {"desktop", "--json"}).out, before) << "something changed";
    }
}

// ---- Links in the home's path ----------------------------------------------------------------

TEST_F(ForeignFiles, AHomeReachedThroughALinkIsTheSameWorkstationForEveryCommand)
{
    std::filesystem::create_directory(home_.path() / "real");
    std::filesystem::create_symlink(home_.path() / "real", home_.path() / "link");
    // The last part, "state", doesn't exist yet: init has to make it through the link.
    std::filesystem::path linked = home_.path() / "link" / "state";
    std::filesystem::path office = testsupport::WriteFile(home_, "office.toml", FileBytes(testsupport::Example("office.toml")));
    std::map<std::string, std::string> viaLink{{"WKS_HOME", linked.string()}};

    ProgramResult init = RunProgram(Program("deskctl"), {"init", "--domain", office.string()}, viaLink);
    ASSERT_EQ(init.exitCode, 0) << init.err;
    // The path init reports is the resolved one, with "real" where the setting says "link".
    EXPECT_NE(init.out.find((home_.path() / "real" / "state").string()), std::string::npos) << init.out;
    ProgramResult logon = RunProgram(Program("deskctl"), {"logon", "alice"}, viaLink);
    EXPECT_EQ(logon.exitCode, 0) << logon.err;
    ProgramResult refreshed = RunProgram(Program("deskrefresh"), {"/r"}, viaLink);
    EXPECT_EQ(refreshed.exitCode, 0) << refreshed.err;
    ProgramResult shown = RunProgram(Program("deskctl"), {"desktop", "--json"}, viaLink);
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    // The object comes from the office domain, so finding it shows that init, logon, refresh and
    // desktop all worked on the same files.
    EXPECT_NE(shown.out.find("<ZRID_EDITOR>"), std::string::npos) << "the refresh did not reach the workstation";

    // A second init through the link must recognise the first one's workstation, and again name it
    // by its resolved path.
    ProgramResult again = RunProgram(Program("deskctl"), {"init"}, viaLink);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("exists already in " + (home_.path() / "real" / "state").string()), std::string::npos)
        << again.err;
    // The same workstation under its real name.
    ProgramResult real = RunProgram(Program("deskctl"), {"desktop", "--json"}, {{"WKS_HOME", (home_.path() / "real" / "state").string()}});
    EXPECT_EQ(real.out, shown.out);
}

// ---- A set-up that fails leaves nothing behind -------------------------------------------------

TEST_F(ForeignFiles, AFailedSetUpRemovesWhatItMade)
{
    struct Row {
        const char *name;
        std::string home;
    };
    // Doesn't exist yet, and is the topmost folder that init would have to make for either row.
    std::string base = (home_.path() / "made").string();
    std::string deep = base;
    while (deep.size() < 4083)
        deep += "/a";
    // Makes the length exactly 4083. From a base of 31 characters, 2026 pieces fit exactly. From
    // one of 30, the loop stops at 4084 and the cut leaves a final slash, which becomes 'b' so
    // that the path still ends in a name.
    deep.resize(4083);
    if (deep.back() == '/')
        deep.back() = 'b';
    // The first home is within Linux's path limit of 4096 bytes, but "/workstation.db" adds 15 and
    // makes 4098. The second comes to 4097 characters whatever the length of base, so the home
    // itself is past the limit.
    const Row rows[] = {
        {"home_too_long_for_its_files", deep},
        {"home_at_the_path_limit", base + "/" + std::string(4096 - base.size(), 'x')},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ProgramResult init = RunProgram(Program("deskctl"), {"init"}, {{"WKS_HOME", row.home}});
        EXPECT_EQ(init.exitCode, 1);
        EXPECT_EQ(LineCount(init.err), 1u) << init.err.substr(0, 300);
        // If the topmost folder is gone, so is the whole chain below it.
        EXPECT_FALSE(std::filesystem::exists(base)) << "folders were left behind";
        std::error_code ignored;
        // Gives the next row a fresh start even when this one failed. The error code overload
        // keeps a failed removal from throwing.
        std::filesystem::remove_all(base, ignored);
    }
}

// ---- Modules -----------------------------------------------------------------------------------

struct PlantedModule {
    const char *name;
    bool needsRoot;
    // Makes the module folder below the test's own folder; returns the folder for WKS_LIBPATH.
    std::function<std::filesystem::path(const std::filesystem::path &at)> plant;
    // Expected both of the load's return code and of the mark left by the module's constructor.
    bool loads;
};

// Stores the test module under the name the test asks the loader for. Mode 0755 keeps the file
// itself acceptable, so a row that wants a bad file changes it afterwards.
void CopyModuleTo(const std::filesystem::path &folder)
{
    std::filesystem::copy_file(HOSTILE_MARK_MODULE, folder / "ZRFITS.so",
                               std::filesystem::copy_options::overwrite_existing);
    chmod((folder / "ZRFITS.so").c_str(), 0755);
}

// The chmod is needed because the umask limits the mode of new folders. It applies to the last
// folder of the path, not to parents made on the way.
std::filesystem::path MakeFolder(const std::filesystem::path &folder, mode_t mode)
{
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), mode);
    return folder;
}

// The first row is the sound case, and the others each spoil one thing about it. They set up the
// folder and copy the module first and loosen the mode or change the owner last.
const PlantedModule PLANTED_MODULES[] = {
    {"own_private_folder", false, [](auto &at) {
         auto folder = MakeFolder(at / "own", 0700);
         CopyModuleTo(folder);
         return folder;
     },
     true},
    {"group_writable_folder", false, [](auto &at) {
         auto folder = MakeFolder(at / "group", 0700);
         CopyModuleTo(folder);
         chmod(folder.c_str(), 0775);
         return folder;
     },
     false},
    {"folder_of_another_user", true, [](auto &at) {
         auto folder = MakeFolder(at / "theirs", 0755);
         CopyModuleTo(folder);
         chown(folder.c_str(), OTHER_USER, OTHER_USER);
         return folder;
     },
     false},
    {"module_of_another_user", true, [](auto &at) {
         auto folder = MakeFolder(at / "mine", 0700);
         CopyModuleTo(folder);
         chown((folder / "ZRFITS.so").c_str(), OTHER_USER, OTHER_USER);
         return folder;
     },
     false},
    {"module_writable_by_group", false, [](auto &at) {
         auto folder = MakeFolder(at / "loose", 0700);
         CopyModuleTo(folder);
         chmod((folder / "ZRFITS.so").c_str(), 0775);
         return folder;
     },
     false},
    {"private_folder_in_open_parent", false, [](auto &at) {
         // The inner folder is sound by itself. Whoever may write its parent could rename it and
         // put another in its place, so the parents have to be checked too.
         auto parent = MakeFolder(at / "open", 0700);
         auto folder = MakeFolder(parent / "inner", 0755);
         CopyModuleTo(folder);
         chmod(parent.c_str(), 0777);
         return folder;
     },
     false},
    {"link_into_open_folder", false, [](auto &at) {
         // The folder searched is private, but the file behind the link lies in one that everybody
         // may write. Checking the link's own folder alone would pass this row.
         auto open = MakeFolder(at / "public", 0700);
         CopyModuleTo(open);
         chmod(open.c_str(), 0777);
         auto folder = MakeFolder(at / "linked", 0700);
         std::filesystem::create_symlink(open / "ZRFITS.so", folder / "ZRFITS.so");
         return folder;
     },
     false},
};

TEST_F(ForeignFiles, ModulesLoadOnlyFromPlacesNoOtherUserCanWrite)
{
    const std::filesystem::path at = home_.path() / "modules";
    std::filesystem::create_directory(at);
    // A private parent, so that a refusal comes from what the row did and not from the folder
    // above it.
    chmod(at.c_str(), 0700);
    for (const PlantedModule &row : PLANTED_MODULES) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && geteuid() != 0)
            continue;
        std::filesystem::path folder = row.plant(at);
        std::filesystem::path mark = home_.path() / (std::string(row.name) + ".mark");
        // Must be set before the load, because a shared object's constructors run while it is
        // being loaded.
        setenv("HOSTILE_MARK", mark.c_str(), 1);
        setenv("WKS_LIBPATH", folder.c_str(), 1);
        HMODULE module = 0;
        APIRET result = DosLoadModule(nullptr, 0, "ZRFITS", &module);
        EXPECT_EQ(result == NO_ERROR, row.loads) << result;
        // The return code alone would not show a module that was opened, ran its constructor and
        // was rejected afterwards.
        EXPECT_EQ(std::filesystem::exists(mark), row.loads) << "the module's constructor ran";
        if (result == NO_ERROR)
            DosFreeModule(module);
        // These are settings of the test process itself and would otherwise reach later tests and
        // the programs they start.
        unsetenv("WKS_LIBPATH");
        unsetenv("HOSTILE_MARK");
    }
}

} // namespace
