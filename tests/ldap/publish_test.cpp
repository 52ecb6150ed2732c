// deskctl domain publish: shows what changes and publishes the new domain whole, into a
// directory (a new version and one move of the domain entry's pointer) or over a domain
// file (one rename). Killed at any point, readers see the old domain or the new, never a
// mix, and the next publish converges; a domain written in place by import still reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "directory_fixture.h"
#include "lan/domainfile.h"
#include "lan/domaintext.h"
#include "lan/ldapdomain.h"

namespace {

namespace fs = std::filesystem;
using ldaptest::DirectoryTest;
using nlohmann::json;
using testsupport::Program;
using testsupport::RunProgram;

// A domain of applications first..first+count-1 titled with the tag, alice assigned the
// first `assigned` of them.
std::string Generation(size_t first, size_t count, const std::string &tag, size_t assigned)
{
    std::string text = "[domain]\nname = \"PUB\"\ncontroller = \"\\\\\\\\PUBDC\"\n";
    std::string ids;
    for (size_t i = first; i < first + count; ++i) {
        std::string id = "P" + std::to_string(10000 + i).substr(1);
        text += "\n[applications." + id + "]\ntitle = \"" + tag + " " + id + "\"\n[applications." + id +
                ".parameters]\nZRC_FOLDER = \"TITLE=" + tag + " folder;OBJECTID=<ZR_PUB_" + std::to_string(i % 5) +
                ">\"\n";
        if (i < first + assigned)
            ids += std::string(ids.empty() ? "\"" : ", \"") + id + "\"";
    }
    return text + "\n[users.alice]\napplications = [" + ids + "]\n";
}

// The files of the folder whose names begin with the prefix.
size_t Scratch(const fs::path &folder, const std::string &prefix)
{
    size_t found = 0;
    for (const fs::directory_entry &entry : fs::directory_iterator(folder))
        found += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
    return found;
}

class DirectoryPublish : public DirectoryTest {
protected:
    std::vector<std::string> PublishWords(const fs::path &file, const std::string &target,
                                          const std::vector<std::string> &options = {"--yes"}) const
    {
        std::vector<std::string> words{"domain", "publish"};
        if (wks::DirectoryIsUrl(target))
            words.insert(words.end(), {"--bind-dn", testsupport::SLAPD_ADMIN, "--password-file", password_.string()});
        words.insert(words.end(), options.begin(), options.end());
        words.insert(words.end(), {file.string(), target});
        return words;
    }
    testsupport::ProgramResult Publish(const fs::path &file, const std::string &target,
                                       const std::vector<std::string> &options = {"--yes"}) const
    {
        return RunProgram(Program("deskctl"), PublishWords(file, target, options));
    }

    // The domain as a reader sees it: the directory's export (without its first line, which
    // names the URL), or the file's bytes.
    static std::string Live(const std::string &target)
    {
        if (!wks::DirectoryIsUrl(target))
            return testsupport::FileBytes(target);
        testsupport::ProgramResult exported = RunProgram(Program("deskctl"), {"domain", "export", target});
        EXPECT_EQ(exported.exitCode, 0) << exported.err;
        return exported.out.substr(std::min(exported.out.size(), exported.out.find('\n') + 1));
    }

