// The profile and store of a session read when first asked for: the same answers as a read
// of the whole state at the open, of the same committed state, and a commit by another
// program in between refused, with the file left for the next session's full check.
#include "state_fixture.h"

#include <sstream>

#include "state/session.h"
#include "support/sql.h"

namespace {

using namespace statetest;
using testsupport::Program;

std::string SealOf(const std::filesystem::path &database) { return database.string() + "-seal"; }

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Everything an image holds, as text, so that two reads are compared field by field.
std::string Dump(const wks::StateImage &image)
{
    std::ostringstream text;
    text << "settings " << image.domainFile << '|' << image.codePage << '|' << image.logonUser << '|'
         << image.lastProfileHandle << '|' << image.domainController << '\n';
    text << "next " << image.nextPosition << '\n';
    for (const auto &[position, app] : image.applicationOrder) {
        const wks::ProfileSection &section = image.profile.at(app);
        text << "app " << position << ' ' << section.position << ' ' << app << '\n';
        for (const auto &[keyPosition, key] : section.order)
            text << "  " << keyPosition << ' ' << key << '=' << section.entries.at(key).value << '\n';
    }
    for (const wks::StoreApplication &application : image.store) {
        text << "store " << application.id << '\n';
        for (const wks::StoreValue &value : application.values)
            text << "  value " << value.name << '=' << value.data << '\n';
        for (const wks::StoreParameter &parameter : application.parameters)
            text << "  parameter " << parameter.level << ' ' << parameter.name << '=' << parameter.value << '\n';
    }
    return text.str();
}

// The settings part of Dump.
std::string SettingsDump(const wks::StateImage &image)
{
    std::string whole = Dump(image);
    return whole.substr(0, whole.find('\n') + 1);
}

class RecordsRead : public StateTest {
protected:
    // A workstation with a refreshed desktop, a store and an object of the user's own,
    // sealed by the last session.
    void SetUpDesktop()
    {
        ASSERT_EQ(testsupport::SetUpWorkstation(domain_, "alice"), "");
        ASSERT_EQ(testsupport::Run(Program("deskrefresh"), {"/r"}).exitCode, 0);
        auto made = testsupport::Run(Program("deskctl"),
                                     {"create", "WPFolder", "Own", "OBJECTID=<Own>", "<WP_DESKTOP>"});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        ASSERT_TRUE(std::filesystem::exists(SealOf(Database())));
    }
};

struct Opening {
    const char *name;
    bool recordsWhenAsked; // as the run's calls open it
    bool sealed;           // the seal the last session wrote is left in place
    bool recordsLeft;      // the profile and store wait for their first use
};

const Opening OPENINGS[] = {
    {"when asked, sealed", true, true, true},
    {"when asked, without a seal", true, false, false},
    {"whole, sealed", false, true, false},
    {"whole, without a seal", false, false, false},
};

// However the session opens, it ends up with the state a view of the committed file reads,
// and the profile calls answer alike.
TEST_F(RecordsRead, GiveTheAnswersOfAWholeRead)
{
    SetUpDesktop();
    std::string why;
    std::optional<wks::StateImage> committed = wks::StateReadCommitted(false, &why);
    ASSERT_TRUE(committed) << why;
    ASSERT_GT(committed->store.size(), 0u);
    ASSERT_EQ(committed->profile.size(), 3u);
    const std::string expected = Dump(*committed);
    std::optional<std::vector<std::string>> picture;
    for (const Opening &row : OPENINGS) {
        SCOPED_TRACE(row.name);
        if (!row.sealed)
            std::filesystem::remove(SealOf(Database()));
        ASSERT_EQ(std::filesystem::exists(SealOf(Database())), row.sealed);
        ASSERT_TRUE(wks::SessionAcquire(&why, row.recordsWhenAsked)) << why;
        {
            auto lock = wks::SessionLock();
            EXPECT_EQ(wks::sessionImage == nullptr, row.recordsLeft);
            ASSERT_NE(wks::SessionSettings(), nullptr);
            EXPECT_EQ(SettingsDump(*wks::SessionSettings()), SettingsDump(*committed));
        }
        // The profile calls of the run are the first to ask.
        std::vector<std::string> seen = Picture();
        {
            auto lock = wks::SessionLock();
            ASSERT_NE(wks::SessionImage(), nullptr);
            EXPECT_EQ(Dump(*wks::SessionImage()), expected);
        }
        if (picture)
            EXPECT_EQ(seen, *picture);
        else
            picture = seen;
        ASSERT_TRUE(wks::SessionRelease(&why, true)) << why;
    }
    EXPECT_GT(picture->size(), NEW_DESKTOP.size());
}

// Another program that commits (past the workstation's lock) before the records are read:
// they are not read from a state other than the one the session opened on; the session
// writes nothing and leaves no seal, so the next session checks the file in full and finds
// the damage the other program left.
TEST_F(RecordsRead, AfterAnotherProgramsCommitAreRefused)
{
    SetUpDesktop();
    HAB anchor = WinInitialize(0);
    ASSERT_NE(anchor, 0u);
    {
        auto lock = wks::SessionLock();
        ASSERT_EQ(wks::sessionImage, nullptr) << "the records wait for their first use";
    }
    testsupport::Sql(Database(), "INSERT INTO profile_value(application, key, position, value)"
                                 " VALUES(CAST('PM_Abstract:Objects' AS BLOB), CAST('x' AS BLOB), -1, x'00')");
    EXPECT_EQ(ReadProfile("PM_Workplace:Location", "<WP_DESKTOP>"), std::nullopt);
    {
        auto lock = wks::SessionLock();
        EXPECT_EQ(wks::SessionImage(), nullptr);
        EXPECT_NE(wks::SessionSettings(), nullptr);
    }
    std::string why;
    EXPECT_FALSE(wks::SessionAcquire(&why)) << "a second user of the session cannot have it whole either";
    EXPECT_TRUE(Contains(why, "changed by another program")) << why;
    EXPECT_TRUE(WinTerminate(anchor));
    EXPECT_FALSE(std::filesystem::exists(SealOf(Database())));

    EXPECT_FALSE(wks::SessionAcquire(&why, true));
    EXPECT_TRUE(Contains(why, "is damaged (a damaged profile value)")) << why;
    auto run = testsupport::Run(Program("deskrefresh"), {});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "is damaged")) << run.err;
}

} // namespace
