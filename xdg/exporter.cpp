// The desktop export's run: what it plans, records, makes and removes, each file known as
// the export's by the keyed digest of its bytes (or, unread, by how it was last seen), never
// by the folder it lies in.
#include "xdg/exporter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "xdg/exportupgrade.h"

namespace xdg {

namespace fs = std::filesystem;

namespace {

const char TEMP_PREFIX[] = ".deskrefresh-";
constexpr size_t NAME_BYTES_MAX = 200;     // of a file name, below every file system's limit
constexpr int NAME_VARIANTS_MAX = 1000;    // " (2)" … before a name counts as unavailable
constexpr size_t OWNED_FILE_MAX = 1 << 20; // bytes read to recognise a file as ours
// An entry is its Linux settings and a few texts of the object's; every entry the export
// writes must be one it can read back as its own, or each export would add another copy.
static_assert(OWNED_FILE_MAX > 4 * ENTRY_SETTINGS_BYTES_MAX, "room for the object's texts beside the settings");
constexpr mode_t DESKTOP_ENTRY_MODE = 0755; // desktops start only entries marked executable
constexpr mode_t FOLDER_MODE = 0755;
constexpr size_t FOLDERS_KEPT = 256; // folder descriptors held open while the changes are made

// ---- Names and texts ---------------------------------------------------------------------

// Cuts a UTF-8 text to at most limit bytes without splitting a character.
std::string CutUtf8(std::string text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// The variant-th name from a base: the base itself for 1, else the base with " (N)" (for
// ASCII names "-N"), the base cut so that the whole stays within the bytes a name may have.
std::string NameVariant(const std::string &base, const std::string &extension, int variant, bool ascii)
{
    std::string suffix = variant == 1 ? std::string()
                         : ascii      ? "-" + std::to_string(variant)
                                      : " (" + std::to_string(variant) + ")";
    return CutUtf8(base, NAME_BYTES_MAX - suffix.size()) + suffix + extension;
}

size_t Depth(const std::string &path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

// The nanoseconds of a file time.
uint64_t Nanoseconds(const struct timespec &time)
{
    return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
}

// The names in the folder (not "." or ".."); nullopt when it cannot be listed.
std::optional<std::set<std::string>> FolderNames(int dirFd)
{
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0)
            ::close(fd);
        return std::nullopt;
    }
    std::set<std::string> names;
    errno = 0;
    while (const struct dirent *entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.insert(std::move(name));
    }
    bool listed = errno == 0;
    ::closedir(dir);
    return listed ? std::optional<std::set<std::string>>(std::move(names)) : std::nullopt;
}

// A file's change time must lie this far before the export began for its stamp to be kept: a
// write in the same tick of the file system's clock as the export's own would not change it.
constexpr uint64_t STAMP_SETTLED_NS = 2'000'000'000;

} // namespace

// A file name from a title: no "/", no control byte, no leading "." (so never "." or
// "..", and never one of the export's temporary names), never empty.
std::string SafeName(std::string_view title, std::string_view fallback)
{
    std::string name;
    for (char c : title) {
        unsigned char byte = static_cast<unsigned char>(c);
        name += c == '/' || byte < 0x20 || byte == 0x7F ? '_' : c;
    }
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    if (name.empty())
        name = fallback;
    if (name[0] == '.')
        name[0] = '_';
    return CutUtf8(name, NAME_BYTES_MAX);
}

// An ASCII name for the menu's files (desktop file IDs): letters, digits, "-" and "_",
// every other byte as "_" and two hexadecimal digits.
std::string AsciiName(std::string_view text)
{
    std::string name;
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-') {
            name += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "_%02X", byte);
            name += escaped;
        }
    }
    return name;
}

