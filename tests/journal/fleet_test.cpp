// Every run in the journal: the entry a run makes (its outcome, MESSAGE_ID and fields), read
// back from real journal files by journalctl, and deskctl fleet's report of a site's runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <systemd/sd-journal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/runjournal.h"
#include "state/runrecord.h"
#include "support/journalfiles.h"
#include "support/programs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ExportEntry;

// Both constants count microseconds, the unit of journal timestamps, while the run rows below use
// milliseconds. The ull suffix keeps the product in 64 bits: a day is 86,400,000,000, more than 32
// bits hold.
constexpr uint64_t DAY_US = 86400ull * 1000000;
// Midnight, so T0 plus whole days gives round times: T0 + 2 * DAY_US is 2027-01-03T00:00:00Z,
// which the fleet tests compare as text.
constexpr uint64_t T0 = 1798761600ull * 1000000; // 2027-01-01T00:00:00Z

// Gives the first of the two usual places that exists, or an empty path when neither does. The
// caller has to check for the empty path before it runs the program.
fs::path Journalctl()
{
    for (const char *candidate : {"/usr/bin/journalctl", "/bin/journalctl"})
        if (fs::exists(candidate))
            return candidate;
    return {};
}

// ---- The entry of a run --------------------------------------------------------------------

TEST(RunEntry, OutcomeMessageIdAndDomainFollowTheRun)
{
    // One run and the entry expected of it: the members up to copySavedMs are input, those from
    // outcome on are what must come out.
    struct Case {
        const char *name;
        uint32_t exitCode;
        std::string failure;
        // Passed in the context and not read from the exit code: exit 2453 without it is expected
        // as Failed, exit 1 with it as Refused.
        bool refused;
        bool directory;
        // In milliseconds since the epoch, while copyAge below is in whole seconds. No value means
        // that no offline copy was involved, and the entry must then have no age either.
        std::optional<int64_t> copySavedMs;
        wks::RunOutcome outcome;
        const char *messageId;
        const char *domainKind;
        std::optional<int64_t> copyAge;
    };
    // A fixed time instead of the clock makes the ages exact: a copy saved at now - 7200000 ms is
    // 7200 seconds old, one saved nine days before is 777600.
    const int64_t now = 1798800000000;
    // Exit code 0 does not settle the outcome: with it the cases expect Done, Offline and Failed.
    // Nor does a failure text, since the domain limit has one and stays Done. A copy that was used
    // gives the kind "copy"; one that was too old leaves "directory" but still reports its age.
    const Case cases[] = {
        {"done from a file", 0, "", false, false, std::nullopt, wks::RunOutcome::Done, wks::RUN_MESSAGE_DONE, "file",
         std::nullopt},
        {"done from a directory", 0, "", false, true, std::nullopt, wks::RunOutcome::Done, wks::RUN_MESSAGE_DONE,
         "directory", std::nullopt},
        {"from the offline copy", 0, "from the copy of 2027-01-01T10:00:00Z: no server answered", false, true,
         now - 7200000, wks::RunOutcome::Offline, wks::RUN_MESSAGE_OFFLINE, "copy", 7200},
        {"the copy too old: the failure path, exit 0", 0,
         "the domain could not be reached: no server answered; the offline copy of 2026-12-20T10:00:00Z is older "
         "than 7 days",
         false, true, now - 9 * 86400000ll, wks::RunOutcome::Failed, wks::RUN_MESSAGE_FAILED, "directory",
         9 * 86400},
        {"a domain limit is no failure", 0, "a folder definition is longer than 260 bytes", false, false,
         std::nullopt, wks::RunOutcome::Done, wks::RUN_MESSAGE_DONE, "file", std::nullopt},
        {"the workstation query failed", 2453, "the domain controller cannot be reached", false, false, std::nullopt,
         wks::RunOutcome::Failed, wks::RUN_MESSAGE_FAILED, "file", std::nullopt},
        {"the wait for another run ran out", 1, "another run still held the workstation after 300 seconds", true,
         false, std::nullopt, wks::RunOutcome::Refused, wks::RUN_MESSAGE_REFUSED, "file", std::nullopt},
    };
    // Collects the expected ids of the seven cases. Done occurs three times and Failed twice, so a
    // set of four shows that no two outcomes share an id.
    std::set<std::string> ids;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wks::RunRow row;
        row.refresh = true;
        row.user = "alice";
        row.exitCode = c.exitCode;
        row.failure = c.failure;
        row.applications = 4;
        row.objectsCreated = 3;
        // 1250 ms before the end, which must come back as durationMs and as
        // DESKREFRESH_DURATION_MS.
        row.startedMs = now - 1250;
        row.endedMs = now;
        wks::RunEndContext context;
        context.refused = c.refused;
        context.directory = c.directory;
        context.domain = c.directory ? "ldap://ldap.example.org/ou=office" : "/srv/office.toml";
        context.copySavedMs = c.copySavedMs;
        context.nowMs = now;
        context.host = "ws-017";
        wks::RunJournalEntry entry = wks::RunJournalEntryOf(row, context);
        EXPECT_EQ(entry.outcome, c.outcome);
        EXPECT_EQ(entry.domainKind, c.domainKind);
        EXPECT_EQ(entry.copyAgeSeconds, c.copyAge);
        EXPECT_EQ(entry.durationMs, 1250);
        // The text is handed on unchanged whatever the outcome, so a Done run that met a domain
        // limit still tells of it.
        EXPECT_EQ(entry.cause, c.failure);
        std::vector<std::string> fields = wks::RunJournalFields(entry);
        // Has to stop the test here, because the next check reads fields[0].
        ASSERT_FALSE(fields.empty());
        // The id must be the first field, not just one among them.
        EXPECT_EQ(fields[0], std::string("MESSAGE_ID=") + c.messageId);
        // The way back from the id to the outcome, so the two mappings cannot drift apart.
        EXPECT_EQ(wks::RunOutcomeFromMessageId(c.messageId), c.outcome);
        ids.insert(c.messageId);
        // Each text is compared with a whole field, so DESKREFRESH_APPLICATIONS=4 would not be
        // satisfied by a value of 40.
        for (const char *field : {"DESKREFRESH_USER=alice", "DESKREFRESH_HOST=ws-017", "DESKREFRESH_APPLICATIONS=4",
                                  "DESKREFRESH_OBJECTS_CREATED=3", "DESKREFRESH_DURATION_MS=1250",
                                  "DESKREFRESH_KIND=refresh"})
            EXPECT_NE(std::find(fields.begin(), fields.end(), field), fields.end()) << field;
    }
    EXPECT_EQ(ids.size(), 4u) << "each outcome has a MESSAGE_ID of its own";
}

