// The export's steady note: its text, signed with the export's key, and the looks that tell
// whether everything it names still stands as it says.
#include "xdg/exportsteady.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/digest.h"
#include "core/home.h"
#include "core/number.h"
#include "state/session.h"
#include "xdg/exporter.h"
#include "xdg/exportfiles.h"

namespace xdg {

namespace fs = std::filesystem;

namespace {

// Turns the stamps an export gathered into signed text, and later compares that text with the
// disk. Exporter::Steady fills the maps of a note, Body writes them as lines in tree order, and
// SteadyNoteWrite signs the lines and renames a draft into place. SteadyNoteRead checks the digest
// before Parse runs, and Parse fills walk while the three stamp maps stay empty. SteadyNoteDiffers
// looks at walk, not at those maps, so it needs a note that has been through the file.
const char NOTE_NAME[] = "steady";
const char NOTE_DRAFT_NAME[] = "steady.new";
const char NOTE_HEADER[] = "deskrefresh export steady 1";
// 64 MiB, or 67,108,864 bytes. SteadyNoteRead compares the file's size with it before it makes a
// buffer of that size.
constexpr size_t NOTE_BYTES_MAX = 64 << 20;

// Folds both parts into one number that can be compared and written as a single field: 5 s and 7
// ns give 5000000007.
uint64_t Nanoseconds(const struct timespec &time)
{
    return static_cast<uint64_t>(time.tv_sec) * 1000000000u + static_cast<uint64_t>(time.tv_nsec);
}

FileStamp StampOf(const struct stat &status)
{
    // The digest stays empty, as in the stamps that Parse builds, so both sides of a later
    // comparison are filled alike.
    return FileStamp{static_cast<uint64_t>(status.st_size), Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim), static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino), {}};
}

// The first count fields of a line split at tabs, the last one taking the rest (a path).
std::vector<std::string_view> Fields(std::string_view line, size_t count)
{
    std::vector<std::string_view> fields;
    // Splitting stops one short of count, so a tab inside a path stays in the path: a line of 7,
    // tab, /a, tab, b with count 2 gives "7" and the rest whole. Too few tabs give fewer fields,
    // and Parse refuses the line by that number.
    while (fields.size() + 1 < count) {
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            break;
        fields.push_back(line.substr(0, tab));
        line.remove_prefix(tab + 1);
    }
    fields.push_back(line);
    return fields;
}

std::optional<uint64_t> Number(std::string_view text) { return wks::ParseDecimal<uint64_t>(text, 0, UINT64_MAX); }

// Puts a tab after the last number too, so that a path or one more number can follow directly.
std::string Joined(std::initializer_list<uint64_t> numbers)
{
    std::string text;
    for (uint64_t number : numbers)
        text += std::to_string(number) + "\t";
    return text;
}

// The words of the K lines. KindNamed finds a kind by comparing with these, so no two kinds it
// tries may share a word.
const char *KindName(PathKind kind)
{
    switch (kind) {
    case PathKind::Missing:
        return "missing";
    case PathKind::Regular:
        return "file";
    case PathKind::Folder:
        return "folder";
    case PathKind::Other:
        return "other";
    }
    return "other";
}

// Goes through KindName so that writing and reading use one table. A kind missing from this list
// could be written but not read back, and Parse would then drop the note.
std::optional<PathKind> KindNamed(std::string_view name)
{
    for (PathKind kind : {PathKind::Missing, PathKind::Regular, PathKind::Folder, PathKind::Other})
        if (name == KindName(kind))
            return kind;
    return std::nullopt;
}

// A line break inside a value would start a new line of the note, so Body gives up the whole note
// when a value fails this.
bool OneLine(const std::string &text) { return text.find('\n') == std::string::npos; }