    // The version entries below the domain.
    size_t Versions(const std::string &url, const std::string &base) const
    {
        std::unique_ptr<wks::DirectoryConnection> administrator = Administrator(url);
        std::vector<wks::DirectoryEntry> found;
        if (!administrator || administrator->Search("ou=versions," + base, "one", "(objectClass=*)", {"1.1"}, &found) != 0)
            return 0;
        return found.size();
    }
};

TEST_F(DirectoryPublish, AKilledPublishLeavesTheOldDomainOrTheNewAndTheNextConverges)
{
    const std::string base = FreshBase("publish");
    // The new domain's own applications come first: a reader that saw a half-written
    // version would see them beside the old ones.
    const fs::path oldFile = testsupport::WriteFile(*home_, "old.toml", Generation(10, 400, "Old", 30));
    const fs::path newFile = testsupport::WriteFile(*home_, "new.toml", Generation(0, 400, "New", 35));
    const fs::path liveFile = home_->path() / "live.toml";
    fs::copy_file(oldFile, liveFile);
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));

    for (const std::string &target : {Url(base), liveFile.string()}) {
        SCOPED_TRACE(target);
        const bool directory = wks::DirectoryIsUrl(target);
        // How long a whole publish takes, and what each domain reads as, on a twin: the
        // directory's first load is an import, whose readers follow no pointer yet, and the
        // first kill lands in the first publish over it.
        const std::string twin = directory ? Url(FreshBase("twin")) : (home_->path() / "twin.toml").string();
        if (directory) {
            ASSERT_EQ(Import(oldFile, twin), "");
        } else {
            fs::copy_file(oldFile, twin);
        }
        const std::string oldDomain = Live(twin);
        auto start = std::chrono::steady_clock::now();
        testsupport::ProgramResult whole = Publish(newFile, twin);
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_EQ(whole.exitCode, 0) << whole.err;
        const std::string newDomain = Live(twin);
        ASSERT_NE(oldDomain, newDomain);
        if (directory) {
            ASSERT_EQ(Import(oldFile, target), "");
        }
        ASSERT_EQ(Live(target), oldDomain);
        SetUpWorkstation(home_->path() / ("ws" + std::to_string(target.size())), target, "alice");

        // Half the kills at a random point of a whole publish, half at a random point of
        // its writing (once its version entry is there), the first among them in the first
        // publish over the import.
        constexpr int ROUNDS = 8;
        std::uniform_int_distribution<long> anywhere(0, std::chrono::duration_cast<std::chrono::microseconds>(took).count());
        std::uniform_int_distribution<long> writing(0, 40000);
        for (int round = 0; round < ROUNDS; ++round) {
            const fs::path &next = round % 2 == 0 ? newFile : oldFile;
            size_t versions = directory ? Versions(target, base) : 0;
            pid_t publishing = testsupport::Start(Program("deskctl"), PublishWords(next, target));
            if (directory && round % 2 == 0) {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (Versions(target, base) <= versions && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                std::this_thread::sleep_for(std::chrono::microseconds(writing(random)));
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(anywhere(random)));
            }
            ::kill(publishing, SIGKILL);
            testsupport::Wait(publishing);
            std::string seen = Live(target);
            EXPECT_TRUE(seen == oldDomain || seen == newDomain) << "round " << round << ": a mix";
            // A refresh sees one of them whole: 30 programs of the old domain or 35 of the new.
            Refresh();
            size_t programs = ProgramIds().size();
            EXPECT_TRUE(programs == 30 || programs == 35) << "round " << round << ": " << programs;
        }
        if (directory)
            std::cout << "versions left by the killed publishes: " << Versions(target, base) << "\n";
        ASSERT_EQ(Publish(newFile, target).exitCode, 0);
        EXPECT_EQ(Live(target), newDomain);
        Refresh();
        EXPECT_EQ(ProgramIds().size(), 35u);
        if (directory) {
            EXPECT_LE(Versions(target, base), 2u) << "old versions and cut-short ones are removed";
        } else {
            EXPECT_EQ(Scratch(home_->path(), ".live.toml.publishing"), 0u) << "the killed publishes' new files are removed";
        }
    }
}

