// Fuzz target: profile values that name desktop objects, as the workstation decodes them
// (object records, folder contents, object ID entries, the object tree) and as the system
// walks them (the desktop sweep, the unlock of recorded folders and their contents, the
// unlock of objects that bear an object ID).
//
// One workstation is made once; each input writes crafted values into its open session,
// runs the decoders and the walks, and then puts the image back as it was, so that inputs
// stay independent. Nothing is ever written back to the database.
//
// Input:
//   byte 0          number of folder records for UnlockFolders (low 3 bits)
//   2 bytes each    the records' profile handles, low byte first (object handle 0x20000 + it)
//   1 byte          object ID for UnlockProfileObjects: below 0x80 an index into the known IDs,
//                   else a literal of (byte & 0x1F) bytes that follow (cut at a zero byte)
//   1 byte          f: 0 for no fault, else call f / 3 + 1 of the service f % 3 (an allocation,
//                   a profile size query, a profile read) fails during the walks
//   then values, until the input ends, each:
//     1 byte        s: application = s % 3 (folder contents, object ID entries, object
//                   records), key form = (s / 3) % 4:
//                     0  a key the workstation already has, by the next byte (an index)
//                     1  the key of the profile handle in the next 2 bytes (low byte first)
//                     2  a literal key: a length byte (% 32) and that many bytes
//                     3  as 0, but the key is erased and no value follows
//     2 bytes       the value's length, low byte first, cut to what is left
//     bytes         the value
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/faults.h"
#include "os2/memory.h"
#include "desktop/objectpass.h"
#include "desktop/removal.h"
#include "nls/nls.h"
#include "desktop/objectkeys.h"
#include "platform/pmwin.h"
#include "platform/wpobject.h"
#include "state/image.h"
#include "os2/objectdesk.h"
#include "state/objectrecord.h"
#include "state/session.h"

namespace {

constexpr size_t APPLICATION_COUNT = 3;
constexpr size_t FOLDER_RECORDS_MAX = 7;
constexpr size_t LITERAL_ID_MAX = 0x1F;
constexpr size_t LITERAL_KEY_MAX = 32;

const char *const APPLICATIONS[APPLICATION_COUNT] = {PROFILE_FOLDER_CONTENT, PROFILE_LOCATIONS,
                                                     PROFILE_OBJECTS};

// Services whose failure the walks must survive without a leak, and the result each gives.
struct Fault {
    const char *service;
    int64_t result;
};
const Fault FAULTS[] = {{"DosAllocMem", ERROR_NOT_ENOUGH_MEMORY}, {"PrfQueryProfileSize", 0}, {"PrfQueryProfileData", 0}};

// Object IDs to look for: the program objects', a folder's, the desktop's, and texts that
// every record holds in other places (a class name, a setup field).
const char *const KNOWN_IDS[] = {"<ZRID_FUZZ>", "<ZRID_OTHER>", "<FZ_TOOLS>", "<WP_DESKTOP>",
                                 "WPProgram", "ZR_NODELETE=YES", "<ZRID_"};

struct Baseline {
    std::filesystem::path folder;                     // the temporary workstation
    wks::StateImage image;                            // the session's image before any input
    std::vector<std::string> keys[APPLICATION_COUNT]; // the keys each application had then
    int64_t allocations = 0;                          // heap blocks held before any input
};

Baseline *baseline = nullptr;

void RemoveWorkstation()
{
    if (baseline != nullptr)
        std::filesystem::remove_all(baseline->folder);
}

// A small reader over the input that yields zeros once it runs out.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;

