// The desktop entry of an exported program object, built from the object and the Linux
// settings of its application; which objects the export leaves out; the menu prefix's merge
// folder.
#include "xdg/desktopentry.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "core/home.h"
#include "core/textcase.h"
#include "lan/linuxvalues.h"
#include "xdg/execline.h"
#include "xdg/showntext.h"
#include "state/session.h"

namespace xdg {

namespace {

namespace fs = std::filesystem;

// Turns a program object and its application's parameters into the text of a desktop entry.
// ApplicationBookOf files the parameters by application ID, EntryFieldsOf picks name, comment,
// icon and command out of object and book, and DesktopEntryText adds the launcher line, the
// folder, the terminal flag and the lists. The Linux settings go through ApplicationSetting, which
// chooses the level and applies the bound; a value that fails its test is dropped without a
// report. HoldsLaunchers and ExportSkipsFolder walk the folders around those objects, and
// PrefixedMergeFolder depends on the environment instead.
constexpr uint32_t LEVEL_USER = 1;
const char BUILT_IN_ID_PREFIX[] = "<WP_";
const char MERGE_FOLDER_BASE[] = "applications-merged";
constexpr size_t MENU_PREFIX_BYTES_MAX = 64;

std::string Lower(std::string text) { return wks::LowerAsciiText(text); }

std::string Trim(std::string_view text)
{
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// The items of a list setting, separated by ";" (or ","), blanks around each dropped.
std::vector<std::string> ListItems(std::string_view text)
{
    std::vector<std::string> items;
    std::string item;
    // Runs one position past the end, so the last item is stored without a closing separator.
    // "Game; ;Chat" gives "Game" and "Chat", the blank item between them being dropped.
    for (size_t at = 0; at <= text.size(); ++at) {
        if (at == text.size() || text[at] == ';' || text[at] == ',') {
            if (std::string trimmed = Trim(item); !trimmed.empty())
                items.push_back(trimmed);
            item.clear();
        } else {
            item += text[at];
        }
    }
    return items;
}

// The menu categories that desktops know, main and additional; a name of one's own begins "X-".
const std::set<std::string, std::less<>> REGISTERED_CATEGORIES = {
    "AudioVideo", "Audio", "Video", "Development", "Education", "Game", "Graphics", "Network", "Office",
    "Science", "Settings", "System", "Utility", "Building", "Debugger", "IDE", "GUIDesigner", "Profiling",
    "RevisionControl", "Translation", "Calendar", "ContactManagement", "Database", "Dictionary", "Chart",
    "Email", "Finance", "FlowChart", "PDA", "ProjectManagement", "Presentation", "Spreadsheet",
    "WordProcessor", "2DGraphics", "VectorGraphics", "RasterGraphics", "3DGraphics", "Scanning", "OCR",
    "Photography", "Publishing", "Viewer", "TextTools", "DesktopSettings", "HardwareSettings", "Printing",
    "PackageManager", "Dialup", "InstantMessaging", "Chat", "IRCClient", "Feed", "FileTransfer", "HamRadio",
    "News", "P2P", "RemoteAccess", "Telephony", "TelephonyTools", "VideoConference", "WebBrowser",
    "WebDevelopment", "Midi", "Mixer", "Sequencer", "Tuner", "TV", "AudioVideoEditing", "Player", "Recorder",
    "DiscBurning", "ActionGame", "AdventureGame", "ArcadeGame", "BoardGame", "BlocksGame", "CardGame",
    "KidsGame", "LogicGame", "RolePlaying", "Shooter", "Simulation", "SportsGame", "StrategyGame", "Art",
    "Construction", "Music", "Languages", "ArtificialIntelligence", "Astronomy", "Biology", "Chemistry",
    "ComputerScience", "DataVisualization", "Economy", "Electricity", "Geography", "Geology", "Geoscience",
    "History", "Humanities", "ImageProcessing", "Literature", "Maps", "Math", "NumericalAnalysis",
    "MedicalSoftware", "Physics", "Robotics", "Spirituality", "Sports", "ParallelComputing", "Amusement",
    "Archiving", "Compression", "Electronics", "Emulator", "Engineering", "FileTools", "FileManager",
    "TerminalEmulator", "Filesystem", "Monitor", "Security", "Accessibility", "Calculator", "Clock",
    "TextEditor", "Documentation", "Adult", "Core", "KDE", "GNOME", "XFCE", "GTK", "Qt", "Motif", "Java",
    "ConsoleOnly"};

// The media types a MIME type may begin with.
const std::set<std::string, std::less<>> MEDIA_TYPES = {
    "application", "audio", "chemical", "font", "image", "inode", "message",
    "model", "multipart", "text", "video", "x-content", "x-scheme-handler"};

bool IsCategoryName(const std::string &name)
{
    // With only these characters let through, a name can hold no ";" or backslash and needs no
    // escaping in the entry. The cast matters because isalnum is undefined for a negative char.
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
    });
    // The size test refuses a bare "X-", which names nothing.
    return plain && (REGISTERED_CATEGORIES.count(name) != 0 || (name.size() > 2 && name.rfind("X-", 0) == 0));
}

// "type/subtype" of a known media type: one "/" between two tokens of printable ASCII,
// none of a MIME type's separators among them ("image/png=Exec" is no type).
bool IsMimeType(const std::string &name)
{
    size_t slash = name.find('/');
    // The npos test has to come before the substr and the second find, which use the slash as a
    // position. "text/" fails on the size test and "a/b/c" on the second slash.
    if (slash == 0 || slash == std::string::npos || slash + 1 == name.size() ||
        name.find('/', slash + 1) != std::string::npos || MEDIA_TYPES.count(name.substr(0, slash)) == 0)
        return false;
    const std::string_view separators = "()<>@,;:\\\"[]?=";
    // Bytes from 0x80 up fail whether char is signed or not: they are either negative or above
    // 0x7F.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(slash) + 1, name.end(), [&](char c) {
        return c > 0x20 && c < 0x7F && separators.find(c) == std::string_view::npos;
    });
}

