// Records and folders that somebody else made or changed: the export removes nothing
// outside its roots, nothing through a link, and nothing a record it did not write names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fcntl.h>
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

    // The notes less the one that says the user's menu file is left as the user's.
    std::vector<std::string> WithoutMenuFileNote(std::vector<std::string> notes) const
    {
        std::string note = "left the menu file " + (roots_.userMenus / "applications.menu").string() + " ";
        std::erase_if(notes, [&](const std::string &line) { return line.rfind(note, 0) == 0; });
        return notes;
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
        // The next export trusts its own record again. The menu file the export made before
        // the record was refused is the user's now (nothing the refused record named is
        // taken for the export's), and each export says so.
        EXPECT_EQ(WithoutMenuFileNote(Export()), std::vector<std::string>{});
    }
    // Signed, so the export's own record: a root it names that is no longer one of this
    // export's is a former one, and what lies there with the bytes the record names goes
    // (its empty folder too); nothing else there is touched.
    std::ofstream(victims_ / "etc" / "group") << "root:x:0:\n";
    PlantRecord(header + victimRoot + "F\t0\tetc/passwd\t" + xdg::KeyedDigest(key, passwd) +
                    "\nF\t0\tetc/group\t" + xdg::KeyedDigest(key, "other bytes") + "\nD\t0\tempty folder\n",
                &key);
    EXPECT_EQ(WithoutMenuFileNote(Export()), std::vector<std::string>{});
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
    fs::remove(roots_.userMenus / "applications.menu"); // earlier versions wrote none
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

// The export's own folder swapped for something else: refused, and named for what it is.
TEST_F(ExportHostileTest, ARecordFolderSwappedIsRefusedAndNamedForWhatItIs)
{
    struct Case {
        const char *name;
        std::function<void(const fs::path &record)> swap;
        const char *says;
    };
    const Case cases[] = {
        {"a link to a folder", [&](const fs::path &record) { fs::create_directory_symlink(victims_ / "empty folder", record); },
         "it is a symbolic link"},
        {"a link to nothing", [&](const fs::path &record) { fs::create_directory_symlink(victims_ / "none", record); },
         "it is a symbolic link"},
        {"a file", [&](const fs::path &record) { std::ofstream(record) << "x"; }, "it is not a folder"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const exportcrash::Tree victims = Victims();
        fs::remove_all(roots_.record);
        fs::create_directories(roots_.record.parent_path());
        c.swap(roots_.record);
        xdg::ExportCounts counts;
        std::string why;
        EXPECT_FALSE(xdg::ExportWrite(case_.After(), roots_, case_.launcher, &counts, &why));
        EXPECT_NE(why.find(c.says), std::string::npos) << why;
        EXPECT_EQ(Victims(), victims);
        fs::remove(roots_.record);
    }
}

// The lines of the record that begin with the kind.
std::vector<std::string> RecordLines(const xdg::ExportRoots &roots, const std::string &kind)
{
    std::vector<std::string> lines;
    for (const std::string &line : testsupport::ReadLines(roots.record / "record"))
        if (line.rfind(kind + "\t", 0) == 0)
            lines.push_back(line);
    return lines;
}

// A steady export knows the files unchanged by how it last saw them, without reading them;
// a file someone else changed since is noticed all the same, however it was changed.
TEST_F(ExportHostileTest, AFileChangedBehindTheExportIsNoticedWithoutReadingEveryFile)
{
    ASSERT_TRUE(case_.Export(case_.After(), roots_));
    // A stamp is kept only for a file whose last change lies back far enough that a later
    // write cannot share its time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(Export(), std::vector<std::string>{});
    EXPECT_EQ(RecordLines(roots_, "S").size(), RecordLines(roots_, "F").size()) << "every file stamped";
    const exportcrash::Tree steady = exportcrash::Folders(base_);
    EXPECT_EQ(Export(), std::vector<std::string>{});
    EXPECT_EQ(exportcrash::Folders(base_), steady);

    std::vector<fs::path> entries;
    for (const auto &entry : fs::recursive_directory_iterator(roots_.desktop))
        if (entry.is_regular_file())
            entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    ASSERT_GE(entries.size(), 4u);
    // The same number of bytes, one changed: the size alone cannot tell.
    auto sameSize = [](const fs::path &file) {
        std::string bytes = testsupport::FileBytes(file);
        bytes[bytes.size() - 2] = bytes[bytes.size() - 2] == 'x' ? 'y' : 'x';
        std::ofstream(file, std::ios::trunc | std::ios::binary) << bytes;
    };
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> change;
        bool kept; // the user's change stays, said in a note; else the export writes its entry again
    };
    const std::vector<Case> cases = {
        {"content changed, same size", sameSize, true},
        {"content changed, times put back",
         [&](const fs::path &file) {
             struct stat before {};
             ::stat(file.c_str(), &before);
             sameSize(file);
             struct timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, file.c_str(), times, 0);
         },
         true},
        {"replaced by a link",
         [&](const fs::path &file) {
             fs::copy_file(file, victims_ / "linked entry");
             fs::remove(file);
             fs::create_symlink(victims_ / "linked entry", file);
         },
         true},
        {"removed", [](const fs::path &file) { fs::remove(file); }, false},
    };
    std::map<fs::path, std::string> changed;
    for (size_t i = 0; i < cases.size(); ++i) {
        cases[i].change(entries[i]);
        changed[entries[i]] = fs::is_symlink(entries[i]) ? "<link>" : testsupport::FileBytes(entries[i]);
    }
    const exportcrash::Tree victims = Victims();
    std::vector<std::string> notes = Export();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const fs::path &file = entries[i];
        std::string path = fs::relative(file, base_).string();
        if (!cases[i].kept) {
            EXPECT_EQ(exportcrash::Folders(base_)[path], steady.at(path)) << "written again";
        } else if (fs::is_symlink(file)) {
            EXPECT_EQ(fs::read_symlink(file), victims_ / "linked entry") << "the link stays, never followed";
        } else {
            EXPECT_EQ(testsupport::FileBytes(file), changed[file]);
            EXPECT_NE(std::find(notes.begin(), notes.end(), "kept " + file.string() + " as it was changed after the last export"),
                      notes.end())
                << testing::PrintToString(notes);
        }
    }
    EXPECT_EQ(Victims(), victims);
}