// The fields as journalctl reads them from a journal file that systemd's own tool wrote:
// line breaks, '=' and UTF-8 in a value come back as sent, and journalctl finds an outcome
// by its MESSAGE_ID.
TEST(RunEntry, FieldsReadBackThroughJournalctl)
{
    fs::path journalctl = Journalctl();
    // A missing journalctl fails this test and does not skip it, unlike the missing journal socket
    // in ReachesTheRunningJournal.
    ASSERT_FALSE(journalctl.empty()) << "journalctl is not installed (systemd)";
    testsupport::TempHome home;
    wks::RunJournalEntry failed;
    failed.outcome = wks::RunOutcome::Failed;
    failed.message = "refresh for 山田: exit 2453";
    failed.user = "山田";
    failed.host = "ws-1";
    failed.exitCode = 2453;
    failed.cause = "the domain could not be reached: a=b\nsecond line";
    // The second entry keeps its default outcome. It is there so that the search by MESSAGE_ID has
    // something to leave out.
    wks::RunJournalEntry done;
    done.user = "bob";
    done.host = "ws-2";
    std::string text;
    testsupport::AppendExportEntry(&text, {T0, "ws-1", wks::RunJournalFields(failed)}, 0);
    testsupport::AppendExportEntry(&text, {T0 + 1000000, "ws-2", wks::RunJournalFields(done)}, 1);
    fs::path folder = home.path() / "remote";
    // WriteJournalFile gives an empty string on success and otherwise a text, which the failed
    // comparison prints. The file gets a folder of its own because journalctl is pointed at a
    // directory.
    ASSERT_EQ(testsupport::WriteJournalFile(folder / "remote.journal", text), "");

    testsupport::ProgramResult found =
        testsupport::Run(journalctl, {"--directory", folder.string(), "-o", "json",
                                      std::string("MESSAGE_ID=") + wks::RUN_MESSAGE_FAILED});
    ASSERT_EQ(found.exitCode, 0) << found.err;
    // With -o json journalctl writes one object on each line. The line break inside the cause is
    // escaped in JSON, so cutting the output at '\n' does not split an entry.
    std::vector<json> entries;
    for (size_t at = 0, end; (end = found.out.find('\n', at)) != std::string::npos; at = end + 1)
        entries.push_back(json::parse(found.out.substr(at, end - at)));
    ASSERT_EQ(entries.size(), 1u) << found.out;
    EXPECT_EQ(entries[0]["DESKREFRESH_USER"], "山田");
    // Journal fields are text, so numbers come back as JSON strings.
    EXPECT_EQ(entries[0]["DESKREFRESH_EXIT_CODE"], "2453");
    EXPECT_EQ(entries[0]["DESKREFRESH_OUTCOME"], "failed");
    EXPECT_EQ(entries[0]["DESKREFRESH_CAUSE"], failed.cause);
    EXPECT_EQ(entries[0]["SYSLOG_IDENTIFIER"], "deskrefresh");
    // 3 is the syslog level "err"; a failed run is to be found by priority as well.
    EXPECT_EQ(entries[0]["PRIORITY"], "3");
}

