// Test support for the desktop object builder: a temporary workstation with a domain of a few
// applications, the session and the store open as in a refresh, helpers to register
// applications, fill the application table, craft store and profile values, and read back
// objects, store values and the journal.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue.h"
#include "core/faults.h"
#include "os2/memory.h"
#include "core/journal.h"
#include "createcalls.h"
#include "nls/nls.h"
#include "platform/appstore.h"
#include "platform/doscalls.h"
#include "platform/pmwin.h"
#include "platform/wpobject.h"
#include "support/programs.h"
#include "support/textstate.h"
#include "support/testdomain.h"

namespace desktoptest {

inline const std::string DOMAIN_FILE = testsupport::TestDomain()
                                           .WithoutLogonServer()
                                           .EditorParameters("")
                                           .More("[applications.WIDE]\ntitle = \"A title of exactly forty-three characters..\"\n")
                                           .Users("")
                                           .Text();

inline const char DOMAIN_CONTROLLER[] = "\\\\TESTDC";
inline const char LOCATIONS[] = "PM_Workplace:Location";
inline const char OBJECTS[] = "PM_Abstract:Objects";
inline const char CONTENTS[] = "PM_Abstract:FldrContent";
inline const char UNLOCK[] = "ZR_NODELETE=NO";

struct Parameter {
    std::string name;
    std::string value;
};

struct AppParameters {
    std::string appId;
    std::vector<Parameter> parameters; // kept at user level
};

// An object as the user profile stores it.
struct StoredObject {
    std::string className;
    std::string title;
    std::string objectId;
    std::vector<std::string> setup; // "KEYWORD=VALUE", in order
    std::string folderKey;          // the profile key of the folder it lies in
};

inline std::string Bytes(std::initializer_list<int> bytes)
{
    std::string text;
    for (int byte : bytes)
        text.push_back(static_cast<char>(byte));
    return text;
}

inline std::string LittleEndian32(uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

inline std::string Handles(const std::vector<uint32_t> &handles)
{
    std::string bytes;
    for (uint32_t handle : handles)
        bytes += LittleEndian32(handle);
    return bytes;
}

inline std::string HandleText(uint32_t handle)
{
    char text[16];
    snprintf(text, sizeof text, "0x%X", handle);
    return text;
}

// A list of application IDs: each ended by a zero byte, the list by one more.
inline std::string List(const std::vector<std::string> &appIds)
{
    std::string list;
    for (const auto &appId : appIds)
        list += appId + '\0';
    return list + '\0';
}

// The arguments of the journal's calls of one service, in order.
inline std::vector<std::string> Calls(const std::vector<wks::JournalEntry> &journal, const std::string &service)
{
    std::vector<std::string> calls;
    for (const auto &entry : journal)
        if (entry.service == service)
            calls.push_back(entry.arguments);
    return calls;
}

// The position of the first entry of service whose arguments are arguments (any when
// empty), or the journal's size.
inline size_t FirstCall(const std::vector<wks::JournalEntry> &journal, const std::string &service,
                        const std::string &arguments = "")
{
    for (size_t i = 0; i < journal.size(); ++i)
        if (journal[i].service == service && (arguments.empty() || journal[i].arguments == arguments))
            return i;
    return journal.size();
}

// A workstation set up by deskctl with the domain above, in code page 850, the session and
// the store open, the domain controller told to the store; no faults; no CLEANINI. Checks
// at the end that every heap block taken during the test was given back.
class Workstation : public testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::path domain = testsupport::WriteFile(home_, "domain.toml", DOMAIN_FILE);
        ASSERT_EQ(testsupport::SetUpWorkstation(domain, ""), "");
        testsupport::StartTextState("850");
        wks::FaultReset();
        ASSERT_TRUE(CreateCallsForwarding());
        anchor_ = WinInitialize(0);
        ASSERT_NE(anchor_, 0u);
        ASSERT_EQ(AppStoreOpen(0), 0u);
        storeOpen_ = true;
        AppStoreSetDomainController(DOMAIN_CONTROLLER);
        applicationTable.entries = nullptr;
        applicationTable.count = 0;
        CreateCallsClear();
        allocationsAtStart_ = wks::AllocationsOutstanding();
    }

