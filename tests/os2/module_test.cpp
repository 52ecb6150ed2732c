// Module loading: only from the module path, in its order, and the entries of a module.
#include <cstring>
#include <string>

#include <sys/stat.h>

#include "os2/os2_fixture.h"
#include "platform/doscalls.h"

namespace {

using os2test::CopyModule;
using os2test::Os2Test;
using os2test::SetEnv;

// Tests loading modules by name through the folders listed in WKS_LIBPATH, and looking up their
// entries. SetUp places copies of two builds of one stub module under the same file name in
// different folders; each build returns its own mark, so the number from a call tells which copy
// was loaded. MarkOf runs the whole path of load, look up, call and free, and the later tests take
// those steps one at a time to check names, error codes and handles.
typedef ULONG (*MarkEntry)(void);

class ModuleTest : public Os2Test {
protected:
    void SetUp() override
    {
        // The base class creates folder_, so it has to run before anything is put there.
        Os2Test::SetUp();
        for (const char *name : {"first", "second", "current"})
            std::filesystem::create_directory(folder_ / name);
        std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
        CopyModule(OS2T_MODULE_FIRST, folder_ / "first" / "OS2TPICK.so");
        CopyModule(OS2T_MODULE_SECOND, folder_ / "second" / "OS2TPICK.so");
        // This copy would load if the current folder were searched. It carries mark 1, so using it
        // by mistake gives 1 where the rows expect 2 or 0.
        CopyModule(OS2T_MODULE_FIRST, folder_ / "current" / "OS2TPICK.so");
    }