// The datagram a socket in the journal's place receives holds every field in the native
// form: plain "NAME=value" lines, and a value with a line break framed by its size.
TEST(RunEntry, TheDatagramHoldsEveryFieldInTheJournalsNativeForm)
{
    testsupport::TempHome home;
    std::string path = (home.path() / "journal-socket").string();
    // The socket must be bound before the entry is sent, as a datagram to a path without a socket
    // is refused. The second send below relies on just that.
    int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that at least one zero byte of the cleared address remains after the
    // copied path and ends it.
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    wks::RunJournalEntry entry;
    entry.outcome = wks::RunOutcome::Failed;
    entry.user = "山田";
    entry.cause = "the directory did not answer\nthen the copy was too old";
    ASSERT_TRUE(wks::RunJournalSendTo(path, entry));
    std::string datagram(65536, '\0');
    // A local datagram is already queued when the send returns, so there is nothing to wait for.
    // MSG_DONTWAIT makes a missing one an error here instead of a test that hangs.
    ssize_t got = ::recv(listener, datagram.data(), datagram.size(), MSG_DONTWAIT);
    ::close(listener);
    ASSERT_GT(got, 0);
    // Cuts the buffer to what arrived; the loop below takes the string's size as the end of the
    // data.
    datagram.resize(static_cast<size_t>(got));
    EXPECT_FALSE(wks::RunJournalSendTo((home.path() / "nobody-listens").string(), entry));

    // Read back as the journal reads its socket.
    std::vector<std::string> fields;
    for (size_t at = 0; at < datagram.size();) {
        size_t end = datagram.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "a field runs past the datagram";
        std::string line = datagram.substr(at, end - at);
        // A line with '=' is a whole field. A line without it is only the name of a framed one:
        // name, line break, eight size bytes, the value, line break.
        if (line.find('=') != std::string::npos) {
            fields.push_back(line);
            at = end + 1;
            continue;
        }
        // The line break at end and the eight size bytes after it must lie in the datagram before
        // they are read.
        ASSERT_LE(end + 9, datagram.size());
        // The size is little-endian, so the loop takes the highest byte first. The cause here is
        // 54 bytes long: its size bytes are 0x36 and seven zeros, and the zeros shift through
        // before 0x36 is added.
        uint64_t size = 0;
        for (int i = 7; i >= 0; --i)
            size = (size << 8) | static_cast<unsigned char>(datagram[end + 1 + static_cast<size_t>(i)]);
        size_t value = end + 9;
        ASSERT_LE(value + size + 1, datagram.size());
        EXPECT_EQ(datagram[value + size], '\n');
        // Joined again as NAME=value, the form RunJournalFields gives, so both lists can be
        // compared directly.
        fields.push_back(line + "=" + datagram.substr(value, size));
        at = value + size + 1;
    }
    // Compares order and number too: a field lost, doubled or moved on its way fails here.
    EXPECT_EQ(fields, wks::RunJournalFields(entry));
    EXPECT_NE(std::find(fields.begin(), fields.end(), "DESKREFRESH_CAUSE=" + entry.cause), fields.end());
}

