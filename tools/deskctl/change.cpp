// deskctl's changes to the workstation: setting it up, the logon, making and removing
// objects. Each checks its arguments first, then works through one session of the
// workstation library, so a change waits for a run that holds the workstation.
#include <filesystem>
#include <iostream>

#include "core/codepage.h"
#include "core/home.h"
#include "deskctl.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "platform/wpobject.h"
#include "os2/objectdesk.h"
#include "state/objectrecord.h"
#include "state/recorded.h"
#include "state/session.h"

namespace deskctl {

namespace {

struct SystemFolder {
    const char *title;
    const char *setup;
};

// The folders every desktop starts with, locked as the platform's own folders are.
const SystemFolder SYSTEM_FOLDERS[] = {
    {"System Setup", "OBJECTID=<WP_CONFIG>;ZR_NODELETE=YES"},
    {"Templates", "OBJECTID=<WP_TEMPS>;ZR_NODELETE=YES"},
    {"Command Prompts", "OBJECTID=<WP_PROMPTS>;ZR_NODELETE=YES"},
};

// One session of the workstation: opened on construction, ended by Close() (which writes
// the changes) or, unclosed, by the destructor without them.
class Session {
public:
    Session() { open_ = wks::SessionAcquire(&why_); }
    ~Session()
    {
        if (open_)
            wks::SessionRelease(&why_, true);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    bool Open() const { return open_; }
    const std::string &Why() const { return why_; }
    bool Close()
    {
        open_ = false;
        return wks::SessionRelease(&why_);
    }

private:
    bool open_ = false;
    std::string why_;
};

} // namespace

int CommandInit(const Words &words)
{
    std::optional<std::filesystem::path> domainFile;
    std::optional<uint32_t> codePage;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--domain" && i + 1 < words.size() && !domainFile && wks::DirectoryIsUrl(words[i + 1])) {
            std::string why;
            if (!wks::DirectorySettingsRead(words[++i], &why))
                return Fail(why, EXIT_USAGE);
            domainFile = words[i];
        } else if (words[i] == "--domain" && i + 1 < words.size() && !domainFile) {
            std::error_code error;
            domainFile = std::filesystem::absolute(words[++i], error).lexically_normal();
            if (error)
                return Fail("cannot make an absolute path of '" + words[i] + "'", EXIT_USAGE);
        } else if (words[i] == "--codepage" && i + 1 < words.size() && !codePage) {
            std::optional<uint64_t> number = ParseNumber(words[++i], UINT32_MAX);
            if (!number || !wks::CodePageSupported(static_cast<uint32_t>(*number)))
                return Fail("code page '" + words[i] + "' is not supported", EXIT_USAGE);
            codePage = static_cast<uint32_t>(*number);
        } else {
            return Fail("usage: deskctl init [--domain FILE|URL] [--codepage CP]", EXIT_USAGE);
        }
    }
    // A directory is not asked at set-up: it may be down now and answer at the next logon.
    if (domainFile && !wks::DirectoryIsUrl(domainFile->string())) {
        std::vector<std::string> faults =
            wks::DomainFileCheck(*domainFile, codePage.value_or(wks::ProcessCodePage()));
        if (!faults.empty())
            return Fail("the domain file is faulty: " + faults.front() +
                        (faults.size() > 1 ? " (and " + std::to_string(faults.size() - 1) +
                                                 " more; see 'deskctl domain check')"
                                           : std::string()));
    }
    // A set-up that fails leaves behind nothing of what it made.
    struct UndoUnlessKept {
        bool keep = false;
        ~UndoUnlessKept()
        {
            if (!keep)
                wks::HomeUndoCreate();
        }
    } undo;
    wks::RecordedSettings settings;
    settings.domainFile = domainFile ? domainFile->string() : std::string();
    settings.codePage = codePage.value_or(0);
    std::string why;
    if (!wks::SessionBeginCreate(settings, &why))
        return Fail(why);
    bool made = wks::ObjectsCreateDesktop("Desktop") != 0;
    for (const SystemFolder &folder : SYSTEM_FOLDERS)
        made = made && WinCreateObject(FOLDER_CLASS, folder.title, folder.setup, DESKTOP_OBJECT_ID,
                                       CO_FAILIFEXISTS) != 0;
    if (!made) {
        wks::SessionRelease(&why, true);
        return Fail("the desktop could not be made");
    }
    if (!wks::SessionRelease(&why))
        return Fail("the workstation could not be written: " + why);
    undo.keep = true;
    std::cout << "workstation set up in " << wks::HomePath().string() << "\n";
    return 0;
}

