// deskctl render: the page opened in real headless chromium shows every title (Japanese
// ones of the code page 932 example too, and every one of a 300-application desktop) and
// marks every locked object; the screenshot is a PNG of the page's width and of all of its
// laid-out height; the browser leaves nothing in the user's home.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/bigdomain.h"
#include "support/desktopjson.h"
#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FileBytes;

using xdgtest::RequireTool;

// One workstation to render. The name is both the trace label and the stem of the page and picture
// files, so two entries must not share it; file, user and codePage go to SetUpWorkstation as they
// are, an empty code page too.
struct Example {
    const char *name;
    const char *file;
    const char *user;
    const char *codePage;
};

const Example EXAMPLES[] = {
    {"office", "office.toml", "alice", ""},
    {"code page 932", "office932.toml", "山田", "932"},
};

class RenderTest : public xdgtest::XdgTest {
protected:
    // What chromium makes of the page: the DOM after loading it. The test's own browser keeps
    // its folders in the scratch folder too, so that the user's home shows what render left.
    std::string DumpDom(const fs::path &browser, const fs::path &page)
    {
        std::vector<std::string> arguments = {"--headless",
                                              "--disable-gpu",
                                              "--disable-quic",
                                              "--no-first-run",
                                              "--disable-background-networking",
                                              "--disable-component-update",
                                              "--disable-sync",
                                              "--user-data-dir=" + (Scratch() / "profile").string(),
                                              "--crash-dumps-dir=" + (Scratch() / "crashes").string()};
        // Chromium refuses to start as root while its sandbox is on, so a test run by root has to
        // switch it off.
        if (::geteuid() == 0)
            arguments.push_back("--no-sandbox");
        arguments.push_back("--dump-dom");
        // The page's path must be absolute: its leading slash is the third one of the file URL.
        arguments.push_back("file://" + page.string());
        // SetUp points XDG_CONFIG_HOME into the user's home for the whole process, so this browser
        // needs values of its own or it would write there and spoil the check for leftovers.
        auto run = testsupport::RunProgram(browser, arguments,
                                           {{"XDG_CONFIG_HOME", (Scratch() / "browser-config").string()},
                                            {"XDG_CACHE_HOME", (Scratch() / "browser-cache").string()}});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }

    // The page's laid-out height, measured by the test's own script in chromium.
    int PageHeight(const fs::path &browser, const fs::path &page)
    {
        std::string html = FileBytes(page);
        // The last closing tag is taken, so that the script runs after everything else in the body
        // has been read.
        size_t end = html.rfind("</body>");
        EXPECT_NE(end, std::string::npos);
        // The height is handed over through the body's ID because the dumped DOM is all that comes
        // back from the browser: a height of 1840 shows up as id="height-1840".
        html.insert(end, "<script>document.body.id = 'height-' + document.documentElement.scrollHeight;</script>");
        fs::path measured = testsupport::WriteFile(home_, "measured.html", html);
        std::string dom = DumpDom(browser, measured);
        // The script's own text is in the dump too, but it writes the ID with spaces and single
        // quotes, so this search finds only the attribute.
        size_t at = dom.find("id=\"height-");
        // The text searched for is 11 characters long; atoi reads the digits after it and stops at
        // the closing quote. Without a hit the height is 0.
        return at == std::string::npos ? 0 : std::atoi(dom.c_str() + at + 11);
    }

    // Reads the four bytes at `at` as a big-endian number, as PNG stores them: 00 00 03 E8 gives 3
    // * 256 + 232 = 1000. The cast to uint8_t comes first because char may be signed, and E8 would
    // otherwise spread ones over the upper bytes. The caller makes sure that the picture reaches
    // to at + 3.
    static uint32_t PngField(const std::string &png, size_t at)
    {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    }
};