// A list key's value ("A;B;"), each item once and only the items the test accepts; "" when
// none is left.
std::string ListValue(const std::optional<std::string> &setting, bool (*accepted)(const std::string &))
{
    // The test comes before the insert, so only accepted items are remembered, and they keep the
    // order of the setting. With IsCategoryName, "Game;game;Chat;Game" gives "Game;Chat;", as the
    // names are matched with their case.
    std::string value;
    std::set<std::string> seen;
    if (setting)
        for (const std::string &item : ListItems(*setting))
            if (accepted(item) && seen.insert(item).second)
                value += item + ";";
    return value;
}

bool HasControl(std::string_view text)
{
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

} // namespace

std::string EntryString(std::string_view text)
{
    std::string value;
    for (char c : text) {
        switch (c) {
        case '\\': value += "\\\\"; break;
        case '\n': value += "\\n"; break;
        case '\t': value += "\\t"; break;
        case '\r': value += "\\r"; break;
        // Bytes from 0x80 up pass unchanged, so UTF-8 text stays whole.
        default: value += static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? ' ' : c;
        }
    }
    // Readers of an entry skip blanks after the "=", so a plain leading one would be lost. Tested
    // after the loop so that it also catches a leading control character that became a blank.
    if (!value.empty() && value[0] == ' ')
        value.replace(0, 1, "\\s");
    return value;
}

// ---- The application's settings ----------------------------------------------------------------

ApplicationBook ApplicationBookOf(const wks::StateImage &image)
{
    ApplicationBook book;
    // The keys go through ShowText just as DesktopTree does with the setup strings, so the ID from
    // LauncherId can be looked up here. Where two IDs show as the same text, the later
    // application's parameters replace the earlier ones.
    for (const wks::StoreApplication &application : image.store)
        book[ShowText(application.id)] = application.parameters;
    return book;
}

std::optional<ApplicationBook> ApplicationBookRead(std::string *why)
{
    std::optional<wks::StateImage> image = wks::StateReadCommitted(false, why);
    if (!image)
        return std::nullopt;
    return ApplicationBookOf(*image);
}

