// Previews from the domain alone: the desktop any user of a domain file or directory would
// get from a first refresh, made by the real refresh on scratch workstations, with users of
// the same assignment sharing one refresh and refreshes run side by side.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lan/domainfile.h"
#include "review/scratchfolder.h"
#include "state/image.h"

namespace xdg {

// One side of a preview: a domain file or a directory, read once. A directory's domain is
// written into a domain file of a scratch folder, and every refresh of the side reads that
// file, so both back ends give the same result by construction.
struct PreviewDomain {
    std::string location;                    // the file or URL as given
    std::filesystem::path file;              // the domain file the refreshes read
    std::optional<wks::DomainRecord> record; // nullopt when the domain is faulty
    std::vector<std::string> checkLines;     // the faults (with check: the faults and warnings a domain check reports)
    std::vector<std::string> leftOut;        // a directory's values a domain file cannot hold
    std::unique_ptr<ScratchFolder> scratch;  // holds a directory's domain file
};

// The domain in effect for a command that previews: WKS_DOMAIN, else the domain the
// workstation recorded, else the site configuration's; "" when none names one.
std::string PreviewDefaultDomain();

// Reads the domain at location (a file, or an ldap:// URL read once, whole) for the code
// page. False with *why when it cannot be read at all (missing file, no server answers); a
// faulty domain loads, with record nullopt and the faults in checkLines. check: checkLines
// holds what `deskctl domain check` reports of it (its name for the location in every line),
// else only the faults of a faulty domain. With onlyUser, a directory is read as that user's
// refresh reads it (the domain, the user, their applications), in searches of their size.
bool PreviewDomainLoad(const std::string &location, uint32_t codePage, bool check, PreviewDomain *domain,
                       std::string *why, const std::string *onlyUser = nullptr);

// What decides a user's desktop, as one text: the domain's names, and per assigned
// application in order its definition and the user's parameters for it. Users of the same
// key get the same desktop.
std::string PreviewUserKey(const wks::DomainRecord &domain, const wks::DomainUserRecord &user);

// A workstation as `deskctl init --codepage CP` makes it, read into an image; nullopt with
// *why when it cannot be made.
std::optional<wks::StateImage> PreviewFreshImage(uint32_t codePage, std::string *why);

// One refresh to preview: a user of a side.
struct PreviewJob {
    const PreviewDomain *domain = nullptr;
    std::string user; // UTF-8, as the domain spells it
};

struct PreviewResult {
    bool ok = false;
    wks::StateImage after; // the scratch workstation after its refresh
    int exitCode = 0;      // the refresh's exit status
    std::string err;       // what it wrote on standard error, or why it could not run
};

// Runs the first refresh of each job on a copy of fresh (the user logged on, the code page
// in force, and a domain file of the user's own: the part of the side's domain that the
// user's refresh reads), at most `parallel` at a time (0: two for each core); results in
// the order of the jobs. Leaves nothing behind.
std::vector<PreviewResult> PreviewRun(const wks::StateImage &fresh, const std::vector<PreviewJob> &jobs,
                                      uint32_t codePage, unsigned parallel = 0);

// The number of cores this process may run on (at least 1).
unsigned PreviewCores();

} // namespace xdg