// A journal that runs takes the entry as it is sent; without one (a container, a CI
// machine) the case is skipped.
TEST(RunEntry, ReachesTheRunningJournal)
{
    if (!fs::exists("/run/systemd/journal/socket"))
        GTEST_SKIP() << "no journal runs on this machine (/run/systemd/journal/socket is missing)";
    wks::RunJournalEntry entry;
    // The process id ties the entry to this test process, so the match below does not settle for
    // one of another process running beside it.
    entry.user = "fleet-test-" + std::to_string(::getpid());
    entry.host = wks::RunJournalHost();
    ASSERT_TRUE(wks::RunJournalSend(entry));
    sd_journal *journal = nullptr;
    ASSERT_GE(sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY), 0);
    std::string match = "DESKREFRESH_USER=" + entry.user;
    sd_journal_add_match(journal, match.data(), match.size());
    bool seen = false;
    // The journal stores entries some time after the send returns. Up to 50 waits of 100000
    // microseconds allow it about five seconds, and a wait ends early when the journal changes.
    for (int attempt = 0; attempt < 50 && !seen; ++attempt) {
        // Each attempt starts again from the head, so it does not matter where the previous one
        // stopped.
        sd_journal_seek_head(journal);
        seen = sd_journal_next(journal) > 0;
        if (!seen)
            sd_journal_wait(journal, 100000);
    }
    sd_journal_close(journal);
    EXPECT_TRUE(seen) << "the entry did not reach the journal";
}

// ---- deskctl fleet ---------------------------------------------------------------------------

class Fleet : public testing::Test {
protected:
    // A refresh entry of a workstation's user, as a run sends it.
    static ExportEntry Run(uint64_t at, const std::string &host, const std::string &user, wks::RunOutcome outcome,
                           int64_t durationMs, const std::string &cause = "", uint32_t exitCode = 0,
                           std::optional<int64_t> copyAge = std::nullopt)
    {
        wks::RunJournalEntry entry;
        entry.outcome = outcome;
        entry.host = host;
        entry.user = user;
        entry.cause = cause;
        entry.exitCode = exitCode;
        entry.durationMs = durationMs;
        entry.copyAgeSeconds = copyAge;
        entry.domainKind = outcome == wks::RunOutcome::Offline ? "copy" : "directory";
        return ExportEntry{at, host, wks::RunJournalFields(entry)};
    }
    // Writes the entries into one journal file in a folder named after the site and returns the
    // folder, as --journal takes it. Entries need not be in order of time: north ends with one
    // from the first day. A failed write is reported by EXPECT, since ASSERT cannot be used in a
    // function that returns a value.
    fs::path Journal(const std::string &name, const std::vector<ExportEntry> &entries)
    {
        std::string text;
        for (size_t i = 0; i < entries.size(); ++i)
            testsupport::AppendExportEntry(&text, entries[i], i);
        fs::path folder = home_.path() / name;
        std::string why = testsupport::WriteJournalFile(folder / "remote.journal", text);
        EXPECT_EQ(why, "");
        return folder;
    }
    testsupport::ProgramResult Deskctl(const std::vector<std::string> &arguments)
    {
        // The qualification is needed: inside this class plain Run is the function that builds an
        // entry.
        return testsupport::Run(testsupport::Program("deskctl"), arguments);
    }
    testsupport::TempHome home_;
};