    size_t Left() const { return size - at; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    uint16_t Word()
    {
        uint16_t low = Byte();
        return static_cast<uint16_t>(low | (Byte() << 8));
    }
    std::string Bytes(size_t count)
    {
        if (count > Left())
            count = Left();
        std::string bytes(reinterpret_cast<const char *>(data + at), count);
        at += count;
        return bytes;
    }
};

// A text as a C string can carry it: cut at its first zero byte.
std::string CutAtZero(std::string text)
{
    size_t zero = text.find('\0');
    if (zero != std::string::npos)
        text.resize(zero);
    return text;
}

const std::string &KnownKey(size_t application, uint8_t index)
{
    static const std::string desktopKey = "1";
    const std::vector<std::string> &keys = baseline->keys[application];
    return keys.empty() ? desktopKey : keys[index % keys.size()];
}

// Writes the input's values through the profile's own write, as every writer does.
void WriteValues(Input &input)
{
    static const char EMPTY[] = "";
    while (input.Left() > 0) {
        uint8_t selector = input.Byte();
        size_t application = selector % APPLICATION_COUNT;
        unsigned keyForm = (selector / APPLICATION_COUNT) % 4;
        std::string key;
        switch (keyForm) {
        case 0:
        case 3:
            key = KnownKey(application, input.Byte());
            break;
        case 1:
            key = wks::ProfileKey(input.Word());
            break;
        default:
            key = CutAtZero(input.Bytes(input.Byte() % LITERAL_KEY_MAX));
            break;
        }
        if (keyForm == 3) {
            PrfWriteProfileData(HINI_USERPROFILE, APPLICATIONS[application], key.c_str(), nullptr, 0);
            continue;
        }
        std::string value = input.Bytes(input.Word());
        if (key.empty())
            continue; // no writer can give an empty key
        PrfWriteProfileData(HINI_USERPROFILE, APPLICATIONS[application], key.c_str(),
                            value.empty() ? EMPTY : value.data(), static_cast<ULONG>(value.size()));
    }
}

// The workstation's decoders over every value of the three applications, with the
// promises their contracts make.
void DecodeImage(const wks::StateImage &image)
{
    size_t sound = 0;
    for (const std::string &key : wks::ProfileKeys(image, PROFILE_OBJECTS)) {
        const std::string *value = wks::ProfileFind(image, PROFILE_OBJECTS, key);
        if (value == nullptr)
            abort();
        std::optional<wks::ObjectRecord> record = wks::ObjectDecode(*value);
        // Decode accepts only what Encode gives: the record encodes back to the same bytes.
        if (record && wks::ObjectEncode(*record) != *value)
            abort();
        std::optional<uint16_t> handle = wks::ProfileKeyHandle(key);
        if (!handle)
            continue;
        if (wks::ProfileKey(*handle) != key)
            abort();
        std::optional<wks::ObjectRecord> loaded = wks::ObjectLoad(image, *handle);
        if (loaded.has_value() != record.has_value())
            abort();
        if (loaded)
            sound++;
    }

    for (const std::string &key : wks::ProfileKeys(image, PROFILE_FOLDER_CONTENT)) {
        std::optional<uint16_t> handle = wks::ProfileKeyHandle(key);
        if (!handle)
            continue;
        const std::string *value = wks::ProfileFind(image, PROFILE_FOLDER_CONTENT, key);
        std::vector<uint16_t> contents = wks::FolderContents(image, *handle);
        if (value == nullptr || contents.size() != value->size() / wks::FOLDER_ENTRY_SIZE)
            abort();
    }

    for (const std::string &key : wks::ProfileKeys(image, PROFILE_LOCATIONS)) {
        const std::string *value = wks::ProfileFind(image, PROFILE_LOCATIONS, key);
        uint32_t handle = wks::LocationHandle(image, key);
        if (value == nullptr || (value->size() < 4 && handle != 0))
            abort();
    }

    // Every sound record once, none twice.
    std::vector<std::pair<uint16_t, wks::ObjectRecord>> tree = wks::ObjectTree(image);
    std::set<uint16_t> seen;
    for (const auto &entry : tree)
        if (!seen.insert(entry.first).second)
            abort();
    if (tree.size() != sound)
        abort();
}

void DecodeSession()
{
    auto lock = wks::SessionLock();
    wks::StateImage *image = wks::SessionImage();
    if (image == nullptr)
        abort();
    DecodeImage(*image);
}

// Makes an object in the open session or gives up: the target needs every one of them.
HOBJECT Make(const char *className, const char *title, const char *setup, const char *location)
{
    HOBJECT handle = WinCreateObject(className, title, setup, location, CO_FAILIFEXISTS);
    if (handle == 0)
        abort();
    return handle;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    baseline = new Baseline;
    std::string pattern = (std::filesystem::temp_directory_path() / "wks-fuzz-profile-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    baseline->folder = pattern;
    atexit(RemoveWorkstation);
    setenv("WKS_HOME", (baseline->folder / "home").c_str(), 1);
    setenv("WKS_CODEPAGE", "850", 1);
    setenv("CLEANINI", "YES", 1); // the unlock of recorded folders then walks their contents
    unsetenv("WKS_DOMAIN");
    unsetenv("WKS_TRACE");
    NlsInitialise();

    std::string why;
    if (!wks::SessionBeginCreate({}, &why) || wks::ObjectsCreateDesktop("Desktop") == 0 ||
        !wks::SessionRelease(&why))
        abort();
    if (WinInitialize(0) == 0)
        abort();

    // A desktop with nested folders, locked objects and objects with and without IDs, so
    // that known keys lead somewhere. The session keeps them in memory only.
    Make("WPFolder", "Tools", "OBJECTID=<FZ_TOOLS>", "<WP_DESKTOP>");
    Make("WPFolder", "Inner", "OBJECTID=<FZ_INNER>", "<FZ_TOOLS>");
    Make("WPProgram", "Fuzz", "EXENAME=KOVELRUN.EXE;PARAMETERS=FUZZ;OBJECTID=<ZRID_FUZZ>;ZR_NODELETE=YES",
         "<FZ_INNER>");
    Make("WPProgram", "Other", "EXENAME=KOVELRUN.EXE;PARAMETERS=OTHER;OBJECTID=<ZRID_OTHER>;ZR_NODELETE=YES",
         "<WP_DESKTOP>");
    Make("WPProgram", "Loose", "EXENAME=LOOSE.EXE", "<WP_DESKTOP>");
    Make("WPProgram", "Kept", "EXENAME=KEPT.EXE;ZR_NODELETE=YES", "<FZ_TOOLS>");

    {
        auto lock = wks::SessionLock();
        wks::StateImage *image = wks::SessionImage();
        if (image == nullptr)
            abort();
        baseline->image = *image;
        for (size_t application = 0; application < APPLICATION_COUNT; ++application)
            baseline->keys[application] = wks::ProfileKeys(*image, APPLICATIONS[application]);
    }
    wks::FaultReset();
    baseline->allocations = wks::AllocationsOutstanding();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input input{data, size};

    FolderHandleEntry table[FOLDER_RECORDS_MAX];
    ULONG count = input.Byte() % (FOLDER_RECORDS_MAX + 1);
    for (ULONG i = 0; i < count; ++i) {
        table[i].pending = 1;
        table[i].handle = HandleFromProfile(input.Word());
    }

    std::string objectId;
    uint8_t idChoice = input.Byte();
    if (idChoice < 0x80)
        objectId = KNOWN_IDS[idChoice % (sizeof KNOWN_IDS / sizeof KNOWN_IDS[0])];
    else
        objectId = CutAtZero(input.Bytes(idChoice & LITERAL_ID_MAX));

    uint8_t faultChoice = input.Byte();

    WriteValues(input);
    DecodeSession();

    if (faultChoice != 0) {
        const Fault &fault = FAULTS[faultChoice % (sizeof FAULTS / sizeof FAULTS[0])];
        wks::FaultInject(fault.service, faultChoice / 3 + 1u, fault.result);
    }
    SweepDesktop();
    UnlockFolders(table, count);
    UnlockProfileObjects(objectId.c_str());
    wks::FaultReset();
    if (wks::AllocationsOutstanding() != baseline->allocations)
        abort(); // a walk left a heap block behind

    // What the walks' destructions and unlocks left must decode as soundly.
    DecodeSession();

    {
        auto lock = wks::SessionLock();
        *wks::SessionImage() = baseline->image;
    }
    return 0;
}
