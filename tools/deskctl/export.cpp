// deskctl export --xdg: the desktop as a freedesktop desktop shows it, written by the
// desktop export into the user's desktop folder and the applications menu; and --remove,
// which withdraws everything that the export made.
#include <filesystem>
#include <iostream>

#include "deskctl.h"
#include "xdg/export.h"
#include "json.h"
#include "state/session.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

const char USAGE[] = "export --xdg [--desktop-dir DIR] [--explain] | export --remove";

// Withdraws the export: everything it made goes, where it is still as the export left it.
int RemoveExport(const std::optional<fs::path> &desktopDir)
{
    std::string why;
    std::optional<xdg::ExportRoots> roots = xdg::ExportRootsFind(desktopDir, &why);
    if (!roots)
        return Fail(why);
    xdg::ExportCounts counts;
    bool removed = xdg::ExportRemoveAll(*roots, &counts, &why);
    for (const std::string &note : counts.notes)
        std::cerr << "deskctl: " << VisibleText(note) << "\n";
    if (!removed)
        return Fail(why);
    // The notes above name each thing left and why; the summary says whether there are any.
    std::cout << "removed " << counts.removed << " files and folders of the export";
    if (!counts.notes.empty())
        std::cout << "; left what is named above";
    std::cout << "\n";
    return 0;
}

} // namespace

int ExportXdg(const std::optional<fs::path> &desktopDir, bool explain)
{
    std::string why;
    std::optional<xdg::ExportRoots> roots = xdg::ExportRootsFind(desktopDir, &why);
    if (!roots)
        return Fail(why);
    // The Linux desktop follows the workstation also after a refresh that could not reach
    // the domain: entries kept from before would start applications the store no longer
    // knows. The session tells the user why they went.
    std::optional<fs::path> launcher = xdg::ExportLauncher(&why);
    if (!launcher)
        return Fail(why);
    xdg::ExportCounts counts;
    bool exported = xdg::ExportCommitted(*roots, *launcher, &counts, &why);
    for (const std::string &note : counts.notes)
        std::cerr << "deskctl: " << VisibleText(note) << "\n";
    if (!exported)
        return Fail(why);
    if (explain && counts.steady)
        std::cerr << "deskctl: steady export: nothing changed since the last export (" << counts.checked
                  << " files and folders looked at; neither the workstation nor a file of the export read)\n";
    else if (explain)
        std::cerr << "deskctl: full export: " << VisibleText(counts.fullBecause) << "\n";
    auto counted = [](size_t count, const char *one, const char *many) {
        return std::to_string(count) + " " + (count == 1 ? one : many);
    };
    std::cout << "exported " << counted(counts.programs, "program object", "program objects") << " and "
              << counted(counts.folders, "folder", "folders") << " to " << roots->desktop.string()
              << " and the applications menu";
    if (counts.leftOut > 0)
        std::cout << "; " << counted(counts.leftOut, "object that does not start the launcher was left out", "objects that do not start the launcher were left out");
    std::cout << "\n";
    return 0;
}

int CommandExport(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> options =
        ParseWords(words, USAGE,
                   "  --xdg writes the desktop as desktop entries and folders into the desktop folder and the\n"
                   "  applications menu; --remove withdraws everything the export made; --explain says on\n"
                   "  standard error whether the export found nothing changed since the last one, or why not",
                   {{"xdg", 0, false}, {"remove", 0, false}, {"desktop-dir", 0, true}, {"explain", 0, false}},
                   &exitCode);
    if (!options)
        return exitCode;
    if (!options->operands.empty() || options->Has("xdg") == options->Has("remove") ||
        (options->Has("explain") && !options->Has("xdg")))
        return UsageError(USAGE);

    std::optional<fs::path> desktopDir;
    if (auto given = options->options.find("desktop-dir"); given != options->options.end()) {
        std::error_code error;
        desktopDir = fs::absolute(given->second, error).lexically_normal();
        if (error || given->second.empty())
            return Fail("cannot make an absolute path of '" + given->second + "'", EXIT_USAGE);
    }
    return options->Has("remove") ? RemoveExport(desktopDir) : ExportXdg(desktopDir, options->Has("explain"));
}

} // namespace deskctl
