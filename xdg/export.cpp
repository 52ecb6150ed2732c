// The desktop export: the desktop as a freedesktop desktop shows it. Program objects
// become desktop entries that call the launcher, folders become directories, in the user's
// desktop folder; every program object also goes into the applications menu, its folder
// chain as nested submenus. The export's record lists what it made, so the next one
// replaces or removes only that; what an export is to make is recorded before it makes
// it, so that an export stopped anywhere leaves nothing the next one takes for the user's.
#include "xdg/export.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "xdg/desktopentry.h"
#include "xdg/exporter.h"
#include "xdg/exportfiles.h"
#include "xdg/exportrecord.h"
#include "xdg/exportsteady.h"
#include "state/seal.h"
#include "state/session.h"
#include "xdg/userdirs.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

const char RECORD_FOLDER[] = "deskrefresh-export";
const char LAUNCHER_NAME[] = "kovelrun";

// ---- Where things go ----------------------------------------------------------------------

// An XDG base folder: the variable when it holds an absolute path, else the default below HOME.
fs::path BaseFolder(const char *variable, const fs::path &home, const char *fallback)
{
    std::optional<std::string> value = wks::EnvValue(variable);
    if (value && !value->empty() && (*value)[0] == '/')
        return *value;
    return home / fallback;
}

// The user's desktop folder, as the user's folder names give it (read, never run).
fs::path DesktopFolder(const fs::path &home) { return UserDesktopFolder(home); }

// The roots of an export, in the order they are opened, each with what it is for: every
// folder the export writes below is one of them.
std::vector<std::pair<fs::path, RootRole>> RootFolders(const ExportRoots &roots)
{
    std::vector<std::pair<fs::path, RootRole>> all = {{roots.desktop, RootRole::Desktop},
                                                      {roots.applications, RootRole::Applications},
                                                      {roots.directories, RootRole::Directories},
                                                      {roots.menus, RootRole::Menus}};
    for (const fs::path &folder : roots.prefixMenus)
        all.emplace_back(folder, RootRole::PrefixMenus);
    if (!roots.userMenus.empty())
        all.emplace_back(roots.userMenus, RootRole::UserMenus);
    return all;
}

// The menu files desktops read: applications.menu, and the one behind XDG_MENU_PREFIX.
std::vector<std::string> UserMenuNames(const fs::path &menusFolder)
{
    const std::string merged = "applications-merged", menu = "applications.menu";
    std::vector<std::string> names = {menu};
    if (std::optional<fs::path> prefixed = PrefixedMergeFolder(menusFolder)) {
        std::string folder = prefixed->filename().string();
        names.push_back(folder.substr(0, folder.size() - merged.size()) + menu);
    }
    return names;
}

// A root path goes into the manifest, one field of a line: no tab, no line break.
bool UsableRoot(const fs::path &root)
{
    return root.is_absolute() && root.string().find_first_of("\t\n") == std::string::npos;
}

} // namespace

std::optional<ExportRoots> ExportRootsFind(const std::optional<fs::path> &desktopDir, std::string *why)
{
    std::optional<std::string> homeVariable = wks::EnvValue("HOME");
    if (!homeVariable || homeVariable->empty() || (*homeVariable)[0] != '/') {
        *why = "HOME does not name a folder";
        return std::nullopt;
    }
    fs::path home = *homeVariable;
    ExportRoots roots;
    roots.desktop = desktopDir ? *desktopDir : DesktopFolder(home);
    fs::path data = BaseFolder("XDG_DATA_HOME", home, ".local/share");
    fs::path config = BaseFolder("XDG_CONFIG_HOME", home, ".config");
    roots.applications = data / "applications";
    roots.directories = data / "desktop-directories";
    roots.menus = config / "menus" / "applications-merged";
    if (std::optional<fs::path> prefixed = PrefixedMergeFolder(config / "menus"))
        roots.prefixMenus.push_back(*prefixed);
    roots.record = BaseFolder("XDG_STATE_HOME", home, ".local/state") / RECORD_FOLDER;
    roots.userMenus = config / "menus";
    roots.userMenuNames = UserMenuNames(roots.userMenus);
    for (const auto &[root, role] : RootFolders(roots))
        if (!UsableRoot(root)) {
            *why = "the folder " + root.string() + " cannot be used (a tab or line break in its name)";
            return std::nullopt;
        }
    return roots;
}