std::pair<std::string, std::string> SplitLast(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

std::string RootRoleName(RootRole role)
{
    switch (role) {
    case RootRole::Desktop:
        return "desktop";
    case RootRole::Applications:
        return "applications";
    case RootRole::Directories:
        return "directories";
    case RootRole::Menus:
        return "menus";
    case RootRole::PrefixMenus:
        return "prefix-menus";
    case RootRole::UserMenus:
        return "user-menus";
    }
    return "-";
}

Exporter::Exporter(ExportRecord previous, const RecordKey &key, std::string launcher, ApplicationBook book)
    : previous_(std::move(previous)), key_(key), launcher_(std::move(launcher)), book_(std::move(book))
{
    std::mt19937_64 random{std::random_device{}()};
    char run[17];
    std::snprintf(run, sizeof run, "%016llx", static_cast<unsigned long long>(random()));
    runId_ = run;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    startNs_ = Nanoseconds(now);
}

bool Exporter::OpenRoots(const std::vector<std::pair<fs::path, RootRole>> &roots)
{
    for (const auto &[given, role] : roots) {
        std::string root = given.lexically_normal().string();
        if (roots_.count(root) != 0)
            continue;
        std::error_code error;
        fs::create_directories(root, error);
        // The root itself may be a link the user made; nothing below it is followed.
        Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
            why_ = "cannot use the folder " + root + ": " + std::strerror(errno);
            return false;
        }
        std::optional<FileIdentity> identity =
            FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
        rootsSeen_[root] = FolderStamp{identity->device, identity->inode, Nanoseconds(status.st_mtim),
                                       Nanoseconds(status.st_ctim)};
        // Another folder may stand there now (a copy of the home, a folder moved back): what
        // it holds with the bytes the record names is the export's all the same.
        previous_.roots[root] = *identity;
        roots_[root] = std::move(fd);
        roles_[root] = RootRoleName(role);
    }
    return true;
}

// The root as its path names it now, when that is still the folder the record knows.
// A root of this export must still be the folder OpenRoots opened; a root that only the
// record names (a former desktop folder) is taken as it stands, as only files with the bytes
// the export wrote are ever removed from it.
Fd Exporter::RootAgain(const std::string &root) const
{
    auto recorded = previous_.roots.find(root);
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<FileIdentity> identity = fd.valid() ? IdentityOf(fd.get()) : std::nullopt;
    if (recorded == previous_.roots.end() || !identity || (roots_.count(root) != 0 && *identity != recorded->second)) {
        if (identity)
            errno = ESTALE; // another folder stands there now
        return Fd();
    }
    return fd;
}

void Exporter::Touched(const std::string &root)
{
    auto recorded = previous_.roots.find(root);
    if (recorded != previous_.roots.end())
        touched_.emplace(recorded->second.device, root);
}

void Exporter::RemoveTemporaries()
{
    for (const RootPath &at : previous_.temporaries) {
        auto [folder, name] = SplitLast(at.second);
        Fd rootFd = RootAgain(at.first);
        Fd dirFd = rootFd.valid() ? OpenBelow(rootFd.get(), folder) : Fd();
        struct stat status {};
        if (!dirFd.valid() || name.rfind(TEMP_PREFIX, 0) != 0 ||
            ::fstatat(dirFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            continue; // gone, or nothing of the export's
        if (RemoveAt(dirFd.get(), name, false))
            Touched(at.first);
        else if (errno != ENOENT)
            temporariesKept_.insert(at);
    }
    previous_.temporaries.clear();
}

bool Exporter::AdoptOldManifest(const std::string &text)
{
    bool adopted = false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> fields;
        for (size_t at = start; at <= end;) {
            size_t tab = std::min(text.find('\t', at), end);
            fields.push_back(text.substr(at, tab - at));
            at = tab + 1;
        }
        start = end + 1;
        bool file = fields.size() == 4 && fields[0] == "F", folder = fields.size() == 3 && fields[0] == "D";
        if ((!file && !folder) || roots_.count(fields[1]) == 0 || !PathBelowRoot(fields[2]))
            continue; // only below this export's roots
        RootPath at{fields[1], fields[2]};
        auto [parent, name] = SplitLast(at.second);
        Fd dirFd = OpenBelow(roots_.at(at.first).get(), parent);
        struct stat status {};
        if (!dirFd.valid() || ::fstatat(dirFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (folder && S_ISDIR(status.st_mode)) {
            previous_.made[at] = RecordedThing{true, {}, std::nullopt};
            adopted = true;
        } else if (file) {
            std::optional<FileContent> content = ReadFileAt(dirFd.get(), name, OWNED_FILE_MAX);
            if (content && ManifestDigest(content->bytes) == fields[3]) {
                previous_.made[at] = RecordedThing{false, {KeyedDigest(key_, content->bytes)}, std::nullopt};
                adopted = true;
            }
        }
    }
    return adopted;
}

// True when the name in the folder is what the previous export made there and still as it
// left it: the same kind, and for a file bytes that it wrote.
bool Exporter::Owned(const Place &place, const std::string &name, bool folder)
{
    RootPath at{place.root, place.Below(name)};
    auto found = previous_.made.find(at);
    if (place.dirFd < 0 || found == previous_.made.end() || found->second.folder != folder)
        return false;
    if (folder) {
        struct stat status {};
        if (::fstatat(place.dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode))
            return false;
        if (planning_)
            foldersSeen_[at] = FolderStamp{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                                           Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim)};
        return true;
    }
    std::optional<std::string> digest = Recognised(place.dirFd, name, at, found->second);
    if (!digest)
        return false;
    ownedNow_[at] = *digest;
    return true;
}

// The digest of the file name in the folder when it holds bytes that the record names for
// it; nullopt for anything else. A file that shows the size, times, device and inode it had
// when the export last read it is not read again; one read is stamped for the next export
// once its change time lies far enough back.
std::optional<std::string> Exporter::Recognised(int dirFd, const std::string &name, const RootPath &at,
                                                const RecordedThing &thing)
{
    if (auto known = recognised_.find(at); known != recognised_.end())
        return known->second; // looked at already while planning
    std::optional<std::string> digest = RecognisedNow(dirFd, name, at, thing);
    if (planning_)
        recognised_[at] = digest;
    return digest;
}

std::optional<std::string> Exporter::RecognisedNow(int dirFd, const std::string &name, const RootPath &at,
                                                   const RecordedThing &thing)
{
    struct stat status {};
    if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    FileStamp now{static_cast<uint64_t>(status.st_size), Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim), static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), {}};
    if (thing.stamp && thing.digests.count(thing.stamp->digest) != 0) {
        now.digest = thing.stamp->digest;
        if (now == *thing.stamp) {
            seen_[at] = now;
            return now.digest;
        }
    }
    std::optional<FileContent> content = ReadFileAt(dirFd, name, OWNED_FILE_MAX);
    if (!content || content->identity != FileIdentity{now.device, now.inode})
        return std::nullopt;
    std::string digest = KeyedDigest(key_, content->bytes);
    bool known = thing.digests.count(digest) != 0;
    // A record of the first format names its files by that format's digest, once.
    if (!known && std::any_of(thing.digests.begin(), thing.digests.end(), [](const std::string &d) { return d.size() == 32; }))
        known = thing.digests.count(EarlierKeyedDigest(key_, content->bytes)) != 0;
    if (!known)
        return std::nullopt;
    now.digest = digest;
    if (now.changedNs + STAMP_SETTLED_NS <= startNs_ && now.size == content->bytes.size())
        seen_[at] = now;
    return digest;
}