TEST_F(DirectoryPublish, ShowsWhatChangesAndPublishesOnlyWhenToldTo)
{
    const std::string base = FreshBase("shown");
    const fs::path office = testsupport::Example("office.toml");
    std::string changed = testsupport::FileBytes(office);
    const std::string all = "applications = [\"EDITOR\", \"SHEET\", \"MAIL\", \"CLOCK\"]";
    ASSERT_NE(changed.find(all), std::string::npos);
    changed.replace(changed.find(all), all.size(), "applications = [\"EDITOR\", \"SHEET\", \"MAIL\"]");
    const fs::path newFile = testsupport::WriteFile(*home_, "changed.toml", changed);
    const fs::path liveFile = home_->path() / "office-live.toml";
    fs::copy_file(office, liveFile);
    ASSERT_EQ(Import(office, Url(base)), "");

    for (const std::string &target : {Url(base), liveFile.string()}) {
        SCOPED_TRACE(target);
        const std::string before = Live(target);
        testsupport::ProgramResult dry = Publish(newFile, target, {"--dry-run"});
        EXPECT_EQ(dry.exitCode, 0) << dry.err;
        EXPECT_NE(dry.out.find("alice"), std::string::npos) << dry.out;
        testsupport::ProgramResult unasked = Publish(newFile, target, {});
        EXPECT_EQ(unasked.exitCode, 2);
        EXPECT_NE(unasked.err.find("--yes"), std::string::npos) << unasked.err;
        EXPECT_EQ(unasked.err.find('\n'), unasked.err.size() - 1) << unasked.err;
        testsupport::ProgramResult dryJson = Publish(newFile, target, {"--dry-run", "--json"});
        ASSERT_EQ(dryJson.exitCode, 0) << dryJson.err;
        json shown = json::parse(dryJson.out);
        EXPECT_EQ(shown["published"], false);
        EXPECT_EQ(shown["total"]["changed"], 1) << dryJson.out;
        EXPECT_EQ(Live(target), before) << "shown, not published";

        testsupport::ProgramResult published = Publish(newFile, target, {"--yes", "--json"});
        ASSERT_EQ(published.exitCode, 0) << published.err;
        EXPECT_EQ(json::parse(published.out)["published"], true);
        EXPECT_NE(Live(target), before);
        EXPECT_EQ(Publish(newFile, target, {"--dry-run"}).out.find("alice: changed"), std::string::npos);
    }
    // The domain is now published in versions: writing it in place would never be seen.
    std::string refused = Import(office, Url(base));
    EXPECT_NE(refused.find("deskctl domain publish"), std::string::npos) << refused;
}

// ---- Publishes at the same time ----

// The domains of the interleavings: the one in force first and three changes of it, each
// with applications and a count of alice's programs of its own.
struct Generated {
    char name;
    std::string text;
    size_t assigned;
};
const std::vector<Generated> &Generations()
{
    static const std::vector<Generated> all{{'O', Generation(0, 30, "Old", 5), 5},
                                            {'A', Generation(10, 30, "A", 10), 10},
                                            {'B', Generation(20, 30, "B", 15), 15},
                                            {'C', Generation(30, 30, "C", 20), 20}};
    return all;
}
const Generated &GenerationOf(char name)
{
    for (const Generated &generated : Generations())
        if (generated.name == name)
            return generated;
    return Generations().front();
}

wks::DomainRecord Record(const std::string &text)
{
    std::vector<std::string> faults;
    std::optional<wks::DomainRecord> domain = wks::DomainTextRead(text, "generated.toml", 850, &faults);
    EXPECT_TRUE(domain) << (faults.empty() ? "" : faults.front());
    return domain.value_or(wks::DomainRecord{});
}

// One interleaving of publishes A, B and C, each publishing its own domain, as steps
// "WHO.STEP": read (the version in force, as deskctl reads it before showing the diff),
// begin, apps, users, move, clean, withdraw, kill (the publish ends there). A step ending
// in "!" must be refused as a conflict. "=X": the domain a reader sees now is X, whole;
// "#N": N version entries are there now.
struct Interleaving {
    const char *name;
    bool imported; // the first domain written in place, not published: the first move is over none
    const char *steps;
    char inForce;
    size_t versions; // version entries left
};

const Interleaving INTERLEAVINGS[] = {
    {"a publish that finds the pointer moved before it writes publishes nothing", false,
     "A.read B.read B.begin B.apps B.users B.move =B B.clean A.begin!", 'B', 2},
    {"a publish whose pointer moved while it wrote is refused and removes what it wrote", false,
     "A.read A.begin A.apps B.read B.begin B.apps =O B.users B.move =B A.users =B A.move! A.withdraw =B B.clean", 'B',
     2},
    {"a clean-up removes a version that can no longer be put in force, and its publish is refused", false,
     "A.read A.begin A.apps B.read B.begin B.apps B.users B.move B.clean A.users! A.withdraw", 'B', 2},
    {"a clean-up leaves a version being written over the one in force, which then goes in whole", false,
     "B.read B.begin B.apps B.users B.move A.read A.begin A.apps B.clean #3 =B A.users A.move =A A.clean", 'A', 2},
    {"two publishes over the same version: the first to move is in force, the other refused", false,
     "A.read B.read A.begin B.begin A.apps B.apps A.users B.users =O A.move =A B.move! B.withdraw A.clean", 'A', 2},
    {"two first publishes over a domain written in place: one in force, the other refused", true,
     "A.read B.read A.begin B.begin A.apps B.apps A.users B.users =O B.move =B A.move! A.withdraw B.clean", 'B', 1},
    {"a version a publish killed while writing left is removed by the next publish's clean-up", false,
     "A.read A.begin A.apps A.kill =O B.read B.begin B.apps B.users B.move B.clean", 'B', 2},
    {"a version killed over the version in force is kept until a publish moves past it", false,
     "B.read B.begin B.apps B.users B.move A.read A.begin A.apps A.kill B.clean #3 C.read C.begin C.apps C.users C.move "
     "=C C.clean",
     'C', 2},
};

