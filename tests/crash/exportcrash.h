// Test support for the desktop export's crash, kill and hostile tests: two workstations
// whose desktops differ in part (some applications stay, some go, some come), the export's
// folders below one base folder, and what those folders hold.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "xdg/desktoptree.h"
#include "xdg/export.h"
#include "support/programs.h"

namespace exportcrash {

// The roots of an export below base: desktop, data/…, config/… (the user's menu file of
// applications.menu too), state/deskrefresh-export.
xdg::ExportRoots RootsIn(const std::filesystem::path &base);

// The environment that makes `deskctl export --xdg --desktop-dir BASE/desktop` use RootsIn(base).
std::map<std::string, std::string> EnvironmentFor(const std::filesystem::path &base);

// What the export's folders below base hold (the record folder left out), by path:
// "<folder>", "<link> TARGET", or a file's mode and bytes.
using Tree = std::map<std::string, std::string>;
Tree Folders(const std::filesystem::path &base);

// The paths whose content differs between two trees (or that only one holds).
std::vector<std::string> Differences(const Tree &expected, const Tree &found);

// The names in the record folder, sorted.
std::vector<std::string> RecordFolderNames(const xdg::ExportRoots &roots);

// Runs the program with a file-size limit of `bytes` (standard error through a pipe, which
// the limit does not hold); exitCode -1 when a signal ended it.
testsupport::ProgramResult RunLimited(const std::filesystem::path &program, const std::vector<std::string> &words,
                                      uint64_t bytes);

// Two workstations of a domain of about `applications` applications: "before" and "after"
// share two thirds of them; after a refresh each, their desktops.
class ExportCase {
public:
    bool SetUp(int applications);
    const xdg::DesktopNode &Before() const { return *before_; }
    const xdg::DesktopNode &After() const { return *after_; }
    std::filesystem::path Scratch() const { return home_.path(); }
    // The WKS_HOME of the workstation whose desktop is After() (or Before()).
    std::filesystem::path AfterHome() const { return home_.path() / "after"; }
    std::filesystem::path BeforeHome() const { return home_.path() / "before"; }
    // ExportWrite in this process; false (and a test failure with the reason) when it fails.
    bool Export(const xdg::DesktopNode &desktop, const xdg::ExportRoots &roots) const;

    std::filesystem::path launcher = testsupport::Program("kovelrun");

private:
    testsupport::TempHome home_;
    std::optional<xdg::DesktopNode> before_, after_;
};

} // namespace exportcrash
