// The desktop export: the desktop as a freedesktop desktop shows it. Program objects
// become desktop entries that call the launcher, folders become directories, in the user's
// desktop folder; every program object also goes into the applications menu, its folder
// chain as nested submenus. The export's record lists what it made, so the next one
// replaces or removes only that; what an export is to make is recorded before it makes
// it, so that an export stopped anywhere leaves nothing the next one takes for the user's.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "xdg/export.h"

#include "xdg/desktopentry.h"

#include "xdg/execline.h"
#include "xdg/exportfiles.h"
#include "xdg/exportrecord.h"
#include "xdg/markup.h"
#include "xdg/runprogram.h"
#include "xdg/userdirs.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

const char MENU_PREFIX[] = "deskrefresh-";
const char MENU_FILE_BASE[] = "deskrefresh";
const char TEMP_PREFIX[] = ".deskrefresh-";
const char RECORD_FOLDER[] = "deskrefresh-export";
const char LAUNCHER_NAME[] = "kovelrun";
constexpr size_t NAME_BYTES_MAX = 200;     // of a file name, below every file system's limit
constexpr int NAME_VARIANTS_MAX = 1000;    // " (2)" … before a name counts as unavailable
constexpr size_t OWNED_FILE_MAX = 1 << 20; // bytes read to recognise a file as ours
// An entry is its Linux settings and a few texts of the object's; every entry the export
// writes must be one it can read back as its own, or each export would add another copy.
static_assert(OWNED_FILE_MAX > 4 * ENTRY_SETTINGS_BYTES_MAX, "room for the object's texts beside the settings");
constexpr mode_t ENTRY_MODE = 0644;
constexpr mode_t DESKTOP_ENTRY_MODE = 0755; // desktops start only entries marked executable
constexpr mode_t FOLDER_MODE = 0755;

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

std::string XmlText(std::string_view text) { return MarkupText(text, false); }

// ---- The export ---------------------------------------------------------------------------

// A root this export writes below: its descriptor and the folder it is.
struct RootFolder {
    Fd fd;
    FileIdentity identity;
};

// A change the export is to make, planned before anything is changed.
struct Step {
    bool folder = false;  // make a folder; else write a file
    std::string root;     // the root's path
    std::string path;     // below it
    std::string bytes;    // of a file
    mode_t mode = 0;      // of a file
    bool replace = false; // the name holds the export's own older file
    std::string temp;     // the name the file is written under first, in its folder
};

