// The desktop export: the desktop as a freedesktop desktop shows it. Program objects
// become desktop entries that call the launcher, folders become directories, in the user's
// desktop folder; every program object also goes into the applications menu, its folder
// chain as nested submenus. A manifest in the workstation folder lists what the export
// made, so the next one replaces or removes only that.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/home.h"
#include "export.h"

#include "desktopentry.h"
#include "execline.h"
#include "markup.h"
#include "runprogram.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

const char MANIFEST_NAME[] = "xdg-export.manifest";
const char LOCK_NAME[] = "xdg-export.lock";
const char MENU_PREFIX[] = "deskrefresh-";
const char MENU_FILE_BASE[] = "deskrefresh";
const char TEMP_PREFIX[] = ".deskrefresh-";
const char LAUNCHER_NAME[] = "kovelrun";
constexpr size_t NAME_BYTES_MAX = 200;     // of a file name, below every file system's limit
constexpr int NAME_VARIANTS_MAX = 1000;    // " (2)" … before a name counts as unavailable
constexpr size_t OWNED_FILE_MAX = 1 << 20; // bytes read to recognise a file as ours
constexpr mode_t ENTRY_MODE = 0644;
constexpr mode_t DESKTOP_ENTRY_MODE = 0755; // desktops start only entries marked executable
constexpr mode_t FOLDER_MODE = 0755;

// ---- File descriptors, digests, names ---------------------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// FNV-1a, 64 bits, as hexadecimal: recognises a file as the one the export wrote.
std::string Digest(std::string_view bytes)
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

// A string value of a desktop entry: the escapes for backslash and control characters,
// a leading blank kept as \s.
std::string EntryString(std::string_view text)
{
    std::string value;
    for (char c : text) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        default: value += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
        }
    }
    if (!value.empty() && value[0] == ' ')
        value.replace(0, 1, "\\s");
    return value;
}

std::string XmlText(std::string_view text) { return MarkupText(text, false); }

// ---- The manifest -------------------------------------------------------------------------

// One thing the export made: a file (with the digest of what it wrote) or a folder, by
// the folder it was written under (a root) and its path below it.
struct Made {
    bool folder = false;
    std::string digest;
};
using ManifestKey = std::pair<std::string, std::string>; // root, path below it ("/"-joined)
using Manifest = std::map<ManifestKey, Made>;

fs::path ManifestPath() { return wks::HomePath() / MANIFEST_NAME; }

// Lines "F<TAB>root<TAB>path<TAB>digest" and "D<TAB>root<TAB>path"; a line that is not one
// of these is passed over, so a damaged manifest can only make the export forget a file.
Manifest ManifestRead()
{
    Manifest manifest;
    std::ifstream in(ManifestPath());
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        bool file = fields.size() == 4 && fields[0] == "F";
        bool folder = fields.size() == 3 && fields[0] == "D";
        if ((!file && !folder) || fields[1].empty() || fields[1][0] != '/' || fields[2].empty())
            continue;
        manifest[{fields[1], fields[2]}] = Made{folder, file ? fields[3] : std::string()};
    }
    return manifest;
}

// ---- Writing inside a folder, never through a link ------------------------------------------

// Opens a folder inside dirFd, refusing a symbolic link.
Fd OpenFolderAt(int dirFd, const std::string &name)
{
    return Fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The digest of a regular file inside dirFd (not through a link), nullopt when it is no
// such file or too large to be one of ours.
std::optional<std::string> FileDigestAt(int dirFd, const std::string &name)
{
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<size_t>(status.st_size) > OWNED_FILE_MAX)
        return std::nullopt;
    std::string bytes;
    char buffer[8192];
    ssize_t got;
    while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0 && bytes.size() <= OWNED_FILE_MAX)
        bytes.append(buffer, static_cast<size_t>(got));
    if (got < 0)
        return std::nullopt;
    return Digest(bytes);
}

