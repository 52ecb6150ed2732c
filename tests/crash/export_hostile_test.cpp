// Records and folders that somebody else made or changed: the export removes nothing
// outside its roots, nothing through a link, and nothing a record it did not write names.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "crash/exportcrash.h"
#include "xdg/exportrecord.h"
#include "xdg/exportupgrade.h"

namespace {

namespace fs = std::filesystem;
using exportcrash::ExportCase;
using exportcrash::RootsIn;

class ExportHostileTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(case_.SetUp(6));
        base_ = case_.Scratch() / "run";
        roots_ = RootsIn(base_);
        // The victims: a stand-in for /etc/passwd in a folder of its own, and a folder.
        victims_ = case_.Scratch() / "victims";
        fs::create_directories(victims_ / "etc");
        fs::create_directories(victims_ / "empty folder");
        std::ofstream(victims_ / "etc" / "passwd") << "root:x:0:0:root:/root:/bin/sh\n";
    }

    // All that lies below the victims' folder.
    exportcrash::Tree Victims() const
    {
        exportcrash::Tree tree;
        for (const auto &entry : fs::recursive_directory_iterator(victims_))
            tree[fs::relative(entry.path(), victims_).string()] =
                entry.is_directory() ? "<folder>" : testsupport::FileBytes(entry.path());
        return tree;
    }

    xdg::RecordKey Key() const
    {
        xdg::RecordKey key{};
        std::ifstream(roots_.record / "key", std::ios::binary).read(reinterpret_cast<char *>(key.data()), key.size());
        return key;
    }

    static std::string Identity(const fs::path &folder)
    {
        struct stat status {};
        ::stat(folder.c_str(), &status);
        return std::to_string(status.st_dev) + "\t" + std::to_string(status.st_ino);
    }

    // Writes the body as the record, signed with key (unsigned when null).
    void PlantRecord(const std::string &body, const xdg::RecordKey *key) const
    {
        std::ofstream(roots_.record / "record", std::ios::trunc)
            << body << (key != nullptr ? "M\t" + xdg::KeyedDigest(*key, body) + "\n" : "");
    }

    // Exports the after desktop; its notes.
    std::vector<std::string> Export() const
    {
        xdg::ExportCounts counts;
        std::string why;
        EXPECT_TRUE(xdg::ExportWrite(case_.After(), roots_, case_.launcher, &counts, &why)) << why;
        return counts.notes;
    }

    ExportCase case_;
    fs::path base_, victims_;
    xdg::ExportRoots roots_;
};

