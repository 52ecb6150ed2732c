// Durability of the workstation state: the engine decides what is sound (a checkpoint cut
// short is read through its log, an index short of a row is refused before a write), a
// read-only home reads and refuses changes as read-only, drafts of a dead init are
// cleared, no writer gets past the lock or writes over a change it did not see, and a run
// whose changes were not saved fails, says so and leaves the previous state.
#include "state_fixture.h"

#include <fcntl.h>
#include <cctype>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "driver/entry.h"
#include "state/database.h"
#include "state/recorded.h"
#include "state/seal.h"
#include "state/session.h"
#include "support/bigdomain.h"
#include "support/journal.h"
#include "support/sql.h"

namespace {

using namespace statetest;
using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::Sql;

ProgramResult Deskctl(const std::vector<std::string> &arguments)
{
    return testsupport::Run(Program("deskctl"), arguments);
}

int64_t SqlNumber(const std::filesystem::path &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *statement = nullptr;
    int64_t number = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        number = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return number;
}

void WriteBytes(const std::filesystem::path &file, const std::string &bytes)
{
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

size_t Lines(const std::string &text) { return std::count(text.begin(), text.end(), '\n'); }

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::vector<std::string> ObjectIds()
{
    std::vector<std::string> ids;
    auto shown = Deskctl({"desktop", "--json"});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    if (shown.exitCode != 0)
        return ids;
    const nlohmann::json desktop = nlohmann::json::parse(shown.out);
    for (const auto &object : desktop["objects"])
        ids.push_back(object["object_id"]);
    return ids;
}

bool HasObject(const std::string &objectId)
{
    std::vector<std::string> ids = ObjectIds();
    return std::find(ids.begin(), ids.end(), objectId) != ids.end();
}

// Runs a program in a child with a limit on the size of the files it writes (SIGXFSZ
// ignored, so that a write past it fails as on a full disk); its exit code and stderr.
ProgramResult RunWithFileSizeLimit(const std::filesystem::path &program,
                                   const std::vector<std::string> &arguments, rlim_t limit,
                                   const std::filesystem::path &errFile)
{
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit size{limit, limit};
        int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (setrlimit(RLIMIT_FSIZE, &size) != 0 || err < 0)
            _exit(126);
        dup2(err, 2);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ProgramResult result;
    result.exitCode = testsupport::Wait(child);
    result.err = testsupport::FileBytes(errFile);
    return result;
}

// ---- What the engine says decides ---------------------------------------------------------

// A checkpoint cut off by the file-size limit leaves the file shorter than its header
// says, with every committed page still in the log: the engine reads it whole.
TEST_F(StateTest, CheckpointCutShortIsReadThroughItsLog)
{
    Init();
    // A reader of this process keeps the writer's close from moving its log into the file;
    // it is told not to do so itself when it closes.
    sqlite3 *keeper = nullptr;
    ASSERT_EQ(sqlite3_open(Database().c_str(), &keeper), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(keeper, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(keeper, "BEGIN; SELECT count(*) FROM setting", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto before = std::filesystem::file_size(Database());
    const auto marker = home_.path() / "marker";
    pid_t writer = testsupport::Start(Program("state_writer"), {"run", "2000", marker.string(), "Cut"});
    ASSERT_EQ(testsupport::Wait(writer), 0);
    ASSERT_EQ(sqlite3_exec(keeper, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

    pid_t checkpointer = fork();
    if (checkpointer == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit size{before, before};
        sqlite3 *db = nullptr;
        if (setrlimit(RLIMIT_FSIZE, &size) != 0 || sqlite3_open(Database().c_str(), &db) != SQLITE_OK ||
            sqlite3_exec(db, "SELECT count(*) FROM setting", nullptr, nullptr, nullptr) != SQLITE_OK)
            _exit(2);
        int result = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        _exit(result == SQLITE_OK ? 0 : 1);
    }
    EXPECT_EQ(testsupport::Wait(checkpointer), 1) << "the checkpoint was to be cut off";
    sqlite3_close(keeper);
    const std::string file = FileBytes(Database());
    ASSERT_GE(file.size(), 100u);
    auto pageSize = (uint32_t(uint8_t(file[16])) << 8) | uint8_t(file[17]);
    auto pages = (uint32_t(uint8_t(file[28])) << 24) | (uint32_t(uint8_t(file[29])) << 16) |
                 (uint32_t(uint8_t(file[30])) << 8) | uint8_t(file[31]);
    ASSERT_GT(uint64_t(pages) * pageSize, file.size()) << "the file is shorter than its header says";

    auto check = Deskctl({"check"});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_TRUE(HasObject("<Cut-1999>"));
    auto created = Deskctl({"create", "WPFolder", "After", "OBJECTID=<After>", "<WP_DESKTOP>"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_TRUE(HasObject("<After>"));
    EXPECT_TRUE(HasObject("<Cut-0>"));
}

// Turns one byte of a setting's name in the index of setting names, as a flipped bit can:
// the rows read as before, but the index no longer finds the row, so the write-back's
// replacement of that setting would add a second row beside it.
void LoseIndexRow(const std::filesystem::path &database, const std::string &setting)
{
    int64_t root = SqlNumber(database, "SELECT rootpage FROM sqlite_schema WHERE name = (SELECT name"
                                       " FROM pragma_index_list('setting') WHERE origin = 'pk')");
    int64_t pageSize = SqlNumber(database, "PRAGMA page_size");
    ASSERT_GT(root, 1);
    std::string bytes = FileBytes(database);
    const size_t start = size_t(root - 1) * size_t(pageSize), end = start + size_t(pageSize);
    ASSERT_LE(end, bytes.size());
    ASSERT_EQ(uint8_t(bytes[start]), 0x0A) << "the index fits one leaf page";
    size_t at = bytes.find(setting, start);
    ASSERT_TRUE(at != std::string::npos && at + setting.size() <= end);
    bytes[at + setting.size() - 1] += 1;
    WriteBytes(database, bytes);
}

TEST_F(StateTest, IndexShortOfARowIsRefusedBeforeAnyWrite)
{
    Init();
    LoseIndexRow(Database(), "last_profile_handle");
    const std::string bytes = FileBytes(Database());

    auto check = Deskctl({"check"});
    EXPECT_EQ(check.exitCode, 1);
    EXPECT_EQ(Lines(check.err), 1u) << check.err;
    EXPECT_TRUE(Contains(check.err, "is damaged (row ")) << check.err;
    EXPECT_TRUE(Contains(check.err, "missing from index")) << check.err;

    auto created = Deskctl({"create", "WPFolder", "New", "OBJECTID=<New>", "<WP_DESKTOP>"});
    EXPECT_EQ(created.exitCode, 1);
    EXPECT_EQ(Lines(created.err), 1u) << created.err;
    EXPECT_TRUE(Contains(created.err, "is damaged")) << created.err;
    auto refresh = testsupport::Run(Program("deskrefresh"), {"/r"});
    EXPECT_EQ(refresh.exitCode, 1);
    EXPECT_TRUE(FileBytes(Database()) == bytes) << "nothing was written through the index";
    EXPECT_EQ(SqlNumber(Database(), "SELECT count(*) FROM setting NOT INDEXED WHERE name = 'last_profile_handle'"), 1);
    // The rows themselves still read: the last state can be shown.
    EXPECT_EQ(Deskctl({"desktop"}).exitCode, 0);
}

// ---- The seal in place of the full check ---------------------------------------------------

std::filesystem::path SealOf(const std::filesystem::path &database) { return database.string() + "-seal"; }

// The seal's second line rewritten with the facts the file has now, its digest kept: what a
// seal would say that trusted times and sizes alone.
void ResealTimesOnly(const std::filesystem::path &database, const struct stat &)
{
    std::string text = FileBytes(SealOf(database));
    size_t lineStart = text.find('\n') + 1, digestStart = text.rfind(' ') + 1;
    ASSERT_GT(digestStart, lineStart);
    struct stat status {};
    ASSERT_EQ(lstat(database.c_str(), &status), 0);
    std::string facts = std::to_string(status.st_dev) + " " + std::to_string(status.st_ino) + " " +
                        std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + " " +
                        std::to_string(status.st_mtim.tv_nsec) + " " + std::to_string(status.st_ctim.tv_sec) +
                        " " + std::to_string(status.st_ctim.tv_nsec) + " ";
    WriteBytes(SealOf(database), text.substr(0, lineStart) + facts + text.substr(digestStart));
}

struct SealDamage {
    const char *name;
    // What is done beside the damage; before: the file's status as the seal recorded it.
    void (*after)(const std::filesystem::path &database, const struct stat &before);
};

void PrintTo(const SealDamage &row, std::ostream *out) { *out << row.name; }

const SealDamage SEAL_DAMAGES[] = {
    {"plain", [](const std::filesystem::path &, const struct stat &) {}},
    {"times put back", [](const std::filesystem::path &database, const struct stat &before) {
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, database.c_str(), times, 0), 0);
     }},
    {"seal rewritten for the new times", ResealTimesOnly},
    {"seal writable by its group", [](const std::filesystem::path &database, const struct stat &before) {
         ResealTimesOnly(database, before);
         chmod(SealOf(database).c_str(), 0660);
     }},
};

class SealedDamage : public StateTest, public testing::WithParamInterface<SealDamage> {};

// A session that ends with the file as it left it seals it; damage from outside afterwards
// is found all the same, whatever else is done to hide it.
TEST_P(SealedDamage, IsFoundBeforeAnyWrite)
{
    Init();
    auto created = Deskctl({"create", "WPFolder", "Sealed", "OBJECTID=<Sealed>", "<WP_DESKTOP>"});
    ASSERT_EQ(created.exitCode, 0) << created.err;
    ASSERT_TRUE(std::filesystem::exists(SealOf(Database())));
    struct stat before {};
    ASSERT_EQ(lstat(Database().c_str(), &before), 0);
    LoseIndexRow(Database(), "last_profile_handle");
    GetParam().after(Database(), before);
    const std::string bytes = FileBytes(Database());

    auto refresh = testsupport::Run(Program("deskrefresh"), {"/r"});
    EXPECT_EQ(refresh.exitCode, 1);
    EXPECT_TRUE(Contains(refresh.err, "is damaged")) << refresh.err;
    auto changed = Deskctl({"create", "WPFolder", "New", "OBJECTID=<New>", "<WP_DESKTOP>"});
    EXPECT_EQ(changed.exitCode, 1);
    EXPECT_TRUE(Contains(changed.err, "missing from index")) << changed.err;
    EXPECT_TRUE(FileBytes(Database()) == bytes) << "nothing was written through the index";
}

INSTANTIATE_TEST_SUITE_P(Damages, SealedDamage, testing::ValuesIn(SEAL_DAMAGES),
                         [](const testing::TestParamInfo<SealDamage> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c != 0; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// The seal stands in for the engine's check only while the file is what the last session
// left: a change by another program, or a log with content, brings the check back.
TEST_F(StateTest, SealStandsInForTheCheckOnlyWhileTheFileIsUntouched)
{
    Init();
    auto openAndEnd = [] {
        std::string why;
        EXPECT_TRUE(wks::SessionAcquire(&why)) << why;
        EXPECT_TRUE(wks::SessionRelease(&why)) << why;
    };
    uint64_t full = wks::SealFullChecks(), skipped = wks::SealSkippedChecks();
    openAndEnd(); // the file deskctl init made and sealed
    EXPECT_EQ(wks::SealSkippedChecks(), skipped + 1);
    EXPECT_EQ(wks::SealFullChecks(), full);
    openAndEnd(); // sealed again by the session before
    EXPECT_EQ(wks::SealSkippedChecks(), skipped + 2);

    testsupport::Sql(Database(), "INSERT INTO setting(name, value) VALUES('elsewhere', 'x')");
    openAndEnd();
    EXPECT_EQ(wks::SealFullChecks(), full + 1);
    EXPECT_EQ(wks::SealSkippedChecks(), skipped + 2);
    openAndEnd(); // that session sealed what it checked
    EXPECT_EQ(wks::SealSkippedChecks(), skipped + 3);

    // A commit that another connection keeps in the log: the file alone is not the state.
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(Database().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "INSERT INTO setting(name, value) VALUES('logged', 'y')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_GT(std::filesystem::file_size(Database().string() + "-wal"), 0u);
    openAndEnd();
    sqlite3_close(other);
    EXPECT_EQ(wks::SealFullChecks(), full + 2);
    EXPECT_EQ(wks::SealSkippedChecks(), skipped + 3);
}

// The digest sees every byte: one changed anywhere, or the length, changes it.
TEST(SealDigest, EveryByteCounts)
{
    std::string bytes(200003, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 7 + 3);
    const uint64_t whole = wks::SealDigest(bytes.data(), bytes.size(), 1);
    for (size_t at : {size_t(0), size_t(31), size_t(32), size_t(65537), bytes.size() - 1}) {
        std::string changed = bytes;
        changed[at] ^= 0x01;
        EXPECT_NE(wks::SealDigest(changed.data(), changed.size(), 1), whole) << at;
    }
    EXPECT_NE(wks::SealDigest(bytes.data(), bytes.size() - 1, 1), whole);
    EXPECT_EQ(wks::SealDigest(bytes.data(), bytes.size(), 1), whole);
}

// True when text is lines of printable ASCII, one at most, ended by its line break.
bool OnePrintableLine(const std::string &text)
{
    if (text.empty() || text.back() != '\n')
        return false;
    for (size_t i = 0; i + 1 < text.size(); ++i)
        if (text[i] < ' ' || text[i] > '~')
            return false;
    return true;
}

struct RecordDamage {
    const char *name;
    const char *bytes, *changed; // the first bytes in the file that read so, and what they become
};

void PrintTo(const RecordDamage &row, std::ostream *out) { *out << row.name; }

const RecordDamage RECORD_DAMAGES[] = {
    {"a letter of the logged-on user", "alice", "alicf"},
    {"a letter of a title", "Text Editor", "Text Edjtor"},
    {"a letter of an object ID", "<ZRID_CALC>", "<ZRID_CALB>"},
    {"a letter of a store ID", "CALC", "CALB"},
};

class DamageInsideARecord : public StateTest, public testing::WithParamInterface<RecordDamage> {};

// Bytes changed inside a record keep the file's shape, so the engine's check finds nothing;
// with the size and times the seal recorded, the file is refused before anything reads it
// for a write, and `deskctl check` says why.
TEST_P(DamageInsideARecord, WithTheSealedSizeAndTimesIsRefused)
{
    ASSERT_EQ(testsupport::SetUpWorkstation(domain_, "alice"), "");
    ASSERT_EQ(testsupport::Run(Program("deskrefresh"), {"/r"}).exitCode, 0);
    ASSERT_EQ(Deskctl({"check"}).exitCode, 0);
    std::string bytes = FileBytes(Database());
    const std::string from = GetParam().bytes, to = GetParam().changed;
    size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
    struct stat before {};
    ASSERT_EQ(lstat(Database().c_str(), &before), 0);
    WriteBytes(Database(), bytes);
    ResealTimesOnly(Database(), before); // as though the bytes had changed under the file's times

    const std::vector<std::vector<std::string>> refusals = {
        {"deskrefresh", "/r"},
        {"deskctl", "create", "WPFolder", "New", "OBJECTID=<New>", "<WP_DESKTOP>"},
        {"deskctl", "logon", "alice"},
        {"deskctl", "check"},
    };
    for (const auto &command : refusals) {
        SCOPED_TRACE(command[0] + " " + command[1]);
        auto run = testsupport::Run(Program(command[0]), {command.begin() + 1, command.end()});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(OnePrintableLine(run.err)) << run.err;
        EXPECT_TRUE(Contains(run.err, "is damaged (" + std::string(wks::SEAL_BROKEN_DETAIL) + ")")) << run.err;
    }
    EXPECT_TRUE(FileBytes(Database()) == bytes) << "nothing was written";
}

INSTANTIATE_TEST_SUITE_P(Damages, DamageInsideARecord, testing::ValuesIn(RECORD_DAMAGES),
                         [](const testing::TestParamInfo<RecordDamage> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c != 0; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// A seal of an older format, as it was written: the first one's 64-bit digest of every byte,
// or the second one's SHA-256 of every byte at once.
std::string OlderSeal(const std::filesystem::path &database, int format, bool rightDigest)
{
    const std::string bytes = FileBytes(database);
    std::string digest;
    if (format == 1) {
        uint64_t state = 0x6465736b7365616cULL ^ uint64_t(bytes.size());
        for (size_t at = 0; at < bytes.size(); at += 64 * 1024)
            state = wks::SealDigest(bytes.data() + at, std::min<size_t>(64 * 1024, bytes.size() - at), state);
        char text[17];
        snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(state));
        digest = text;
    } else {
        digest = wks::HexText(wks::Sha256Of(bytes));
    }
    if (!rightDigest)
        digest[0] = digest[0] == '0' ? '1' : '0';
    struct stat status {};
    EXPECT_EQ(lstat(database.c_str(), &status), 0);
    return "deskrefresh-seal " + std::to_string(format) + "\n" + std::to_string(status.st_dev) + " " +
           std::to_string(status.st_ino) + " " + std::to_string(status.st_size) + " " +
           std::to_string(status.st_mtim.tv_sec) + " " + std::to_string(status.st_mtim.tv_nsec) + " " +
           std::to_string(status.st_ctim.tv_sec) + " " + std::to_string(status.st_ctim.tv_nsec) + " " + digest + "\n";
}

// A seal of an older format still stands in for the check once, and the session's end
// writes it anew in the present one (SHA-256 of the pieces' SHA-256 digests); one whose
// digest is not the file's refuses it.
TEST_F(StateTest, OlderSealFormatsAreReadOnceAndRewritten)
{
    Init();
    for (int format : {1, 2}) {
        SCOPED_TRACE(format);
        WriteBytes(SealOf(Database()), OlderSeal(Database(), format, true));
        uint64_t full = wks::SealFullChecks(), skipped = wks::SealSkippedChecks();
        std::string why;
        ASSERT_TRUE(wks::SessionAcquire(&why)) << why;
        ASSERT_TRUE(wks::SessionRelease(&why)) << why;
        EXPECT_EQ(wks::SealSkippedChecks(), skipped + 1);
        EXPECT_EQ(wks::SealFullChecks(), full);
        const std::string rewritten = FileBytes(SealOf(Database()));
        const std::string digest = rewritten.substr(rewritten.rfind(' ') + 1);
        EXPECT_EQ(rewritten.rfind("deskrefresh-seal 3\n", 0), 0u) << rewritten;
        EXPECT_EQ(digest.size(), 65u) << rewritten;
        EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), 64u) << rewritten;
        ASSERT_TRUE(wks::SessionAcquire(&why)) << why;
        ASSERT_TRUE(wks::SessionRelease(&why)) << why;
        EXPECT_EQ(wks::SealSkippedChecks(), skipped + 2);

        WriteBytes(SealOf(Database()), OlderSeal(Database(), format, false));
        EXPECT_FALSE(wks::SessionAcquire(&why));
        EXPECT_TRUE(Contains(why, "is damaged (" + std::string(wks::SEAL_BROKEN_DETAIL) + ")")) << why;
    }
}

// The seal a write-back records names what a reading of the whole file gives, wherever the
// write fell (the settings, a profile value, the store, the file grown).
TEST(SealAfterAWrite, NamesTheWholeFilesDigest)
{
    testsupport::TempHome home;
    auto domain = testsupport::WriteFile(home, "domain.toml", testsupport::BigDomain(300));
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, testsupport::BIG_DOMAIN_USER), "");
    auto refreshed = testsupport::Run(Program("deskrefresh"), {"/r"});
    ASSERT_EQ(refreshed.exitCode, 0) << refreshed.err;
    std::filesystem::path database = wks::StateDatabasePath();
    ASSERT_GT(std::filesystem::file_size(database), 4u * 64 * 1024) << "several pieces";

    struct Row {
        const char *name;
        void (*change)(wks::StateImage &image);
    };
    const Row rows[] = {
        {"nothing", [](wks::StateImage &) {}},
        {"the logon", [](wks::StateImage &) { wks::SessionRecordLogon("erin"); }},
        {"a profile value", [](wks::StateImage &image) { wks::ProfileWrite(image, "Sealed", "Key", "value"); }},
        {"the store",
         [](wks::StateImage &image) {
             image.store.push_back(wks::StoreApplication{"SEALED", {}, {}});
             image.storeChanged = true;
         }},
        {"the file grown",
         [](wks::StateImage &image) {
             for (int key = 0; key < 2000; ++key)
                 wks::ProfileWrite(image, "Grown", "Key" + std::to_string(key), std::string(100, 'g'));
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        uint64_t skipped = wks::SealSkippedChecks();
        std::string why;
        ASSERT_TRUE(wks::SessionAcquire(&why)) << why;
        EXPECT_EQ(wks::SealSkippedChecks(), skipped + 1) << "the seal held";
        {
            auto lock = wks::SessionLock();
            row.change(*wks::SessionImage());
        }
        ASSERT_TRUE(wks::SessionRelease(&why)) << why;
        const std::string seal = FileBytes(SealOf(database));
        ASSERT_EQ(seal.rfind("deskrefresh-seal 3\n", 0), 0u) << seal;
        EXPECT_EQ(seal.substr(seal.rfind(' ') + 1), statetest::SealDigestOf(FileBytes(database)) + "\n");
    }
    EXPECT_EQ(Deskctl({"check"}).exitCode, 0);
}

// Damage the engine reports at length (a heading, line breaks, bytes of the file) is refused
// in one line of printable text, whatever the page it lies on.
TEST_F(StateTest, RefusalsOfADamagedFileAreOnePrintableLine)
{
    ASSERT_EQ(testsupport::SetUpWorkstation(domain_, "alice"), "");
    ASSERT_EQ(testsupport::Run(Program("deskrefresh"), {"/r"}).exitCode, 0);
    const std::string sound = FileBytes(Database());
    const int64_t pageSize = SqlNumber(Database(), "PRAGMA page_size");
    ASSERT_GT(pageSize, 0);
    const std::string garbage = "\n*** \x1b[2J\xff\xfe\n\x01\x02 in database main\r\n\x7f\xc3\xa9";
    size_t refused = 0;
    for (size_t page = 1; size_t(page * pageSize) < sound.size(); ++page) {
        for (size_t offset : {size_t(0), size_t(8), size_t(pageSize / 2)}) {
            SCOPED_TRACE("page " + std::to_string(page + 1) + " offset " + std::to_string(offset));
            std::error_code ignored;
            std::filesystem::remove(SealOf(Database()), ignored);
            std::string bytes = sound;
            bytes.replace(page * size_t(pageSize) + offset, garbage.size(), garbage);
            WriteBytes(Database(), bytes);
            for (const auto &command : std::vector<std::vector<std::string>>{
                     {"deskctl", "check"},
                     {"deskctl", "create", "WPFolder", "New", "OBJECTID=<New>", "<WP_DESKTOP>"},
                     {"deskrefresh", "/r"}}) {
                auto run = testsupport::Run(Program(command[0]), {command.begin() + 1, command.end()});
                if (run.exitCode == 0)
                    continue;
                ++refused;
                EXPECT_TRUE(OnePrintableLine(run.err)) << command[0] << ": " << run.err;
                EXPECT_FALSE(Contains(run.err, "***")) << command[0] << ": " << run.err;
            }
        }
    }
    EXPECT_GT(refused, 0u);
}

// ---- A read-only home ---------------------------------------------------------------------

// Makes the home read-only for the calling process and its children: a read-only bind mount
// in a mount namespace of its own when it is the superuser (whom file modes do not stop),
// else file modes. False when neither can be had.
bool MakeReadOnly(const std::filesystem::path &home)
{
    if (geteuid() != 0) {
        for (const auto &entry : std::filesystem::directory_iterator(home))
            chmod(entry.path().c_str(), entry.is_directory() ? 0500 : 0400);
        return chmod(home.c_str(), 0500) == 0;
    }
    return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, home.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

TEST_F(StateTest, ReadOnlyHomeReadsAndRefusesChangesAsReadOnly)
{
    ASSERT_EQ(testsupport::SetUpWorkstation(domain_, "alice"), "");
    ASSERT_EQ(testsupport::Run(Program("deskrefresh"), {"/r"}).exitCode, 0);
    const std::string desktop = Deskctl({"desktop", "--json"}).out;
    const auto listing = FolderListing(Home());

    const std::vector<std::vector<std::string>> commands = {
        {"deskctl", "desktop", "--json"},
        {"deskctl", "store", "--json"},
        {"deskctl", "check"},
        {"deskctl", "create", "WPFolder", "X", "OBJECTID=<X>", "<WP_DESKTOP>"},
        {"deskctl", "logoff"},
        {"deskrefresh", "/r"},
        {"deskrefresh"},
    };
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        nlohmann::json results = nlohmann::json::array();
        if (MakeReadOnly(Home()))
            for (const auto &command : commands) {
                auto run = testsupport::Run(Program(command[0]), {command.begin() + 1, command.end()});
                results.push_back({{"exit", run.exitCode}, {"out", run.out}, {"err", run.err}});
            }
        std::string text = results.dump();
        bool sent = write(channel[1], text.data(), text.size()) == ssize_t(text.size());
        _exit(sent ? 0 : 1);
    }
    close(channel[1]);
    std::string text = testsupport::DrainPipe(channel[0]);
    ASSERT_EQ(testsupport::Wait(child), 0);
    chmod(Home().c_str(), 0700);
    nlohmann::json results = nlohmann::json::parse(text);
    if (results.empty())
        GTEST_SKIP() << "this process cannot make a folder read-only";
    ASSERT_EQ(results.size(), commands.size());

    auto result = [&](size_t i) { return results[i]; };
    EXPECT_EQ(result(0)["exit"], 0) << result(0)["err"];
    EXPECT_EQ(result(0)["out"], desktop);
    EXPECT_EQ(result(1)["exit"], 0) << result(1)["err"];
    EXPECT_EQ(result(2)["exit"], 0) << result(2)["err"];
    EXPECT_TRUE(Contains(result(2)["out"], "is sound"));
    for (size_t change : {3, 4, 5}) {
        SCOPED_TRACE(commands[change][0] + " " + commands[change][1]);
        std::string err = result(change)["err"];
        EXPECT_EQ(result(change)["exit"], 1);
        EXPECT_EQ(Lines(err), 1u) << err;
        EXPECT_TRUE(Contains(err, "read-only")) << err;
        EXPECT_FALSE(Contains(err, "damaged")) << err;
    }
    EXPECT_TRUE(Contains(result(5)["err"], "deskrefresh: ")) << result(5)["err"];
    EXPECT_EQ(result(6)["exit"], 0) << "a run without changes needs no write: " << result(6)["err"];
    for (const auto &entry : std::filesystem::recursive_directory_iterator(Home()))
        chmod(entry.path().c_str(), entry.is_directory() ? 0700 : 0600);
    EXPECT_EQ(FolderListing(Home()), listing);
    EXPECT_EQ(Deskctl({"desktop", "--json"}).out, desktop);
}

// ---- Drafts of a dead init ----------------------------------------------------------------

struct DraftCase {
    const char *name;
    bool initFirst;                   // a workstation exists before the drafts
    std::vector<std::string> command; // what finds the drafts
};

TEST_F(StateTest, DraftsOfADeadInitAreClearedLiveOnesKept)
{
    const DraftCase cases[] = {
        {"by_init", false, {"init"}},
        {"by_open", true, {"create", "WPFolder", "F", "OBJECTID=<F>", "<WP_DESKTOP>"}},
    };
    for (const DraftCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(Home(), ignored);
        if (c.initFirst)
            Init();
        std::filesystem::create_directories(Home());
        std::filesystem::permissions(Home(), std::filesystem::perms::owner_all);
        const std::vector<std::string> dead = {"workstation.db.new-Dead01", "workstation.db.new-Dead01-wal",
                                               "workstation.db.new-Dead01-shm", "workstation.db.new-Gone02-wal"};
        for (const auto &name : dead)
            WriteBytes(Home() / name, "left by an init that was killed");
        // A draft being made: its maker holds it.
        const auto live = Home() / "workstation.db.new-Live03";
        int held = open(live.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE(held, 0);
        ASSERT_EQ(flock(held, LOCK_EX), 0);
        WriteBytes(Home() / "workstation.db.new-Live03-wal", "");

        auto run = Deskctl(c.command);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        for (const auto &name : dead)
            EXPECT_FALSE(std::filesystem::exists(Home() / name)) << name;
        EXPECT_TRUE(std::filesystem::exists(live));
        EXPECT_TRUE(std::filesystem::exists(Home() / "workstation.db.new-Live03-wal"));
        close(held);
    }
}

// ---- No writer past the lock, none over a change it did not see -------------------------

TEST_F(StateTest, RemovedLockFileLetsNoSecondWriterIn)
{
    Init();
    const auto marker = home_.path() / "holding";
    pid_t writer = testsupport::Start(Program("state_writer"), {"hold", marker.string(), "1500", "Held"});
    ASSERT_TRUE(testsupport::WaitForFile(marker, writer));
    std::error_code ignored;
    std::filesystem::remove(Home() / "workstation.lock", ignored);
    auto created = Deskctl({"create", "WPFolder", "Second", "OBJECTID=<Second>", "<WP_DESKTOP>"});
    EXPECT_EQ(created.exitCode, 0) << created.err;
    EXPECT_EQ(testsupport::Wait(writer), 0);
    EXPECT_TRUE(HasObject("<Held>"));
    EXPECT_TRUE(HasObject("<Second>")) << "the change made beside the run was lost";
}

// A database put in the place of the one a run read is not written over; the run fails.
TEST_F(StateTest, ReplacedDatabaseIsNotWrittenThrough)
{
    Init();
    const auto marker = home_.path() / "holding";
    pid_t writer = testsupport::Start(Program("state_writer"), {"hold", marker.string(), "300", "Held"});
    ASSERT_TRUE(testsupport::WaitForFile(marker, writer));
    const auto copy = Home() / "copy.db";
    std::filesystem::copy_file(Database(), copy);
    std::filesystem::rename(copy, Database());
    EXPECT_NE(testsupport::Wait(writer), 0);
    EXPECT_FALSE(HasObject("<Held>"));
    EXPECT_EQ(Deskctl({"check"}).exitCode, 0);
}

// A program that ignores the workstation's lock changes the file during a session: the
// session's write-back is refused rather than undoing that change.
TEST_F(SessionTest, ChangeByAnotherProgramIsNotWrittenOver)
{
    ASSERT_NE(WinCreateObject("WPFolder", "Mine", "OBJECTID=<Mine>", "<WP_DESKTOP>", 0), 0u);
    Sql(wks::StateDatabasePath(), "INSERT OR REPLACE INTO setting VALUES('logon_user', 'mallory')");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(workstation_->End());
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Contains(said, "could not save the run: ")) << said;
    EXPECT_TRUE(Contains(said, "changed by another program")) << said;
    EXPECT_EQ(wks::StateLogonUser().value_or(""), "mallory");
    EXPECT_FALSE(HasObject("<Mine>"));
}

// ---- A run whose changes were not saved fails ---------------------------------------------

TEST_F(StateTest, FailedCloseOrReleaseFailsTheRunAndKeepsThePreviousState)
{
    ASSERT_EQ(testsupport::SetUpWorkstation(domain_, "alice"), "");
    const std::string before = Deskctl({"desktop", "--json"}).out + Deskctl({"store", "--json"}).out;
    struct Failure {
        const char *service;
        int64_t result;
    };
    for (const Failure &failure : {Failure{"AppStoreClose", 1}, Failure{"WinTerminate", 0}}) {
        SCOPED_TRACE(failure.service);
        wks::FaultReset();
        wks::FaultInject(failure.service, 1, failure.result);
        wks::JournalStart();
        testing::internal::CaptureStderr();
        EXPECT_EQ(drivertest::RunEntry({"/r"}), 1u);
        std::string said = testing::internal::GetCapturedStderr();
        auto journal = wks::JournalTake();
        wks::JournalStop();
        EXPECT_EQ(Lines(said), 1u) << said;
        EXPECT_TRUE(Contains(said, "could not save the run: " + std::string(failure.service))) << said;
        EXPECT_EQ(testsupport::CountService(journal, "StateWriteBack"), 1u);
        EXPECT_EQ(Deskctl({"desktop", "--json"}).out + Deskctl({"store", "--json"}).out, before);
    }
    wks::FaultReset();
    EXPECT_EQ(drivertest::RunEntry({"/r"}), 0u);
    EXPECT_TRUE(HasObject("<ZRID_EDITOR>"));
}

TEST(BigRefresh, FileSizeLimitFailsTheRunAndKeepsThePreviousState)
{
    testsupport::TempHome home;
    auto domain = testsupport::WriteFile(home, "domain.toml", testsupport::BigDomain(300));
    ASSERT_EQ(testsupport::SetUpWorkstation(domain, testsupport::BIG_DOMAIN_USER), "");
    auto first = testsupport::Run(Program("deskrefresh"), {"/r"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const std::string before = Deskctl({"desktop", "--json"}).out + Deskctl({"store", "--json"}).out;
    std::filesystem::path database = wks::StateDatabasePath();

    auto limited = RunWithFileSizeLimit(Program("deskrefresh"), {"/r"}, 100 * 1024, home.path() / "err");
    EXPECT_EQ(limited.exitCode, 1);
    EXPECT_EQ(Lines(limited.err), 1u) << limited.err;
    EXPECT_TRUE(Contains(limited.err, "deskrefresh: " + database.string() + ": could not save the run: "))
        << limited.err;
    EXPECT_EQ(Deskctl({"desktop", "--json"}).out + Deskctl({"store", "--json"}).out, before);
    EXPECT_EQ(Deskctl({"check"}).exitCode, 0);

    auto next = testsupport::Run(Program("deskrefresh"), {"/r"});
    EXPECT_EQ(next.exitCode, 0) << next.err;
    EXPECT_EQ(Deskctl({"check"}).exitCode, 0);
}

} // namespace
