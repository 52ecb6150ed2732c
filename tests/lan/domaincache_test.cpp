// The record of a sound domain file kept between runs: a hit gives the record a new reading
// gives, and anything but the very bytes, name and code page it was kept for is no hit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/home.h"
#include "lan/domaincache.h"
#include "lan_fixture.h"
#include "support/programs.h"

namespace {

namespace fs = std::filesystem;

void ExpectSameParameters(const std::vector<wks::DomainParameter> &a, const std::vector<wks::DomainParameter> &b)
{
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].nameUcs, b[i].nameUcs);
        EXPECT_EQ(a[i].valueUcs, b[i].valueUcs);
    }
}

// Every member of both records, compared one by one.
void ExpectSameRecord(const wks::DomainRecord &a, const wks::DomainRecord &b)
{
    EXPECT_EQ(a.codePage, b.codePage);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.nameText, b.nameText);
    EXPECT_EQ(a.controllerText, b.controllerText);
    EXPECT_EQ(a.logonServerText, b.logonServerText);
    EXPECT_EQ(a.controller, b.controller);
    EXPECT_EQ(a.logonServer, b.logonServer);
    ASSERT_EQ(a.applications.size(), b.applications.size());
    for (size_t i = 0; i < a.applications.size(); ++i) {
        EXPECT_EQ(a.applications[i].id, b.applications[i].id);
        EXPECT_EQ(a.applications[i].idText, b.applications[i].idText);
        EXPECT_EQ(a.applications[i].title, b.applications[i].title);
        EXPECT_EQ(a.applications[i].icon, b.applications[i].icon);
        ExpectSameParameters(a.applications[i].parameters, b.applications[i].parameters);
    }
    ASSERT_EQ(a.users.size(), b.users.size());
    for (size_t i = 0; i < a.users.size(); ++i) {
        EXPECT_EQ(a.users[i].name, b.users[i].name);
        EXPECT_EQ(a.users[i].applications, b.users[i].applications);
        EXPECT_EQ(a.users[i].limitNotes, b.users[i].limitNotes);
        ASSERT_EQ(a.users[i].parameters.size(), b.users[i].parameters.size());
        for (const auto &[application, parameters] : a.users[i].parameters) {
            auto other = b.users[i].parameters.find(application);
            ASSERT_NE(other, b.users[i].parameters.end());
            ExpectSameParameters(parameters, other->second);
        }
    }
    EXPECT_EQ(a.applicationIndex, b.applicationIndex);
    EXPECT_EQ(a.userIndex, b.userIndex);
}

// A domain with what the examples lack: no logon server, user-level parameters, a user whose
// chain is cut (a limit note), a double-byte code page.
std::string CutChainDomain()
{
    return std::string(lantest::DOMAIN_HEAD) + "[applications.A]\ntitle = \"A\"\n[applications.A.parameters]\n" +
           "ZRC_FOLDER = \"TITLE=" + std::string(270, 'd') + "\"\n[applications.B]\ntitle = \"B\"\n" +
           "[users.bob]\napplications = [\"A\", \"B\"]\n[users.bob.parameters.B]\nZRC_SETUP_POST = \"X=1\"\n";
}

class DomainCache : public lantest::LanTest {
protected:
    void SetUp() override
    {
        LanTest::SetUp();
        std::string why;
        ASSERT_TRUE(wks::HomeEnsure(&why)) << why;
    }

    // The file's bytes and its record, read as a run reads them the first time.
    wks::DomainRecord Read(const fs::path &file, uint32_t codePage, std::string *document)
    {
        std::string refusal;
        EXPECT_TRUE(wks::DomainFileBytes(file, document, &refusal)) << refusal;
        std::vector<std::string> faults;
        std::optional<wks::DomainRecord> record = wks::DomainTextRead(*document, file.string(), codePage, &faults);
        EXPECT_TRUE(record) << ::testing::PrintToString(faults);
        return record.value_or(wks::DomainRecord{});
    }
};

