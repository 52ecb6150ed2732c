// A refresh of a copy: the real deskrefresh /r run on a scratch workstation made from a state,
// so that what a refresh would do is seen without touching the workstation.
#include "review/scratchrefresh.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "review/scratchfolder.h"
#include "xdg/exportfiles.h"
#include "state/database.h"
#include "state/session.h"

namespace xdg {

namespace fs = std::filesystem;

namespace {

const char REFRESH_PROGRAM[] = "deskrefresh";
const char COPIES_FOLDER[] = "deskrefresh-plan";
const char COPY_PREFIX[] = "copy-";

// The folder of the plans' copies: in the user's runtime folder when there is one, made
// when missing, else this user's private "deskrefresh-plan-UID-XXXXXX" in the temporary
// folder, which nobody else can make first. Open and locked for the caller; refused when
// it is a link, another user's, or others may enter it.
Fd CopiesFolder(fs::path *path, std::string *why)
{
    std::optional<std::string> runtime = wks::EnvValue("XDG_RUNTIME_DIR");
    std::error_code error;
    Fd fd;
    if (runtime && !runtime->empty() && (*runtime)[0] == '/' && fs::is_directory(*runtime, error)) {
        *path = fs::path(*runtime) / COPIES_FOLDER;
        if (::mkdir(path->c_str(), 0700) != 0 && errno != EEXIST) {
            *why = "cannot make the folder " + path->string() + ": " + std::strerror(errno);
            return Fd();
        }
        fd = Fd(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() ||
            (status.st_mode & 077) != 0) {
            *why = "the folder " + path->string() + " is not a private folder of this user";
            return Fd();
        }
    } else {
        fd = PrivateTempFolder(std::string(COPIES_FOLDER) + "-" + std::to_string(::geteuid()), path, why);
        if (!fd.valid())
            return Fd();
    }
    if (!FlockRetried(fd.get(), LOCK_EX)) {
        *why = "cannot lock the folder " + path->string() + ": " + std::strerror(errno);
        return Fd();
    }
    return fd;
}

// Removes the copies whose plan has died: those whose lock nobody holds. The copies
// folder is locked, so that no copy is taken for dead between its making and its lock.
void RemoveDeadCopies(int foldersFd, const fs::path &folder)
{
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(COPY_PREFIX, 0) != 0)
            continue;
        Fd copy(::openat(foldersFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (copy.valid() && FlockRetried(copy.get(), LOCK_EX | LOCK_NB)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

// One plan's copy of the workstation: a folder that this process keeps locked for as long
// as it lives, and removes at its end; a plan that dies leaves it to the next plan.
class PlanCopy {
public:
    static std::optional<PlanCopy> Make(std::string *why)
    {
        fs::path folder;
        Fd folderFd = CopiesFolder(&folder, why);
        if (!folderFd.valid())
            return std::nullopt;
        RemoveDeadCopies(folderFd.get(), folder);
        std::string pattern = (folder / (std::string(COPY_PREFIX) + "XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            *why = "cannot make a folder in " + folder.string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
        Fd fd(::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || !FlockRetried(fd.get(), LOCK_EX | LOCK_NB)) {
            *why = "cannot lock the folder " + pattern + ": " + std::strerror(errno);
            ::rmdir(pattern.c_str());
            return std::nullopt;
        }
        return PlanCopy(pattern, std::move(fd));
    }
    PlanCopy(PlanCopy &&other) noexcept : path_(std::move(other.path_)), fd_(std::move(other.fd_))
    {
        other.path_.clear();
    }
    PlanCopy &operator=(PlanCopy &&) = delete;
    ~PlanCopy()
    {
        std::error_code ignored;
        if (!path_.empty())
            fs::remove_all(path_, ignored);
    }
    const fs::path &Path() const { return path_; }

private:
    PlanCopy(fs::path path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    fs::path path_;
    Fd fd_;
};

} // namespace

std::optional<wks::StateImage> CommittedStateCopy(std::string *why)
{
    if (!wks::SessionAcquire(why))
        return std::nullopt;
    std::optional<wks::StateImage> copy;
    {
        auto lock = wks::SessionLock();
        copy = *wks::SessionImage();
    }
    std::string ignored;
    wks::SessionRelease(&ignored, true); // nothing was changed; nothing is written
    return copy;
}

std::optional<ScratchRefresh> ScratchRefreshRun(const wks::StateImage &before, const EnvironmentChanges &changes,
                                                std::string *why)
{
    std::error_code error;
    fs::path refresh = fs::read_symlink("/proc/self/exe", error).parent_path() / REFRESH_PROGRAM;
    if (error || ::access(refresh.c_str(), X_OK) != 0) {
        *why = "the refresh program " + refresh.string() + " is missing";
        return std::nullopt;
    }
    std::optional<PlanCopy> scratch = PlanCopy::Make(why);
    if (!scratch)
        return std::nullopt;
    fs::path copyHome = scratch->Path() / "home";
    fs::create_directory(copyHome, error);
    if (error || !wks::DatabaseCreate(copyHome / "workstation.db", before, why)) {
        *why = "cannot copy the workstation: " + (error ? error.message() : *why);
        return std::nullopt;
    }
    // The copy's refresh sees the caller's environment but for the workstation folder, and
    // leaves the caller's journal file alone.
    EnvironmentChanges environment = {{"WKS_HOME", copyHome.string()}, {"WKS_TRACE", std::nullopt}};
    environment.insert(environment.end(), changes.begin(), changes.end());
    // The copy's refresh ends with this process, however this process ends.
    SpawnResult run = Spawn({refresh.string(), "/r"}, environment, 0, true);
    if (!run.started || run.exitCode < 0) {
        *why = "the refresh of the copy " + (run.started ? std::string("was killed") : "could not start: " + run.error);
        return std::nullopt;
    }
    std::optional<ScratchRefresh> result(std::in_place);
    result->exitCode = run.exitCode;
    result->err = run.err;
    if (wks::DatabaseRead(copyHome / "workstation.db", false, &result->after, why) != wks::DatabaseStatus::Ok) {
        *why = "cannot read the refreshed copy: " + *why;
        return std::nullopt;
    }
    return result;
}

} // namespace xdg