// Writes bytes to a new temporary file in dirFd and renames it to name: replacing what is
// there when replace holds, else only when nothing is. False, with *why, on failure; the
// temporary file is gone then.
bool WriteFileAt(int dirFd, const std::string &name, const std::string &bytes, mode_t mode, bool replace,
                 std::string *why)
{
    static std::mt19937_64 random{std::random_device{}()};
    std::string temp;
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
        char suffix[17];
        std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
        temp = std::string(TEMP_PREFIX) + suffix;
        fd = Fd(::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid() && errno != EEXIST)
            break;
    }
    if (!fd.valid()) {
        *why = "cannot create a file beside " + name + ": " + std::strerror(errno);
        return false;
    }
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t put = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += static_cast<size_t>(put);
    }
    bool done = written == bytes.size() && ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
    int error = errno;
    if (done) {
        int renamed = ::renameat2(dirFd, temp.c_str(), dirFd, name.c_str(), replace ? 0 : RENAME_NOREPLACE);
        if (renamed != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace rename: a hard link fails on an existing name too.
            renamed = ::linkat(dirFd, temp.c_str(), dirFd, name.c_str(), 0);
            if (renamed == 0)
                ::unlinkat(dirFd, temp.c_str(), 0);
        }
        done = renamed == 0;
        error = errno;
    }
    if (!done) {
        ::unlinkat(dirFd, temp.c_str(), 0);
        *why = "cannot write " + name + ": " + std::strerror(error);
    }
    return done;
}

// ---- The export ---------------------------------------------------------------------------

class Exporter {
public:
    Exporter(Manifest previous, std::string launcher, ApplicationBook book)
        : previous_(std::move(previous)), launcher_(std::move(launcher)), book_(std::move(book))
    {
    }

    // Writes the desktop folder's objects into the folder at root; false with Why().
    bool ExportDesktop(const DesktopNode &desktop, const fs::path &root);
    // Writes the menu entries, folder descriptions and the merged menu; false with Why().
    bool ExportMenu(const DesktopNode &desktop, const ExportRoots &roots);
    // Removes what the previous export made and this one did not make again.
    void RemoveLeftovers();
    // Writes the manifest of what is the export's now (after a failure, with everything the
    // previous export made, as it was not removed); false with Why().
    bool WriteManifest(bool complete);

    const std::string &Why() const { return why_; }
    size_t Programs() const { return programs_; }
    size_t Folders() const { return folders_; }
    size_t LeftOut() const { return leftOut_; }

private:
    struct Place {
        std::string root; // the root folder, absolute
        std::string path; // the folder below it, "" for the root itself
        std::string Below(const std::string &name) const { return path.empty() ? name : path + "/" + name; }
    };

    bool Folder(const DesktopNode &folder, int dirFd, const Place &place);
    std::optional<std::string> Claim(int dirFd, const Place &place, const std::string &base,
                                     const std::string &extension, bool folder, bool ascii);
    bool Owned(int dirFd, const Place &place, const std::string &name, bool folder) const;
    bool PutFile(int dirFd, const Place &place, const std::string &name, const std::string &bytes,
                 mode_t mode);
    std::string DesktopEntry(const DesktopNode &program, const std::string &id) const;
    std::optional<std::string> KeptEdit(int dirFd, const Place &place, const std::string &base,
                                        const std::string &extension, bool ascii);
    bool MenuFolder(const DesktopNode &folder, int appsFd, const Place &apps, int dirsFd, const Place &dirs,
                    std::string *xml, int depth);

    Manifest previous_;
    Manifest made_;
    std::string launcher_;
    // The applications' Linux settings.
    ApplicationBook book_;
    std::map<ManifestKey, std::set<std::string>> claimed_; // names taken per folder in this run
    std::string why_;
    size_t programs_ = 0, folders_ = 0, leftOut_ = 0, menuFolders_ = 0;
};

// True when the name in the folder is what the previous export made there and still as
// it left it: the same kind, and for a file the same bytes.
bool Exporter::Owned(int dirFd, const Place &place, const std::string &name, bool folder) const
{
    auto found = previous_.find({place.root, place.Below(name)});
    if (found == previous_.end() || found->second.folder != folder)
        return false;
    if (folder) {
        struct stat status {};
        return ::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
    }
    std::optional<std::string> digest = FileDigestAt(dirFd, name);
    return digest && *digest == found->second.digest;
}