class DirectoryPublishTogether : public DirectoryPublish {
protected:
    wks::DirectorySettings AdministratorSettings(const std::string &url) const
    {
        std::string why;
        std::optional<wks::DirectorySettings> settings = wks::DirectorySettingsRead(url, &why);
        EXPECT_TRUE(settings) << why;
        if (!settings)
            return {};
        settings->bindDn = testsupport::SLAPD_ADMIN;
        settings->passwordFile = password_;
        return *settings;
    }
};

TEST_F(DirectoryPublishTogether, EachInterleavingEndsWithOneDomainInForceWhole)
{
    // What each domain reads as once published, and alice's programs in it.
    std::map<char, std::string> whole;
    const std::string twin = Url(FreshBase("together-twin"));
    for (const Generated &generated : Generations()) {
        const fs::path file = testsupport::WriteFile(*home_, std::string(1, generated.name) + ".toml", generated.text);
        ASSERT_EQ(Publish(file, twin).exitCode, 0);
        whole[generated.name] = Live(twin);
    }
    // The domain a reader sees, by its letter; '?' for a mix or none.
    auto seen = [&](const std::string &url) {
        const std::string live = Live(url);
        for (const auto &[name, text] : whole)
            if (text == live)
                return name;
        return '?';
    };
    int row = 0;
    for (const Interleaving &interleaving : INTERLEAVINGS) {
        SCOPED_TRACE(interleaving.name);
        const std::string base = FreshBase("together"), url = Url(base);
        const fs::path first = home_->path() / "O.toml";
        if (interleaving.imported) {
            ASSERT_EQ(Import(first, url), "");
        } else {
            ASSERT_EQ(Publish(first, url).exitCode, 0);
        }
        const wks::DirectorySettings settings = AdministratorSettings(url);
        std::map<char, std::unique_ptr<wks::DirectoryPublication>> publishes;
        std::map<char, wks::DomainRecord> domains;
        std::istringstream steps(interleaving.steps);
        for (std::string step; steps >> step;) {
            SCOPED_TRACE(step);
            if (step[0] == '#') {
                EXPECT_EQ(Versions(url, base), std::stoul(step.substr(1)));
                continue;
            }
            if (step[0] == '=') {
                EXPECT_EQ(seen(url), step[1]) << "a reader sees that domain whole";
                continue;
            }
            const char who = step[0];
            const bool refused = step.back() == '!';
            const std::string what = step.substr(2, step.size() - 2 - (refused ? 1 : 0));
            std::string why;
            if (what == "read") {
                std::string over;
                ASSERT_TRUE(wks::DirectoryPublishedVersion(settings, &over, &why)) << why;
                publishes[who] = wks::DirectoryPublication::Open(settings, over, &why);
                ASSERT_TRUE(publishes[who]) << why;
                domains[who] = Record(GenerationOf(who).text);
                continue;
            }
            wks::DirectoryPublication *publication = publishes[who].get();
            ASSERT_NE(publication, nullptr);
            const wks::DomainRecord &domain = domains[who];
            bool done = false;
            if (what == "begin")
                done = publication->Begin(domain, &why);
            else if (what == "apps")
                done = publication->WriteApplications(domain, &why);
            else if (what == "users")
                done = publication->WriteUsers(domain, &why);
            else if (what == "move")
                done = publication->Move(domain, &why);
            else if (what == "clean")
                done = publication->RemoveOld(&why);
            else if (what == "withdraw")
                done = publication->Withdraw(&why);
            else if (what == "kill") {
                publishes[who].reset();
                continue;
            } else
                FAIL() << "no such step";
            if (!done && !publication->counts().conflict)
                publication->Conflicted(&why);
            if (refused) {
                EXPECT_FALSE(done);
                EXPECT_TRUE(publication->counts().conflict) << why;
                EXPECT_FALSE(publication->counts().published);
                // One line that names the version in force.
                std::string current, unread;
                ASSERT_TRUE(wks::DirectoryPublishedVersion(settings, &current, &unread)) << unread;
                EXPECT_NE(why.find("another publish changed the domain"), std::string::npos) << why;
                EXPECT_NE(why.find(current), std::string::npos) << why;
                EXPECT_EQ(why.find('\n'), std::string::npos) << why;
            } else {
                EXPECT_TRUE(done) << why;
            }
        }
        EXPECT_EQ(seen(url), interleaving.inForce);
        EXPECT_EQ(Versions(url, base), interleaving.versions);
        // The refresh's own reading sees what is in force.
        SetUpWorkstation(home_->path() / ("together-ws" + std::to_string(++row)), url, "alice");
        Refresh();
        EXPECT_EQ(ProgramIds().size(), GenerationOf(interleaving.inForce).assigned);
    }
}