    void TearDown() override
    {
        wks::FaultReset();
        wks::JournalStop();
        ReleaseTable();
        EXPECT_EQ(wks::AllocationsOutstanding(), allocationsAtStart_) << "heap blocks left behind";
        if (storeOpen_)
            AppStoreClose();
        if (anchor_ != 0)
            WinTerminate(anchor_);
        unsetenv("CLEANINI");
        unsetenv("WKS_CODEPAGE");
    }

    /* ---- Store ------------------------------------------------------------------------- */

    static void Register(const std::vector<std::string> &appIds)
    {
        for (const auto &appId : appIds) {
            char entry[12] = {};
            strncpy(entry, appId.c_str(), 9);
            ASSERT_EQ(AppStoreAddApplication(entry, entry), 0u) << appId;
        }
    }

    static void StoreBytes(const std::string &appId, const char *valueName, const std::string &bytes)
    {
        ASSERT_EQ(AppStoreWriteValue(appId.c_str(), valueName, bytes.data(), static_cast<ULONG>(bytes.size())), 0u);
    }

    // A setup text as the catalogue keeps it: with its terminator.
    static void StoreText(const std::string &appId, const char *valueName, const std::string &text)
    {
        StoreBytes(appId, valueName, std::string(text.c_str(), text.size() + 1));
    }

    static std::optional<std::string> StoreValue(const std::string &appId, const char *valueName)
    {
        ULONG size = 0;
        if (AppStoreQueryValue(appId.c_str(), valueName, nullptr, &size) != 0)
            return std::nullopt;
        std::string value(size, '\0');
        if (size > 0 && AppStoreQueryValue(appId.c_str(), valueName, value.data(), &size) != 0)
            return std::nullopt;
        value.resize(size);
        return value;
    }

    static std::vector<uint32_t> FoldersCreated(const std::string &appId)
    {
        std::vector<uint32_t> handles;
        std::string value = StoreValue(appId, "FoldersCreated").value_or("");
        for (size_t at = 0; at + 4 <= value.size(); at += 4) {
            uint32_t handle = 0;
            for (int i = 3; i >= 0; --i)
                handle = (handle << 8) | static_cast<unsigned char>(value[at + i]);
            handles.push_back(handle);
        }
        return handles;
    }

    static std::vector<std::string> RegisteredIds()
    {
        ULONG size = 0;
        std::vector<std::string> ids;
        if (AppStoreQueryAppIds(nullptr, &size) != 0)
            return ids;
        std::string list(size, '\0');
        if (AppStoreQueryAppIds(list.data(), &size) != 0)
            return ids;
        for (size_t at = 0; at < list.size() && list[at] != '\0'; at += ids.back().size() + 1)
            ids.emplace_back(list.c_str() + at);
        return ids;
    }

    /* ---- Application table ------------------------------------------------------------- */

    static PSZ HeapText(const std::string &text)
    {
        PVOID block = nullptr;
        EXPECT_EQ(DosAllocMem(&block, static_cast<ULONG>(text.size() + 1), PAG_HEAP_BLOCK), 0u);
        memcpy(block, text.c_str(), text.size() + 1);
        return static_cast<PSZ>(block);
    }

    // Replaces the application table with these entries, allocated as the catalogue does.
    static void Parameters(const std::vector<AppParameters> &applications)
    {
        ReleaseTable();
        if (applications.empty())
            return;
        PVOID block = nullptr;
        ASSERT_EQ(DosAllocMem(&block, static_cast<ULONG>(applications.size() * sizeof(ApplicationEntry)),
                              PAG_HEAP_BLOCK),
                  0u);
        memset(block, 0, applications.size() * sizeof(ApplicationEntry));
        applicationTable.entries = static_cast<ApplicationEntry *>(block);
        applicationTable.count = static_cast<ULONG>(applications.size());
        for (size_t i = 0; i < applications.size(); ++i) {
            ApplicationEntry &entry = applicationTable.entries[i];
            strncpy(entry.id, applications[i].appId.c_str(), APP_ID_FIELD_SIZE - 1);
            const auto &parameters = applications[i].parameters;
            if (parameters.empty())
                continue;
            PVOID pairs = nullptr;
            ASSERT_EQ(DosAllocMem(&pairs, static_cast<ULONG>(parameters.size() * sizeof(ParameterPair)),
                                  PAG_HEAP_BLOCK),
                      0u);
            entry.userPairs = static_cast<ParameterPair *>(pairs);
            entry.userCount = static_cast<ULONG>(parameters.size());
            for (size_t j = 0; j < parameters.size(); ++j) {
                entry.userPairs[j].name = HeapText(parameters[j].name);
                entry.userPairs[j].value = HeapText(parameters[j].value);
            }
        }
    }