TEST_F(Fleet, ReportsEachWorkstationItsFailuresOfflineCopiesAndSilence)
{
    using wks::RunOutcome;
    // ws-1 goes through done, failed and offline on three days, so its latest outcome differs from
    // its failure. ws-9 has one run on the first day and falls silent later.
    fs::path north = Journal("north", {
                                          Run(T0, "ws-1", "alice", RunOutcome::Done, 800),
                                          Run(T0 + DAY_US, "ws-1", "alice", RunOutcome::Failed, 1200,
                                              "the domain could not be reached: no server answered", 0),
                                          Run(T0 + 2 * DAY_US, "ws-1", "alice", RunOutcome::Offline, 900,
                                              "from the copy of 2027-01-02T08:00:00Z: no server answered", 0, 86400),
                                          Run(T0, "ws-9", "carol", RunOutcome::Done, 700),
                                      });
    // A second collecting folder, and a session entry: one that failed in a step of its own
    // counts, one whose refresh's entry tells it does not.
    wks::RunJournalEntry exportFailed, refreshTold;
    exportFailed.kind = refreshTold.kind = "session";
    exportFailed.outcome = refreshTold.outcome = RunOutcome::Failed;
    exportFailed.host = refreshTold.host = "ws-2";
    exportFailed.user = refreshTold.user = "bob";
    exportFailed.exitCode = refreshTold.exitCode = 1;
    exportFailed.step = "export";
    exportFailed.cause = "the desktop folder <Desktop> & co is read-only";
    // Only the step sets this entry's treatment apart from exportFailed: the refresh has an entry
    // of its own, and counting both would report one failure twice.
    refreshTold.step = "refresh";
    refreshTold.cause = "the refresh ended with exit code 1";
    fs::path south = Journal("south", {
                                          Run(T0 + 2 * DAY_US, "ws-2", "bob", RunOutcome::Refused, 300,
                                              "another run still held the workstation after 300 seconds", 1),
                                          ExportEntry{T0 + 2 * DAY_US + 1000000, "ws-2",
                                                      wks::RunJournalFields(refreshTold)},
                                          ExportEntry{T0 + 3 * DAY_US, "ws-2", wks::RunJournalFields(exportFailed)},
                                      });

    // Gives --journal twice, once in each spelling, so that both forms and the merging of folders
    // are covered.
    testsupport::ProgramResult all =
        Deskctl({"fleet", "--journal", north.string(), "--journal=" + south.string(), "--json"});
    EXPECT_EQ(all.exitCode, 1) << "a failure was found\n"
                               << all.err;
    json report = json::parse(all.out);
    EXPECT_EQ(report["since"], nullptr);
    // The folders hold seven entries, four and three; refreshTold is the one not counted. The runs
    // per workstation add up to the same six: 3, 2 and 1.
    EXPECT_EQ(report["entries"], 6);
    ASSERT_EQ(report["workstations"].size(), 3u) << report.dump(2);
    json alice = report["workstations"][0];
    EXPECT_EQ(alice["host"], "ws-1");
    // The state shown is that of the latest run, while the failure of the day before remains in
    // the count.
    EXPECT_EQ(alice["outcome"], "offline");
    EXPECT_EQ(alice["domain_kind"], "copy");
    EXPECT_EQ(alice["copy_age"], 86400);
    EXPECT_EQ(alice["last_time"], "2027-01-03T00:00:00Z");
    EXPECT_EQ(alice["runs"], 3);
    EXPECT_EQ(alice["failures"], 1);
    json bob = report["workstations"][1];
    EXPECT_EQ(bob["outcome"], "failed");
    EXPECT_EQ(bob["cause"], exportFailed.cause);
    EXPECT_EQ(bob["runs"], 2);
    // The refused run counts as a failure as well as the failed export.
    EXPECT_EQ(bob["failures"], 2);
    // The workstations count three failures together, one and two, yet the list has two items: it
    // is not one item per failed run. ws-1 is in it although its latest run was served from the
    // copy.
    ASSERT_EQ(report["failures"].size(), 2u);
    EXPECT_EQ(report["failures"][0]["host"], "ws-2");
    EXPECT_EQ(report["failures"][1]["cause"], "the domain could not be reached: no server answered");
    ASSERT_EQ(report["offline"].size(), 1u);
    EXPECT_EQ(report["offline"][0]["copy_age"], 86400);
    // Without --since nobody is reported silent, though ws-9 last ran two days before ws-1.
    EXPECT_EQ(report["silent"].size(), 0u);
    // Refresh entries alone give the duration: 300, 700, 800, 900, 1200 ms.
    EXPECT_EQ(report["duration"]["p50"], 800);
    // The percentiles are durations that occurred, not values between two of them: 0.95 * 5 = 4.75
    // goes up to the fifth of the sorted values, 1200, and 0.5 * 5 = 2.5 to the third, 800.
    EXPECT_EQ(report["duration"]["p95"], 1200);

    // Since the third day: carol's workstation is silent, alice's run from the copy is all.
    testsupport::ProgramResult since =
        Deskctl({"fleet", "--journal", north.string(), "--since", "2027-01-03T00:00:00Z", "--json"});
    // The failure of 2 January is before the limit, and a run from the offline copy does not count
    // as one, so the exit code is 0.
    EXPECT_EQ(since.exitCode, 0) << "no failure since then\n"
                                 << since.err;
    report = json::parse(since.out);
    EXPECT_EQ(report["since"], "2027-01-03T00:00:00Z");
    // The run that remains is at T0 + 2 * DAY_US, exactly the time given, so --since includes its
    // own moment.
    ASSERT_EQ(report["workstations"].size(), 1u);
    EXPECT_EQ(report["workstations"][0]["runs"], 1);
    // The last time lies before the limit, so the report has to know of older entries even though
    // it does not count them as runs.
    EXPECT_EQ(report["silent"], json::parse(R"([{"host":"ws-9","user":"carol","last_time":"2027-01-01T00:00:00Z"}])"));

    // The page is self-contained and its texts escaped.
    fs::path page = home_.path() / "fleet.html";
    // Writing a page does not change the exit code: south holds failures, so it is 1 as with
    // --json.
    EXPECT_EQ(Deskctl({"fleet", "--journal", south.string(), "--html", page.string()}).exitCode, 1);
    std::string html = testsupport::FileBytes(page);
    EXPECT_NE(html.find("&lt;Desktop&gt; &amp; co"), std::string::npos);
    EXPECT_EQ(html.find("<Desktop>"), std::string::npos);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // Both searches give the first place found. They agree when the first "http" on the page is
    // the start of "http-equiv", and an address ahead of it makes them differ.
    EXPECT_EQ(html.find("http"), html.find("http-equiv")) << "nothing is fetched";
}

