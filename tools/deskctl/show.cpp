// deskctl's views of the workstation, read from the last committed state without taking
// the workstation: the desktop's objects, the store, the profile, and domain file checks.
#include <cstdio>
#include <iostream>
#include <map>

#include "core/codepage.h"
#include "deskctl.h"
#include "json.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "platform/appstore.h"
#include "state/objectrecord.h"
#include "state/recorded.h"
#include "state/session.h"

namespace deskctl {

namespace {

// Each view parses its words first, then reads one committed state image and hands it to a writer
// for JSON or for plain text, so help and usage errors never depend on readable state. Texts in
// the image are in the workstation's code page and become UTF-8 only on output; the plain writers
// also escape control characters. Names given to the profile view go the other way, into the code
// page, before the lookup. The domain command reads no image here: it picks a subcommand by its
// first word, or checks a file and turns faults and warnings into an exit code.
constexpr size_t DUMP_WIDTH = 16;

// A code-page text for a line of output: in UTF-8, every control character escaped (a
// carriage return shows as the two characters \r), so no title or ID can fake a line.
std::string ShowVisible(std::string_view codePageText) { return VisibleText(ShowText(codePageText)); }

// A store value as text: up to its first NUL.
std::string ValueText(const std::string &data) { return ShowText(data.substr(0, data.find('\0'))); }

// Reads the data as consecutive four-byte handles. One to three bytes left over at the end are
// dropped, so 10 bytes give two handles and empty data gives none.
std::vector<uint32_t> Handles(const std::string &data)
{
    std::vector<uint32_t> handles;
    for (size_t at = 0; at + 4 <= data.size(); at += 4)
        handles.push_back(wks::ObjectHandleAt(data, at));
    return handles;
}

// The reason for a failed read is reported here through Fail, whose return value is dropped;
// callers see nullopt and only have to return EXIT_REFUSED, without a second message.
std::optional<wks::StateImage> ReadState()
{
    std::string why;
    std::optional<wks::StateImage> image = wks::StateReadCommitted(false, &why);
    if (!image)
        Fail(why);
    return image;
}

// Reads the words of a view that takes --json alone: false, with *exitCode, when the
// command is over (help, version, a usage error).
bool JsonFlag(const Words &words, const char *usage, const char *summary, bool *json, int *exitCode)
{
    std::optional<ParsedWords> parsed = ParseWords(words, usage, summary, {{"json", 0, false}}, exitCode);
    if (!parsed)
        return false;
    // These views take no operands, so a stray word ends the command with a usage error rather
    // than being ignored. On each false return json keeps the caller's value and exitCode holds
    // what the caller must return.
    if (!parsed->operands.empty()) {
        *exitCode = UsageError(usage);
        return false;
    }
    *json = parsed->Has("json");
    return true;
}

// Level 0 is the domain; every other number reads as "user".
const char *LevelName(uint32_t level) { return level == 0 ? "domain" : "user"; }

// A value as a person reads it: the text when it is one text, else a hex dump.
void PrintValue(const std::string &value)
{
    // One text means that the first NUL is also the last byte. "ab" with its NUL has size 3 and
    // the NUL at index 2, so it passes; two texts in one value have an earlier NUL and go to the
    // dump. The empty test comes first because back() needs at least one byte.
    bool text = !value.empty() && value.back() == '\0' && value.find('\0') == value.size() - 1;
    // The loop leaves out the closing NUL, which would fail the test below, and stops at the first
    // byte that is not text. A value that is a lone NUL passes and prints as a blank line.
    for (size_t i = 0; text && i + 1 < value.size(); ++i) {
        unsigned char byte = static_cast<unsigned char>(value[i]);
        // Bytes from 0x80 up count as text, since they can be letters of the code page; a line
        // feed does not, so a value holding one is dumped. The unsigned cast matters: where char
        // is signed, those high bytes would compare as negative and fail.
        text = byte >= 0x20 || byte == '\t' || byte == '\r';
    }
    if (text) {
        std::cout << ShowVisible(value.substr(0, value.size() - 1)) << "\n";
        return;
    }
    for (size_t line = 0; line < value.size(); line += DUMP_WIDTH) {
        char offset[32];
        std::snprintf(offset, sizeof offset, "%06zX ", line);
        std::string hex = offset, ascii;
        // The loop always covers a full row, even past the end of the value, so that the text
        // column of a short last row stays aligned. A value of 20 bytes gives a second row at
        // offset 000010 with 4 bytes and 12 blanks of three characters.
        for (size_t i = line; i < line + DUMP_WIDTH; ++i) {
            if (i < value.size()) {
                unsigned char byte = static_cast<unsigned char>(value[i]);
                // Room for a space, two hex digits and the NUL; this holds because byte is
                // unsigned and so never needs more than two digits.
                char pair[4];
                std::snprintf(pair, sizeof pair, " %02X", byte);
                hex += pair;
                // Only printable ASCII is shown as itself here, unlike in the text test above, so
                // the column does not depend on the code page.
                ascii += byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.';
            } else {
                hex += "   ";
            }
        }
        std::cout << hex << "  |" << ascii << "|\n";
    }
    // An empty value runs through no row of the dump, so it gets a line of its own.
    if (value.empty())
        std::cout << "(empty)\n";
}

} // namespace

// Adds one "objects" member to a JSON object that the caller has already opened and will close, so
// the caller can put members of its own beside it.
void DesktopJsonObjects(JsonWriter &out, const wks::StateImage &image)
{
    out.Key("objects");
    out.BeginArray();
    for (const auto &[handle, record] : wks::ObjectTree(image)) {
        out.BeginObject();
        out.Key("handle");
        // The tree's handles are relative; OBJECT_HANDLE_BASE is added to make the handle that is
        // shown. The folder below gets the same base, so a reader can match it with its parent's
        // "handle".
        out.Number(wks::OBJECT_HANDLE_BASE + handle);
        out.Key("class");
        out.String(ShowText(record.className));
        out.Key("title");
        out.String(ShowText(record.title));
        out.Key("object_id");
        out.String(ShowText(record.objectId));
        out.Key("folder");
        // Folder 0 stands for no containing folder and stays 0; adding the base would turn it into
        // a handle that looks real.
        out.Number(record.folder == 0 ? 0 : wks::OBJECT_HANDLE_BASE + record.folder);
        out.Key("locked");
        out.Bool(wks::SetupLocked(record.setup));
        out.Key("setup");
        out.BeginObject();
        for (const auto &[keyword, value] : record.setup) {
            out.Key(ShowText(keyword));
            out.String(ShowText(value));
        }
        out.EndObject();
        out.EndObject();
    }
    out.EndArray();
}

void PrintDesktopText(const wks::StateImage &image)
{
    auto tree = wks::ObjectTree(image);
    // The level of each object already printed, by its relative handle, from which its contents
    // take their indent.
    std::map<uint16_t, size_t> depth;
    for (const auto &[handle, record] : tree) {
        auto folder = depth.find(record.folder);
        // An object whose folder has not been printed starts at level 0. This relies on the tree
        // giving folders before their contents. For example, an object in a level 1 folder gets
        // level 2 and an indent of four spaces.
        size_t level = folder == depth.end() ? 0 : folder->second + 1;
        depth[handle] = level;
        std::string indent(2 * level, ' ');
        std::cout << indent << ShowVisible(record.title) << "  [" << ShowVisible(record.className);
        if (!record.objectId.empty())
            std::cout << " " << ShowVisible(record.objectId);
        std::cout << " " << wks::ObjectHandleText(wks::OBJECT_HANDLE_BASE + handle);
        if (wks::SetupLocked(record.setup))
            std::cout << " locked";
        std::cout << "]\n";
        // Collected afresh for each object, because the setup's keywords may come in another order
        // than the lines below. A repeated EXENAME, PARAMETERS or ZR_FILEICON keeps its last
        // value; other keywords are all joined with "; ", except ZR_NODELETE, which is left out.
        std::string program, parameters, icon, other;
        for (const auto &[keyword, value] : record.setup) {
            if (wks::KeywordIs(keyword, "EXENAME"))
                program = ShowVisible(value);
            else if (wks::KeywordIs(keyword, "PARAMETERS"))
                parameters = ShowVisible(value);
            else if (wks::KeywordIs(keyword, "ZR_FILEICON"))
                icon = ShowVisible(value);
            else if (!wks::KeywordIs(keyword, "ZR_NODELETE"))
                other += (other.empty() ? "" : "; ") + ShowVisible(keyword) + "=" + ShowVisible(value);
        }
        // The parameters are shown only behind a program, as part of its command line.
        if (!program.empty())
            std::cout << indent << "    runs: " << program << (parameters.empty() ? "" : " " + parameters)
                      << "\n";
        if (!icon.empty())
            std::cout << indent << "    icon: " << icon << "\n";
        if (!other.empty())
            std::cout << indent << "    setup: " << other << "\n";
    }
    if (tree.empty())
        std::cout << "(the desktop holds no objects)\n";
}

int CommandDesktop(const Words &words)
{
    bool json = false;
    int exitCode = 0;
    if (!JsonFlag(words, "desktop [--json]", "Shows the desktop's objects, folders before their contents.",
                  &json, &exitCode))
        return exitCode;
    std::optional<wks::StateImage> image = ReadState();
    if (!image)
        return EXIT_REFUSED;
    if (json) {
        // The whole text is built before anything goes to stdout, so the output is one JSON object
        // on one line.
        JsonWriter out;
        out.BeginObject();
        out.Key("version");
        out.Number(JSON_VERSION);
        DesktopJsonObjects(out, *image);
        out.EndObject();
        std::cout << out.Text() << "\n";
        return 0;
    }
    PrintDesktopText(*image);
    return 0;
}

namespace {

// One application of the store as a JSON object: its title and icon as the domain gives
// them, its values, the folders it created and its parameters.
void WriteApplicationJson(JsonWriter &out, const std::string &domainController,
                          const wks::StoreApplication &application)
{
    // The store's record supplies the ID; title and icon are looked up with it under the image's
    // domain controller. The text view makes the same lookup, so both show the same title.
    wks::DomainApplication shown = wks::DomainTitleAndIcon(domainController, application.id);
    out.BeginObject();
    out.Key("id");
    out.String(ShowText(application.id));
    out.Key("title");
    out.String(ShowText(shown.title));
    out.Key("icon");
    out.String(ShowText(shown.icon));
    out.Key("values");
    out.BeginObject();
    // The folders are held back until the "values" object is closed, since they go into an array
    // beside it. Without such a value the array is written empty, so the key is there in every
    // application.
    std::vector<uint32_t> folders;
    for (const auto &value : application.values) {
        if (value.name == FOLDERS_CREATED_VALUE) {
            folders = Handles(value.data);
            continue;
        }
        out.Key(ShowText(value.name));
        out.String(ValueText(value.data));
    }
    out.EndObject();
    out.Key("folders_created");
    out.BeginArray();
    // These handles are written as stored, with no base added, unlike the relative ones of the
    // desktop's tree.
    for (uint32_t handle : folders)
        out.Number(handle);
    out.EndArray();
    out.Key("parameters");
    out.BeginArray();
    for (const auto &parameter : application.parameters) {
        out.BeginObject();
        out.Key("level");
        out.String(LevelName(parameter.level));
        out.Key("name");
        // Name and value of a parameter are written without the code-page conversion that the ID,
        // title and values get; the text view likewise only escapes them.
        out.String(parameter.name);
        out.Key("value");
        out.String(parameter.value);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
}

// The store as one JSON object on stdout.
void WriteStoreJson(const wks::StateImage &image)
{
    JsonWriter out;
    out.BeginObject();
    out.Key("version");
    out.Number(JSON_VERSION);
    out.Key("domain_controller");
    out.String(ShowText(image.domainController));
    out.Key("applications");
    out.BeginArray();
    for (const auto &application : image.store)
        WriteApplicationJson(out, image.domainController, application);
    out.EndArray();
    out.EndObject();
    std::cout << out.Text() << "\n";
}

// The store as text on stdout, one application after the other.
void WriteStoreText(const wks::StateImage &image)
{
    std::cout << "domain controller: "
              << (image.domainController.empty() ? "(none)" : ShowVisible(image.domainController)) << "\n";
    for (const auto &application : image.store) {
        wks::DomainApplication shown = wks::DomainTitleAndIcon(image.domainController, application.id);
        std::cout << ShowVisible(application.id) << "  \"" << ShowVisible(shown.title) << "\"";
        if (!shown.icon.empty())
            std::cout << "  icon " << ShowVisible(shown.icon);
        std::cout << "\n";
        for (const auto &value : application.values) {
            std::cout << "    " << ShowVisible(value.name) << ": ";
            // This value is binary, a row of four-byte handles, so it must not reach ValueText,
            // which would cut it at its first zero byte.
            if (value.name == FOLDERS_CREATED_VALUE) {
                for (uint32_t handle : Handles(value.data))
                    std::cout << wks::ObjectHandleText(handle) << " ";
                std::cout << "\n";
            } else {
                // ValueText has already converted to UTF-8, so only the escaping is left to do;
                // ShowVisible would convert the text a second time.
                std::cout << VisibleText(ValueText(value.data)) << "\n";
            }
        }
        for (const auto &parameter : application.parameters)
            std::cout << "    (" << LevelName(parameter.level) << ") " << VisibleText(parameter.name) << " = "
                      << VisibleText(parameter.value) << "\n";
    }
    if (image.store.empty())
        std::cout << "(no applications are registered)\n";
}

} // namespace

int CommandStore(const Words &words)
{
    bool json = false;
    int exitCode = 0;
    if (!JsonFlag(words, "store [--json]",
                  "Shows what the application store holds: per application its values, its folders\n"
                  "and its parameters.",
                  &json, &exitCode))
        return exitCode;
    std::optional<wks::StateImage> image = ReadState();
    if (!image)
        return EXIT_REFUSED;
    if (json)
        WriteStoreJson(*image);
    else
        WriteStoreText(*image);
    return 0;
}

// The number of operands picks the view: none lists the applications, one lists that application's
// keys, two show a value.
int CommandProfile(const Words &given)
{
    const char *usage = "profile [APP [KEY]]";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(given, usage, "Lists the profile's applications, an application's keys, or shows a value.",
                   {}, &exitCode);
    if (!parsed)
        return exitCode;
    const Words &words = parsed->operands;
    if (words.size() > 2)
        return UsageError(usage);
    // The lookups compare with code-page text, so the words are converted first. A word that the
    // code page cannot hold is a usage error, reported before any state is read. Messages quote
    // the words as the user typed them, not the converted names.
    std::vector<std::string> names;
    for (const auto &word : words) {
        std::optional<std::string> name = CodePageText(word);
        if (!name)
            return Fail("'" + word + "' cannot be written in code page " +
                            std::to_string(wks::ProcessCodePage()),
                        EXIT_USAGE);
        names.push_back(*name);
    }
    std::optional<wks::StateImage> image = ReadState();
    if (!image)
        return EXIT_REFUSED;
    if (names.empty()) {
        for (const auto &app : wks::ProfileApplications(*image))
            std::cout << ShowVisible(app) << "\n";
        return 0;
    }
    if (names.size() == 1) {
        std::vector<std::string> keys = wks::ProfileKeys(*image, names[0]);
        // An application without keys and an unknown one look the same here, and both are reported
        // as missing.
        if (keys.empty())
            return Fail("the profile has no application '" + words[0] + "'");
        // The size counts every byte of the value, its closing NUL included: "abc" stored with its
        // NUL shows as 4 bytes.
        for (const auto &key : keys)
            std::cout << ShowVisible(key) << "  (" << wks::ProfileFind(*image, names[0], key)->size()
                      << " bytes)\n";
        return 0;
    }
    // A missing key gives a null pointer and a failure; a key that exists with an empty value goes
    // on and prints "(empty)".
    const std::string *value = wks::ProfileFind(*image, names[0], names[1]);
    if (value == nullptr)
        return Fail("the profile has no key '" + words[1] + "' in '" + words[0] + "'");
    PrintValue(*value);
    return 0;
}

void TellWarnings(const std::vector<std::string> &warnings)
{
    for (const std::string &warning : warnings) {
        std::string_view line = warning;
        // The line's own "warning: " goes in front, where a person looks for it.
        size_t marker = line.find(": warning: ");
        // The marker is 11 characters long, and ": " takes its place. "a.toml:3: warning: too
        // long" becomes "a.toml:3: too long", printed behind "deskctl: warning: ". Only the first
        // marker is taken out; a line without one is printed whole.
        std::string shown = marker == std::string_view::npos
                                ? std::string(line)
                                : std::string(line.substr(0, marker)) + ": " + std::string(line.substr(marker + 11));
        std::cerr << "deskctl: warning: " << VisibleText(shown) << "\n";
    }
}

int DomainCheckReport(const std::string &what, const std::vector<std::string> &faults,
                      const std::vector<std::string> &warnings)
{
    // The report of every fault and warning is the command's output; a refusal itself is
    // one line on standard error, as for every other refusal.
    for (const std::string &fault : faults)
        std::cout << VisibleText(fault) << "\n";
    for (const std::string &warning : warnings)
        std::cout << VisibleText(warning) << "\n";
    auto count = [](size_t n, const char *one, const char *many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    // Starts with its own comma, so it can follow either summary or vanish: two faults and one
    // warning give "2 faults, 1 warning", and no warnings add nothing.
    std::string warned = warnings.empty() ? "" : ", " + count(warnings.size(), "warning", "warnings");
    // Faults decide before warnings do, so EXIT_WARNINGS means that there were warnings and not
    // one fault.
    if (!faults.empty())
        return Fail(what + ": " + count(faults.size(), "fault", "faults") + warned, EXIT_REFUSED);
    if (!warnings.empty()) {
        std::cout << VisibleText(what) << ": no faults" << warned
                  << " (served: each refresh it concerns does what the warning says)\n";
        return EXIT_WARNINGS;
    }
    std::cout << VisibleText(what) << ": no faults\n";
    return 0;
}

int CommandDomain(const Words &given)
{
    // The previews of a domain read their own words.
    if (!given.empty() && (given[0] == "diff" || given[0] == "report")) {
        // The subcommand's name is dropped and the rest is passed on unparsed. This has to come
        // before ParseWords below, which is given no options and so knows none of a subcommand's
        // own.
        Words rest(given.begin() + 1, given.end());
        return given[0] == "diff" ? CommandDomainDiff(rest) : CommandDomainReport(rest);
    }
    // The directory's subcommands read their own words.
    if (!given.empty() && given[0] == "use")
        return CommandDomainUse(Words(given.begin() + 1, given.end()));
    if (!given.empty() && given[0] == "publish")
        return CommandDomainPublish(Words(given.begin() + 1, given.end()));
    // A check goes to the directory only when its last word is a URL, so options may stand before
    // it. With a file, or with no word after "check", it falls through to the parsing below; the
    // size test keeps "check" itself from being taken as the target.
    if (!given.empty() && (given[0] == "import" || given[0] == "export" ||
                           (given[0] == "check" && given.size() >= 2 && wks::DirectoryIsUrl(given.back())))) {
        Words rest(given.begin() + 1, given.end());
        return given[0] == "import"   ? CommandDomainImport(rest)
               : given[0] == "export" ? CommandDomainExport(rest)
                                      : CommandDomainCheckDirectory(rest);
    }
    const char *usage =
        "domain check FILE|URL | use FILE|URL | import FILE.toml URL | export URL | publish NEW TARGET | diff OLD NEW | "
        "report";
    int exitCode = 0;
    std::optional<ParsedWords> parsed =
        ParseWords(given, usage,
                   "Reports every fault of a domain file, in the workstation's code page, and as a\n"
                   "warning each limit that a refresh will meet when it runs (exit 1 for faults, 3\n"
                   "for warnings alone); or checks, fills or reads a directory server's domain; or\n"
                   "switches the workstation to another domain; or compares or reports domains.",
                   {}, &exitCode);
    if (!parsed)
        return exitCode;
    const Words &words = parsed->operands;
    // Only a check of one file is left at this point; no words, an unknown subcommand, or a check
    // with too few or too many operands all end in the usage error.
    if (words.size() != 2 || words[0] != "check")
        return UsageError(usage);
    std::vector<std::string> warnings;
    std::vector<std::string> faults = wks::DomainFileCheck(words[1], wks::ProcessCodePage(), &warnings);
    return DomainCheckReport(words[1], faults, warnings);
}

} // namespace deskctl
