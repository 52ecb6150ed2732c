// The domain in force: which domain file serves the LAN services (the environment's, the
// workstation's or the site's), its record cached per process by the file's identity (looked
// at once per session) and between runs by the file's bytes, and the queries the rest of the
// workstation makes of it.
#include "lan/domain.h"

#include <mutex>

#include <sys/stat.h>

#include "core/codepage.h"
#include "core/fileidentity.h"
#include "core/home.h"
#include "core/site.h"
#include "lan/domaincache.h"
#include "lan/inforce.h"
#include "lan/ldapdomain.h"
#include "platform/lanapi.h"
#include "state/recorded.h"
#include "state/session.h"

namespace wks {

DomainSetting DomainInEffect()
{
    DomainSetting setting;
    if (std::optional<std::string> fromEnvironment = EnvValue("WKS_DOMAIN"); fromEnvironment && !fromEnvironment->empty()) {
        setting.source = DomainSource::Environment;
        setting.location = *fromEnvironment;
        if (!DirectoryIsUrl(*fromEnvironment)) {
            std::error_code error;
            std::filesystem::path absolute = std::filesystem::absolute(*fromEnvironment, error);
            if (!error)
                setting.location = absolute.string();
        }
    } else if (std::optional<RecordedSettings> recorded = StateReadRecorded(); recorded && !recorded->domainFile.empty()) {
        setting.source = DomainSource::Recorded;
        setting.location = recorded->domainFile;
    } else if (SiteState site = SiteRead(); site.problem.empty() && site.values.domain) {
        setting.source = DomainSource::Site;
        setting.location = *site.values.domain;
    }
    setting.directory = setting.source != DomainSource::None && DirectoryIsUrl(setting.location);
    return setting;
}

const char *DomainSourceName(DomainSource source)
{
    switch (source) {
    case DomainSource::Environment: return "environment";
    case DomainSource::Recorded: return "workstation";
    case DomainSource::Site: return "site configuration";
    case DomainSource::None: break;
    }
    return "none";
}

std::optional<std::filesystem::path> DomainFilePath()
{
    DomainSetting setting = DomainInEffect();
    if (setting.source == DomainSource::None)
        return std::nullopt;
    return std::filesystem::path(setting.location);
}

namespace {

// What identifies one reading of a domain file: the file's identity and the code page it
// was read in; another identity means a new reading.
struct DomainReading {
    FileIdentity file;
    uint32_t codePage = 0;

    bool operator==(const DomainReading &) const = default;
};

struct DomainCache {
    std::mutex lock;
    std::optional<DomainReading> identity;
    std::shared_ptr<const DomainRecord> record; // null when that reading was faulty
    uint64_t checkedInSession = 0;              // the session whose run has checked identity
};

DomainCache &Cache()
{
    static DomainCache cache;
    return cache;
}

// The record of a sound domain file, null for a faulty one: kept from an earlier run when
// the file's bytes are the ones that run read, else read and checked anew (and kept).
std::shared_ptr<const DomainRecord> ReadDomainFile(const std::filesystem::path &file, uint32_t codePage)
{
    std::string document, refusal;
    if (!DomainFileBytes(file, &document, &refusal))
        return nullptr;
    std::optional<DomainRecord> record = DomainCacheFind(file, document, codePage);
    if (!record) {
        std::vector<std::string> faults;
        record = DomainTextRead(document, file.string(), codePage, &faults);
        if (record)
            DomainCacheKeep(file, document, codePage, *record);
    }
    return record ? std::make_shared<const DomainRecord>(std::move(*record)) : nullptr;
}

} // namespace

std::shared_ptr<const DomainRecord> DomainInForce(uint32_t codePage, uint32_t *result, const DomainWanted &wanted)
{
    DomainCache &cache = Cache();
    // One run sees one domain: inside a session the file is looked at once, by the first
    // query; the queries after it take that reading.
    uint64_t session = SessionSerial();
    if (session != 0) {
        std::lock_guard guard(cache.lock);
        if (cache.checkedInSession == session && cache.identity && cache.identity->codePage == codePage) {
            *result = cache.record ? 0 : NERR_DomainFileFaulty;
            return cache.record;
        }
    }
    std::optional<std::filesystem::path> file = DomainFilePath();
    if (!file) {
        *result = NERR_WkstaNotStarted;
        return nullptr;
    }
    if (DirectoryIsUrl(file->string()))
        return DirectoryDomainInForce(file->string(), codePage, wanted, result);
    struct stat status {};
    if (::stat(file->c_str(), &status) != 0) {
        *result = NERR_DomainFileFaulty;
        return nullptr;
    }
    DomainReading identity{FileIdentityOf(file->string(), status), codePage};

    std::lock_guard guard(cache.lock);
    cache.checkedInSession = session;
    if (!cache.identity || *cache.identity != identity) {
        cache.record = ReadDomainFile(*file, codePage);
        cache.identity = identity;
    }
    *result = cache.record ? 0 : NERR_DomainFileFaulty;
    return cache.record;
}

std::optional<DomainApplication> DomainQueryApplication(std::string_view dcName, std::string_view appId)
{
    uint32_t codePage = ProcessCodePage();
    std::optional<std::string> server = CodePageToUtf8(dcName, codePage);
    std::optional<std::string> id = CodePageToUtf8(appId, codePage);
    if (!server || !id)
        return std::nullopt;
    uint32_t result = 0;
    std::shared_ptr<const DomainRecord> domain = DomainInForce(codePage, &result, {"", *id});
    if (!domain || DomainFold(*server) != DomainFold(domain->controller))
        return std::nullopt;
    const DomainApplicationRecord *application = DomainFindApplication(*domain, *id);
    if (!application)
        return std::nullopt;
    return DomainApplication{application->title, application->icon};
}

DomainApplication DomainTitleAndIcon(std::string_view dcName, std::string_view appId)
{
    std::optional<DomainApplication> known = DomainQueryApplication(dcName, appId);
    return known ? *known : DomainApplication{std::string(appId), ""};
}

bool DomainKnowsUser(std::string_view userName)
{
    uint32_t result = 0;
    std::shared_ptr<const DomainRecord> domain = DomainInForce(ProcessCodePage(), &result, {std::string(userName), ""});
    return domain && DomainFindUser(*domain, userName) != nullptr;
}

} // namespace wks