TEST_F(Fleet, RefusesWhatItCannotRead)
{
    // A journal folder that exists but has no entries. It is also the sound argument in the cases
    // below, so that only the option under test can be the cause of a refusal.
    fs::path empty = Journal("empty", {});
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int exitCode;
        const char *said; // a part of standard error, "" for nothing
    };
    // Exit code 2 stands for a call that is refused, apart from 1 for failures found and 0 for
    // none. An empty journal is no error. 2027-02-30 has the right form and must still be refused,
    // as a parser that rolls over would take it for a day in March.
    const Case cases[] = {
        {"no entries at all", {"--journal", empty.string()}, 0, ""},
        {"a folder that is not there", {"--journal", (home_.path() / "none").string()}, 2, "is not a folder"},
        {"a time that is no time", {"--journal", empty.string(), "--since", "yesterday"}, 2, "--since takes"},
        {"a day that is not in the calendar", {"--journal", empty.string(), "--since", "2027-02-30"}, 2, "--since takes"},
        {"both outputs", {"--journal", empty.string(), "--json", "--html", "x.html"}, 2, "choose one"},
        {"an operand", {"--journal", empty.string(), "ws-1"}, 2, "usage"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> words{"fleet"};
        words.insert(words.end(), c.arguments.begin(), c.arguments.end());
        testsupport::ProgramResult result = Deskctl(words);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        // Needs a branch of its own: a search for an empty text succeeds in any output, so it
        // would not notice an unexpected message.
        if (*c.said == 0)
            EXPECT_EQ(result.err, "");
        else
            EXPECT_NE(result.err.find(c.said), std::string::npos) << result.err;
    }
}

} // namespace
