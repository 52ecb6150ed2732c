// The previews of a domain: deskctl preview gives what the user's own first refresh makes;
// domain diff names exactly what a change does to whom, exits as diff(1), and gives the
// same document whichever back end serves a side; domain report shows every name in a
// page with no script.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "support/programs.h"
#include "support/slapd.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Example;
using testsupport::Program;
using testsupport::ProgramResult;
using testsupport::RunProgram;

// Only the first occurrence is replaced. A pattern that is not found is recorded as a failure and
// the text comes back unchanged, so a change in the wording of an example file shows up here with
// the missing pattern printed. EXPECT is used because ASSERT cannot return from a function that
// yields a value.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Counts newline characters, so empty text gives 0 and a last line without its newline is not
// counted. A test that expects one line of error therefore also expects that line to be
// terminated.
size_t Lines(const std::string &text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

class PreviewTest : public testing::Test {
protected:
    // Each test gets a fixture object, and so a home folder, of its own. tmp_ is made here because
    // ExpectNothingLeft iterates over it, and a directory iterator throws on a folder that does
    // not exist.
    void SetUp() override
    {
        home_ = std::make_unique<testsupport::TempHome>();
        tmp_ = home_->path() / "tmp";
        fs::create_directories(tmp_);
    }

    // deskctl with WKS_HOME naming a folder that does not exist and a temporary folder of
    // the test's own, so that whatever a command leaves behind is seen.
    ProgramResult Deskctl(const std::vector<std::string> &arguments, std::map<std::string, std::string> environment = {})
    {
        // emplace leaves a key alone that is already in the map, so a caller that passes its own
        // WKS_HOME or TMPDIR keeps it. The map is taken by value, which leaves the caller's copy
        // untouched.
        environment.emplace("WKS_HOME", (home_->path() / "no-workstation").string());
        environment.emplace("TMPDIR", tmp_.string());
        return RunProgram(Program("deskctl"), arguments, environment);
    }

    // The file goes into the home folder and not into tmp_, where ExpectNothingLeft would report
    // it as something a command had left.
    fs::path Write(const std::string &name, const std::string &text)
    {
        return testsupport::WriteFile(*home_, name, text);
    }

    // To be called after a Deskctl run. An empty tmp_ passes as well, so the check suits commands
    // that fail before they make any scratch copy.
    void ExpectNothingLeft()
    {
        // Deskctl hands this path out as WKS_HOME but nothing creates it, so if it exists the
        // command has set up a workstation where it should only have looked.
        EXPECT_FALSE(fs::exists(home_->path() / "no-workstation"));
        // The folder that holds the scratch copies stays, behind its lock, with no copy in it.
        for (const fs::directory_entry &entry : fs::directory_iterator(tmp_)) {
            // rfind with position 0 can match only at the start of the name, which makes this a
            // test for the prefix; the rest of the name may vary.
            bool copies = entry.path().filename().string().rfind("deskrefresh-plan-", 0) == 0;
            EXPECT_TRUE(copies && entry.is_directory()) << entry.path();
            if (!copies)
                continue;
            // One level is enough: a scratch copy is recognised by "copy" anywhere in its own
            // name. Other names, such as that of a lock file, are accepted.
            for (const fs::directory_entry &inner : fs::directory_iterator(entry.path())) {
                EXPECT_EQ(inner.path().filename().string().find("copy"), std::string::npos) << inner.path();
            }
        }
    }

    std::unique_ptr<testsupport::TempHome> home_;
    fs::path tmp_;
};

// ---- preview ----------------------------------------------------------------------------------

struct PreviewCase {
    // Serves as the trace label and as the folder name of the user's own workstation, so it must
    // differ from row to row. It stays plain ASCII even where the user's name is not, as with
    // yamada for 山田.
    const char *name;
    const char *example;
    const char *user;
    // Kept as text because it goes unchanged into the argument list and to SetUpWorkstation.
    const char *codePage;
};

// Shared by the test of the desktop preview and the test of the Linux view, so a row added here is
// run through both and needs an example file that both can use.
const PreviewCase PREVIEW_CASES[] = {
    {"alice", "office.toml", "alice", "850"},
    {"bob", "office.toml", "bob", "850"},
    {"guest", "office.toml", "guest", "850"},
    {"yamada", "office932.toml", "山田", "932"},
    {"suzuki", "office932.toml", "suzuki", "932"},
};

// For each row the preview is made first, without a workstation. Then a real one is set up and
// refreshed, and what deskctl desktop says of it is the expected result for both the JSON and the
// text form.
TEST_F(PreviewTest, EqualsTheUsersOwnFirstRefresh)
{
    for (const PreviewCase &row : PREVIEW_CASES) {
        SCOPED_TRACE(row.name);
        ProgramResult preview = Deskctl(
            {"preview", row.user, "--domain", Example(row.example).string(), "--codepage", row.codePage, "--json"});
        // A failed ASSERT leaves the whole test and not just this row, so the rows after it are
        // not run.
        ASSERT_EQ(preview.exitCode, 0) << preview.err;
        EXPECT_EQ(preview.err, "");
        ExpectNothingLeft();
        json shown = json::parse(preview.out);
        EXPECT_EQ(shown["version"], 1);
        EXPECT_EQ(shown["user"], row.user);

        // The user's own workstation, set up and refreshed as a user does it.
        setenv("WKS_HOME", (home_->path() / row.name).c_str(), 1);
        // The workstation is the one WKS_HOME now names in this process, and the RunProgram calls
        // below that pass no environment depend on it too. Deskctl puts its own WKS_HOME in the
        // map, so the previews still run against the folder that does not exist.
        ASSERT_EQ(testsupport::SetUpWorkstation(Example(row.example), row.user, row.codePage), "");
        ProgramResult refresh = RunProgram(Program("deskrefresh"), {"/r"});
        ASSERT_EQ(refresh.exitCode, 0) << refresh.err;
        ProgramResult desktop = RunProgram(Program("deskctl"), {"desktop", "--json"});
        ASSERT_EQ(desktop.exitCode, 0) << desktop.err;
        // Comparing the dumps makes a mismatch print as readable text. Keys of a JSON object come
        // out sorted and cannot cause a difference, but the order of the objects in the array
        // counts.
        EXPECT_EQ(shown["objects"].dump(1), json::parse(desktop.out)["objects"].dump(1));

        // The text view is the desktop view.
        ProgramResult text =
            Deskctl({"preview", row.user, "--domain", Example(row.example).string(), "--codepage", row.codePage});
        ASSERT_EQ(text.exitCode, 0) << text.err;
        EXPECT_EQ(text.out, RunProgram(Program("deskctl"), {"desktop"}).out);
    }
}

TEST_F(PreviewTest, UsesTheDomainInForceAndRefusesInOneLine)
{
    std::string office = Example("office.toml").string();
    // There is no --domain here: the domain comes from WKS_DOMAIN alone, which is the case the
    // table test above does not reach.
    ProgramResult inForce = Deskctl({"preview", "guest", "--json"}, {{"WKS_DOMAIN", office}});
    ASSERT_EQ(inForce.exitCode, 0) << inForce.err;
    EXPECT_NE(inForce.out.find("<ZRID_CLOCK>"), std::string::npos);
    // The page is written beside tmp_ and not inside it, so the check for leftovers below does not
    // trip over the output that was asked for.
    fs::path page = home_->path() / "guest.html";
    ProgramResult html = Deskctl({"preview", "guest", "--html", page.string()}, {{"WKS_DOMAIN", office}});
    ASSERT_EQ(html.exitCode, 0) << html.err;
    EXPECT_NE(testsupport::FileBytes(page).find("Clock"), std::string::npos);
    ExpectNothingLeft();

    // The expected exit codes fall into two groups: 1 where the command is well formed but the
    // user or the domain cannot be had, 2 where the arguments themselves are refused.
    struct Refusal {
        const char *name;
        std::vector<std::string> arguments;
        int exitCode;
        const char *said;
    };
    // The "no domain" row passes neither --domain nor WKS_DOMAIN, so it holds only while the
    // environment the tests run in sets up no domain either.
    const Refusal refusals[] = {
        {"unknown user", {"preview", "nobody", "--domain", office}, 1, "does not know the user 'nobody'"},
        {"no domain", {"preview", "alice"}, 1, "no domain is set up"},
        {"missing file", {"preview", "alice", "--domain", "/nonexistent.toml"}, 1, "cannot be read"},
        {"two views", {"preview", "alice", "--json", "--html", "x.html"}, 2, "choose one of"},
        {"bad code page", {"preview", "alice", "--codepage", "12345"}, 2, "is not supported"},
        {"no user", {"preview"}, 2, "usage: deskctl preview"},
    };
    for (const Refusal &row : refusals) {
        SCOPED_TRACE(row.name);
        ProgramResult run = Deskctl(row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode);
        EXPECT_EQ(Lines(run.err), 1u) << run.err;
        EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
        ExpectNothingLeft();
    }
}

// ---- domain diff ------------------------------------------------------------------------------

const json *UserOf(const json &diff, const std::string &name)
{
    // The result points into diff, so the document must outlive it and stay unmodified while it is
    // used. Names are compared exactly, case included, and nullptr means that the diff does not
    // list the user.
    for (const json &user : diff["users"])
        if (user["user"] == name)
            return &user;
    return nullptr;
}

// One application is taken from one user, and the test checks both halves of the answer:
// everything that goes for alice, and that nothing is claimed for bob and guest. The text, JSON
// and HTML forms are each made by a separate run from the same two files.
TEST_F(PreviewTest, DiffNamesExactlyWhatTakingTheEditorFromAliceDoes)
{
    fs::path office = Example("office.toml");
    // The pattern must match the example file byte for byte, spaces included. If it did not,
    // changed.toml would equal office.toml and every check below would fail after the message from
    // Replace.
    fs::path changed =
        Write("changed.toml", Replace(testsupport::FileBytes(office), R"(applications = ["EDITOR", "SHEET", "MAIL", "CLOCK"])",
                                      R"(applications = ["SHEET", "MAIL", "CLOCK"])"));
    ProgramResult text = Deskctl({"domain", "diff", office.string(), changed.string()});
    // As with diff(1), 1 means that the sides differ and is not an error.
    EXPECT_EQ(text.exitCode, 1) << text.err;
    EXPECT_NE(text.out.find("alice: changed"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("bob: unchanged"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("guest: unchanged"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("total: 3 users, 1 changed, 0 added, 0 removed, 2 unchanged"), std::string::npos)
        << text.out;
    ExpectNothingLeft();

    ProgramResult document = Deskctl({"domain", "diff", office.string(), changed.string(), "--json"});
    EXPECT_EQ(document.exitCode, 1) << document.err;
    json diff = json::parse(document.out);
    EXPECT_EQ(diff["version"], 1);
    const json *alice = UserOf(diff, "alice");
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ((*alice)["status"], "changed");
    // The application is recognised by its object id, the other objects by their titles. The
    // expected set says that the folders Tools and Editors go from alice's desktop together with
    // the editor, and that nothing else does.
    std::set<std::string> gone;
    for (const json &object : (*alice)["objects"]["go"])
        gone.insert(object["object_id"].get<std::string>() == "<ZRID_EDITOR>" ? "editor" : object["title"].get<std::string>());
    EXPECT_EQ(gone, (std::set<std::string>{"editor", "Tools", "Editors"}));
    EXPECT_EQ((*alice)["objects"]["come"].size(), 0u);
    EXPECT_EQ((*alice)["objects"]["change"].size(), 0u) << (*alice)["objects"]["change"].dump(1);
    // The loop checks that nothing but EDITOR is dropped; it does not ask that something is. An
    // empty list would pass here.
    for (const json &value : (*alice)["store"]["values_dropped"])
        EXPECT_EQ(value["id"], "EDITOR");
    // Sizes cannot be negative, so a sum of 0 means that both lists are empty.
    EXPECT_EQ((*alice)["store"]["values_added"].size() + (*alice)["store"]["values_changed"].size(), 0u);
    for (const json &parameter : (*alice)["parameters"]) {
        EXPECT_EQ(parameter["id"], "EDITOR");
        // A null "after" stands for a parameter that the new side no longer has, as opposed to one
        // whose value has changed.
        EXPECT_TRUE(parameter["after"].is_null());
    }
    // The whole array is compared, so a second entry would fail. A file that goes is reported
    // once, under the field "removed" with both values empty, and not field by field.
    EXPECT_EQ((*alice)["linux_entries"],
              json::parse(R"([{"file":"deskrefresh-EDITOR.desktop","field":"removed","before":"","after":""}])"));
    for (const char *other : {"bob", "guest"}) {
        const json *user = UserOf(diff, other);
        ASSERT_NE(user, nullptr) << other;
        EXPECT_EQ((*user)["status"], "unchanged");
        // An unchanged user must be settled without a refresh. This is what keeps the number of
        // refreshes in the total below at 2: one for each side of alice, none for bob or guest.
        EXPECT_EQ((*user)["refreshed"], false);
    }
    EXPECT_EQ(diff["total"], json::parse(R"({"users":3,"changed":1,"added":0,"removed":0,"unchanged":2,"refreshes":2})"));

    fs::path page = home_->path() / "diff.html";
    ProgramResult html = Deskctl({"domain", "diff", office.string(), changed.string(), "--html", page.string()});
    EXPECT_EQ(html.exitCode, 1) << html.err;
    std::string written = testsupport::FileBytes(page);
    EXPECT_NE(written.find("alice: changed"), std::string::npos);
    EXPECT_NE(written.find("deskrefresh-EDITOR.desktop"), std::string::npos);
    // The search leaves the tag open, so a script element with attributes would be found too.
    EXPECT_EQ(written.find("<script"), std::string::npos);
}

// A change of an application's definition reaches every user it is assigned to, and only
// them; a user who is new or gone is named so; --user narrows the listing.
TEST_F(PreviewTest, DiffFollowsDefinitionsAddedAndRemovedUsers)
{
    fs::path office = Example("office.toml");
    std::string text = testsupport::FileBytes(office);
    // A new title in the definition, with no assignment touched, must reach alice and bob through
    // the application they share.
    text = Replace(text, "title = \"Mail\"", "title = \"Post\"");
    // guest goes and two users come. carol and dave are given the same applications on purpose:
    // one refresh serves both, so the new side needs three refreshes and not four, and the total
    // is 3 + 3 = 6.
    text = Replace(text, "[users.guest]\napplications = [\"CLOCK\"]", "[users.carol]\napplications = [\"CLOCK\"]\n[users.dave]\napplications = [\"CLOCK\"]");
    fs::path changed = Write("changed.toml", text);
    ProgramResult run = Deskctl({"domain", "diff", office.string(), changed.string(), "--json"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    json diff = json::parse(run.out);
    std::map<std::string, std::string> status;
    // Collecting into a map makes the check independent of the order in which the diff lists the
    // users, while an unexpected or a missing user still fails it.
    for (const json &user : diff["users"])
        status[user["user"]] = user["status"];
    EXPECT_EQ(status, (std::map<std::string, std::string>{
                          {"alice", "changed"}, {"bob", "changed"}, {"guest", "removed"}, {"carol", "added"}, {"dave", "added"}}));
    // alice, bob and guest from the old side; alice, bob and carol with dave from the new.
    EXPECT_EQ(diff["total"]["refreshes"], 6);
    const json &bob = *UserOf(diff, "bob");
    ASSERT_EQ(bob["objects"]["change"].size(), 1u) << bob.dump(1);
    EXPECT_EQ(bob["objects"]["change"][0]["after"]["title"], "Post");
    // File and field are joined by a space into one string, for example "deskrefresh-MAIL.desktop
    // Name", so that the set states exactly which fields of which files the new title touches.
    std::set<std::string> fields;
    for (const json &entry : bob["linux_entries"])
        fields.insert(entry["file"].get<std::string>() + " " + entry["field"].get<std::string>());
    EXPECT_EQ(fields, (std::set<std::string>{"deskrefresh-MAIL.desktop desktop", "deskrefresh-MAIL.desktop Name"}));
    EXPECT_EQ(UserOf(diff, "carol")->at("objects")["come"][0]["object_id"], "<ZRID_CLOCK>");

    // The name is given in capitals: it must still find bob, and the output must use the spelling
    // of the domain file.
    ProgramResult narrowed = Deskctl({"domain", "diff", office.string(), changed.string(), "--user", "BOB"});
    EXPECT_EQ(narrowed.exitCode, 1) << narrowed.err;
    // rfind at position 0 asks that the output begins with bob, so no other user can be listed
    // ahead of him.
    EXPECT_EQ(narrowed.out.rfind("bob: changed", 0), 0u) << narrowed.out;
    EXPECT_NE(narrowed.out.find("total: 1 user,"), std::string::npos) << narrowed.out;
}

// The three exit codes are 0 for sides that agree, 1 for sides that differ and 2 for trouble. The
// rows here cover 0 and 2; the other diff tests cover 1.
TEST_F(PreviewTest, DiffExitsAsDiffDoes)
{
    std::string office = Example("office.toml").string();
    // The table header is never closed, so this is not valid TOML and the file fails to parse, as
    // opposed to the rows in which it cannot be opened.
    fs::path faulty = Write("faulty.toml", "[domain\n");
    struct Case {
        const char *name;
        std::vector<std::string> arguments;
        int exitCode;
        // Identical sides must leave standard error empty, while a refusal gets exactly one line
        // there.
        size_t errLines;
    };
    // The unknown user is asked for with two identical sides, so the 2 shows that the name is
    // checked even where there is nothing to report.
    const Case cases[] = {
        {"identical", {"domain", "diff", office, office}, 0, 0},
        {"missing old side", {"domain", "diff", "/nonexistent.toml", office}, 2, 1},
        {"missing new side", {"domain", "diff", office, "/nonexistent.toml"}, 2, 1},
        {"faulty side", {"domain", "diff", office, faulty.string()}, 2, 1},
        {"unknown user", {"domain", "diff", office, office, "--user", "nobody"}, 2, 1},
        {"one side", {"domain", "diff", office}, 2, 1},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.name);
        ProgramResult run = Deskctl(row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.err;
        EXPECT_EQ(Lines(run.err), row.errLines) << run.err;
        ExpectNothingLeft();
    }
}

// The diff's document from files and from the directory the same files were written into.
TEST_F(PreviewTest, DiffIsTheSameWhicheverBackEndServesASide)
{
    std::optional<testsupport::Slapd> server = testsupport::FixtureSlapd();
    ASSERT_TRUE(server) << "the slapd fixture did not start";
    fs::path password = testsupport::WritePasswordFile(home_->path(), "admin.password", testsupport::SLAPD_ADMIN_PASSWORD);
    fs::path office = Example("office.toml");
    // Two edits, so that the documents compared hold different kinds of change: EDITOR is taken
    // from alice, and CLOCK gets another Linux command, which reaches guest.
    fs::path changed = Write(
        "changed.toml", Replace(Replace(testsupport::FileBytes(office), R"(applications = ["EDITOR", "SHEET", "MAIL", "CLOCK"])",
                                        R"(applications = ["SHEET", "MAIL", "CLOCK"])"),
                                "LINUX_EXEC = \"watch -t -n 1 date\"", "LINUX_EXEC = \"xclock\""));
    std::map<fs::path, std::string> urls;
    for (const fs::path &file : {office, changed}) {
        // The process id and the file's stem keep the two imports apart from each other and from
        // those of other test processes using the same server. With process id 4711 the office
        // file goes to ou=preview-4711-office,dc=test.
        std::string url = server->Url("ou=preview-" + std::to_string(::getpid()) + "-" + file.stem().string() + ",dc=test");
        ProgramResult imported = RunProgram(Program("deskctl"), {"domain", "import", "--bind-dn", testsupport::SLAPD_ADMIN,
                                                                 "--password-file", password.string(), file.string(), url});
        ASSERT_EQ(imported.exitCode, 0) << imported.err;
        urls[file] = url;
    }
    // The diff of file against file is the reference; the loop below covers the three combinations
    // in which at least one side is the directory.
    ProgramResult files = Deskctl({"domain", "diff", office.string(), changed.string(), "--json"});
    ASSERT_EQ(files.exitCode, 1) << files.err;
    json expected = json::parse(files.out);
    // Makes sure that the reference really holds the change of command, so the comparisons below
    // cannot agree merely because both documents miss it.
    EXPECT_EQ(UserOf(expected, "guest")->at("linux_entries")[0]["field"], "command");
    for (const auto &[old, now] : {std::pair{urls[office], urls[changed]}, std::pair{office.string(), urls[changed]},
                                   std::pair{urls[office], changed.string()}}) {
        SCOPED_TRACE(old + " -> " + now);
        ProgramResult run = Deskctl({"domain", "diff", old, now, "--json"});
        ASSERT_EQ(run.exitCode, 1) << run.err;
        // Equality of the whole document also means that it may not mention where a side came
        // from: a path or URL in it would differ between the runs.
        EXPECT_EQ(json::parse(run.out).dump(1), expected.dump(1));
        ExpectNothingLeft();
    }
    // A preview from the directory is the one from the file.
    ProgramResult fromFile = Deskctl({"preview", "alice", "--domain", office.string(), "--json"});
    ProgramResult fromDirectory = Deskctl({"preview", "alice", "--domain", urls[office], "--json"});
    ASSERT_EQ(fromDirectory.exitCode, 0) << fromDirectory.err;
    EXPECT_EQ(fromDirectory.out, fromFile.out);
}

// ---- domain report ----------------------------------------------------------------------------

TEST_F(PreviewTest, ReportPageHoldsEveryNameAndNoScript)
{
    // A missing browser fails the test instead of skipping it, so the checks of the rendered page
    // cannot drop out unnoticed.
    const char *browser = "/usr/bin/chromium";
    ASSERT_EQ(::access(browser, X_OK), 0) << "the test needs chromium: install the Debian package chromium";
    struct Case {
        const char *example, *codePage;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"office.toml", "850", {"EDITOR", "Text Editor", "SHEET", "Spreadsheet", "MAIL", "Mail", "CLOCK", "Clock", "LEDGER", "Ledger", "alice", "bob", "guest", "Tools", "Editors", "Accounts"}},
        {"office932.toml", "932", {"WAPURO", "文書作成", "KEISAN", "表計算ソフト", "山田", "suzuki", "道具", "事務"}},
    };
    for (const Case &row : cases) {
        SCOPED_TRACE(row.example);
        fs::path page = home_->path() / (std::string(row.example) + ".html");
        // The report gets its code page through WKS_CODEPAGE, where the preview tests use the
        // --codepage option.
        ProgramResult report = Deskctl({"domain", "report", "--domain", Example(row.example).string(), "--html", page.string()},
                                       {{"WKS_CODEPAGE", row.codePage}});
        ASSERT_EQ(report.exitCode, 0) << report.err;
        std::string html = testsupport::FileBytes(page);
        EXPECT_EQ(html.find("<script"), std::string::npos);
        // The profile lies in the test's own home folder, so the browser neither reads nor alters
        // the profile of whoever runs the tests.
        std::vector<std::string> arguments = {"--headless", "--disable-gpu", "--no-first-run",
                                              "--disable-background-networking", "--disable-component-update",
                                              "--user-data-dir=" + (home_->path() / "profile").string()};
        // Chromium refuses to start as root while its sandbox is on, which is the usual case in a
        // container.
        if (::geteuid() == 0)
            arguments.push_back("--no-sandbox");
        // The browser prints the document as it has parsed it, so the names are looked for in what
        // a reader's browser makes of the page and not just in the bytes that deskctl wrote.
        arguments.push_back("--dump-dom");
        arguments.push_back("file://" + page.string());
        ProgramResult dom = RunProgram(browser, arguments);
        ASSERT_EQ(dom.exitCode, 0) << dom.err;
        EXPECT_EQ(dom.out.find("<script"), std::string::npos);
        for (const std::string &name : row.names)
            EXPECT_NE(dom.out.find(name), std::string::npos) << name;

        ProgramResult text = Deskctl({"domain", "report", "--domain", Example(row.example).string()},
                                     {{"WKS_CODEPAGE", row.codePage}});
        ASSERT_EQ(text.exitCode, 0) << text.err;
        for (const std::string &name : row.names)
            EXPECT_NE(text.out.find(name), std::string::npos) << name;

        // The document holds the same names, each as a whole string value of its own.
        ProgramResult document = Deskctl({"domain", "report", "--domain", Example(row.example).string(), "--json"},
                                         {{"WKS_CODEPAGE", row.codePage}});
        ASSERT_EQ(document.exitCode, 0) << document.err;
        std::set<std::string> values;
        // The lambda calls itself, which it can do only through a named std::function captured by
        // reference. Iterating over a JSON object yields its values and not its keys, so a name
        // that occurs solely as a key is not collected.
        std::function<void(const json &)> collect = [&](const json &node) {
            if (node.is_string())
                values.insert(node.get<std::string>());
            // The test for is_structured ends the recursion: iterating over a plain value in this
            // library yields that value itself, and collect would call itself without end. A plain
            // value therefore gets an empty array to loop over.
            for (const json &inner : node.is_structured() ? node : json::array())
                collect(inner);
        };
        collect(json::parse(document.out));
        // A set counts a string once however often it occurs, so 1 means present. Unlike the
        // substring searches above, "Mail" inside a longer text does not satisfy this.
        for (const std::string &name : row.names)
            EXPECT_EQ(values.count(name), 1u) << name;
    }
}

TEST_F(PreviewTest, ReportShowsTheChecksLinesWhereTheyApply)
{
    // GONE is assigned to guest but defined nowhere, which makes the domain faulty while the file
    // still parses.
    fs::path faulty = Write("faulty.toml", Replace(testsupport::FileBytes(Example("office.toml")),
                                                   "applications = [\"CLOCK\"]", "applications = [\"CLOCK\", \"GONE\"]"));
    ProgramResult run = Deskctl({"domain", "report", "--domain", faulty.string()});
    // A faulty domain changes the exit code but does not suppress the report: the finding is in
    // standard output, and standard error adds one line.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("user guest is assigned the unknown application GONE"), std::string::npos) << run.out;
    EXPECT_EQ(Lines(run.err), 1u) << run.err;

    // The document of a faulty domain says so and holds the check's lines; of a sound one,
    // each line sits with the application or user it names as well as in the whole list.
    ProgramResult document = Deskctl({"domain", "report", "--domain", faulty.string(), "--json"});
    EXPECT_EQ(document.exitCode, 1);
    EXPECT_EQ(Lines(document.err), 1u) << document.err;
    json shown = json::parse(document.out);
    EXPECT_EQ(shown["faulty"], true);
    EXPECT_EQ(shown["domain"]["kind"], "file");
    // This run names the domain with --domain, the later one with WKS_DOMAIN; the source must read
    // "command line" and "environment" accordingly.
    EXPECT_EQ(shown["domain"]["source"], "command line");
    ASSERT_EQ(shown["warnings"].size(), 1u);
    EXPECT_NE(shown["warnings"][0].get<std::string>().find("unknown application GONE"), std::string::npos);

    // A folder title of 300 characters draws a warning but no fault, so the report must exit with
    // 0 and still carry one line.
    std::string long_title = "TITLE=" + std::string(300, 'x');
    fs::path warned = Write("warned.toml", Replace(testsupport::FileBytes(Example("office.toml")),
                                                   "TOOLS_SUB = \"TITLE=Editors\"", "TOOLS_SUB = \"" + long_title + "\""));
    document = Deskctl({"domain", "report", "--json"}, {{"WKS_DOMAIN", warned.string()}});
    ASSERT_EQ(document.exitCode, 0) << document.err;
    shown = json::parse(document.out);
    EXPECT_EQ(shown["faulty"], false);
    EXPECT_EQ(shown["domain"]["source"], "environment");
    EXPECT_EQ(shown["domain"]["location"], warned.string());
    ASSERT_EQ(shown["warnings"].size(), 1u);
    // The overlong title belongs to the definition of EDITOR, so its warning must sit there and
    // every other application must have none.
    for (const json &application : shown["applications"])
        EXPECT_EQ(application["warnings"].size(), application["id"] == "EDITOR" ? 1u : 0u) << application["id"];
    // The folders form a path from the outside in: the title of the sub-folder follows that of the
    // folder holding it. The list of two plain strings makes a JSON array, not an object.
    EXPECT_EQ(shown["applications"][0]["folders"], json({"Tools", std::string(300, 'x')}));
    json alice = shown["users"][0];
    EXPECT_EQ(alice["name"], "alice");
    // When a user has a value of his own, the report gives it as "value" and keeps the one it
    // overrides beside it as "domain_value".
    EXPECT_EQ(alice["parameters"], json::parse(R"([{"application": "EDITOR", "name": "ZRC_SETUP_POST",
        "value": "STARTUPDIR=/home/alice", "domain_value": "STARTUPDIR=/srv/office"}])"));
}

// ---- the Linux view ---------------------------------------------------------------------------

// The desktop folder as the export wrote it, in the view's layout: folders by their names,
// entries by the Name, Icon and Comment of their files; each level sorted by name, as a
// folder has no order of its own.
json ExportedDesktop(const fs::path &folder)
{
    json items = json::array();
    for (const fs::directory_entry &entry : fs::directory_iterator(folder)) {
        if (entry.is_directory()) {
            // The recursion returns children that are already sorted, so sorting the list at each
            // level is enough for the whole tree.
            items.push_back({{"type", "folder"}, {"name", entry.path().filename().string()}, {"children", ExportedDesktop(entry.path())}});
            continue;
        }
        // Icon and comment start as null because a desktop file may lack those lines, and the view
        // writes null in that case. Without the defaults the keys would be missing and the dumps
        // would differ.
        json item = {{"type", "entry"}, {"icon", nullptr}, {"comment", nullptr}};
        // A key counts only at the start of a line and with its equals sign, so "GenericName=" and
        // "Name[ja]=" are not taken for "Name=". From "Icon=x-office-calendar" the first five
        // characters are cut off and the rest is stored under "icon".
        for (const std::string &line : testsupport::ReadLines(entry.path()))
            for (const auto &[key, field] : {std::pair{"Name=", "name"}, {"Icon=", "icon"}, {"Comment=", "comment"}})
                if (line.rfind(key, 0) == 0)
                    item[field] = line.substr(std::string(key).size());
        items.push_back(item);
    }
    std::sort(items.begin(), items.end(), [](const json &a, const json &b) { return a["name"] < b["name"]; });
    return items;
}

// The view's items in the same layout: without the commands, which the files name through
// the launcher, each level sorted by name.
json Comparable(const json &items)
{
    json sorted = json::array();
    // Each item is copied because the view itself is const and still needed; the command is erased
    // from the copy only.
    for (json item : items) {
        if (item["type"] == "folder")
            item["children"] = Comparable(item["children"]);
        else
            item.erase("exec");
        sorted.push_back(item);
    }
    // The order must be the same as in ExportedDesktop, since the two results are compared as
    // text.
    std::sort(sorted.begin(), sorted.end(), [](const json &a, const json &b) { return a["name"] < b["name"]; });
    return sorted;
}

// The names of a menu view's entries and submenus, to any depth.
void MenuNames(const json &items, std::multiset<std::string> *entries, std::multiset<std::string> *menus)
{
    // The names are added to what the sets already hold. Multisets keep repeats, so an application
    // that appears in two submenus counts twice; which submenu holds it is not recorded.
    for (const json &item : items) {
        if (item["type"] == "folder") {
            menus->insert(item["name"].get<std::string>());
            MenuNames(item["children"], entries, menus);
        } else {
            entries->insert(item["name"].get<std::string>());
        }
    }
}

TEST_F(PreviewTest, LinuxViewIsWhatTheExportWrites)
{
    for (const PreviewCase &row : PREVIEW_CASES) {
        SCOPED_TRACE(row.name);
        // Two promises are tested for each row: the view matches the files a real export writes,
        // and it shows none of the system's internal names. The picture made by deskctl render is
        // then held against the same list of names.
        ProgramResult preview = Deskctl({"preview", row.user, "--domain", Example(row.example).string(), "--codepage",
                                         row.codePage, "--json", "--linux"});
        ASSERT_EQ(preview.exitCode, 0) << preview.err;
        ExpectNothingLeft();
        json view = json::parse(preview.out);
        EXPECT_EQ(view["user"], row.user);
        // The raw output is searched, not the parsed document, so an internal name is found in
        // whatever field it turns up.
        std::string shown = preview.out;
        for (const char *internal : {"KOVELRUN", "ZR_FOLDERID", "<WP_", "<ZRID_", "System Setup"})
            EXPECT_EQ(shown.find(internal), std::string::npos) << internal;

        // The user's own workstation, refreshed and exported as a logon does it.
        fs::path own = home_->path() / row.name;
        setenv("WKS_HOME", (own / "wks").c_str(), 1);
        ASSERT_EQ(testsupport::SetUpWorkstation(Example(row.example), row.user, row.codePage), "");
        ASSERT_EQ(RunProgram(Program("deskrefresh"), {"/r"}).exitCode, 0);
        // The export writes to the folders these variables name, so they must point into the
        // test's folder or it would write into the real desktop of whoever runs the tests. The
        // session bus address is blanked along with them.
        std::map<std::string, std::string> session = {{"HOME", (own / "home").string()},
                                                      {"XDG_DATA_HOME", (own / "data").string()},
                                                      {"XDG_CONFIG_HOME", (own / "config").string()},
                                                      {"XDG_STATE_HOME", (own / "state").string()},
                                                      {"XDG_MENU_PREFIX", ""},
                                                      {"DBUS_SESSION_BUS_ADDRESS", ""},
                                                      {"XDG_RUNTIME_DIR", ""}};
        fs::create_directories(own / "home");
        ProgramResult exported =
            RunProgram(Program("deskctl"), {"export", "--xdg", "--desktop-dir", (own / "desktop").string()}, session);
        ASSERT_EQ(exported.exitCode, 0) << exported.err;
        // Holds names, icons, comments and nesting against each other. The commands are left out
        // here and checked for one application at the end of the test.
        EXPECT_EQ(Comparable(view["desktop"]).dump(1), ExportedDesktop(own / "desktop").dump(1));

        std::multiset<std::string> entries, menus, writtenEntries, writtenMenus;
        MenuNames(view["menu"], &entries, &menus);
        // The export spreads the menu over two folders, entries in one and submenus in the other,
        // so only the names and how often each occurs can be compared here, not the nesting.
        for (const auto &[folder, names] : {std::pair{own / "data/applications", &writtenEntries},
                                            std::pair{own / "data/desktop-directories", &writtenMenus}})
            for (const fs::directory_entry &file : fs::directory_iterator(folder))
                for (const std::string &line : testsupport::ReadLines(file.path()))
                    if (line.rfind("Name=", 0) == 0)
                        names->insert(line.substr(5));
        EXPECT_EQ(entries, writtenEntries);
        EXPECT_EQ(menus, writtenMenus);

        // The picture of the workstation's Linux view names every entry and no internal name.
        fs::path page = own / "linux.html";
        ProgramResult render = RunProgram(Program("deskctl"), {"render", "--linux", "--html", page.string()});
        ASSERT_EQ(render.exitCode, 0) << render.err;
        std::string html = testsupport::FileBytes(page);
        for (const std::string &name : entries)
            EXPECT_NE(html.find("<span class=\"name\">" + name + "</span>"), std::string::npos) << name;
        for (const char *internal : {"KOVELRUN", "ZR_FOLDERID", "<WP_", "<script"})
            EXPECT_EQ(html.find(internal), std::string::npos) << internal;
        // Each icon of the page decodes back to a picture.
        const std::string marker = "url(\"data:image/png;base64,";
        size_t icons = 0;
        // The count goes up in the loop's step, after an icon has passed its checks. Searching on
        // from at + 1 finds the next marker without meeting the same one again.
        for (size_t at = html.find(marker); at != std::string::npos; at = html.find(marker, at + 1), ++icons) {
            size_t start = at + marker.size();
            fs::path encoded = own / "icon.b64";
            // The stream is a temporary that is destroyed at the end of the statement, which
            // flushes and closes the file before base64 opens it.
            std::ofstream(encoded) << html.substr(start, html.find('"', start) - start);
            ProgramResult decoded = RunProgram("/usr/bin/base64", {"-d", encoded.string()});
            ASSERT_EQ(decoded.exitCode, 0) << decoded.err;
            // These eight bytes are the signature with which every PNG file begins; the picture
            // behind them is not decoded.
            EXPECT_EQ(decoded.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        }
        // Without this check a page that has no icons would pass, because the loop above would not
        // run at all.
        EXPECT_GT(icons, 0u);
        unsetenv("WKS_HOME");
    }
    // The command is the application's own Linux command, not the launcher's.
    ProgramResult alice = Deskctl({"preview", "alice", "--domain", Example("office.toml").string(), "--json", "--linux"});
    ASSERT_EQ(alice.exitCode, 0) << alice.err;
    // Index 3 relies on the view's own order, which is not sorted by name here. The comparison
    // covers the whole entry, so the comment must be present as null and the command must stand
    // without a launcher in front of it.
    EXPECT_EQ(json::parse(alice.out)["desktop"][3],
              json::parse(R"({"type": "entry", "name": "Clock", "icon": "x-office-calendar",
                              "exec": "watch -t -n 1 date", "comment": null})"));
}

} // namespace
