// Many workstations and replication: fifty workstations refresh at once from one slapd;
// workstations that list a replica first and the provider second see an import after
// replication, and the provider when the replica is down.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "directory_fixture.h"

namespace {

using ldaptest::DirectoryTest;
using testsupport::Program;
using testsupport::RunProgram;

// The first test starts fifty deskrefresh programs together against the already filled
// ou=office,dc=test and compares what each workstation ends up with. The second builds a replica
// of the same provider, imports three times, waits for replication after the first two and stops
// the replica before the third. These lists are the programs expected per user. EXPECT_EQ on
// vectors also compares order, and ProgramIds does not give the order of office.toml: alice's
// EDITOR, SHEET, MAIL, CLOCK come back with CLOCK first.
const std::vector<std::string> ALICE = {"<ZRID_CLOCK>", "<ZRID_EDITOR>", "<ZRID_MAIL>", "<ZRID_SHEET>"};
const std::vector<std::string> BOB = {"<ZRID_EDITOR>", "<ZRID_LEDGER>", "<ZRID_MAIL>", "<ZRID_SHEET>"};
const std::vector<std::string> GUEST = {"<ZRID_CLOCK>"};

class ManyWorkstations : public DirectoryTest {};

TEST_F(ManyWorkstations, FiftyRefreshAtOnce)
{
    constexpr int WORKSTATIONS = 50;
    // Workstation i belongs to user i % 3: 0 is alice's, 1 bob's, 2 guest's, 3 alice's again, up
    // to 49, which is bob's. Neighbours therefore expect different programs, and an answer mixed
    // up between them shows.
    const std::pair<const char *, const std::vector<std::string> *> users[] = {
        {"alice", &ALICE}, {"bob", &BOB}, {"guest", &GUEST}};
    std::string url = Url("ou=office,dc=test");
    for (int i = 0; i < WORKSTATIONS; ++i)
        SetUpWorkstation(home_->path() / ("ws" + std::to_string(i)), url, users[i % 3].first);

    std::vector<pid_t> running;
    for (int i = 0; i < WORKSTATIONS; ++i) {
        // WKS_HOME belongs to this whole process and a child takes it over when it starts, so it
        // is set anew before each Start. No child is waited for in this loop, or the refreshes
        // would run one after another.
        setenv("WKS_HOME", (home_->path() / ("ws" + std::to_string(i))).c_str(), 1);
        running.push_back(testsupport::Start(Program("deskrefresh"), {"/r"}));
    }
    for (int i = 0; i < WORKSTATIONS; ++i)
        EXPECT_EQ(testsupport::Wait(running[i]), 0) << "workstation " << i;
    for (int i = 0; i < WORKSTATIONS; ++i) {
        // ProgramIds takes no folder, so WKS_HOME has to point at the workstation again before
        // each look.
        setenv("WKS_HOME", (home_->path() / ("ws" + std::to_string(i))).c_str(), 1);
        EXPECT_EQ(ProgramIds(), *users[i % 3].second) << "workstation " << i << " of " << users[i % 3].first;
    }
}

// alice's assigned applications as a directory answers for them, "" when it does not.
std::string Assignment(const std::string &url, const std::string &base)
{
    std::string why;
    std::optional<wks::DirectorySettings> settings = wks::DirectorySettingsRead(url, &why);
    int code = 0;
    std::unique_ptr<wks::DirectoryConnection> connection =
        settings ? wks::DirectoryConnection::Open(*settings, &code, &why) : nullptr;
    std::vector<wks::DirectoryEntry> entries;
    // The tests run left to right, so a missing connection is never searched. A bad URL, a failed
    // search and an absent entry all end as "".
    if (!connection || connection->Search("uid=alice,ou=users," + base, "base", "(objectClass=*)", {"zrAssignedApp"}, &entries) != 0 || entries.empty())
        return "";
    std::string assigned;
    for (const std::string &value : entries.front().Values("zrassignedapp"))
        assigned += value + " ";
    return assigned;
}

// Waits at most 60 s for the replica to show alice's assignment as the provider does.
bool Replicated(const std::string &replica, const std::string &provider, const std::string &base)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Read once, before the wait: the import must be finished by now, and a later change at the
    // provider is not noticed.
    std::string wanted = Assignment(provider, base);
    while (std::chrono::steady_clock::now() < deadline) {
        // Without the check for empty, two servers that both fail to answer would compare equal
        // and count as replicated.
        if (!wanted.empty() && Assignment(replica, base) == wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class Replication : public DirectoryTest {};

TEST_F(Replication, WorkstationsAskTheReplicaFirstAndTheProviderWhenItIsDown)
{
    std::string why;
    std::optional<testsupport::Slapd> replica =
        testsupport::SlapdStart(home_->path() / "replica", {"ldap://127.0.0.1:" + std::to_string(server_.port)}, &why);
    ASSERT_TRUE(replica) << why;
    // An ASSERT that fails returns from the test at once; the destructor stops the replica on that
    // way out too.
    struct StopReplica {
        pid_t pid;
        ~StopReplica() { testsupport::SlapdStop(pid); }
    } stopReplica{replica->pid};

    std::string base = FreshBase("replicated");
    std::string office = testsupport::FileBytes(testsupport::Example("office.toml"));
    // Each call starts from the untouched office text, so changes do not add up, but it writes the
    // same office-now.toml: import one result before making the next. The argument carries its own
    // quotes, as in "SHEET", "CLOCK". If office.toml no longer holds the line in from, find gives
    // npos and replace throws std::out_of_range.
    auto assign = [&](const std::string &applications) {
        std::string text = office;
        const std::string from = R"(applications = ["EDITOR", "SHEET", "MAIL", "CLOCK"])";
        text.replace(text.find(from), from.size(), "applications = [" + applications + "]");
        return testsupport::WriteFile(*home_, "office-now.toml", text);
    };
    ASSERT_EQ(Import(testsupport::Example("office.toml"), Url(base)), "");
    ASSERT_TRUE(Replicated(replica->Url(base), Url(base), base));

    SetUpWorkstation(home_->path() / "ws", replica->Url(base) + " " + Url(base), "alice");
    Refresh();
    EXPECT_EQ(ProgramIds(), ALICE);

    // An import to the provider reaches the workstations through the replica.
    ASSERT_EQ(Import(assign(R"("SHEET", "CLOCK")"), Url(base)), "");
    // The replica is asked first, so a refresh before this point could still get the old four
    // applications.
    ASSERT_TRUE(Replicated(replica->Url(base), Url(base), base));
    Refresh();
    EXPECT_EQ(ProgramIds(), (std::vector<std::string>{"<ZRID_CLOCK>", "<ZRID_SHEET>"}));

    // With the replica down they are answered by the provider, which has the newest.
    ASSERT_TRUE(testsupport::SlapdStop(replica->pid));
    // Imported only after the replica has stopped, so LEDGER can come from nowhere but the
    // provider.
    ASSERT_EQ(Import(assign(R"("LEDGER", "CLOCK")"), Url(base)), "");
    std::vector<std::string> trace = Refresh();
    // A single bind with result 0: the replica that is down adds no failed LdapBind of its own to
    // the trace.
    EXPECT_EQ(Results(trace, "LdapBind"), std::vector<std::string>{"0"});
    EXPECT_EQ(ProgramIds(), (std::vector<std::string>{"<ZRID_CLOCK>", "<ZRID_LEDGER>"}));
}

} // namespace
