// deskctl render: a picture of the desktop, as one page (--html) or a screenshot of it (--png).
#include <filesystem>

#include "deskctl.h"
#include "review/render.h"
#include "xdg/exportview.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

// CommandRender reads the committed desktop and the application book, makes one page from them and
// hands that page to the file writer, the screenshot or both. So --html and --png may be given
// together and show the same state.
const char USAGE[] = "render [--linux] [--html FILE] [--png FILE]";

} // namespace

int CommandRender(const Words &words)
{
    // Kept in a named string because ParseWords gets a bare pointer into it.
    const std::string summary = std::string("  --html FILE: the desktop as one page; --png FILE: a screenshot of "
                                            "it (headless chromium, or the browser ") +
                                xdg::RENDER_BROWSER_SETTING +
                                " names);\n  --linux: the Linux desktop's view of what the export makes of it";
    int exitCode = 0;
    std::optional<ParsedWords> options =
        ParseWords(words, USAGE, summary.c_str(), {{"html", 0, true}, {"png", 0, true}, {"linux", 0, false}}, &exitCode);
    if (!options)
        return exitCode;
    bool linuxView = options->Has("linux");
    // With linux taken out, the map holds only options that name files. "render --linux" alone
    // therefore leaves it empty and is a usage error, and the loop below can treat each value as a
    // file name.
    options->options.erase("linux");
    if (!options->operands.empty() || options->options.empty())
        return UsageError(USAGE);
    for (const auto &[name, file] : options->options)
        if (file.empty())
            return Fail("--" + name + " needs a file name", EXIT_USAGE);
    std::string why;
    std::string user;
    std::optional<xdg::DesktopNode> desktop = xdg::CommittedDesktop(&user, &why);
    if (!desktop)
        return Fail(why);
    std::optional<xdg::ApplicationBook> book = xdg::ApplicationBookRead(&why);
    if (!book)
        return Fail(why);
    std::string page = linuxView ? xdg::RenderLinuxPage(xdg::ExportViewOf(*desktop, *book), user)
                                 : xdg::RenderPage(*desktop, user, *book);
    // The page file comes first: if it fails, no screenshot is tried, and if the screenshot fails,
    // the page file stays.
    if (auto html = options->options.find("html");
        html != options->options.end() && !xdg::RenderWriteFile(html->second, page, &why))
        return Fail(why);
    if (auto png = options->options.find("png"); png != options->options.end()) {
        std::error_code error;
        fs::path target = fs::absolute(png->second, error);
        if (error || !xdg::RenderScreenshot(page, target, nullptr, &why))
            return Fail(error ? "cannot use the file name " + png->second : why);
    }
    return 0;
}

} // namespace deskctl