    // Loads name and returns its mark, 0 when it did not load.
    ULONG MarkOf(const char *name)
    {
        HMODULE module = 0;
        if (DosLoadModule(nullptr, 0, name, &module) != NO_ERROR)
            return 0;
        // The mark also stays 0 when the module loads but lacks the entry.
        PFN entry = nullptr;
        ULONG mark = 0;
        if (DosQueryProcAddr(module, 0, "Os2tModuleMark", &entry) == NO_ERROR)
            mark = reinterpret_cast<MarkEntry>(entry)();
        // Gives the handle back before the next row asks for the same name from another path.
        EXPECT_EQ(DosFreeModule(module), NO_ERROR);
        return mark;
    }
};

TEST_F(ModuleTest, ModulesComeFromTheModulePathOnly)
{
    std::string first = (folder_ / "first").string();
    std::string second = (folder_ / "second").string();
    struct Row {
        const char *name;
        std::string libpath;
        const char *module;
        ULONG mark;
    };
    // In the row with skipped entries the path splits into two empty entries, "current", "." and
    // the second folder. A mark of 2 means that the four before it were passed over without ending
    // the search.
    const Row rows[] = {
        {"first folder first", first + ":" + second, "OS2TPICK", 1},
        {"second folder first", second + ":" + first, "OS2TPICK", 2},
        {"any case", first, "os2tPick", 1},
        {"empty and relative entries skipped", "::current:.:" + second, "OS2TPICK", 2},
        {"current folder never searched", "", "OS2TPICK", 0},
        {"current folder not even by name", ".:current", "OS2TPICK", 0},
        {"not in any folder", first, "OS2TNONE", 0},
    };
    // Makes the relative entry "current" point at a folder that really holds the module. TearDown
    // goes back to the starting folder.
    std::filesystem::current_path(folder_);
    for (const Row &row : rows) {
        SetEnv("WKS_LIBPATH", row.libpath);
        EXPECT_EQ(MarkOf(row.module), row.mark) << row.name;
    }

    // A folder that every user may write to could hand out anybody's module.
    SetEnv("WKS_LIBPATH", first + ":" + second);
    // The first folder still comes first and holds a good copy, so mark 2 shows that it is passed
    // over and the search goes on, rather than the load failing.
    std::filesystem::permissions(folder_ / "first", std::filesystem::perms::all);
    EXPECT_EQ(MarkOf("OS2TPICK"), 2u);
}

TEST_F(ModuleTest, NamesThatAreNotPlainModuleNames)
{
    SetEnv("WKS_LIBPATH", (folder_ / "first").string());
    // NINECHARS is one character longer than the name OS2TPICK that loads elsewhere; the others
    // bring in an extension, a path, a hyphen or nothing at all.
    const char *const refused[] = {"", "OS2TPICK.so", "first/OS2TPICK", "..\\OS2TPICK", "/tmp/X", "NINECHARS", "A-B", nullptr};
    for (const char *name : refused) {
        // A mark that must survive, since a refused load leaves the handle variable alone.
        HMODULE module = 77;
        char failed[16];
        std::memset(failed, 'x', sizeof(failed));
        EXPECT_EQ(DosLoadModule(failed, sizeof(failed), name, &module), static_cast<APIRET>(ERROR_INVALID_NAME))
            << (name != nullptr ? name : "null");
        EXPECT_EQ(module, 77u);
        // Each name here is shorter than the 16-byte buffer, so it comes back whole; a null name
        // gives an empty string.
        EXPECT_EQ(std::string(failed, strnlen(failed, sizeof(failed))), name != nullptr ? std::string(name).substr(0, 15) : "");
    }

    // The failing name is cut to the buffer and terminated; nothing beyond it is written.
    char failed[8];
    std::memset(failed, 'x', sizeof(failed));
    HMODULE module = 0;
    EXPECT_EQ(DosLoadModule(failed, 4, "OS2TNONE", &module), static_cast<APIRET>(ERROR_MOD_NOT_FOUND));
    // Four bytes hold "OS2" and the terminator, and the four marks after them remain. The length
    // is given because the expected text contains a zero.
    EXPECT_EQ(std::string(failed, sizeof(failed)), std::string("OS2\0xxxx", 8));
}

TEST_F(ModuleTest, EntriesByNameAndByOrdinal)
{
    SetEnv("WKS_LIBPATH", (folder_ / "second").string());
    HMODULE module = 0;
    ASSERT_EQ(DosLoadModule(nullptr, 0, "OS2TPICK", &module), NO_ERROR);
    EXPECT_NE(module, 0u);
    struct Row {
        const char *name;
        ULONG ordinal;
        const char *procName;
        APIRET expected;
        ULONG mark;
    };
    // A null name with an ordinal looks up by number: 10 finds ORDINAL_10, which returns ten times
    // the mark, 20 for the second build. The stub calls getenv, so a lookup that also went through
    // the module's dependencies would find it.
    const Row rows[] = {
        {"by name", 0, "Os2tModuleMark", NO_ERROR, 2},
        {"by ordinal", 10, nullptr, NO_ERROR, 20},
        {"missing name", 0, "ZrcAppFitReinit", ERROR_PROC_NOT_FOUND, 0},
        {"missing ordinal", 11, nullptr, ERROR_PROC_NOT_FOUND, 0},
        {"an entry of a library the module uses", 0, "getenv", ERROR_PROC_NOT_FOUND, 0},
    };
    for (const Row &row : rows) {
        PFN entry = nullptr;
        EXPECT_EQ(DosQueryProcAddr(module, row.ordinal, row.procName, &entry), row.expected) << row.name;
        if (row.expected == NO_ERROR && entry != nullptr) {
            EXPECT_EQ(reinterpret_cast<MarkEntry>(entry)(), row.mark) << row.name;
        }
    }
    EXPECT_EQ(DosFreeModule(module), NO_ERROR);
    PFN entry = nullptr;
    // Once freed, the handle is refused for lookups and for a second free alike.
    EXPECT_EQ(DosQueryProcAddr(module, 0, "Os2tModuleMark", &entry), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DosFreeModule(module), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DosFreeModule(0), static_cast<APIRET>(ERROR_INVALID_HANDLE));
}

} // namespace