    static void ReleaseTable()
    {
        ReleaseApplicationTable(applicationTable.entries, applicationTable.count);
        applicationTable.entries = nullptr;
        applicationTable.count = 0;
    }

    /* ---- Profile and objects ----------------------------------------------------------- */

    static void WriteProfile(const char *app, const std::string &key, const std::string &bytes)
    {
        ASSERT_TRUE(PrfWriteProfileData(HINI_USERPROFILE, app, key.c_str(), bytes.data(),
                                        static_cast<ULONG>(bytes.size())));
    }

    static std::optional<std::string> ReadProfile(const char *app, const char *key)
    {
        ULONG size = 0;
        if (!PrfQueryProfileSize(HINI_USERPROFILE, app, key, &size))
            return std::nullopt;
        std::string value(size, '\0');
        if (size > 0 && !PrfQueryProfileData(HINI_USERPROFILE, app, key, value.data(), &size))
            return std::nullopt;
        value.resize(size);
        return value;
    }

    // The profile handle of an object handle as the profile's keys and the generated folder
    // IDs spell it: upper-case hexadecimal without leading zeros. Written here by hand, not
    // with the system's own formatting, so that a fault there cannot hide itself.
    static std::string HandleDigits(HOBJECT handle)
    {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned>(handle & 0xFFFF));
        return digits;
    }

    static std::string ProfileKey(HOBJECT handle) { return HandleDigits(handle); }

    // The object's record, or nullopt when the object does not exist.
    static std::optional<StoredObject> Object(HOBJECT handle) { return ObjectByKey(ProfileKey(handle)); }

    static std::optional<StoredObject> ObjectByKey(const std::string &key)
    {
        std::optional<std::string> value = ReadProfile(OBJECTS, key.c_str());
        if (!value || value->empty())
            return std::nullopt;
        std::vector<std::string> texts;
        for (size_t at = 0; at < value->size(); at += texts.back().size() + 1)
            texts.emplace_back(value->c_str() + at);
        if (texts.size() < 4)
            return std::nullopt;
        StoredObject object{texts[0], texts[1], texts[2], {}, texts.back()};
        object.setup.assign(texts.begin() + 3, texts.end() - 1);
        return object;
    }

    // Every object as "class|title|object ID|setup fields|folder", the folder by its object
    // ID, sorted: what a person sees of the desktop, whatever the handles.
    static std::vector<std::string> Snapshot()
    {
        std::vector<std::string> objects;
        std::string keys = ReadProfile(OBJECTS, nullptr).value_or("");
        for (size_t at = 0; at < keys.size() && keys[at] != '\0'; at += strlen(keys.c_str() + at) + 1) {
            std::optional<StoredObject> object = ObjectByKey(keys.c_str() + at);
            if (!object)
                continue;
            std::string line = object->className + "|" + object->title + "|" + object->objectId + "|";
            for (const auto &field : object->setup)
                line += field + ";";
            std::optional<StoredObject> folder = ObjectByKey(object->folderKey);
            line += "|" + (folder ? folder->objectId + "/" + folder->title : std::string("-"));
            objects.push_back(line);
        }
        std::sort(objects.begin(), objects.end());
        return objects;
    }

    // Makes an object in the folder with the object ID location; its handle, or 0.
    static HOBJECT Make(const char *className, const std::string &title, const std::string &setup,
                        const char *location = "<WP_DESKTOP>")
    {
        return WinCreateObject(className, title.c_str(), setup.c_str(), location, CO_FAILIFEXISTS);
    }

    static std::string DesktopDigits() { return HandleDigits(WinQueryObject("<WP_DESKTOP>")); }

    HAB anchor_ = 0;
    bool storeOpen_ = false;
    int64_t allocationsAtStart_ = 0;

private:
    testsupport::TempHome home_; // first: it clears the workstation's variables
};

} // namespace desktoptest
