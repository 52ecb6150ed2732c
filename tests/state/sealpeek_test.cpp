// The read-only look at the seal: it gives the sealed digest only while the database is the
// file the seal describes and no log with content lies beside it.
#include "state_fixture.h"

#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/digest.h"
#include "state/seal.h"
#include "support/sql.h"

namespace {

using statetest::StateTest;
using testsupport::FileBytes;

// The temporary stream empties the file first and is closed at the end of the statement, so the
// bytes can be read by the next step. A file that already exists keeps its mode.
void WriteBytes(const std::filesystem::path &file, const std::string &bytes) { std::ofstream(file, std::ios::binary) << bytes; }

struct PeekCase {
    const char *name;
    void (*change)(const std::filesystem::path &database);
    bool holds; // the peek gives the digest of the file's bytes
};

// GoogleTest finds this overload by argument lookup and prints the row's name in a failure instead
// of the raw bytes of the struct.
void PrintTo(const PeekCase &row, std::ostream *out) { *out << row.name; }

const PeekCase PEEK_CASES[] = {
    {"AsTheSessionLeftIt", [](const std::filesystem::path &) {}, true},
    {"TheSealGone", [](const std::filesystem::path &database) { std::filesystem::remove(database.string() + "-seal"); },
     false},
    {"AWriteByAnotherProgram",
     [](const std::filesystem::path &database) {
         testsupport::Sql(database, "INSERT INTO setting(name, value) VALUES('elsewhere', 'x')");
     },
     false},
    {"TheTimesPutBackAfterAWrite",
     [](const std::filesystem::path &database) {
         // The access and modification times are taken before the write and put back after it, so
         // those two cannot give the write away. utimensat cannot set the change time, which moves
         // on.
         struct stat before {};
         ASSERT_EQ(::lstat(database.c_str(), &before), 0);
         testsupport::Sql(database, "INSERT INTO setting(name, value) VALUES('elsewhere', 'x')");
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, database.c_str(), times, 0), 0);
     },
     false},
    {"ALogWithContent",
     [](const std::filesystem::path &database) { WriteBytes(database.string() + "-wal", "log"); }, false},
    {"AnEmptyLog", [](const std::filesystem::path &database) { WriteBytes(database.string() + "-wal", ""); }, true},
    {"TheSealWritableByItsGroup",
     [](const std::filesystem::path &database) { ::chmod((database.string() + "-seal").c_str(), 0660); }, false},
    {"TheSealsTextChanged",
     [](const std::filesystem::path &database) {
         // Both texts have the same length, so a single digit changes and whatever follows it
         // keeps its place.
         std::string seal = FileBytes(database.string() + "-seal");
         seal.replace(0, std::string("deskrefresh-seal 3").size(), "deskrefresh-seal 2");
         WriteBytes(database.string() + "-seal", seal);
     },
     false},
};

class SealPeek : public StateTest, public testing::WithParamInterface<PeekCase> {};

TEST_P(SealPeek, GivesTheDigestOnlyWhileTheSealDescribesTheFile)
{
    Init();
    GetParam().change(Database());
    std::optional<std::string> digest = wks::SealPeekDigest(Database());
    if (GetParam().holds) {
        ASSERT_TRUE(digest.has_value());
        // The expected digest is computed from the file's bytes as they stand after the change,
        // not taken from the seal.
        EXPECT_EQ(*digest, statetest::SealDigestOf(FileBytes(Database())));
    } else {
        EXPECT_FALSE(digest.has_value());
    }
}

// The row names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SealPeek, testing::ValuesIn(PEEK_CASES),
                         [](const testing::TestParamInfo<PeekCase> &info) { return std::string(info.param.name); });

} // namespace
