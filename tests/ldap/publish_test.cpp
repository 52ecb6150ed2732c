// deskctl domain publish: shows what changes and publishes the new domain whole, into a
// directory (a new version and one move of the domain entry's pointer) or over a domain
// file (one rename). Killed at any point, readers see the old domain or the new, never a
// mix, and the next publish converges; a domain written in place by import still reads.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <random>
#include <thread>

#include "directory_fixture.h"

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
            EXPECT_FALSE(fs::exists(home_->path() / ".live.toml.publishing"));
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

} // namespace