TEST_F(RenderTest, ChromiumShowsEveryTitleAndTakesTheScreenshot)
{
    // RequireTool reports a missing tool but lets the test go on, so the assertion has to end it.
    fs::path browser = RequireTool("chromium", "chromium");
    ASSERT_FALSE(browser.empty());
    fs::path fontList = RequireTool("fc-list", "fontconfig");
    ASSERT_FALSE(fontList.empty());
    // The DOM holds the Japanese titles whether or not a font can draw them, so the font is asked
    // for separately.
    auto japanese = testsupport::RunProgram(fontList, {":lang=ja", "family"});
    EXPECT_NE(japanese.out.find("Noto Sans CJK"), std::string::npos)
        << "no Japanese font: install the Debian package fonts-noto-cjk";

    for (const Example &example : EXAMPLES) {
        SCOPED_TRACE(example.name);
        testsupport::TempHome workstation; // a workstation of its own per example
        SetUpWorkstation(example.file, example.user, example.codePage);
        Refresh();
        fs::path page = Scratch() / (std::string(example.name) + ".html");
        fs::path picture = Scratch() / (std::string(example.name) + ".png");
        // One option takes its value as the next argument and the other after an equals sign, so
        // both spellings are tried.
        auto rendered = Deskctl({"render", "--html", page.string(), "--png=" + picture.string()});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;

        std::string dom = DumpDom(browser, page);
        json objects = testsupport::DesktopObjects();
        size_t locked = 0;
        for (const json &object : objects) {
            // With the brackets around it a title must be the whole text between two tags; a
            // longer title that merely contains it does not count.
            EXPECT_NE(dom.find(">" + object["title"].get<std::string>() + "<"), std::string::npos)
                << object["title"];
            locked += object["locked"].get<bool>() ? 1 : 0;
        }
        // Without a locked object the comparison of the counts below would hold for a page that
        // marks nothing.
        EXPECT_GT(locked, 0u);
        size_t marks = 0;
        // Each hit is stored in `at`, and the step by one makes the next search start behind it.
        for (size_t at = 0; (at = dom.find("aria-label=\"locked\"", at)) != std::string::npos; ++at)
            ++marks;
        EXPECT_EQ(marks, locked);
        EXPECT_NE(dom.find("Object ID: &lt;ZR"), std::string::npos) << "object IDs on hover";

        size_t small = 0;
        for (size_t at = 0; (at = dom.find("<section class=\"window small\"", at)) != std::string::npos; ++at)
            ++small;
        EXPECT_EQ(small, 3u) << "the empty built-in folders are drawn small: their title bars alone";
        EXPECT_NE(dom.find("background-image: url(\"data:image/png;base64,"), std::string::npos)
            << "program icons from the icon theme";

        std::string png = FileBytes(picture);
        // The signature takes 8 bytes, the first chunk's length and type 4 each, so the width
        // stands at 16 and the height at 20; the last byte read is 23.
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(PngField(png, 16), 1000u);
        EXPECT_GE(PngField(png, 20), uint32_t(PageHeight(browser, page))) << "the picture holds the whole page";
    }
    // The browser's profile and crash folders were temporary.
    for (const auto &[path, content] : xdgtest::TakeSnapshot(User()))
        EXPECT_EQ(path.find("chromium"), std::string::npos) << path;
}

TEST_F(RenderTest, AThreeHundredApplicationDesktopRendersWhole)
{
    fs::path browser = RequireTool("chromium", "chromium");
    ASSERT_FALSE(browser.empty());
    // The domain is generated, not copied from an example, so the fixture's SetUpWorkstation does
    // not fit: the file is written here and the support function of the same name is called
    // directly. It returns an empty string on success.
    domainFile_ = testsupport::WriteFile(home_, "domain.toml", testsupport::BigDomain(300));
    ASSERT_EQ(testsupport::SetUpWorkstation(domainFile_, testsupport::BIG_DOMAIN_USER), "");
    Refresh();
    fs::path page = Scratch() / "big.html", picture = Scratch() / "big.png";
    auto rendered = Deskctl({"render", "--html", page.string(), "--png", picture.string()});
    ASSERT_EQ(rendered.exitCode, 0) << rendered.err;

    std::string dom = DumpDom(browser, page);
    json objects = testsupport::DesktopObjects();
    ASSERT_GT(objects.size(), 600u) << "300 programs, each at the end of a chain three deep";
    size_t missing = 0;
    // The counter rises only for a title that was not found, and only the first five are named:
    // with 8 missing, five failures are printed and the check below shows the 8.
    for (const json &object : objects)
        if (dom.find(">" + object["title"].get<std::string>() + "<") == std::string::npos && ++missing <= 5)
            ADD_FAILURE() << "not shown: " << object["title"];
    EXPECT_EQ(missing, 0u);
    int height = PageHeight(browser, page);
    // This also fails for the 0 that PageHeight returns when it finds no height.
    EXPECT_GT(height, 2000) << "a page of many windows";
    std::string png = FileBytes(picture);
    ASSERT_GT(png.size(), 24u);
    EXPECT_EQ(PngField(png, 16), 1000u);
    EXPECT_GE(PngField(png, 20), uint32_t(height)) << "the bottom row is in the picture";
}

TEST_F(RenderTest, NamesTheMissingBrowser)
{
    SetUpWorkstation("office.toml", "alice");
    // The variable names a file that does not exist, so the run fails for want of a browser even
    // where chromium is installed.
    auto run = testsupport::RunProgram(testsupport::Program("deskctl"),
                                       {"render", "--png", (Scratch() / "x.png").string()},
                                       {{"WKS_CHROMIUM", (Scratch() / "no-browser").string()}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Debian package chromium"), std::string::npos) << run.err;
    // A failed run must not leave a picture behind.
    EXPECT_FALSE(fs::exists(Scratch() / "x.png"));
}

} // namespace