std::optional<fs::path> ExportLauncher(std::string *why)
{
    std::error_code error;
    fs::path launcher = fs::read_symlink("/proc/self/exe", error).parent_path() / LAUNCHER_NAME;
    if (error || ::access(launcher.c_str(), X_OK) != 0) {
        *why = "the launcher " + launcher.string() + " is missing";
        return std::nullopt;
    }
    return launcher;
}

namespace {

const char OLD_MANIFEST_NAME[] = "xdg-export.manifest";
const char OLD_LOCK_NAME[] = "xdg-export.lock";
constexpr size_t OLD_MANIFEST_MAX = 64 << 20;

// The manifest of an earlier version of the export in the workstation folder, when it is a
// private file of this user there; nullopt when there is none.
std::optional<std::string> OldManifestText()
{
    Fd home(::open(wks::HomePath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Fd fd(home.valid() ? ::openat(home.get(), OLD_MANIFEST_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                       : -1);
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_uid != ::geteuid() || (status.st_mode & 022) != 0)
        return std::nullopt;
    std::optional<FileContent> content = ReadFileAt(home.get(), OLD_MANIFEST_NAME, OLD_MANIFEST_MAX);
    return content ? std::optional<std::string>(content->bytes) : std::nullopt;
}

// Removes the earlier version's manifest and lock, whose files the record now holds.
void OldManifestRemove()
{
    Fd home(::open(wks::HomePath().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!home.valid())
        return;
    ::unlinkat(home.get(), OLD_MANIFEST_NAME, 0);
    ::unlinkat(home.get(), OLD_LOCK_NAME, 0);
}

// What an export of the committed state brings to its run: the options and the state's
// digest the steady note is checked against (nullopt when none can be told), and, once the
// check has failed, the desktop and the applications read from the state.
struct CommittedRun {
    std::optional<std::string> options, state;
    std::optional<DesktopNode> desktop;
    ApplicationBook book;
};

// Reads the desktop and the applications of the committed state; false with *why.
bool CommittedRead(CommittedRun *committed, std::string *why)
{
    std::optional<wks::StateImage> image = wks::StateReadCommitted(false, why);
    if (!image)
        return false;
    committed->desktop = DesktopTree(*image);
    if (!committed->desktop) {
        *why = "the workstation has no desktop";
        return false;
    }
    committed->book = ApplicationBookOf(*image);
    return true;
}

// For an export of the committed state whose seal gave its digest: true when the steady note holds (*counts filled from
// it); else false, the note removed and the state read into *committed (false *read then
// when it cannot be read, with *why).
bool SteadyCheck(RecordFolder &folder, const RecordKey &key, CommittedRun *committed, ExportCounts *counts,
                 bool *read, std::string *why)
{
    std::optional<SteadyNote> note = SteadyNoteRead(folder.Descriptor(), key);
    std::optional<std::string> differs;
    if (!note)
        differs = "the last export left no steady note";
    else if (!committed->options)
        differs = "the export's options cannot be kept in a steady note";
    else
        differs = SteadyNoteDiffers(*note, folder.Descriptor(), *committed->options, *committed->state);
    if (!differs) {
        counts->programs = note->programs;
        counts->folders = note->folders;
        counts->leftOut = note->leftOut;
        counts->notes = note->notes;
        counts->checked = note->walk.size() + note->kinds.size() + note->contents.size();
        counts->steady = true;
        return true;
    }
    counts->fullBecause = *differs;
    if (note)
        SteadyNoteRemove(folder.Descriptor());
    *read = CommittedRead(committed, why);
    return false;
}

// One export or removal under the export folder's lock: plans, records the intent, makes
// the files, removes the leftovers, records what is the export's now. An export of the
// committed state (committed set, desktop null) first checks the steady note, reads the
// state only when it does not hold, and leaves a new note when this run found everything
// as its plan makes it.
bool ExportRun(const DesktopNode *desktop, const ExportRoots &roots, const fs::path &launcher,
               ExportCounts *counts, std::string *why, CommittedRun *committed = nullptr)
{
    std::optional<RecordFolder> folder = RecordFolder::Open(roots.record, why);
    if (!folder)
        return false;
    RecordKey key{};
    std::string note;
    if (!folder->Key(&key, &note, why))
        return false;
    if (!note.empty())
        counts->notes.push_back(std::exchange(note, {}));
    if (committed != nullptr && !committed->desktop) {
        bool read = false;
        if (SteadyCheck(*folder, key, committed, counts, &read, why))
            return true;
        if (!read)
            return false;
    } else {
        SteadyNoteRemove(folder->Descriptor()); // what this run writes is not what a note may name
    }
    if (committed != nullptr)
        desktop = &*committed->desktop;
    bool runNotes = !counts->notes.empty();
    ExportRecord previous = folder->Read(key, &note);
    if (!note.empty()) {
        counts->notes.push_back(note);
        runNotes = true;
    }
    // The entries carry the applications' Linux settings; a removal writes no entry.
    ApplicationBook book;
    if (committed != nullptr) {
        book = std::move(committed->book);
    } else if (desktop != nullptr) {
        std::optional<ApplicationBook> read = ApplicationBookRead(why);
        if (!read)
            return false;
        book = std::move(*read);
    }
    Exporter exporter(previous, key, launcher.string(), std::move(book));
    if (!exporter.OpenRoots(RootFolders(roots))) {
        *why = exporter.Why();
        return false;
    }
    exporter.RemoveTemporaries();
    // The manifest an earlier version kept in the workstation folder, taken over once.
    std::optional<std::string> oldManifest =
        previous.made.empty() && previous.temporaries.empty() ? OldManifestText() : std::nullopt;
    if (oldManifest && !exporter.AdoptOldManifest(*oldManifest))
        oldManifest.reset();
    if (desktop != nullptr &&
        (!exporter.PlanDesktop(*desktop, roots.desktop) || !exporter.PlanMenu(*desktop, roots))) {
        *why = exporter.Why();
        return false;
    }
    // What the export is about to make is recorded first: wherever it is stopped, the
    // next export knows every file of its own.
    if (exporter.HasSteps()) {
        if (!folder->StillNamed()) {
            *why = "the export's folder " + folder->Path().string() + " was replaced while the export waited";
            return false;
        }
        if (!folder->Write(exporter.Intent(), key, why)) {
            *why = "cannot record what the export is to make: " + *why;
            return false;
        }
    }
    bool made = exporter.MakeSteps();
    if (made)
        exporter.RemoveLeftovers(desktop == nullptr);
    if (!exporter.SyncChanges() || !made) {
        *why = exporter.Why();
        return false;
    }
    ExportRecord final = exporter.Final();
    if (!(final == previous) || previous.earlierFormat) {
        if (!folder->StillNamed()) {
            *why = "the export's folder " + folder->Path().string() + " was replaced during the export";
            return false;
        }
        bool written = final.made.empty() && final.temporaries.empty() && desktop == nullptr
                           ? folder->Remove(why)
                           : folder->Write(final, key, why);
        if (!written) {
            *why = "cannot record what the export made (the next export finishes it): " + *why;
            return false;
        }
    }
    if (oldManifest)
        OldManifestRemove();
    // A run that found everything as its plan makes it tells the next one so.
    if (committed != nullptr && committed->options && committed->state && !runNotes && !oldManifest)
        if (std::optional<SteadyNote> steady = exporter.Steady()) {
            steady->options = *committed->options;
            steady->state = *committed->state;
            if (std::optional<FileStamp> record = FileStampAt(folder->Descriptor(), "record")) {
                steady->record = *record;
                SteadyNoteWrite(folder->Descriptor(), *steady, key);
            }
        }
    counts->programs = exporter.Programs();
    counts->folders = exporter.Folders();
    counts->leftOut = exporter.LeftOut();
    counts->removed = exporter.Removed();
    counts->notes.insert(counts->notes.end(), exporter.Notes().begin(), exporter.Notes().end());
    return true;
}

} // namespace

bool ExportWrite(const DesktopNode &desktop, const ExportRoots &roots, const fs::path &launcher,
                 ExportCounts *counts, std::string *why)
{
    return ExportRun(&desktop, roots, launcher, counts, why);
}

bool ExportCommitted(const ExportRoots &roots, const fs::path &launcher, ExportCounts *counts, std::string *why)
{
    CommittedRun committed;
    // The state's digest is taken before the state is read: a commit in between makes the
    // note name an older state than the files show, which only costs the next export its
    // full run.
    committed.state = wks::SealPeekDigest(wks::StateDatabasePath());
    committed.options = SteadyOptions(roots, launcher);
    // Without a seal the state is read first, as nothing can tell it unchanged: a workstation
    // that cannot be read is said so before anything of the export is made.
    if (!committed.state) {
        if (!CommittedRead(&committed, why))
            return false;
        counts->fullBecause = "the workstation's state carries no seal that tells it unchanged";
    }
    return ExportRun(nullptr, roots, launcher, counts, why, &committed);
}

bool ExportRemoveAll(const ExportRoots &roots, ExportCounts *counts, std::string *why)
{
    return ExportRun(nullptr, roots, {}, counts, why);
}

} // namespace xdg