// The note's stamped things in the order of a walk of their tree.
std::vector<SteadyStep> WalkOf(const SteadyNote &note)
{
    std::vector<SteadyStep> walk;
    for (const auto &[path, stamp] : note.followed)
        walk.push_back(SteadyStep{SteadyStep::Kind::Followed, path, stamp, {}});
    for (const auto &[path, stamp] : note.madeFolders)
        walk.push_back(SteadyStep{SteadyStep::Kind::Made, path, stamp, {}});
    for (const auto &[path, stamp] : note.files)
        walk.push_back(SteadyStep{SteadyStep::Kind::File, path, {}, stamp});
    // The maps come in plain byte order, where "/a-b" stands before "/a/c" because '-' is less
    // than '/'. StampsDiffer needs everything below /a finished before it moves on to /a-b, or it
    // would close a folder it still has use for.
    std::sort(walk.begin(), walk.end(), [](const SteadyStep &a, const SteadyStep &b) { return WalkOrder(a.path, b.path); });
    return walk;
}

// Writes a line as a letter, a tab and fields parted by tabs. A path comes last, because Fields
// lets just the last field hold tabs. The letters and the field order must match Parse, and a
// change to either needs another header so that older notes are refused.
std::optional<std::string> Body(const SteadyNote &note)
{
    std::string text = std::string(NOTE_HEADER) + "\n";
    // Gives the lines of the options an O line apiece, and Parse puts the line breaks back. The
    // text comes back unchanged if it ends in a line break, as SteadyOptions makes it; without one
    // it would come back longer and count as changed options.
    for (size_t start = 0; start < note.options.size();) {
        size_t end = note.options.find('\n', start);
        if (end == std::string::npos)
            end = note.options.size();
        text += "O\t" + note.options.substr(start, end - start) + "\n";
        start = end + 1;
    }
    if (!OneLine(note.state))
        return std::nullopt;
    text += "T\t" + note.state + "\n";
    // The last number is added without Joined, whose closing tab would otherwise end up inside the
    // last field that Parse reads.
    text += "C\t" + Joined({note.programs, note.folders}) + std::to_string(note.leftOut) + "\n";
    for (const std::string &line : note.notes) {
        if (!OneLine(line))
            return std::nullopt;
        text += "N\t" + line + "\n";
    }
    const FileStamp &record = note.record;
    text += "R\t" + Joined({record.size, record.modifiedNs, record.changedNs, record.device}) +
            std::to_string(record.inode) + "\n";
    for (const SteadyStep &step : WalkOf(note)) {
        if (!OneLine(step.path))
            return std::nullopt;
        if (step.kind == SteadyStep::Kind::File) {
            const FileStamp &stamp = step.file;
            text += "F\t" + Joined({stamp.size, stamp.modifiedNs, stamp.changedNs, stamp.device, stamp.inode}) +
                    step.path + "\n";
        } else {
            // A folder's numbers start with device and inode, a file's with its size. Parse fills
            // the stamps by position, so these orders have to stay as they are there.
            const FolderStamp &stamp = step.folder;
            text += std::string(step.kind == SteadyStep::Kind::Followed ? "Q" : "D") + "\t" +
                    Joined({stamp.device, stamp.inode, stamp.modifiedNs, stamp.changedNs}) + step.path + "\n";
        }
    }
    for (const auto &[path, kind] : note.kinds)
        text += std::string("K\t") + KindName(kind) + "\t" + path + "\n";
    for (const auto &[path, content] : note.contents)
        text += "B\t" + std::to_string(content.first) + "\t" + content.second + "\t" + path + "\n";
    // These paths are already in the text by now, but a line break in one of them discards the
    // text as a whole.
    for (const auto &[path, kind] : note.kinds)
        if (!OneLine(path))
            return std::nullopt;
    for (const auto &[path, content] : note.contents)
        if (!OneLine(path))
            return std::nullopt;
    return text;
}