int CommandLogon(const Words &words)
{
    if (words.size() != 1 || words[0].empty())
        return Fail("usage: deskctl logon USER", EXIT_USAGE);
    Session session;
    if (!session.Open())
        return Fail(session.Why());
    std::optional<std::filesystem::path> domain = wks::DomainFilePath();
    if (!domain)
        return Fail("no domain is set up (deskctl init --domain FILE, or WKS_DOMAIN)");
    if (!wks::DomainKnowsUser(words[0]))
        return Fail("the domain does not know the user '" + words[0] +
                    (wks::DirectoryIsUrl(domain->string())
                         ? "' (or no server of its directory answers; see 'deskctl domain check URL')"
                         : "' (or its file is faulty; see 'deskctl domain check')"));
    if (!wks::SessionRecordLogon(words[0]) || !session.Close())
        return Fail("the logon could not be recorded: " + session.Why());
    std::cout << words[0] << " is logged on\n";
    return 0;
}

int CommandLogoff(const Words &words)
{
    if (!words.empty())
        return Fail("usage: deskctl logoff", EXIT_USAGE);
    Session session;
    if (!session.Open())
        return Fail(session.Why());
    if (!wks::SessionRecordLogon("") || !session.Close())
        return Fail("the logoff could not be recorded: " + session.Why());
    return 0;
}

int CommandCreate(const Words &words)
{
    Words texts;
    std::optional<uint64_t> flags;
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i] == "--flags" && i + 1 < words.size() && !flags) {
            flags = ParseNumber(words[++i], CO_UPDATEIFEXISTS);
            if (!flags)
                return Fail("--flags takes 0 (fail if it exists), 1 (replace) or 2 (update)",
                            EXIT_USAGE);
        } else {
            texts.push_back(words[i]);
        }
    }
    if (texts.size() != 4)
        return Fail("usage: deskctl create CLASS TITLE SETUP LOCATION [--flags N]", EXIT_USAGE);
    std::vector<std::string> converted;
    for (const auto &text : texts) {
        std::optional<std::string> inCodePage = CodePageText(text);
        if (!inCodePage)
            return Fail("'" + text + "' cannot be written in code page " +
                        std::to_string(wks::ProcessCodePage()), EXIT_USAGE);
        converted.push_back(*inCodePage);
    }
    Session session;
    if (!session.Open())
        return Fail(session.Why());
    HOBJECT handle = WinCreateObject(converted[0].c_str(), converted[1].c_str(), converted[2].c_str(),
                                     converted[3].c_str(), static_cast<ULONG>(flags.value_or(0)));
    if (handle == 0) {
        std::string objectId;
        for (const auto &[keyword, value] : wks::SetupParse(converted[2]))
            if (wks::KeywordIs(keyword, "OBJECTID"))
                objectId = value;
        if (WinQueryObject(converted[3].c_str()) == 0)
            return Fail("no folder has the object ID " + texts[3]);
        if (!objectId.empty() && WinQueryObject(objectId.c_str()) != 0 && !flags.value_or(0))
            return Fail("an object with the ID " + ShowText(objectId) +
                        " exists (--flags 1 replaces it, --flags 2 updates it)");
        return Fail("the object was refused (the one it replaces is locked or holds a locked "
                    "object, or the location is not a folder)");
    }
    if (!session.Close())
        return Fail("the object could not be written: " + session.Why());
    std::cout << wks::ObjectHandleText(handle) << "\n";
    return 0;
}

int CommandDestroy(const Words &words)
{
    if (words.size() != 1 || words[0].empty())
        return Fail("usage: deskctl destroy HANDLE|OBJECTID", EXIT_USAGE);
    std::optional<uint64_t> number = ParseNumber(words[0], UINT32_MAX);
    std::optional<std::string> objectId;
    if (!number) {
        objectId = CodePageText(words[0]);
        if (!objectId)
            return Fail("'" + words[0] + "' cannot be written in code page " +
                        std::to_string(wks::ProcessCodePage()), EXIT_USAGE);
    }
    Session session;
    if (!session.Open())
        return Fail(session.Why());
    HOBJECT handle = number ? static_cast<HOBJECT>(*number) : WinQueryObject(objectId->c_str());
    if (handle == 0)
        return Fail("no object has the ID " + words[0]);
    if (!WinDestroyObject(handle)) {
        const wks::StateImage *image = wks::SessionImage();
        uint16_t profileHandle = wks::ProfileHandleOf(handle);
        std::optional<wks::ObjectRecord> record =
            profileHandle != 0 ? wks::ObjectLoad(*image, profileHandle) : std::nullopt;
        if (!record)
            return Fail("no object has the handle " + words[0]);
        if (record->folder == 0)
            return Fail("the desktop itself cannot be destroyed");
        return Fail(words[0] + " is locked or holds a locked object (ZR_NODELETE=YES)");
    }
    if (!session.Close())
        return Fail("the change could not be written: " + session.Why());
    std::cout << "destroyed " << wks::ObjectHandleText(handle) << "\n";
    return 0;
}

} // namespace deskctl