// A record of the first format (its own keyed digest, no roles, no stamps) is read once: the
// export over it takes every file over, writes no second copy, and records in the new format.
TEST_F(ExportHostileTest, AnExportOverARecordOfTheFirstFormatConverges)
{
    ASSERT_TRUE(case_.Export(case_.After(), roots_));
    const exportcrash::Tree exported = exportcrash::Folders(base_);
    const xdg::RecordKey key = Key();
    std::map<std::string, size_t> index;
    std::string body = "deskrefresh export record 1\n";
    for (const std::string &line : RecordLines(roots_, "R")) {
        // R, device, inode, role, root: the first format has no role.
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        ASSERT_EQ(fields.size(), 5u) << line;
        index[fields[4]] = index.size();
        body += "R\t" + fields[1] + "\t" + fields[2] + "\t" + fields[4] + "\n";
    }
    for (const auto &[root, number] : index)
        for (const auto &entry : fs::recursive_directory_iterator(root)) {
            std::string below = fs::relative(entry.path(), root).string();
            // The user's menu file lies directly in its folder, which also holds the merge folders.
            if (root == roots_.userMenus.string() && (entry.is_directory() || below.find('/') != std::string::npos))
                continue;
            body += entry.is_directory() ? "D\t" + std::to_string(number) + "\t" + below + "\n"
                                         : "F\t" + std::to_string(number) + "\t" + below + "\t" +
                                               xdg::EarlierKeyedDigest(key, testsupport::FileBytes(entry.path())) + "\n";
        }
    std::ofstream(roots_.record / "record", std::ios::trunc) << body << "M\t" << xdg::EarlierKeyedDigest(key, body) << "\n";
    EXPECT_EQ(Export(), std::vector<std::string>{});
    EXPECT_EQ(exportcrash::Differences(exported, exportcrash::Folders(base_)), std::vector<std::string>{})
        << "no second copy";
    EXPECT_EQ(testsupport::ReadLines(roots_.record / "record").front(), "deskrefresh export record 2");
    // What was taken over is the export's: the removal leaves the roots alone.
    xdg::ExportCounts counts;
    std::string why;
    ASSERT_TRUE(xdg::ExportRemoveAll(roots_, &counts, &why)) << why;
    EXPECT_EQ(counts.notes, std::vector<std::string>{});
    EXPECT_EQ(exportcrash::Folders(base_).size(), 4u);
}

} // namespace