// Gives nullopt for a last line without its break, an unknown letter, a wrong number of fields or
// a path that does not start at the root. The order of the Q, D and F lines is kept as the order
// of walk, which is not sorted again.
std::optional<SteadyNote> Parse(std::string_view text)
{
    SteadyNote note;
    size_t end = text.find('\n');
    if (end == std::string_view::npos || text.substr(0, end) != NOTE_HEADER)
        return std::nullopt;
    // Without these, a note lacking its C, R or T line would pass zero counts, a zero stamp or an
    // empty state off as values it had read. The other letters may be absent.
    bool counted = false, recorded = false, stated = false;
    for (size_t start = end + 1; start < text.size(); start = end + 1) {
        end = text.find('\n', start);
        if (end == std::string_view::npos)
            return std::nullopt;
        std::string_view line = text.substr(start, end - start);
        if (line.size() < 2 || line[1] != '\t')
            return std::nullopt;
        char kind = line[0];
        line.remove_prefix(2);
        if (kind == 'O') {
            note.options += std::string(line) + "\n";
        } else if (kind == 'T') {
            note.state = line;
            stated = true;
        } else if (kind == 'N') {
            note.notes.emplace_back(line);
        } else if (kind == 'C' || kind == 'R' || kind == 'Q' || kind == 'D' || kind == 'F') {
            // C has three numbers, F and R five, Q and D four. Lines with a path ask Fields for
            // one more, so a Q line must split into five fields.
            size_t numbers = kind == 'C' ? 3 : kind == 'F' ? 5
                                                           : 4 + (kind == 'R');
            bool pathed = kind != 'C' && kind != 'R';
            std::vector<std::string_view> fields = Fields(line, numbers + (pathed ? 1 : 0));
            if (fields.size() != numbers + (pathed ? 1 : 0))
                return std::nullopt;
            std::vector<uint64_t> n;
            for (size_t i = 0; i < numbers; ++i) {
                std::optional<uint64_t> number = Number(fields[i]);
                if (!number)
                    return std::nullopt;
                n.push_back(*number);
            }
            std::string path = pathed ? std::string(fields.back()) : std::string();
            // A step takes one line, so the count of line breaks is an upper bound, and walk does
            // not have to move its steps as it grows.
            if (note.walk.empty() && (kind == 'Q' || kind == 'D' || kind == 'F'))
                note.walk.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')));
            // StampsDiffer cuts the path at its last slash and relies on there being one.
            if (pathed && (path.empty() || path[0] != '/'))
                return std::nullopt;
            if (kind == 'C') {
                note.programs = n[0], note.folders = n[1], note.leftOut = n[2];
                counted = true;
            } else if (kind == 'R') {
                note.record = FileStamp{n[0], n[1], n[2], n[3], n[4], {}};
                recorded = true;
            } else if (kind == 'F') {
                note.walk.push_back(
                    SteadyStep{SteadyStep::Kind::File, std::move(path), {}, FileStamp{n[0], n[1], n[2], n[3], n[4], {}}});
            } else {
                note.walk.push_back(SteadyStep{kind == 'Q' ? SteadyStep::Kind::Followed : SteadyStep::Kind::Made, path, FolderStamp{n[0], n[1], n[2], n[3]}, {}});
            }
        } else if (kind == 'K') {
            std::vector<std::string_view> fields = Fields(line, 2);
            std::optional<PathKind> named = fields.size() == 2 ? KindNamed(fields[0]) : std::nullopt;
            if (!named || fields[1].empty() || fields[1][0] != '/')
                return std::nullopt;
            note.kinds[std::string(fields[1])] = *named;
        } else if (kind == 'B') {
            std::vector<std::string_view> fields = Fields(line, 3);
            std::optional<uint64_t> limit = fields.size() == 3 ? Number(fields[0]) : std::nullopt;
            if (!limit || fields[2].empty() || fields[2][0] != '/')
                return std::nullopt;
            note.contents[std::string(fields[2])] = {static_cast<size_t>(*limit), std::string(fields[1])};
        } else {
            return std::nullopt;
        }
    }
    if (!counted || !recorded || !stated)
        return std::nullopt;
    return note;
}

// The digest covers the body up to and including its last line break, but not the M line itself.
// SteadyNoteRead has to cut the text at the same place.
std::string Signed(const std::string &body, const RecordKey &key) { return body + "M\t" + KeyedDigest(key, body) + "\n"; }

// The bytes of the file path (through its folder, the file itself not through a link), as the
// plan reads a menu file it merges.
std::optional<std::string> OutsideBytes(const std::string &path, size_t limit)
{
    fs::path file(path);
    Fd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder that cannot be opened ends as nullopt, like a file that cannot be read.
    // OutsideFileDigest makes "-" of both, so a file that was unreadable then and still is counts
    // as unchanged.
    std::optional<FileContent> content =
        folder.valid() ? ReadFileAt(folder.get(), file.filename().string(), limit) : std::nullopt;
    return content ? std::optional<std::string>(content->bytes) : std::nullopt;
}

