// deskctl render: the page opened in real headless chromium shows every title (Japanese
// ones of the code page 932 example too) and marks every locked object; the screenshot
// is a PNG of the page's width.
#include <gtest/gtest.h>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/desktopjson.h"
#include "xdg/xdg_fixture.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::FileBytes;

using xdgtest::RequireTool;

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
    // What chromium makes of the page: the DOM after loading it.
    std::string DumpDom(const fs::path &browser, const fs::path &page)
    {
        std::vector<std::string> arguments = {"--headless",
                                              "--disable-gpu",
                                              "--disable-quic",
                                              "--no-first-run",
                                              "--disable-background-networking",
                                              "--disable-component-update",
                                              "--disable-sync",
                                              "--user-data-dir=" + (Scratch() / "profile").string()};
        if (::geteuid() == 0)
            arguments.push_back("--no-sandbox");
        arguments.push_back("--dump-dom");
        arguments.push_back("file://" + page.string());
        auto run = testsupport::RunProgram(browser, arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        return run.out;
    }
};

TEST_F(RenderTest, ChromiumShowsEveryTitleAndTakesTheScreenshot)
{
    fs::path browser = RequireTool("chromium", "chromium");
    ASSERT_FALSE(browser.empty());
    fs::path fontList = RequireTool("fc-list", "fontconfig");
    ASSERT_FALSE(fontList.empty());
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
        auto rendered = Deskctl({"render", "--html", page.string(), "--png=" + picture.string()});
        ASSERT_EQ(rendered.exitCode, 0) << rendered.err;

        std::string dom = DumpDom(browser, page);
        json objects = testsupport::DesktopObjects();
        size_t locked = 0;
        for (const json &object : objects) {
            EXPECT_NE(dom.find(">" + object["title"].get<std::string>() + "<"), std::string::npos)
                << object["title"];
            locked += object["locked"].get<bool>() ? 1 : 0;
        }
        EXPECT_GT(locked, 0u);
        size_t marks = 0;
        for (size_t at = 0; (at = dom.find("aria-label=\"locked\"", at)) != std::string::npos; ++at)
            ++marks;
        EXPECT_EQ(marks, locked);
        EXPECT_NE(dom.find("Object ID: &lt;ZR"), std::string::npos) << "object IDs on hover";

        std::string png = FileBytes(picture);
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        uint32_t width = (uint32_t(uint8_t(png[16])) << 24) | (uint32_t(uint8_t(png[17])) << 16) |
                         (uint32_t(uint8_t(png[18])) << 8) | uint32_t(uint8_t(png[19]));
        EXPECT_EQ(width, 1000u);
    }
}

TEST_F(RenderTest, NamesTheMissingBrowser)
{
    SetUpWorkstation("office.toml", "alice");
    auto run = testsupport::RunProgram(testsupport::Program("deskctl"),
                                       {"render", "--png", (Scratch() / "x.png").string()},
                                       {{"WKS_CHROMIUM", (Scratch() / "no-browser").string()}});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("Debian package chromium"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Scratch() / "x.png"));
}

} // namespace