// Runs deskctl with a terminal on standard input, as an administrator who reads the diff and
// confirms; `meanwhile` runs between the question and the answer "y".
testsupport::ProgramResult Confirming(const std::vector<std::string> &words, const std::function<void()> &meanwhile)
{
    testsupport::ProgramResult result;
    int terminal = -1, side = -1, out[2], err[2];
    if (::openpty(&terminal, &side, nullptr, nullptr, nullptr) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0)
        return result;
    const fs::path program = Program("deskctl");
    std::vector<std::string> arguments{program.string()};
    arguments.insert(arguments.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(side, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(side);
    ::close(out[1]);
    ::close(err[1]);
    char buffer[4096];
    while (result.err.find("[y/N] ") == std::string::npos) {
        ssize_t got = ::read(err[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        result.err.append(buffer, static_cast<size_t>(got));
    }
    meanwhile();
    EXPECT_EQ(::write(terminal, "y\n", 2), 2);
    result.out = testsupport::DrainPipe(out[0]);
    result.err += testsupport::DrainPipe(err[0]);
    result.exitCode = testsupport::Wait(pid);
    ::close(terminal);
    return result;
}

TEST_F(DirectoryPublishTogether, AChangePublishedWhileTheAdministratorConfirmsIsNotOverwritten)
{
    const std::string base = FreshBase("confirming");
    const fs::path first = testsupport::WriteFile(*home_, "O.toml", GenerationOf('O').text);
    const fs::path mine = testsupport::WriteFile(*home_, "A.toml", GenerationOf('A').text);
    const fs::path theirs = testsupport::WriteFile(*home_, "B.toml", GenerationOf('B').text);
    const fs::path liveFile = home_->path() / "confirming.toml";
    fs::copy_file(first, liveFile);
    ASSERT_EQ(Publish(first, Url(base)).exitCode, 0);
    for (const std::string &target : {Url(base), liveFile.string()}) {
        for (const bool asJson : {false, true}) {
            SCOPED_TRACE(target + (asJson ? " --json" : ""));
            std::string published;
            testsupport::ProgramResult confirmed = Confirming(PublishWords(mine, target, asJson ? std::vector<std::string>{"--json"} : std::vector<std::string>{}), [&] {
                ASSERT_EQ(Publish(theirs, target).exitCode, 0);
                published = Live(target);
            });
            EXPECT_EQ(confirmed.exitCode, 1) << confirmed.out << confirmed.err;
            EXPECT_EQ(Live(target), published) << "the other administrator's change stays in force";
            const std::string said = confirmed.err.substr(confirmed.err.find("[y/N] ") + 6);
            EXPECT_NE(said.find("another publish changed"), std::string::npos) << said;
            EXPECT_NE(said.find("publish once more"), std::string::npos) << said;
            EXPECT_EQ(said.find('\n'), said.size() - 1) << said;
            if (asJson) {
                json document = json::parse(confirmed.out.substr(confirmed.out.find('{')));
                EXPECT_EQ(document["published"], false);
                EXPECT_EQ(document["conflict"], true);
            }
            // Looked at again, it goes in.
            ASSERT_EQ(Publish(mine, target).exitCode, 0);
            ASSERT_EQ(Publish(first, target).exitCode, 0);
        }
    }
}

// A diff shown earlier (a web page's --dry-run --json) names what it was read against; the
// publish that follows with --over goes in only over that.
TEST_F(DirectoryPublishTogether, APublishOverWhatADiffShowedGoesInOnlyOverThat)
{
    const std::string base = FreshBase("over");
    const fs::path first = testsupport::WriteFile(*home_, "O.toml", GenerationOf('O').text);
    const fs::path mine = testsupport::WriteFile(*home_, "A.toml", GenerationOf('A').text);
    const fs::path theirs = testsupport::WriteFile(*home_, "B.toml", GenerationOf('B').text);
    const fs::path liveFile = home_->path() / "over.toml";
    fs::copy_file(first, liveFile);
    ASSERT_EQ(Publish(first, Url(base)).exitCode, 0);
    for (const std::string &target : {Url(base), liveFile.string()}) {
        SCOPED_TRACE(target);
        testsupport::ProgramResult shown = Publish(mine, target, {"--dry-run", "--json"});
        ASSERT_EQ(shown.exitCode, 0) << shown.err;
        const std::string over = json::parse(shown.out)["over"];
        EXPECT_EQ(over.rfind(target == liveFile.string() ? "sha256:" : "ou=v", 0), 0u) << over;
        ASSERT_EQ(Publish(theirs, target).exitCode, 0);
        const std::string published = Live(target);
        testsupport::ProgramResult stale = Publish(mine, target, {"--yes", "--json", "--over", over});
        EXPECT_EQ(stale.exitCode, 1) << stale.out << stale.err;
        EXPECT_EQ(json::parse(stale.out)["conflict"], true);
        EXPECT_NE(stale.err.find("is no longer what the change was shown against"), std::string::npos) << stale.err;
        EXPECT_EQ(Live(target), published) << "the other administrator's change stays in force";
        // Shown again, it goes in.
        const std::string again = json::parse(Publish(mine, target, {"--dry-run", "--json"}).out)["over"];
        EXPECT_NE(again, over);
        EXPECT_EQ(Publish(mine, target, {"--yes", "--over", again}).exitCode, 0);
        EXPECT_NE(Live(target), published);
        ASSERT_EQ(Publish(first, target).exitCode, 0);
    }
}

// ---- A domain file published by two at once ----

class DomainFilePublishTogether : public ::testing::Test {
protected:
    testsupport::TempHome home_;
    fs::path target_ = home_.path() / "office.toml";
};

TEST_F(DomainFilePublishTogether, APublishOverBytesThatChangedIsRefused)
{
    // Each read takes the file's bytes; each publish publishes its letter's domain over
    // what its read took. "!" must be refused as a conflict.
    struct Case {
        const char *name;
        bool exists;
        const char *steps;
        char inForce;
    };
    const Case cases[] = {
        {"the second to publish over the same bytes is refused", true, "A.read B.read B.publish A.publish!", 'B'},
        {"two first publishes where no file is: one goes in", false, "A.read B.read A.publish B.publish!", 'A'},
        {"a publish that read the other's result goes in", true, "A.read A.publish B.read B.publish", 'B'},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove(target_);
        if (row.exists)
            testsupport::WriteFile(home_, "office.toml", GenerationOf('O').text);
        std::map<char, std::optional<std::string>> read;
        std::istringstream steps(row.steps);
        for (std::string step; steps >> step;) {
            SCOPED_TRACE(step);
            const char who = step[0];
            const bool refused = step.back() == '!';
            std::string why;
            if (step.substr(2, 4) == "read") {
                ASSERT_TRUE(wks::DomainFileLive(target_, &read[who], &why)) << why;
                continue;
            }
            const std::string before = fs::exists(target_) ? testsupport::FileBytes(target_) : "";
            bool conflict = false;
            bool done = wks::DomainFilePublish(GenerationOf(who).text, target_, read[who], &conflict, &why);
            EXPECT_EQ(done, !refused) << why;
            EXPECT_EQ(conflict, refused) << why;
            if (refused) {
                EXPECT_EQ(testsupport::FileBytes(target_), before);
                EXPECT_NE(why.find(target_.string()), std::string::npos) << why;
                EXPECT_EQ(why.find('\n'), std::string::npos) << why;
            }
        }
        EXPECT_EQ(testsupport::FileBytes(target_), GenerationOf(row.inForce).text);
        EXPECT_EQ(Scratch(home_.path(), ".office.toml.publishing"), 0u);
    }
}

TEST_F(DomainFilePublishTogether, TwoAtOnceEndWithOneWholeAndTheOtherRefused)
{
    // Large enough that each spends a while writing its new file.
    const std::string first = Generation(0, 4000, "Old", 5), one = Generation(0, 4000, "One", 7),
                      other = Generation(0, 4000, "Other", 9);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        testsupport::WriteFile(home_, "office.toml", first);
        std::optional<std::string> live;
        std::string why;
        ASSERT_TRUE(wks::DomainFileLive(target_, &live, &why)) << why;
        bool done[2] = {}, conflict[2] = {};
        std::string reasons[2];
        std::thread publishing[2];
        for (int i = 0; i < 2; ++i)
            publishing[i] = std::thread([&, i] {
                done[i] = wks::DomainFilePublish(i == 0 ? one : other, target_, live, &conflict[i], &reasons[i]);
            });
        for (std::thread &thread : publishing)
            thread.join();
        EXPECT_NE(done[0], done[1]) << reasons[0] << " / " << reasons[1];
        EXPECT_TRUE(conflict[0] != conflict[1] && conflict[0] == !done[0]) << reasons[0] << " / " << reasons[1];
        EXPECT_TRUE(testsupport::FileBytes(target_) == (done[0] ? one : other)) << "the winner's file, whole";
        EXPECT_EQ(Scratch(home_.path(), ".office.toml.publishing"), 0u);
    }
}

TEST_F(DomainFilePublishTogether, WhatKilledPublishesLeftTripsNobody)
{
    testsupport::WriteFile(home_, "office.toml", GenerationOf('O').text);
    fs::permissions(target_, fs::perms(0640));
    // A new file of each form a killed publish leaves, and the lock file it held.
    testsupport::WriteFile(home_, ".office.toml.publishing", "half");
    testsupport::WriteFile(home_, ".office.toml.publishing.k1ll3d", "half");
    testsupport::WriteFile(home_, ".office.toml.lock", "");
    std::optional<std::string> live;
    std::string why;
    ASSERT_TRUE(wks::DomainFileLive(target_, &live, &why)) << why;
    bool conflict = false;
    ASSERT_TRUE(wks::DomainFilePublish(GenerationOf('A').text, target_, live, &conflict, &why)) << why;
    EXPECT_EQ(testsupport::FileBytes(target_), GenerationOf('A').text);
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(Scratch(home_.path(), ".office.toml.publishing"), 0u);
}

TEST_F(DomainFilePublishTogether, ALockFileReplacedWhileWaitedForIsLockedAgain)
{
    testsupport::WriteFile(home_, "office.toml", GenerationOf('O').text);
    const fs::path lockFile = home_.path() / ".office.toml.lock";
    auto locked = [&] {
        int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        EXPECT_EQ(::flock(fd, LOCK_EX), 0);
        return fd;
    };
    // Another publish holds the lock; the file is removed and a third locks the new one.
    const int first = locked();
    std::optional<std::string> live;
    std::string why;
    ASSERT_TRUE(wks::DomainFileLive(target_, &live, &why)) << why;
    std::atomic<bool> done{false};
    bool published = false, conflict = false;
    std::thread publishing([&] {
        published = wks::DomainFilePublish(GenerationOf('A').text, target_, live, &conflict, &why);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    fs::remove(lockFile);
    const int second = locked();
    ::close(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done) << "the publish went on under a lock file nobody else can see";
    EXPECT_EQ(testsupport::FileBytes(target_), GenerationOf('O').text);
    ::close(second);
    publishing.join();
    EXPECT_TRUE(published) << why;
    EXPECT_EQ(testsupport::FileBytes(target_), GenerationOf('A').text);
}

} // namespace