// Takes the descriptor of a failed open as well and gives nullopt for it. The type check is needed
// because O_PATH with O_NOFOLLOW opens a link or a plain file without an error.
std::optional<FolderStamp> FolderStampOfFd(int fd)
{
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode))
        return std::nullopt;
    return FolderStamp{static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
                       Nanoseconds(status.st_mtim), Nanoseconds(status.st_ctim)};
}

// The stamps of the note's folders and files, each looked at once, in the order of a walk
// of their tree: each name is looked up in its folder, opened (as a path only) once, not
// again from the root. nullopt when all are as the note says, else what differs first.
std::optional<std::string> StampsDiffer(const std::vector<SteadyStep> &walk)
{
    // Works as a stack with the deepest folder at the back. After /a and /a/b, the file /a/b/f is
    // looked up as "f" in /a/b; the next step, /a/c, closes /a/b and is looked up in /a. The names
    // are views into walk, which outlives them.
    std::vector<std::pair<std::string_view, Fd>> open; // the folders around the walk's position
    for (const SteadyStep &step : walk) {
        std::string_view path = step.path;
        size_t slash = path.rfind('/');
        std::string_view parent = path.substr(0, slash);
        const char *name = step.path.c_str() + slash + 1; // the last name, to the path's end
        // The test for a slash keeps /ab from counting as inside /a. The size is compared first so
        // that the index stays within the path; a folder is not inside itself.
        auto inside = [&](std::string_view folder) {
            return path.size() > folder.size() && path[folder.size()] == '/' && path.substr(0, folder.size()) == folder;
        };
        while (!open.empty() && !inside(open.back().first))
            open.pop_back();
        // The folder at the back may be a more distant one, when the note has no step for the
        // direct parent. The whole path is then used instead of the last name.
        int parentFd = !open.empty() && open.back().first == parent ? open.back().second.get() : -1;
        if (step.kind == SteadyStep::Kind::File) {
            if ((parentFd >= 0 ? FileStampAt(parentFd, name) : FileStampAt(AT_FDCWD, step.path.c_str())) != step.file)
                return "the file " + step.path + " changed";
            continue;
        }
        // A root may be a link the user made; nothing of the export's is reached through one.
        Fd folder(step.kind == SteadyStep::Kind::Followed ? ::open(step.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                  : parentFd >= 0                         ? ::openat(parentFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC)
                                                          : ::open(step.path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        // A folder that is gone, or is now something else, gives nullopt, which equals no stamp,
        // so it needs no case of its own.
        if (FolderStampOfFd(folder.get()) != step.folder)
            return "the folder " + step.path + " changed";
        open.emplace_back(path, std::move(folder));
    }
    return std::nullopt;
}

} // namespace

bool WalkOrder(const std::string &a, const std::string &b)
{
    size_t common = std::min(a.size(), b.size());
    // The first differing byte decides, and a slash there wins over whatever the other path has.
    for (size_t i = 0; i < common; ++i)
        if (a[i] != b[i]) {
            if (a[i] == '/' || b[i] == '/')
                return a[i] == '/';
            // Compared as unsigned, so that bytes from 0x80 up sort after ASCII whether or not
            // char is signed.
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
        }
    // The shorter path goes first, so a folder precedes its contents. Equal paths give false, as
    // std::sort requires.
    return a.size() < b.size();
}

std::optional<std::string> SteadyOptions(const ExportRoots &roots, const fs::path &launcher)
{
    std::string text;
    auto line = [&](const std::string &name, const std::string &value) { text += name + "\t" + value + "\n"; };
    line("desktop", roots.desktop.string());
    line("applications", roots.applications.string());
    line("directories", roots.directories.string());
    line("menus", roots.menus.string());
    for (const fs::path &folder : roots.prefixMenus)
        line("prefix-menus", folder.string());
    line("user-menus", roots.userMenus.string());
    for (const std::string &name : roots.userMenuNames)
        line("user-menu-name", name);
    line("record", roots.record.string());
    line("launcher", launcher.string());
    line("database", wks::StateDatabasePath().string());
    // Read by the plan itself: the folders of the layouts the user's menu merges, and the
    // code page of the stored texts when the environment gives one.
    for (const char *variable : {"XDG_CONFIG_DIRS", "WKS_CODEPAGE"}) {
        std::optional<std::string> value = wks::EnvValue(variable);
        // The "=" keeps three cases apart: an unset variable gives "unset", an empty one "=", and
        // one that holds the word unset "=unset".
        line(variable, value ? "=" + *value : std::string("unset"));
    }
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    if (lines != static_cast<size_t>(std::count(text.begin(), text.end(), '\t')) ||
        text.find('\r') != std::string::npos)
        return std::nullopt; // a value with a tab or a line break of its own
    return text;
}

std::optional<SteadyNote> SteadyNoteRead(int folderFd, const RecordKey &key)
{
    // Read at once, by the size the file shows: the note is most of what a steady export reads.
    Fd fd(::openat(folderFd, NOTE_NAME, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    // O_NONBLOCK keeps the open from waiting on a pipe of that name, and the type check then turns
    // the pipe down.
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<uint64_t>(status.st_size) > NOTE_BYTES_MAX)
        return std::nullopt;
    // One byte more than the size shown. For a file of 100 bytes the buffer is 101: an unchanged
    // file leaves the last byte unfilled, while a grown one fills it and is refused below.
    std::string text(static_cast<size_t>(status.st_size) + 1, '\0');
    size_t filled = 0;
    // One read may bring less than was asked for, so this goes on until the end of the file or a
    // full buffer.
    for (ssize_t got; filled < text.size(); filled += static_cast<size_t>(got))
        if ((got = ::read(fd.get(), text.data() + filled, text.size() - filled)) <= 0) {
            if (got < 0)
                return std::nullopt;
            break;
        }
    if (filled == text.size())
        return std::nullopt; // grew while read: no note of this export's
    text.resize(filled);
    // Starts the search before the final line break, so it finds the break that ends the body;
    // what follows is the M line. Under two bytes the subtraction would wrap round.
    size_t end = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
    if (end == std::string::npos)
        return std::nullopt;
    std::string_view body(text.data(), end + 1);
    // Compares the whole last line and comes before Parse, which therefore sees only bytes signed
    // with this key.
    if (std::string_view(text).substr(end + 1) != "M\t" + KeyedDigest(key, body) + "\n")
        return std::nullopt;
    return Parse(body);
}

bool SteadyNoteWrite(int folderFd, const SteadyNote &note, const RecordKey &key)
{
    // Comes before any change in the folder, so a note that cannot be put into lines leaves the
    // last one in place.
    std::optional<std::string> body = Body(note);
    if (!body)
        return false;
    ::unlinkat(folderFd, NOTE_DRAFT_NAME, 0);
    if (CreateFileAt(folderFd, NOTE_DRAFT_NAME, Signed(*body, key), 0600) &&
        RenameAt(folderFd, NOTE_DRAFT_NAME, NOTE_NAME, true))
        return true;
    ::unlinkat(folderFd, NOTE_DRAFT_NAME, 0);
    return false;
}

void SteadyNoteRemove(int folderFd)
{
    ::unlinkat(folderFd, NOTE_NAME, 0);
    ::unlinkat(folderFd, NOTE_DRAFT_NAME, 0);
}

// "-" cannot be mistaken for a digest in hexadecimal. An empty file is not "-": it has the digest
// of zero bytes.
std::string OutsideFileDigest(const std::optional<std::string> &bytes)
{
    return bytes ? wks::HexText(wks::Sha256Of(*bytes)) : std::string("-");
}

// A link is looked at itself and so is not a regular file, even when it leads to one. With an
// absolute path dirFd plays no part.
std::optional<FileStamp> FileStampAt(int dirFd, const char *path)
{
    struct stat status {};
    if (::fstatat(dirFd, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return StampOf(status);
}

// Goes from cheap to costly: two comparisons of text, one look at the record, the walk, the
// outside paths, and last the files that must be read and digested.
std::optional<std::string> SteadyNoteDiffers(const SteadyNote &note, int folderFd, const std::string &options,
                                             const std::string &state)
{
    if (note.options != options)
        return "the export's options or environment changed";
    if (note.state != state)
        return "the workstation's committed state changed";
    if (FileStampAt(folderFd, "record") != note.record)
        return "the export's record changed";
    if (std::optional<std::string> changed = StampsDiffer(note.walk))
        return changed;
    for (const auto &[path, kind] : note.kinds)
        if (PathKindOf(path) != kind)
            return path + " appeared, went or changed its kind";
    // Reads with the limit kept in the note, so that the digest is made under the same bound as
    // before.
    for (const auto &[path, content] : note.contents)
        if (OutsideFileDigest(OutsideBytes(path, content.first)) != content.second)
            return "the menu file " + path + " changed";
    return std::nullopt;
}

} // namespace xdg

namespace xdg {

namespace {

// A change time must lie this far before the export began for a stamp to stand for what
// was seen: a change in the same tick of the file system's clock would not move it.
constexpr uint64_t STEADY_SETTLED_NS = 2'000'000'000;

} // namespace

std::optional<SteadyNote> Exporter::Steady() const
{
    // Uses the change time because programs can set the modification time back. With a change at
    // 10 s, an export begun at 11.5 s is too early to rely on it, and one begun at 12 s is not.
    auto settled = [&](uint64_t changedNs) { return changedNs + STEADY_SETTLED_NS <= startNs_; };
    // Equal sizes, together with the loop below that finds the planned names in the previous
    // record, mean that neither side has a name the other lacks.
    if (!steps_.empty() || removed_ != 0 || !kept_.empty() || !temporariesKept_.empty() || !touched_.empty() ||
        planned_.size() != previous_.made.size())
        return std::nullopt;
    // The options, the state and the record's stamp are not set here; they have to be filled in
    // before the note is written.
    SteadyNote note;
    for (const auto &[root, stamp] : rootsSeen_) {
        if (!settled(stamp.changedNs))
            return std::nullopt;
        note.followed[root] = stamp;
    }
    for (const auto &[at, thing] : planned_) {
        auto before = previous_.made.find(at);
        if (before == previous_.made.end() || before->second.folder != thing.folder)
            return std::nullopt;
        std::string path = at.first + "/" + at.second;
        if (thing.folder) {
            auto seen = foldersSeen_.find(at);
            if (seen == foldersSeen_.end() || !settled(seen->second.changedNs))
                return std::nullopt;
            note.madeFolders[path] = seen->second;
            continue;
        }
        auto seen = seen_.find(at);
        auto kept = keptSeen_.find(at);
        // A file counts if its digest is one the plan accepts, or else if it has a stamp in
        // keptSeen_, where no digest is compared. Either way the stamp must be settled, or there
        // is no note at all.
        if (seen != seen_.end() && thing.digests.count(seen->second.digest) != 0 && settled(seen->second.changedNs)) {
            FileStamp stamp = seen->second;
            // The note's text carries no digest for a file, and FileStampAt gives none to compare
            // with.
            stamp.digest.clear();
            note.files[path] = stamp;
        } else if (kept != keptSeen_.end() && settled(kept->second.changedNs)) {
            note.files[path] = kept->second;
        } else {
            return std::nullopt;
        }
    }
    note.kinds = facts_.Kinds();
    note.contents = facts_.Contents();
    // A name made in a folder changes the folder's times, so one stamp stands for all the names
    // missing there: ten absent files in one folder cost a single look.
    for (const auto &[path, folder] : facts_.MissingIn()) {
        // at throws when the folder has no stamp, so a folder named by MissingIn must also be in
        // Parents.
        const FolderStamp &stamp = facts_.Parents().at(folder);
        auto root = note.followed.find(folder);
        if (root != note.followed.end() && root->second != stamp)
            return std::nullopt; // a root that changed while it was planned in
        if (settled(stamp.changedNs))
            note.followed[folder] = stamp;
        else
            note.kinds[path] = PathKind::Missing; // looked at itself next time
    }
    note.programs = programs_;
    note.folders = folders_;
    note.leftOut = leftOut_;
    note.notes = notes_;
    return note;
}

} // namespace xdg