TEST_F(ExportHostileTest, ARecordItDidNotWriteOrThatNamesPathsOutsideIsRefused)
{
    ASSERT_TRUE(case_.Export(case_.Before(), roots_));
    const exportcrash::Tree victims = Victims();
    const xdg::RecordKey key = Key();
    xdg::RecordKey otherKey = key;
    otherKey[0] ^= 1;
    const std::string header = "deskrefresh export record 2\n";
    const std::string victimRoot = "R\t" + Identity(victims_) + "\t-\t" + victims_.string() + "\n";
    const std::string desktopRoot = "R\t" + Identity(roots_.desktop) + "\tdesktop\t" + roots_.desktop.string() + "\n";
    const std::string passwd = testsupport::FileBytes(victims_ / "etc" / "passwd");
    struct Case {
        const char *name;
        std::string body;
        bool signedWithKey; // else signed with another key, or not at all (otherKey false)
        bool otherKey;
    };
    const std::vector<Case> cases = {
        {"the old manifest's lines", "F\t" + victims_.string() + "\tetc/passwd\t0123456789abcdef\n", false, false},
        {"an unsigned record naming a foreign root",
         header + victimRoot + "F\t0\tetc/passwd\t" + xdg::KeyedDigest(key, passwd) + "\nD\t0\tempty folder\n", false,
         false},
        {"a record signed with another key",
         header + victimRoot + "F\t0\tetc/passwd\t" + xdg::KeyedDigest(otherKey, passwd) + "\n", false, true},
        {"a '..' path", header + desktopRoot + "F\t0\t../../victims/etc/passwd\t" + xdg::KeyedDigest(key, passwd) + "\n",
         true, false},
        {"an absolute path", header + desktopRoot + "F\t0\t/" + victims_.string() + "/etc/passwd\t" + xdg::KeyedDigest(key, passwd) + "\n",
         true, false},
        {"a folder line with '..'", header + desktopRoot + "D\t0\t../victims/empty folder\n", true, false},
        {"a root that is not absolute", header + "R\t1\t2\t-\tvictims\nF\t0\tetc/passwd\t" + xdg::KeyedDigest(key, passwd) + "\n",
         true, false},
        {"a role that is not a word", header + "R\t" + Identity(victims_) + "\tde sk\t" + victims_.string() + "\nF\t0\tetc/passwd\t" + xdg::KeyedDigest(key, passwd) + "\n",
         true, false},
        {"a stamp of a file the record does not name",
         header + desktopRoot + "S\t0\tClock.desktop\t1\t2\t3\t4\t5\t" + xdg::KeyedDigest(key, passwd) + "\n", true, false},
        {"the first format signed with the second's digest",
         "deskrefresh export record 1\nR\t" + Identity(victims_) + "\t" + victims_.string() + "\nF\t0\tetc/passwd\t" +
             xdg::KeyedDigest(key, passwd) + "\n",
         true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        PlantRecord(c.body, c.signedWithKey ? &key : c.otherKey ? &otherKey
                                                                : nullptr);
        std::vector<std::string> notes = Export();
        EXPECT_EQ(Victims(), victims);
        bool refused = !notes.empty() && notes[0].find("was not written by this export") != std::string::npos;
        EXPECT_TRUE(refused) << testing::PrintToString(notes);
        // The next export trusts its own record again.
        EXPECT_EQ(Export(), std::vector<std::string>{});
    }
    // Signed, so the export's own record: a root it names that is no longer one of this
    // export's is a former one, and what lies there with the bytes the record names goes
    // (its empty folder too); nothing else there is touched.
    std::ofstream(victims_ / "etc" / "group") << "root:x:0:\n";
    PlantRecord(header + victimRoot + "F\t0\tetc/passwd\t" + xdg::KeyedDigest(key, passwd) +
                    "\nF\t0\tetc/group\t" + xdg::KeyedDigest(key, "other bytes") + "\nD\t0\tempty folder\n",
                &key);
    EXPECT_EQ(Export(), std::vector<std::string>{});
    exportcrash::Tree left = Victims();
    EXPECT_EQ(left, (exportcrash::Tree{{"etc", "<folder>"}, {"etc/group", "root:x:0:\n"}}));
}

// The manifest of an earlier version in the workstation folder is taken over once, for
// what lies below this export's roots and is as it names it; nothing else it names is touched.
TEST_F(ExportHostileTest, AnEarlierVersionsManifestIsTakenOverBelowTheRootsAlone)
{
    ASSERT_TRUE(case_.Export(case_.After(), roots_));
    const exportcrash::Tree exported = exportcrash::Folders(base_);
    const exportcrash::Tree victims = Victims();
    // The manifest an earlier version would have left: every file and folder of the export,
    // and lines that reach outside.
    std::string manifest = "F\t" + victims_.string() + "\tetc/passwd\t" +
                           xdg::ManifestDigest(testsupport::FileBytes(victims_ / "etc" / "passwd")) + "\n" + "D\t" +
                           victims_.string() + "\tempty folder\n" + "F\t" + roots_.desktop.string() +
                           "\t../victims/etc/passwd\t0\n";
    for (const fs::path &root : {roots_.desktop, roots_.applications, roots_.directories, roots_.menus})
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            std::string below = fs::relative(entry.path(), root).string();
            manifest += entry.is_directory() ? "D\t" + root.string() + "\t" + below + "\n"
                                             : "F\t" + root.string() + "\t" + below + "\t" +
                                                   xdg::ManifestDigest(testsupport::FileBytes(entry.path())) + "\n";
        }
    fs::remove_all(roots_.record);
    fs::path old = wks::HomePath() / "xdg-export.manifest";
    std::ofstream(old) << manifest;
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(Export(), std::vector<std::string>{});
    EXPECT_EQ(exportcrash::Differences(exported, exportcrash::Folders(base_)), std::vector<std::string>{})
        << "no second copy of what the earlier version made";
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(Victims(), victims);
    // What was taken over is the export's: a desktop without it removes it.
    xdg::ExportCounts counts;
    std::string why;
    ASSERT_TRUE(xdg::ExportRemoveAll(roots_, &counts, &why)) << why;
    EXPECT_EQ(exportcrash::Folders(base_).size(), 4u) << "the roots alone are left (the desktop is not listed)";
    EXPECT_EQ(exportcrash::RecordFolderNames(roots_), std::vector<std::string>{}) << "the record and its key go";
    EXPECT_EQ(Victims(), victims);
}

// A folder the export made swapped for a link to copies of the export's files elsewhere: the
// leftovers' removal does not follow it. (A root that is itself a link the user made, as after
// a home copied and linked back, is the export's root: see the relocation tests.)
TEST_F(ExportHostileTest, LeftoversAreNotRemovedThroughASwappedFolder)
{
    ASSERT_TRUE(case_.Export(case_.Before(), roots_));
    // The first folder the before desktop has and the after desktop does not.
    fs::path swapped;
    for (const auto &entry : fs::directory_iterator(roots_.desktop))
        if (entry.is_directory() && entry.path().filename().string().rfind("Group", 0) == 0)
            swapped = entry.path();
    ASSERT_FALSE(swapped.empty());
    fs::copy(swapped, victims_ / "copy", fs::copy_options::recursive);
    const exportcrash::Tree victims = Victims();
    fs::remove_all(swapped);
    fs::create_directory_symlink(victims_ / "copy", swapped);
    Export();
    exportcrash::Tree now = Victims();
    for (const auto &[path, content] : victims) {
        EXPECT_EQ(now.count(path), 1u) << path;
        EXPECT_EQ(now[path], content) << path;
    }
}

} // namespace