// True when the name stands in the folder, as one listing of the folder made while planning
// shows it: cheaper than a look at each name that is free, where most of them are.
bool Exporter::Present(const Place &place, const std::string &name)
{
    auto listing = listings_.find({place.root, place.path});
    if (listing == listings_.end())
        listing = listings_.emplace(RootPath{place.root, place.path}, FolderNames(place.dirFd)).first;
    if (listing->second)
        return listing->second->count(name) != 0;
    struct stat status {};
    return ::fstatat(place.dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// A name for a new file or folder: the base, else the base with " (2)", " (3)" … (for
// ASCII names "-2", "-3" …), the first one that this run has not used and that is free or
// the export's own. nullopt when none is.
std::optional<std::string> Exporter::Claim(const Place &place, const std::string &base,
                                           const std::string &extension, bool folder, bool ascii, bool *owned)
{
    std::set<std::string> &used = claimed_[{place.root, place.path}];
    for (int variant = 1; variant <= NAME_VARIANTS_MAX; ++variant) {
        std::string name = NameVariant(base, extension, variant, ascii);
        if (used.count(name) != 0)
            continue;
        // The export's own name first: that costs no more than the look that recognises it.
        bool ours = Owned(place, name, folder);
        if (ours || place.dirFd < 0 || !Present(place, name)) {
            used.insert(name);
            if (owned != nullptr)
                *owned = ours;
            return name;
        }
    }
    why_ = "no free name for " + base + extension + " in " + place.root + "/" + place.path;
    return std::nullopt;
}

bool Exporter::PutFile(const Place &place, const std::string &name, const std::string &bytes, mode_t mode)
{
    RootPath at{place.root, place.Below(name)};
    if (bytes.size() > OWNED_FILE_MAX) {
        why_ = "the file " + place.root + "/" + at.second + " would be larger than the export can know as its own";
        return false;
    }
    std::string digest = KeyedDigest(key_, bytes);
    planned_[at] = RecordedThing{false, {digest}, std::nullopt};
    auto current = ownedNow_.find(at);
    if (current != ownedNow_.end() && current->second == digest)
        return true; // unchanged since the last export
    std::string temp = std::string(TEMP_PREFIX) + runId_ + "-" + std::to_string(steps_.size());
    steps_.push_back(Step{false, place.root, at.second, bytes, mode, current != ownedNow_.end(), temp});
    return true;
}

// One text per program object, for its desktop entry and its menu entry alike.
const std::string &Exporter::DesktopEntry(const DesktopNode &program, const std::string &id)
{
    auto made = entries_.find(&program);
    if (made == entries_.end())
        made = entries_.emplace(&program, DesktopEntryText(program, id, launcher_, book_, &facts_)).first;
    return made->second;
}

// The name of an entry the export made for this object (the base or one of the names Claim
// gives after it) that the user changed since: the user's edit wins, so it is left as it
// is, stays the export's in the record, and no second entry is made beside it. nullopt when
// there is none.
std::optional<std::string> Exporter::KeptEdit(const Place &place, const std::string &base,
                                              const std::string &extension, bool ascii)
{
    if (place.dirFd < 0)
        return std::nullopt;
    std::set<std::string> &used = claimed_[{place.root, place.path}];
    for (int variant = 1; variant <= NAME_VARIANTS_MAX; ++variant) {
        std::string name = NameVariant(base, extension, variant, ascii);
        RootPath at{place.root, place.Below(name)};
        auto found = previous_.made.find(at);
        bool candidate = used.count(name) == 0 && found != previous_.made.end() && !found->second.folder;
        if (candidate && Recognised(place.dirFd, name, at, found->second))
            return std::nullopt; // the export's own as it left it: Claim gives this name first
        if (!Present(place, name))
            return std::nullopt; // the names Claim gives end at the first free one
        if (!candidate)
            continue;
        struct stat status {};
        if (::fstatat(place.dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt;
        if (!S_ISREG(status.st_mode))
            continue;
        used.insert(name);
        keptSeen_[at] = FileStamp{static_cast<uint64_t>(status.st_size), Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim), static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), {}};
        planned_[at] = found->second; // stays the export's, so that it is never taken for the user's
        notes_.push_back("kept " + place.root + "/" + at.second + " as it was changed after the last export");
        return name;
    }
    return std::nullopt;
}

bool Exporter::Folder(const DesktopNode &folder, const Place &place)
{
    for (const DesktopNode &object : folder.contents) {
        if (ExportSkipsFolder(object))
            continue; // a built-in folder of the workstation: nothing of the domain's in it
        if (object.IsFolder()) {
            bool owned = false;
            std::optional<std::string> name =
                Claim(place, SafeName(TitleLine(object.title), "Folder"), "", true, false, &owned);
            if (!name)
                return false;
            RootPath at{place.root, place.Below(*name)};
            Fd inner;
            if (owned) {
                inner = OpenFolderAt(place.dirFd, *name); // the export's folder from before
                if (!inner.valid()) {
                    why_ = "cannot open the folder " + place.root + "/" + at.second + ": " + std::strerror(errno);
                    return false;
                }
            } else {
                steps_.push_back(Step{true, place.root, at.second, {}, FOLDER_MODE, false, {}});
            }
            planned_[at] = RecordedThing{true, {}, std::nullopt};
            ++folders_;
            if (!Folder(object, Place{place.root, at.second, inner.valid() ? inner.get() : -1}))
                return false;
        } else if (std::optional<std::string> id = object.LauncherId()) {
            std::string base = SafeName(TitleLine(object.title), *id);
            if (KeptEdit(place, base, ".desktop", false)) {
                ++programs_;
                continue;
            }
            std::optional<std::string> name = Claim(place, base, ".desktop", false, false);
            if (!name || !PutFile(place, *name, DesktopEntry(object, *id), DESKTOP_ENTRY_MODE))
                return false;
            ++programs_;
        } else {
            ++leftOut_; // not started through the launcher: nothing a Linux desktop could run
        }
    }
    return true;
}

std::optional<Exporter::Place> Exporter::RootPlace(const fs::path &root)
{
    std::string path = root.lexically_normal().string();
    auto opened = roots_.find(path);
    if (opened == roots_.end()) {
        why_ = "the folder " + path + " was not opened as one of the export's roots";
        return std::nullopt;
    }
    return Place{path, "", opened->second.get()};
}

bool Exporter::PlanDesktop(const DesktopNode &desktop, const fs::path &root)
{
    std::optional<Place> place = RootPlace(root);
    return place && Folder(desktop, *place);
}

ExportRecord Exporter::Intent() const
{
    ExportRecord intent = previous_;
    for (const auto &[at, thing] : planned_) {
        RecordedThing &recorded = intent.made[at];
        if (recorded.folder != thing.folder)
            recorded = RecordedThing{thing.folder, {}, std::nullopt};
        recorded.digests.insert(thing.digests.begin(), thing.digests.end());
    }
    for (const Step &step : steps_)
        if (!step.folder)
            intent.temporaries.insert({step.root, SplitLast(step.path).first.empty()
                                                      ? step.temp
                                                      : SplitLast(step.path).first + "/" + step.temp});
    intent.temporaries.insert(temporariesKept_.begin(), temporariesKept_.end());
    return intent;
}

// The folder path below root, each folder opened once from its parent's descriptor (not
// through a link) and kept while the changes are made, at most FOLDERS_KEPT at a time.
int Exporter::FolderFor(const std::string &root, const std::string &path)
{
    if (path.empty())
        return roots_.at(root).get();
    if (auto kept = openFolders_.find({root, path}); kept != openFolders_.end())
        return kept->second.get();
    auto [parent, name] = SplitLast(path);
    int parentFd = PathBelowRoot(name) ? FolderFor(root, parent) : (errno = EINVAL, -1);
    Fd folder = parentFd >= 0 ? OpenFolderAt(parentFd, name) : Fd();
    if (!folder.valid())
        return -1;
    if (openFolders_.size() >= FOLDERS_KEPT)
        openFolders_.clear(); // the parent's descriptor is no longer needed
    return openFolders_.emplace(RootPath{root, path}, std::move(folder)).first->second.get();
}

bool Exporter::MakeSteps()
{
    planning_ = false; // from here on files change: nothing looked at before is taken as known
    recognised_.clear();
    listings_.clear();
    // The steps folder by folder, each folder once: a folder is made in its parent's turn,
    // which comes before its own.
    std::vector<size_t> order(steps_.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Step &first = steps_[a], &second = steps_[b];
        if (first.root != second.root)
            return first.root < second.root;
        return WalkOrder(SplitLast(first.path).first, SplitLast(second.path).first);
    });
    size_t made = 0; // the steps done, in that order (for a file: its temporary written)
    bool done = true, files = false;
    for (; made < order.size(); ++made) {
        const Step &step = steps_[order[made]];
        auto [folder, name] = SplitLast(step.path);
        int dirFd = FolderFor(step.root, folder);
        bool ok = dirFd >= 0 && (step.folder ? MakeFolderAt(dirFd, name, FOLDER_MODE)
                                             : CreateFileAt(dirFd, step.temp, step.bytes, step.mode));
        if (!ok) {
            why_ = "cannot write " + step.root + "/" + step.path + ": " + std::strerror(errno);
            if (!step.folder && dirFd >= 0)
                ::unlinkat(dirFd, step.temp.c_str(), 0); // a part of it may have been written
            done = false;
            break;
        }
        Touched(step.root);
        files = files || !step.folder;
    }
    // The bytes are on the disk before any name shows them: one sync of each file system.
    for (auto touched = touched_.begin(); done && files && touched != touched_.end(); ++touched)
        if (roots_.count(touched->second) != 0 && !SyncFileSystemOf(roots_.at(touched->second).get())) {
            why_ = "cannot sync the files written below " + touched->second + ": " + std::strerror(errno);
            done = false;
        }
    for (size_t i = 0; i < made; ++i) {
        const Step &step = steps_[order[i]];
        if (step.folder)
            continue;
        auto [folder, name] = SplitLast(step.path);
        int dirFd = FolderFor(step.root, folder);
        if (done && dirFd >= 0 && RenameAt(dirFd, step.temp, name, step.replace))
            continue;
        if (done) {
            why_ = "cannot write " + step.root + "/" + step.path + ": " + std::strerror(errno);
            done = false;
        }
        if (dirFd >= 0)
            RemoveAt(dirFd, step.temp, false); // a temporary that is not to take its name
    }
    openFolders_.clear();
    return done;
}

Exporter::Removal Exporter::RemoveConfined(const RootPath &at, const RecordedThing &thing)
{
    // The root is looked at again before every removal, and nothing below it is followed.
    Fd rootFd = RootAgain(at.first);
    if (!rootFd.valid())
        return errno == ENOENT ? Removal::Gone : Removal::NotOurs;
    auto [folder, name] = SplitLast(at.second);
    Fd dirFd = OpenBelow(rootFd.get(), folder);
    if (!dirFd.valid())
        return errno == ENOENT ? Removal::Gone : Removal::NotOurs; // or a link stands in the way
    struct stat status {};
    if (::fstatat(dirFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Removal::Gone : Removal::Stays;
    if (thing.folder) {
        if (!S_ISDIR(status.st_mode))
            return Removal::NotOurs;
        if (RemoveAt(dirFd.get(), name, true))
            return Removal::Removed;
        return errno == ENOENT ? Removal::Gone : Removal::Stays; // the user keeps files in it
    }
    if (!Recognised(dirFd.get(), name, at, thing))
        return Removal::NotOurs; // a file the user changed is the user's now
    if (RemoveAt(dirFd.get(), name, false))
        return Removal::Removed;
    return errno == ENOENT ? Removal::Gone : Removal::Stays;
}

void Exporter::RemoveLeftovers(bool sayLeft)
{
    // Deepest first, so a folder is emptied of the export's files before its own turn.
    // A path that this export planned below another root (roots may nest) is never a leftover.
    std::set<std::string> plannedPaths;
    for (const auto &[at, thing] : planned_)
        plannedPaths.insert(at.first + "/" + at.second);
    std::vector<std::pair<RootPath, RecordedThing>> leftovers;
    for (const auto &[at, thing] : previous_.made)
        if (planned_.count(at) == 0 && plannedPaths.count(at.first + "/" + at.second) == 0)
            leftovers.emplace_back(at, thing);
    std::sort(leftovers.begin(), leftovers.end(), [](const auto &a, const auto &b) {
        if (Depth(a.first.second) != Depth(b.first.second))
            return Depth(a.first.second) > Depth(b.first.second);
        return !a.second.folder && b.second.folder;
    });
    std::set<std::string> formerDesktops;
    for (const auto &[at, thing] : leftovers) {
        Removal removal = RemoveConfined(at, thing);
        int error = errno;
        auto role = previous_.roles.find(at.first);
        std::string path = at.first + "/" + at.second;
        if (removal == Removal::Removed) {
            Touched(at.first);
            ++removed_;
            if (!sayLeft && roots_.count(at.first) == 0 && role != previous_.roles.end() && role->second == "desktop")
                formerDesktops.insert(at.first); // said once: what is left there is not removed again
        } else if (removal == Removal::Stays) {
            kept_[at] = thing; // still the export's, to remove once it can go
            if (sayLeft)
                notes_.push_back("left " + path + ": " +
                                 (thing.folder && (error == ENOTEMPTY || error == EEXIST)
                                      ? std::string("it holds files that are not the export's")
                                      : "it cannot be removed (" + std::string(std::strerror(error)) + ")"));
        } else if (removal == Removal::NotOurs && sayLeft) {
            notes_.push_back("left " + path + ": " +
                             (thing.folder ? "it is no longer the folder the export made"
                                           : "it was changed after the export made it"));
        }
    }
    std::string desktop;
    for (const auto &[root, role] : roles_)
        if (role == "desktop")
            desktop = root;
    for (const std::string &former : formerDesktops)
        if (!desktop.empty())
            notes_.push_back("the desktop folder is now " + desktop + " (it was " + former +
                             "): the entries the export made there were removed, where unchanged");
}

bool Exporter::SyncChanges()
{
    for (const auto &[device, root] : touched_) {
        Fd fd = RootAgain(root);
        if (!fd.valid() || !SyncFileSystemOf(fd.get())) {
            why_ = "cannot sync the changes below " + root + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

ExportRecord Exporter::Final() const
{
    ExportRecord record;
    record.made = planned_;
    record.made.insert(kept_.begin(), kept_.end());
    record.temporaries = temporariesKept_;
    for (auto &[at, thing] : record.made) {
        record.roots[at.first] = previous_.roots.at(at.first);
        auto seen = seen_.find(at);
        if (!thing.folder && seen != seen_.end() && thing.digests.count(seen->second.digest) != 0)
            thing.stamp = seen->second;
        else if (!thing.folder && (!thing.stamp || thing.digests.count(thing.stamp->digest) == 0))
            thing.stamp.reset();
    }
    for (const RootPath &at : record.temporaries)
        record.roots[at.first] = previous_.roots.at(at.first);
    for (const auto &[root, identity] : record.roots) {
        const std::map<std::string, std::string> &roles = roles_.count(root) != 0 ? roles_ : previous_.roles;
        if (auto role = roles.find(root); role != roles.end())
            record.roles[root] = role->second;
    }
    return record;
}

} // namespace xdg