std::optional<std::string> ApplicationSetting(const std::vector<wks::StoreParameter> &parameters,
                                              std::string_view name)
{
    // The first user level value ends the search; until then the first value of another level is
    // held as the fallback. The bound is applied to the winner alone, so a user value that is too
    // long gives nullopt even when a shorter domain value exists.
    std::optional<std::string> found;
    for (const wks::StoreParameter &parameter : parameters) {
        if (parameter.name != name)
            continue;
        if (parameter.level == LEVEL_USER) {
            found = parameter.value;
            break;
        }
        if (!found)
            found = parameter.value;
    }
    // A Linux setting past its bound is not used at all (the domain check warns of it).
    if (found && !wks::LinuxValueWithinBound(name, found->size()))
        return std::nullopt;
    return found;
}

std::optional<std::string> ApplicationSetting(const ApplicationBook &book, const std::string &id,
                                              std::string_view name)
{
    auto found = book.find(id);
    if (found == book.end())
        return std::nullopt;
    return ApplicationSetting(found->second, name);
}

// ---- The entry --------------------------------------------------------------------------------

std::string StartupFolder(const DesktopNode &program)
{
    std::string folder = program.Setup("STARTUPDIR");
    // Checks the form of the path only. Whether the folder exists is for the caller to find out,
    // as DesktopEntryText does before it writes Path.
    return !folder.empty() && folder[0] == '/' && !HasControl(folder) ? folder : std::string();
}

std::string EntryIcon(const DesktopNode &program, const ApplicationBook &book, const std::string &id,
                      PlanFacts *facts)
{
    // A setting that is neither a usable path nor a usable name, such as "icons/app", does not end
    // the search: control falls through to the object's own icon file.
    if (std::optional<std::string> icon = ApplicationSetting(book, id, SETTING_ICON)) {
        std::string name = Trim(*icon);
        // An absolute path is taken as written, with no look at whether the file exists, unlike
        // the object's icon file below.
        if (!name.empty() && !HasControl(name) && name[0] == '/')
            return name;
        // A theme icon name stands without a file extension.
        std::string extension = Lower(fs::path(name).extension().string());
        // Only these three endings are cut: "editor.PNG" becomes "editor", while "org.example.App"
        // keeps its last part, which is no image type.
        if (extension == ".png" || extension == ".svg" || extension == ".xpm")
            name.resize(name.size() - extension.size());
        if (!name.empty() && !HasControl(name) && name.find('/') == std::string::npos)
            return name;
    }
    std::string file = program.Setup("ZR_FILEICON");
    std::error_code error;
    // The form is tested before the look, so an empty or relative name costs no access to the disk
    // and leaves nothing in facts.
    if (!file.empty() && file[0] == '/' && !HasControl(file) &&
        (facts != nullptr ? facts->Kind(file) == PathKind::Regular : fs::is_regular_file(file, error)))
        return file;
    return {};
}

EntryFields EntryFieldsOf(const DesktopNode &program, const std::string &id, const ApplicationBook &book,
                          PlanFacts *facts)
{
    EntryFields fields;
    fields.name = TitleLine(program.title);
    // A title of blanks or control characters comes back empty from TitleLine, and the entry still
    // needs a name.
    if (fields.name.empty())
        fields.name = id;
    if (std::optional<std::string> comment = ApplicationSetting(book, id, SETTING_COMMENT)) {
        std::string line = TitleLine(*comment);
        // The comparison is with the final name, so it also catches a comment that equals the ID
        // standing in for an empty title.
        if (!line.empty() && line != fields.name)
            fields.comment = line;
    }
    fields.icon = EntryIcon(program, book, id, facts);
    fields.command = ApplicationSetting(book, id, SETTING_EXEC);
    return fields;
}

