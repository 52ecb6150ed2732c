// deskctl export --xdg: the desktop as a freedesktop desktop shows it, written by the
// desktop export into the user's desktop folder and the applications menu; and --remove,
// which withdraws everything that the export made.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "deskctl.h"
#include "export.h"
#include "json.h"
#include "state/session.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

const char USAGE[] = "export --xdg [--desktop-dir DIR] | export --remove";
const char MANIFEST_NAME[] = "xdg-export.manifest";

// The last run, when the workstation has a record of one.
std::optional<wks::RunRow> LastRun()
{
    std::string why;
    std::optional<std::vector<wks::RunRow>> runs = wks::RunsRead(wks::StateDatabasePath(), 1, &why);
    if (!runs || runs->empty())
        return std::nullopt;
    return runs->front();
}

// The digest the export's manifest gives a file it wrote (64-bit FNV-1a, in hexadecimal).
std::string ManifestDigest(std::string_view bytes)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return text;
}

// Removes what the manifest still lists (the empty menu the empty export wrote, folders it
// kept): a file only while it is a regular file with the digest the manifest gives, a
// folder only while it is empty. True when nothing listed is left.
bool RemoveListed(const fs::path &manifest)
{
    std::ifstream in(manifest);
    std::vector<std::pair<fs::path, std::string>> files; // path, digest
    std::vector<fs::path> folders;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (fields.size() < 3 || fields[1].empty() || fields[1][0] != '/' || fields[2].empty() ||
            fields[2].find("..") != std::string::npos)
            return false;
        fs::path path = fs::path(fields[1]) / fields[2];
        if (fields[0] == "F" && fields.size() == 4)
            files.emplace_back(path, fields[3]);
        else if (fields[0] == "D" && fields.size() == 3)
            folders.push_back(path);
        else
            return false;
    }
    bool all = true;
    for (const auto &[path, digest] : files) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        struct stat status {};
        std::string bytes;
        bool ours = fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size < (1 << 20);
        if (ours) {
            bytes.resize(static_cast<size_t>(status.st_size));
            ours = ::read(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                   ManifestDigest(bytes) == digest;
        }
        if (fd >= 0)
            ::close(fd);
        all = all && ours && ::unlink(path.c_str()) == 0;
    }
    // Inner folders first.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path &a, const fs::path &b) { return a.string().size() > b.string().size(); });
    for (const fs::path &folder : folders)
        all = all && (::rmdir(folder.c_str()) == 0 || errno == ENOENT);
    return all;
}

// Withdraws the export: an export of an empty desktop removes what the last one made (and
// only while it is as the export left it); the manifest goes when nothing is left in it.
int RemoveExport(const std::optional<fs::path> &desktopDir)
{
    std::string why;
    std::optional<xdg::ExportRoots> roots = xdg::ExportRootsFind(desktopDir, &why);
    if (!roots)
        return Fail(why);
    fs::path manifest = wks::HomePath() / MANIFEST_NAME;
    std::error_code error;
    if (!fs::exists(manifest, error)) {
        std::cout << "nothing to remove: no export was made from " << wks::HomePath().string() << "\n";
        return 0;
    }
    // The launcher only names what new entries would start; none is written here.
    fs::path launcher = xdg::ExportLauncher(&why).value_or(fs::path("/nonexistent/kovelrun"));
    xdg::DesktopNode empty;
    empty.className = "WPFolder";
    empty.objectId = "<WP_DESKTOP>";
    xdg::ExportCounts counts;
    if (!xdg::ExportWrite(empty, *roots, launcher, &counts, &why))
        return Fail(why);
    bool left = !RemoveListed(manifest);
    if (!left)
        fs::remove(manifest, error);
    if (error || left)
        return Fail("the export was withdrawn but for what was changed since it was made; " + manifest.string() +
                    " keeps the list");
    std::cout << "removed the export from the desktop folder and the applications menu\n";
    return 0;
}

} // namespace

int ExportXdg(const std::optional<fs::path> &desktopDir)
{
    std::string why;
    std::optional<xdg::ExportRoots> roots = xdg::ExportRootsFind(desktopDir, &why);
    if (!roots)
        return Fail(why);
    // A refresh that could not reach the domain left no picture of the assignment: the Linux
    // desktop keeps the last good export until a refresh reaches the domain again.
    if (std::optional<wks::RunRow> last = LastRun(); last && wks::RunDomainUnreached(*last)) {
        std::cout << "kept the Linux desktop of the last good refresh: " << VisibleText(last->failure) << "\n";
        return 0;
    }
    std::optional<fs::path> launcher = xdg::ExportLauncher(&why);
    if (!launcher)
        return Fail(why);
    std::optional<xdg::DesktopNode> desktop = xdg::CommittedDesktop(nullptr, &why);
    if (!desktop)
        return Fail(why);
    xdg::ExportCounts counts;
    if (!xdg::ExportWrite(*desktop, *roots, *launcher, &counts, &why))
        return Fail(why);
    std::cout << "exported " << counts.programs << " program objects and " << counts.folders << " folders to "
              << roots->desktop.string() << " and the applications menu";
    if (counts.leftOut > 0)
        std::cout << "; " << counts.leftOut << " objects that do not start the launcher were left out";
    std::cout << "\n";
    return 0;
}

int CommandExport(const Words &words)
{
    int exitCode = 0;
    std::optional<ParsedWords> options =
        ParseWords(words, USAGE,
                   "  --xdg writes the desktop as desktop entries and folders into the desktop folder and the\n"
                   "  applications menu; --remove withdraws everything the export made",
                   {{"xdg", 0, false}, {"remove", 0, false}, {"desktop-dir", 0, true}}, &exitCode);
    if (!options)
        return exitCode;
    if (!options->operands.empty() || options->Has("xdg") == options->Has("remove"))
        return UsageError(USAGE);

    std::optional<fs::path> desktopDir;
    if (auto given = options->options.find("desktop-dir"); given != options->options.end()) {
        std::error_code error;
        desktopDir = fs::absolute(given->second, error).lexically_normal();
        if (error || given->second.empty())
            return Fail("cannot make an absolute path of '" + given->second + "'", EXIT_USAGE);
    }
    return options->Has("remove") ? RemoveExport(desktopDir) : ExportXdg(desktopDir);
}

} // namespace deskctl