// A name for a new file or folder: the base, else the base with " (2)", " (3)" … (for
// ASCII names "-2", "-3" …), the first one that this run has not used and that is free or
// the export's own. nullopt when none is.
std::optional<std::string> Exporter::Claim(int dirFd, const Place &place, const std::string &base,
                                           const std::string &extension, bool folder, bool ascii)
{
    std::set<std::string> &used = claimed_[{place.root, place.path}];
    for (int variant = 1; variant <= NAME_VARIANTS_MAX; ++variant) {
        std::string suffix = variant == 1 ? std::string()
                             : ascii      ? "-" + std::to_string(variant)
                                          : " (" + std::to_string(variant) + ")";
        std::string name = CutUtf8(base, NAME_BYTES_MAX - suffix.size()) + suffix + extension;
        if (used.count(name) != 0)
            continue;
        struct stat status {};
        bool free = ::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
        if (free || Owned(dirFd, place, name, folder)) {
            used.insert(name);
            return name;
        }
    }
    why_ = "no free name for " + base + extension + " in " + place.root + "/" + place.path;
    return std::nullopt;
}

bool Exporter::PutFile(int dirFd, const Place &place, const std::string &name, const std::string &bytes,
                       mode_t mode)
{
    std::string digest = Digest(bytes);
    bool ours = Owned(dirFd, place, name, false);
    made_[{place.root, place.Below(name)}] = Made{false, digest};
    if (ours && previous_.at({place.root, place.Below(name)}).digest == digest)
        return true; // unchanged since the last export
    if (!WriteFileAt(dirFd, name, bytes, mode, ours, &why_)) {
        made_.erase({place.root, place.Below(name)});
        why_ = "in " + place.root + (place.path.empty() ? "" : "/" + place.path) + ": " + why_;
        return false;
    }
    return true;
}

std::string Exporter::DesktopEntry(const DesktopNode &program, const std::string &id) const
{
    return DesktopEntryText(program, id, launcher_, book_);
}