std::string DesktopEntryText(const DesktopNode &program, const std::string &id, const fs::path &launcher,
                             const ApplicationBook &book, PlanFacts *facts)
{
    auto setting = [&](const char *name) { return ApplicationSetting(book, id, name); };
    EntryFields fields = EntryFieldsOf(program, id, book, facts);
    const std::string &name = fields.name;
    // Percent signs are escaped here, before the field code is added below; the other way round,
    // the code's own "%" would be escaped too and the desktop would pass no files.
    std::string exec = ExecEscapePercent(ExecQuote(launcher.string()) + " " + ExecQuote(id));
    // The desktop hands files over the way the command takes them; the launcher passes them on.
    if (char code = fields.command ? ExecFileFieldCode(*fields.command) : '\0'; code != '\0')
        exec += std::string(" %") + code;

    std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + EntryString(name) + "\n";
    if (fields.comment)
        entry += "Comment=" + EntryString(*fields.comment) + "\n";
    if (!fields.icon.empty())
        entry += "Icon=" + EntryString(fields.icon) + "\n";
    // Exec is escaped twice, for two readers: ExecQuote for the command line, then EntryString for
    // the string value, which doubles each backslash the quoting left. TryExec names a single file
    // and takes the string escapes only.
    entry += "TryExec=" + EntryString(launcher.string()) + "\nExec=" + EntryString(exec) + "\n";
    std::string folder = StartupFolder(program);
    std::error_code error;
    // A desktop refuses to start an entry whose folder is missing; the launcher changes to
    // the folder itself in any case.
    if (!folder.empty() &&
        (facts != nullptr ? facts->Kind(folder) == PathKind::Folder : fs::is_directory(folder, error)))
        entry += "Path=" + EntryString(folder) + "\n";
    std::optional<std::string> terminal = setting(SETTING_TERMINAL);
    // Only "yes" and "true" count, in either case and with blanks around them. Anything else, "1"
    // included, gives Terminal=false.
    bool inTerminal = terminal && (Lower(Trim(*terminal)) == "yes" || Lower(Trim(*terminal)) == "true");
    entry += std::string("Terminal=") + (inTerminal ? "true" : "false") + "\n";
    // Written without EntryString, since the tests for both lists refuse backslashes, blanks and
    // control characters.
    if (std::string categories = ListValue(setting(SETTING_CATEGORIES), IsCategoryName); !categories.empty())
        entry += "Categories=" + categories + "\n";
    if (std::string types = ListValue(setting(SETTING_MIMETYPES), IsMimeType); !types.empty())
        entry += "MimeType=" + types + "\n";
    if (!program.objectId.empty())
        entry += "X-Deskrefresh-ObjectId=" + EntryString(program.objectId) + "\n";
    return entry;
}

// ---- What the export leaves out ------------------------------------------------------------------

bool HoldsLaunchers(const DesktopNode &folder)
{
    // The folder itself is not tested, only what it holds, so an empty folder gives false. The
    // recursion ends because DesktopTree places each record in the tree at most once.
    return std::any_of(folder.contents.begin(), folder.contents.end(), [](const DesktopNode &object) {
        return object.IsFolder() ? HoldsLaunchers(object) : object.LauncherId().has_value();
    });
}

// An object that is no folder gives false. A locked folder with nothing but empty folders inside
// is left out; one launcher two levels down keeps it. The walk comes last, so ordinary folders are
// not searched.
bool ExportSkipsFolder(const DesktopNode &folder)
{
    bool builtIn = folder.objectId.rfind(BUILT_IN_ID_PREFIX, 0) == 0;
    return folder.IsFolder() && (builtIn || folder.locked) && !HoldsLaunchers(folder);
}

// ---- The menu prefix ----------------------------------------------------------------------------

std::optional<fs::path> PrefixedMergeFolder(const fs::path &menusFolder)
{
    std::optional<std::string> prefix = wks::EnvValue("XDG_MENU_PREFIX");
    if (!prefix || prefix->empty() || prefix->size() > MENU_PREFIX_BYTES_MAX || (*prefix)[0] == '.')
        return std::nullopt;
    // No "/" can pass, and a leading "." was refused above, so the result is a single folder name
    // directly below menusFolder. The prefix is joined as it stands: "gnome-" gives
    // "gnome-applications-merged".
    bool plain = std::all_of(prefix->begin(), prefix->end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.';
    });
    if (!plain)
        return std::nullopt;
    return menusFolder / (*prefix + MERGE_FOLDER_BASE);
}

} // namespace xdg