// "a/b/c" → ("a/b", "c"); "c" → ("", "c").
std::pair<std::string, std::string> SplitLast(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {"", path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

size_t Depth(const std::string &path) { return static_cast<size_t>(std::count(path.begin(), path.end(), '/')); }

class Exporter {
public:
    Exporter(ExportRecord previous, const RecordKey &key, std::string launcher, ApplicationBook book)
        : previous_(std::move(previous)), key_(key), launcher_(std::move(launcher)), book_(std::move(book))
    {
        std::mt19937_64 random{std::random_device{}()};
        char run[17];
        std::snprintf(run, sizeof run, "%016llx", static_cast<unsigned long long>(random()));
        runId_ = run;
    }

    // Opens every root, making it when missing, and forgets what the previous record says
    // of a root that is no longer the folder it was. False with Why().
    bool OpenRoots(const std::vector<fs::path> &roots);
    // Removes the temporary files that an export which was stopped left.
    void RemoveTemporaries();
    // Takes over what the manifest of an earlier version of the export names (lines
    // "F<TAB>root<TAB>path<TAB>digest" and "D<TAB>root<TAB>path"), where it lies below this
    // export's roots and is still as that export left it. True when anything was taken.
    bool AdoptOldManifest(const std::string &text);
    // Plans the desktop folder's objects below the desktop root; false with Why().
    bool PlanDesktop(const DesktopNode &desktop, const fs::path &root);
    // Plans the menu entries, folder descriptions and the merged menu; false with Why().
    bool PlanMenu(const DesktopNode &desktop, const ExportRoots &roots);
    // What is recorded while the plan is carried out: everything the previous export made,
    // everything this one is to make, and the temporary names it will use.
    ExportRecord Intent() const;
    bool HasSteps() const { return !steps_.empty(); }
    // Makes the planned folders and files; the files' bytes are synced before any of them
    // takes its name. False with Why(); the temporary files are removed again then.
    bool MakeSteps();
    // Removes what the previous export made and this one did not make again, where it is
    // still as that export left it.
    void RemoveLeftovers();
    // Syncs the folders' changes of MakeSteps and RemoveLeftovers; false with Why().
    bool SyncChanges();
    // What is the export's once the plan is carried out.
    ExportRecord Final() const;

    const std::string &Why() const { return why_; }
    // Lines for a person on what the export passed over, and why.
    const std::vector<std::string> &Notes() const { return notes_; }
    size_t Programs() const { return programs_; }
    size_t Folders() const { return folders_; }
    size_t LeftOut() const { return leftOut_; }

private:
    struct Place {
        std::string root; // the root folder, absolute
        std::string path; // the folder below it, "" for the root itself
        int dirFd;        // the folder, -1 while it is still to be made
        std::string Below(const std::string &name) const { return path.empty() ? name : path + "/" + name; }
    };
    enum class Removal { Removed,
                         Gone,
                         NotOurs,
                         Stays };

    // A root of this export, opened by OpenRoots; nullopt with Why() for another folder.
    std::optional<Place> RootPlace(const fs::path &root);
    bool Folder(const DesktopNode &folder, const Place &place);
    std::optional<std::string> Claim(const Place &place, const std::string &base, const std::string &extension,
                                     bool folder, bool ascii);
    bool Owned(const Place &place, const std::string &name, bool folder);
    bool PutFile(const Place &place, const std::string &name, const std::string &bytes, mode_t mode);
    std::string DesktopEntry(const DesktopNode &program, const std::string &id) const;
    std::optional<std::string> KeptEdit(const Place &place, const std::string &base, const std::string &extension,
                                        bool ascii);
    bool MenuFolder(const DesktopNode &folder, const Place &apps, const Place &dirs, std::string *xml, int depth);
    int FolderFor(const std::string &root, const std::string &path);
    Fd RootAgain(const std::string &root) const;
    Removal RemoveConfined(const RootPath &at, const RecordedThing &thing);
    void Touched(const std::string &root);

    ExportRecord previous_;
    RecordKey key_;
    std::string launcher_;
    ApplicationBook book_; // the applications' Linux settings
    std::string runId_;
    std::map<std::string, RootFolder> roots_;
    std::map<RootPath, std::set<std::string>> claimed_; // names taken per folder in this run
    std::map<RootPath, std::string> ownedNow_;          // the export's files found, with their digests
    std::map<RootPath, RecordedThing> planned_;
    std::vector<Step> steps_;
    std::map<RootPath, RecordedThing> kept_;  // leftovers that could not go yet
    std::set<RootPath> temporariesKept_;      // temporaries that could not be removed
    std::map<uint64_t, std::string> touched_; // devices with changes to sync, by a root on each
    RootPath cachedFolder_;                   // the folder FolderFor opened last
    Fd cachedFd_;
    std::string why_;
    std::vector<std::string> notes_;
    size_t programs_ = 0, folders_ = 0, leftOut_ = 0, menuFolders_ = 0;
};

bool Exporter::OpenRoots(const std::vector<fs::path> &roots)
{
    for (const fs::path &given : roots) {
        std::string root = given.lexically_normal().string();
        if (roots_.count(root) != 0)
            continue;
        std::error_code error;
        fs::create_directories(root, error);
        // The root itself may be a link the user made; nothing below it is followed.
        Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::optional<FileIdentity> identity = fd.valid() ? IdentityOf(fd.get()) : std::nullopt;
        if (!identity) {
            why_ = "cannot use the folder " + root + ": " + std::strerror(errno);
            return false;
        }
        auto recorded = previous_.roots.find(root);
        if (recorded != previous_.roots.end() && recorded->second != *identity) {
            // Another folder stands there now: what was made in the old one is not in it.
            std::erase_if(previous_.made, [&](const auto &entry) { return entry.first.first == root; });
            std::erase_if(previous_.temporaries, [&](const RootPath &at) { return at.first == root; });
        }
        previous_.roots[root] = *identity;
        roots_[root] = RootFolder{std::move(fd), *identity};
    }
    return true;
}

// The root as its path names it now, when that is still the folder the record knows.
Fd Exporter::RootAgain(const std::string &root) const
{
    auto recorded = previous_.roots.find(root);
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::optional<FileIdentity> identity = fd.valid() ? IdentityOf(fd.get()) : std::nullopt;
    if (recorded == previous_.roots.end() || !identity || *identity != recorded->second)
        return Fd();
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
        if (roots_.count(at.first) == 0) {
            temporariesKept_.insert(at); // below a root of another export: its own to clear
            continue;
        }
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

// The digest by which earlier versions of the export knew their files (FNV-1a, 64 bits).
std::string OldDigest(std::string_view bytes)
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
        Fd dirFd = OpenBelow(roots_.at(at.first).fd.get(), parent);
        struct stat status {};
        if (!dirFd.valid() || ::fstatat(dirFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (folder && S_ISDIR(status.st_mode)) {
            previous_.made[at] = RecordedThing{true, {}};
            adopted = true;
        } else if (file) {
            std::optional<FileContent> content = ReadFileAt(dirFd.get(), name, OWNED_FILE_MAX);
            if (content && OldDigest(content->bytes) == fields[3]) {
                previous_.made[at] = RecordedThing{false, {KeyedDigest(key_, content->bytes)}};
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
    if (found == previous_.made.end() || found->second.folder != folder)
        return false;
    if (folder) {
        struct stat status {};
        return ::fstatat(place.dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    std::optional<FileContent> content = ReadFileAt(place.dirFd, name, OWNED_FILE_MAX);
    if (!content)
        return false;
    std::string digest = KeyedDigest(key_, content->bytes);
    if (found->second.digests.count(digest) == 0)
        return false;
    ownedNow_[at] = digest;
    return true;
}

// A name for a new file or folder: the base, else the base with " (2)", " (3)" … (for
// ASCII names "-2", "-3" …), the first one that this run has not used and that is free or
// the export's own. nullopt when none is.
std::optional<std::string> Exporter::Claim(const Place &place, const std::string &base,
                                           const std::string &extension, bool folder, bool ascii)
{
    std::set<std::string> &used = claimed_[{place.root, place.path}];
    for (int variant = 1; variant <= NAME_VARIANTS_MAX; ++variant) {
        std::string name = NameVariant(base, extension, variant, ascii);
        if (used.count(name) != 0)
            continue;
        struct stat status {};
        bool free = place.dirFd < 0 ||
                    (::fstatat(place.dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
        if (free || Owned(place, name, folder)) {
            used.insert(name);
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
    planned_[at] = RecordedThing{false, {digest}};
    auto current = ownedNow_.find(at);
    if (current != ownedNow_.end() && current->second == digest)
        return true; // unchanged since the last export
    std::string temp = std::string(TEMP_PREFIX) + runId_ + "-" + std::to_string(steps_.size());
    steps_.push_back(Step{false, place.root, at.second, bytes, mode, current != ownedNow_.end(), temp});
    return true;
}

std::string Exporter::DesktopEntry(const DesktopNode &program, const std::string &id) const
{
    return DesktopEntryText(program, id, launcher_, book_);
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
        struct stat status {};
        if (::fstatat(place.dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt; // the names Claim gives end at the first free one
        RootPath at{place.root, place.Below(name)};
        auto found = previous_.made.find(at);
        if (used.count(name) != 0 || found == previous_.made.end() || found->second.folder)
            continue;
        std::optional<FileContent> content = ReadFileAt(place.dirFd, name, OWNED_FILE_MAX);
        if (!content)
            continue;
        if (found->second.digests.count(KeyedDigest(key_, content->bytes)) != 0)
            return std::nullopt; // the export's own as it left it: Claim gives this name first
        used.insert(name);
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
            std::optional<std::string> name = Claim(place, SafeName(TitleLine(object.title), "Folder"), "", true, false);
            if (!name)
                return false;
            RootPath at{place.root, place.Below(*name)};
            Fd inner;
            if (place.dirFd >= 0 && ::faccessat(place.dirFd, name->c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
                inner = OpenFolderAt(place.dirFd, *name); // the export's folder from before
                if (!inner.valid()) {
                    why_ = "cannot open the folder " + place.root + "/" + at.second + ": " + std::strerror(errno);
                    return false;
                }
            } else {
                steps_.push_back(Step{true, place.root, at.second, {}, FOLDER_MODE, false, {}});
            }
            planned_[at] = RecordedThing{true, {}};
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
    return Place{path, "", opened->second.fd.get()};
}

bool Exporter::PlanDesktop(const DesktopNode &desktop, const fs::path &root)
{
    std::optional<Place> place = RootPlace(root);
    return place && Folder(desktop, *place);
}

// True when a folder holds a program object at some depth.
bool HoldsPrograms(const DesktopNode &folder)
{
    return std::any_of(folder.contents.begin(), folder.contents.end(), [](const DesktopNode &object) {
        return object.IsFolder() ? HoldsPrograms(object) : object.LauncherId().has_value();
    });
}

// The menu of one folder: its program objects as included entries, its folders that hold
// programs as submenus, each with a description file of its own.
bool Exporter::MenuFolder(const DesktopNode &folder, const Place &apps, const Place &dirs, std::string *xml,
                          int depth)
{
    std::string indent(2 * static_cast<size_t>(depth), ' ');
    std::string includes;
    for (const DesktopNode &object : folder.contents) {
        if (object.IsFolder() && HoldsPrograms(object)) {
            std::string menuName = std::string(MENU_PREFIX) + "folder-" + std::to_string(++menuFolders_);
            std::optional<std::string> file = Claim(dirs, menuName, ".directory", false, true);
            std::string title = TitleLine(object.title);
            std::string description = "[Desktop Entry]\nType=Directory\nVersion=1.0\nName=" +
                                      EntryString(title.empty() ? std::string("Folder") : title) +
                                      "\nIcon=folder\n";
            if (!file || !PutFile(dirs, *file, description, ENTRY_MODE))
                return false;
            *xml += indent + "<Menu>\n" + indent + "  <Name>" + XmlText(menuName) + "</Name>\n" + indent +
                    "  <Directory>" + XmlText(*file) + "</Directory>\n";
            if (!MenuFolder(object, apps, dirs, xml, depth + 1))
                return false;
            *xml += indent + "</Menu>\n";
        } else if (std::optional<std::string> id = object.LauncherId()) {
            std::string base = std::string(MENU_PREFIX) + AsciiName(*id);
            std::optional<std::string> file = KeptEdit(apps, base, ".desktop", true);
            if (!file) {
                file = Claim(apps, base, ".desktop", false, true);
                if (!file || !PutFile(apps, *file, DesktopEntry(object, *id), ENTRY_MODE))
                    return false;
            }
            includes += indent + "  <Filename>" + XmlText(*file) + "</Filename>\n";
        }
    }
    if (!includes.empty())
        *xml += indent + "<Include>\n" + includes + indent + "</Include>\n";
    return true;
}

bool Exporter::PlanMenu(const DesktopNode &desktop, const ExportRoots &roots)
{
    std::optional<Place> apps = RootPlace(roots.applications), dirs = RootPlace(roots.directories);
    std::string xml;
    if (!apps || !dirs || !MenuFolder(desktop, *apps, *dirs, &xml, 1))
        return false;
    std::string menu = "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
                       " \"http://www.freedesktop.org/standards/menu-spec/menu-1.0.dtd\">\n"
                       "<!-- Made by the desktop export of deskctl; the next export replaces it. -->\n"
                       "<Menu>\n  <Name>Applications</Name>\n" +
                       xml + "</Menu>\n";
    // The same merged menu in the default merge folder and in that of the session's menu prefix.
    std::vector<fs::path> mergeFolders = {roots.menus};
    mergeFolders.insert(mergeFolders.end(), roots.prefixMenus.begin(), roots.prefixMenus.end());
    for (const fs::path &folder : mergeFolders) {
        std::optional<Place> menus = RootPlace(folder);
        std::optional<std::string> file =
            menus ? Claim(*menus, MENU_FILE_BASE, ".menu", false, true) : std::nullopt;
        if (!file || !PutFile(*menus, *file, menu, ENTRY_MODE))
            return false;
    }
    return true;
}

ExportRecord Exporter::Intent() const
{
    ExportRecord intent = previous_;
    for (const auto &[at, thing] : planned_) {
        RecordedThing &recorded = intent.made[at];
        if (recorded.folder != thing.folder)
            recorded = RecordedThing{thing.folder, {}};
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

// The folder path below root, opened from the root's descriptor (the last one is kept).
int Exporter::FolderFor(const std::string &root, const std::string &path)
{
    if (!cachedFd_.valid() || cachedFolder_ != RootPath{root, path}) {
        cachedFd_ = OpenBelow(roots_.at(root).fd.get(), path);
        cachedFolder_ = {root, path};
    }
    return cachedFd_.get();
}

bool Exporter::MakeSteps()
{
    size_t made = 0; // the steps done (for a file: its temporary written)
    bool done = true, files = false;
    for (; made < steps_.size(); ++made) {
        const Step &step = steps_[made];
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
        if (!SyncFileSystemOf(roots_.at(touched->second).fd.get())) {
            why_ = "cannot sync the files written below " + touched->second + ": " + std::strerror(errno);
            done = false;
        }
    for (size_t i = 0; i < made; ++i) {
        const Step &step = steps_[i];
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
    cachedFd_ = Fd();
    return done;
}

Exporter::Removal Exporter::RemoveConfined(const RootPath &at, const RecordedThing &thing)
{
    // The root is looked at again before every removal, and nothing below it is followed.
    Fd rootFd = RootAgain(at.first);
    if (!rootFd.valid())
        return Removal::NotOurs;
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
    std::optional<FileContent> content = ReadFileAt(dirFd.get(), name, OWNED_FILE_MAX);
    if (!content || thing.digests.count(KeyedDigest(key_, content->bytes)) == 0 ||
        content->identity != FileIdentity{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)})
        return Removal::NotOurs; // a file the user changed is the user's now
    if (RemoveAt(dirFd.get(), name, false))
        return Removal::Removed;
    return errno == ENOENT ? Removal::Gone : Removal::Stays;
}

void Exporter::RemoveLeftovers()
{
    // Deepest first, so a folder is emptied of the export's files before its own turn.
    std::vector<std::pair<RootPath, RecordedThing>> leftovers;
    for (const auto &[at, thing] : previous_.made)
        if (planned_.count(at) == 0)
            leftovers.emplace_back(at, thing);
    std::sort(leftovers.begin(), leftovers.end(), [](const auto &a, const auto &b) {
        if (Depth(a.first.second) != Depth(b.first.second))
            return Depth(a.first.second) > Depth(b.first.second);
        return !a.second.folder && b.second.folder;
    });
    for (const auto &[at, thing] : leftovers) {
        // Only below this export's roots: what an export to other folders made stays
        // recorded, for the next export to those.
        Removal removal = roots_.count(at.first) != 0 ? RemoveConfined(at, thing) : Removal::Stays;
        if (removal == Removal::Removed)
            Touched(at.first);
        else if (removal == Removal::Stays)
            kept_[at] = thing; // still the export's, to remove once it can go
    }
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
    for (const auto &[at, thing] : record.made)
        record.roots[at.first] = previous_.roots.at(at.first);
    for (const RootPath &at : record.temporaries)
        record.roots[at.first] = previous_.roots.at(at.first);
    return record;
}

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

// The roots of an export, in the order they are opened: every folder the export writes
// below is one of them.
std::vector<fs::path> RootFolders(const ExportRoots &roots)
{
    std::vector<fs::path> all = {roots.desktop, roots.applications, roots.directories, roots.menus};
    all.insert(all.end(), roots.prefixMenus.begin(), roots.prefixMenus.end());
    return all;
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
    for (const fs::path &root : RootFolders(roots))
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

// One export or removal under the export folder's lock: plans, records the intent, makes
// the files, removes the leftovers, records what is the export's now.
bool ExportRun(const DesktopNode *desktop, const ExportRoots &roots, const fs::path &launcher,
               ExportCounts *counts, std::string *why)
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
    ExportRecord previous = folder->Read(key, &note);
    if (!note.empty())
        counts->notes.push_back(note);
    // The entries carry the applications' Linux settings; a removal writes no entry.
    ApplicationBook book;
    if (desktop != nullptr) {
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
        exporter.RemoveLeftovers();
    if (!exporter.SyncChanges() || !made) {
        *why = exporter.Why();
        return false;
    }
    ExportRecord final = exporter.Final();
    if (!(final == previous)) {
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
    counts->programs = exporter.Programs();
    counts->folders = exporter.Folders();
    counts->leftOut = exporter.LeftOut();
    counts->notes.insert(counts->notes.end(), exporter.Notes().begin(), exporter.Notes().end());
    return true;
}

} // namespace

bool ExportWrite(const DesktopNode &desktop, const ExportRoots &roots, const fs::path &launcher,
                 ExportCounts *counts, std::string *why)
{
    return ExportRun(&desktop, roots, launcher, counts, why);
}

bool ExportRemoveAll(const ExportRoots &roots, ExportCounts *counts, std::string *why)
{
    return ExportRun(nullptr, roots, {}, counts, why);
}

} // namespace xdg