TEST_F(DomainCache, AKeptRecordIsTheRecordOfANewReading)
{
    struct Row {
        fs::path file;
        uint32_t codePage;
    };
    std::vector<Row> rows = {{lantest::Example("office.toml"), 850},
                             {lantest::Example("office932.toml"), 932},
                             {testsupport::WriteFile(*home_, "cut.toml", CutChainDomain()), 850}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file.string());
        std::string document;
        wks::DomainRecord read = Read(row.file, row.codePage, &document);
        EXPECT_FALSE(wks::DomainCacheFind(row.file, document, row.codePage));
        wks::DomainCacheKeep(row.file, document, row.codePage, read);
        std::optional<wks::DomainRecord> kept = wks::DomainCacheFind(row.file, document, row.codePage);
        ASSERT_TRUE(kept);
        ExpectSameRecord(*kept, read);
        // A hit read as far as its names holds the record's names.
        std::optional<wks::DomainCacheHit> hit = wks::DomainCacheFindHit(row.file, document, row.codePage);
        ASSERT_TRUE(hit);
        EXPECT_EQ(hit->names.name, read.name);
        EXPECT_EQ(hit->names.nameText, read.nameText);
        EXPECT_EQ(hit->names.controllerText, read.controllerText);
        EXPECT_EQ(hit->names.logonServerText, read.logonServerText);
    }
    struct stat status {};
    ASSERT_EQ(::stat(wks::DomainCachePath().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(DomainCache, AnythingButTheKeptBytesNameAndCodePageIsNoHit)
{
    fs::path file = lantest::Example("office.toml");
    std::string document;
    wks::DomainRecord read = Read(file, 850, &document);
    wks::DomainCacheKeep(file, document, 850, read);
    ASSERT_TRUE(wks::DomainCacheFind(file, document, 850));

    std::string changed = document;
    changed[changed.find("EDITOR")] = 'F'; // the same size, another domain
    EXPECT_FALSE(wks::DomainCacheFind(file, changed, 850));
    EXPECT_FALSE(wks::DomainCacheFind(file, document + "\n", 850));
    EXPECT_FALSE(wks::DomainCacheFind(file, document, 437));
    EXPECT_FALSE(wks::DomainCacheFind(home_->path() / "office.toml", document, 850));
}

TEST_F(DomainCache, ADamagedOrUntrustedKeptRecordIsNoHit)
{
    fs::path file = lantest::Example("office.toml");
    std::string document;
    wks::DomainRecord read = Read(file, 850, &document);
    fs::path cache = wks::DomainCachePath();
    struct Row {
        const char *name;
        void (*damage)(const fs::path &cache);
    };
    const Row rows[] = {
        {"cut short", [](const fs::path &c) { fs::resize_file(c, fs::file_size(c) / 2); }},
        {"one byte changed",
         [](const fs::path &c) {
             std::string bytes = testsupport::FileBytes(c);
             bytes[bytes.size() / 2] ^= 0x20;
             std::ofstream(c, std::ios::binary | std::ios::trunc) << bytes;
         }},
        {"empty", [](const fs::path &c) { fs::resize_file(c, 0); }},
        {"writable by its group", [](const fs::path &c) { fs::permissions(c, fs::perms::group_write, fs::perm_options::add); }},
        {"a link to the kept record",
         [](const fs::path &c) {
             fs::rename(c, c.string() + ".elsewhere");
             fs::create_symlink(c.string() + ".elsewhere", c);
         }},
        {"another user's", [](const fs::path &c) { ASSERT_EQ(::chown(c.c_str(), ::geteuid() + 1, ::getegid()), 0); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name) == "another user's" && ::geteuid() != 0)
            continue; // only root can give a file away
        fs::remove(cache.string() + ".elsewhere");
        wks::DomainCacheKeep(file, document, 850, read);
        ASSERT_TRUE(wks::DomainCacheFind(file, document, 850));
        row.damage(cache);
        EXPECT_FALSE(wks::DomainCacheFind(file, document, 850));
        fs::remove(cache);
    }
}

// The names come from the head alone, which has a digest of its own; the record is read
// later from the very file the head came from, and only whole.
TEST_F(DomainCache, AHitsRecordIsReadFromTheFileItsNamesCameFrom)
{
    fs::path file = lantest::Example("office.toml");
    std::string document;
    wks::DomainRecord read = Read(file, 850, &document);
    fs::path cache = wks::DomainCachePath();
    auto changeByte = [&](size_t at) {
        std::string bytes = testsupport::FileBytes(cache);
        bytes[at] ^= 0x20;
        std::ofstream(cache, std::ios::binary | std::ios::trunc) << bytes;
    };

    wks::DomainCacheKeep(file, document, 850, read);
    changeByte(40); // inside the head
    EXPECT_FALSE(wks::DomainCacheFindHit(file, document, 850));

    wks::DomainCacheKeep(file, document, 850, read);
    std::optional<wks::DomainCacheHit> hit = wks::DomainCacheFindHit(file, document, 850);
    ASSERT_TRUE(hit);
    changeByte(static_cast<size_t>(fs::file_size(cache)) - 100); // inside the record
    EXPECT_FALSE(wks::DomainCacheHitRecord(*hit));

    wks::DomainCacheKeep(file, document, 850, read);
    hit = wks::DomainCacheFindHit(file, document, 850);
    ASSERT_TRUE(hit);
    ASSERT_TRUE(wks::DomainCacheHitRecord(*hit));
    wks::DomainCacheKeep(file, document, 850, read); // the same bytes, another file
    EXPECT_FALSE(wks::DomainCacheHitRecord(*hit));
}

// Every prefix of a record, and a record whose user names an application it does not hold,
// decodes to nothing; the bytes are never read past their end.
TEST(DomainRecordBytes, AnythingButAWholeConsistentRecordDecodesToNothing)
{
    std::vector<std::string> faults;
    std::optional<wks::DomainRecord> record = wks::DomainTextRead(CutChainDomain(), "cut.toml", 932, &faults);
    ASSERT_TRUE(record) << ::testing::PrintToString(faults);
    std::string bytes = wks::DomainRecordEncode(*record);
    ASSERT_TRUE(wks::DomainRecordDecode(bytes));
    for (size_t size = 0; size < bytes.size(); ++size) {
        std::string prefix = bytes.substr(0, size); // its own block, so that a read past it is seen
        ASSERT_FALSE(wks::DomainRecordDecode(prefix)) << size;
    }
    EXPECT_FALSE(wks::DomainRecordDecode(bytes + '\0'));
    record->users[0].applications[0] = record->applications.size();
    EXPECT_FALSE(wks::DomainRecordDecode(wks::DomainRecordEncode(*record)));
}

// A run whose domain file changed under its kept record, even with its size and its
// modification time put back, serves the new file; one whose file is unchanged serves the
// kept record.
TEST_F(DomainCache, ARunServesAFileChangedWithItsTimePutBack)
{
    auto domain = [](const char *title) {
        return std::string(lantest::DOMAIN_HEAD) + "[applications.A]\ntitle = \"" + title +
               "\"\n[users.bob]\napplications = [\"A\"]\n";
    };
    fs::path file = testsupport::WriteFile(*home_, "site.toml", domain("Alpha"));
    unsetenv("WKS_DOMAIN");
    ASSERT_EQ(testsupport::SetUpWorkstation(file, "bob"), "");
    auto refreshedTitles = [&] {
        testsupport::ProgramResult refresh = testsupport::Run(testsupport::Program("deskrefresh"), {"/r"});
        EXPECT_EQ(refresh.exitCode, 0) << refresh.err;
        return testsupport::Run(testsupport::Program("deskctl"), {"store"}).out;
    };
    EXPECT_NE(refreshedTitles().find("Alpha"), std::string::npos);
    ASSERT_TRUE(fs::exists(wks::DomainCachePath()));

    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    std::ofstream(file, std::ios::trunc) << domain("Omega");
    struct timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    EXPECT_NE(refreshedTitles().find("Omega"), std::string::npos);
    EXPECT_NE(refreshedTitles().find("Omega"), std::string::npos);
}

} // namespace