// The name of an entry the export made for this object (the base or one of the names Claim
// gives after it) that the user changed since: the user's edit wins, so it is left as it
// is, stays the export's in the manifest, and no second entry is made beside it. nullopt
// when there is none.
std::optional<std::string> Exporter::KeptEdit(int dirFd, const Place &place, const std::string &base,
                                              const std::string &extension, bool ascii)
{
    std::set<std::string> &used = claimed_[{place.root, place.path}];
    for (int variant = 1; variant <= NAME_VARIANTS_MAX; ++variant) {
        std::string suffix = variant == 1 ? std::string()
                             : ascii      ? "-" + std::to_string(variant)
                                          : " (" + std::to_string(variant) + ")";
        std::string name = CutUtf8(base, NAME_BYTES_MAX - suffix.size()) + suffix + extension;
        struct stat status {};
        if (::fstatat(dirFd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return std::nullopt; // the names Claim gives end at the first free one
        auto found = previous_.find({place.root, place.Below(name)});
        if (used.count(name) != 0 || found == previous_.end() || found->second.folder)
            continue;
        std::optional<std::string> digest = FileDigestAt(dirFd, name);
        if (!digest)
            continue;
        if (*digest == found->second.digest)
            return std::nullopt; // the export's own as it left it: Claim gives this name first
        used.insert(name);
        made_[found->first] = found->second;
        std::cerr << "deskctl: kept " << place.root << "/" << place.Below(name)
                  << " as it was changed after the last export\n";
        return name;
    }
    return std::nullopt;
}

bool Exporter::Folder(const DesktopNode &folder, int dirFd, const Place &place)
{
    for (const DesktopNode &object : folder.contents) {
        if (ExportSkipsFolder(object))
            continue; // a built-in folder of the workstation: nothing of the domain's in it
        if (object.IsFolder()) {
            std::optional<std::string> name =
                Claim(dirFd, place, SafeName(TitleLine(object.title), "Folder"), "", true, false);
            if (!name)
                return false;
            if (::mkdirat(dirFd, name->c_str(), FOLDER_MODE) != 0 && errno != EEXIST) {
                why_ = "cannot make the folder " + place.root + "/" + place.Below(*name) + ": " +
                       std::strerror(errno);
                return false;
            }
            Fd inner = OpenFolderAt(dirFd, *name);
            if (!inner.valid()) {
                why_ = "cannot open the folder " + place.root + "/" + place.Below(*name) + ": " +
                       std::strerror(errno);
                return false;
            }
            made_[{place.root, place.Below(*name)}] = Made{true, {}};
            ++folders_;
            if (!Folder(object, inner.get(), Place{place.root, place.Below(*name)}))
                return false;
        } else if (std::optional<std::string> id = object.LauncherId()) {
            std::string base = SafeName(TitleLine(object.title), *id);
            if (KeptEdit(dirFd, place, base, ".desktop", false)) {
                ++programs_;
                continue;
            }
            std::optional<std::string> name = Claim(dirFd, place, base, ".desktop", false, false);
            if (!name || !PutFile(dirFd, place, *name, DesktopEntry(object, *id), DESKTOP_ENTRY_MODE))
                return false;
            ++programs_;
        } else {
            ++leftOut_; // not started through the launcher: nothing a Linux desktop could run
        }
    }
    return true;
}

// Creates a root folder and its parents when missing, and opens it (the root itself may be
// a link the user made; nothing below it is followed).
Fd OpenRoot(const fs::path &root, std::string *why)
{
    std::error_code error;
    fs::create_directories(root, error);
    Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        *why = "cannot use the folder " + root.string() + ": " + std::strerror(errno);
    return fd;
}

bool Exporter::ExportDesktop(const DesktopNode &desktop, const fs::path &root)
{
    Fd rootFd = OpenRoot(root, &why_);
    return rootFd.valid() && Folder(desktop, rootFd.get(), Place{root.string(), ""});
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
bool Exporter::MenuFolder(const DesktopNode &folder, int appsFd, const Place &apps, int dirsFd,
                          const Place &dirs, std::string *xml, int depth)
{
    std::string indent(2 * static_cast<size_t>(depth), ' ');
    std::string includes;
    for (const DesktopNode &object : folder.contents) {
        if (object.IsFolder() && HoldsPrograms(object)) {
            std::string menuName = std::string(MENU_PREFIX) + "folder-" + std::to_string(++menuFolders_);
            std::optional<std::string> file = Claim(dirsFd, dirs, menuName, ".directory", false, true);
            std::string title = TitleLine(object.title);
            std::string description = "[Desktop Entry]\nType=Directory\nVersion=1.0\nName=" +
                                      EntryString(title.empty() ? std::string("Folder") : title) +
                                      "\nIcon=folder\n";
            if (!file || !PutFile(dirsFd, dirs, *file, description, ENTRY_MODE))
                return false;
            *xml += indent + "<Menu>\n" + indent + "  <Name>" + XmlText(menuName) + "</Name>\n" + indent +
                    "  <Directory>" + XmlText(*file) + "</Directory>\n";
            if (!MenuFolder(object, appsFd, apps, dirsFd, dirs, xml, depth + 1))
                return false;
            *xml += indent + "</Menu>\n";
        } else if (std::optional<std::string> id = object.LauncherId()) {
            std::string base = std::string(MENU_PREFIX) + AsciiName(*id);
            std::optional<std::string> file = KeptEdit(appsFd, apps, base, ".desktop", true);
            if (!file) {
                file = Claim(appsFd, apps, base, ".desktop", false, true);
                if (!file || !PutFile(appsFd, apps, *file, DesktopEntry(object, *id), ENTRY_MODE))
                    return false;
            }
            includes += indent + "  <Filename>" + XmlText(*file) + "</Filename>\n";
        }
    }
    if (!includes.empty())
        *xml += indent + "<Include>\n" + includes + indent + "</Include>\n";
    return true;
}

bool Exporter::ExportMenu(const DesktopNode &desktop, const ExportRoots &roots)
{
    Fd appsFd = OpenRoot(roots.applications, &why_);
    Fd dirsFd = appsFd.valid() ? OpenRoot(roots.directories, &why_) : Fd();
    if (!dirsFd.valid())
        return false;
    Place apps{roots.applications.string(), ""}, dirs{roots.directories.string(), ""};
    std::string xml;
    if (!MenuFolder(desktop, appsFd.get(), apps, dirsFd.get(), dirs, &xml, 1))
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
        Fd menusFd = OpenRoot(folder, &why_);
        Place menus{folder.string(), ""};
        std::optional<std::string> file =
            menusFd.valid() ? Claim(menusFd.get(), menus, MENU_FILE_BASE, ".menu", false, true) : std::nullopt;
        if (!file || !PutFile(menusFd.get(), menus, *file, menu, ENTRY_MODE))
            return false;
    }
    return true;
}

void Exporter::RemoveLeftovers()
{
    // Deepest first, so a folder is emptied of the export's files before its own turn.
    std::vector<std::pair<ManifestKey, Made>> leftovers;
    for (const auto &[key, made] : previous_)
        if (made_.count(key) == 0)
            leftovers.emplace_back(key, made);
    std::sort(leftovers.begin(), leftovers.end(), [](const auto &a, const auto &b) {
        auto depth = [](const std::string &path) { return std::count(path.begin(), path.end(), '/'); };
        if (depth(a.first.second) != depth(b.first.second))
            return depth(a.first.second) > depth(b.first.second);
        return !a.second.folder && b.second.folder;
    });
    for (const auto &[key, made] : leftovers) {
        const auto &[root, path] = key;
        Fd dirFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string name = path;
        for (size_t slash; dirFd.valid() && (slash = name.find('/')) != std::string::npos;) {
            dirFd = OpenFolderAt(dirFd.get(), name.substr(0, slash));
            name = name.substr(slash + 1);
        }
        if (!dirFd.valid())
            continue; // gone, or a link stands in the way: nothing of ours to remove there
        if (!made.folder) {
            std::optional<std::string> digest = FileDigestAt(dirFd.get(), name);
            if (digest && *digest == made.digest)
                ::unlinkat(dirFd.get(), name.c_str(), 0);
            continue; // a file the user changed is the user's now
        }
        struct stat status {};
        if (::fstatat(dirFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode))
            continue;
        if (::unlinkat(dirFd.get(), name.c_str(), AT_REMOVEDIR) != 0 &&
            (errno == ENOTEMPTY || errno == EEXIST))
            made_[key] = made; // the user keeps files in it: still ours to remove once empty
    }
}

bool Exporter::WriteManifest(bool complete)
{
    if (!complete)
        made_.insert(previous_.begin(), previous_.end());
    std::string text;
    for (const auto &[key, made] : made_)
        text += made.folder ? "D\t" + key.first + "\t" + key.second + "\n"
                            : "F\t" + key.first + "\t" + key.second + "\t" + made.digest + "\n";
    Fd homeFd(::open(wks::HomePath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!homeFd.valid()) {
        why_ = "cannot open the workstation folder: " + std::string(std::strerror(errno));
        return false;
    }
    return WriteFileAt(homeFd.get(), MANIFEST_NAME, text, 0600, true, &why_);
}

// Takes the export's lock in the workstation folder, waiting for another export (the logon
// unit's and a person's may meet), so that one manifest is read and written at a time.
// An invalid Fd, with *why, when the lock cannot be had.
Fd TakeExportLock(std::string *why)
{
    Fd fd(::open((wks::HomePath() / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    int locked = -1;
    while (fd.valid() && (locked = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (!fd.valid() || locked != 0) {
        *why = "cannot take the export's lock in " + wks::HomePath().string() + ": " + std::strerror(errno);
        return Fd();
    }
    return fd;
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

// The user's desktop folder: what xdg-user-dir says, unless it only falls back on HOME
// (no desktop folder is configured), else HOME/Desktop.
fs::path DesktopFolder(const fs::path &home)
{
    SpawnResult asked = Spawn({"xdg-user-dir", "DESKTOP"}, {}, 10);
    std::string answer = asked.out.substr(0, asked.out.find('\n'));
    if (asked.started && asked.exitCode == 0 && !answer.empty() && answer[0] == '/' &&
        fs::path(answer).lexically_normal() != home.lexically_normal())
        return answer;
    return home / "Desktop";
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
    std::vector<fs::path> all = {roots.desktop, roots.applications, roots.directories, roots.menus};
    all.insert(all.end(), roots.prefixMenus.begin(), roots.prefixMenus.end());
    for (const fs::path &root : all)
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

bool ExportWrite(const DesktopNode &desktop, const ExportRoots &roots, const fs::path &launcher,
                 ExportCounts *counts, std::string *why)
{
    Fd lock = TakeExportLock(why);
    if (!lock.valid())
        return false;
    std::optional<ApplicationBook> book = ApplicationBookRead(why);
    if (!book)
        return false;
    Exporter exporter(ManifestRead(), launcher.string(), std::move(*book));
    bool done = exporter.ExportDesktop(desktop, roots.desktop) && exporter.ExportMenu(desktop, roots);
    // What was made so far is recorded even after a failure, so that it stays the export's.
    if (done)
        exporter.RemoveLeftovers();
    std::string failure = exporter.Why();
    if (!exporter.WriteManifest(done) || !done) {
        *why = done ? exporter.Why() : failure;
        return false;
    }
    *counts = ExportCounts{exporter.Programs(), exporter.Folders(), exporter.LeftOut()};
    return true;
}

} // namespace xdg
