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
    std::shared_ptr<const DomainRecord> record; // null when that reading was faulty, or is in hit
    std::optional<DomainCacheHit> hit;          // that reading's record kept from an earlier run, not decoded yet
    std::string document;                       // the bytes of the file that reading took, while hit is
    uint64_t checkedInSession = 0;              // the session whose run has checked identity
};

DomainCache &Cache()
{
    static DomainCache cache;
    return cache;
}

// What a reading needs: the names alone leave a record kept from an earlier run undecoded.
enum class Need { Names,
                  Record };

// The record of a sound domain file (the document), null for a faulty one: the one kept from
// an earlier run when it decodes, else read and checked anew (and kept).
std::shared_ptr<const DomainRecord> RecordOf(const std::filesystem::path &file, std::string_view document,
                                             uint32_t codePage, const std::optional<DomainCacheHit> &hit)
{
    std::optional<DomainRecord> record = hit ? DomainCacheHitRecord(*hit) : std::nullopt;
    if (!record) {
        std::vector<std::string> faults;
        record = DomainTextRead(document, file.string(), codePage, &faults);
        if (record)
            DomainCacheKeep(file, document, codePage, *record);
    }
    return record ? std::make_shared<const DomainRecord>(std::move(*record)) : nullptr;
}

// Reads the domain file into the cache (whose lock is held): the record kept from an earlier
// run when the file's bytes are the ones that run read (left undecoded in hit when only the
// names are needed), else read and checked anew. Neither record nor hit for a faulty file.
void ReadDomainFile(DomainCache &cache, const std::filesystem::path &file, uint32_t codePage, Need need)
{
    cache.record = nullptr;
    cache.hit.reset();
    cache.document.clear();
    std::string document, refusal;
    if (!DomainFileBytes(file, &document, &refusal))
        return;
    std::optional<DomainCacheHit> hit = DomainCacheFindHit(file, document, codePage);
    if (hit && need == Need::Names) {
        cache.hit = std::move(hit);
        cache.document = std::move(document);
    } else
        cache.record = RecordOf(file, document, codePage, hit);
}

// What a reading answers with: the record, or (when only the names were needed) the names.
struct Answer {
    std::shared_ptr<const DomainRecord> record;
    std::optional<DomainNames> names;
};

// The answer of the reading in the cache (whose lock is held), decoded when the record is
// needed: from the bytes the reading took, so that one run sees one domain. Result 0, or
// NERR_DomainFileFaulty for a faulty file.
uint32_t AnswerFrom(DomainCache &cache, Need need, Answer *answer)
{
    if (need == Need::Record && cache.record == nullptr && cache.hit) {
        cache.record = RecordOf(cache.identity->file.path, cache.document, cache.identity->codePage, cache.hit);
        cache.hit.reset();
        cache.document = std::string();
    }
    answer->record = cache.record;
    if (need == Need::Names && (cache.record || cache.hit))
        answer->names = cache.record ? DomainNamesOf(*cache.record) : cache.hit->names;
    return cache.record || cache.hit ? 0 : NERR_DomainFileFaulty;
}

// The reading of the domain file in force for the code page, as far as needed. One run sees
// one domain: inside a session the file is looked at once, by the first query; the queries
// after it take that reading. *directory, when the domain in force is a directory (no
// reading then). *result: 0, or why no reading answers.
Answer TakeReading(uint32_t codePage, Need need, uint32_t *result, std::optional<std::string> *directory)
{
    DomainCache &cache = Cache();
    Answer answer;
    uint64_t session = SessionSerial();
    if (session != 0) {
        std::lock_guard guard(cache.lock);
        if (cache.checkedInSession == session && cache.identity && cache.identity->codePage == codePage) {
            *result = AnswerFrom(cache, need, &answer);
            return answer;
        }
    }
    std::optional<std::filesystem::path> file = DomainFilePath();
    if (!file) {
        *result = NERR_WkstaNotStarted;
        return answer;
    }
    if (DirectoryIsUrl(file->string())) {
        *directory = file->string();
        return answer;
    }
    struct stat status {};
    if (::stat(file->c_str(), &status) != 0) {
        *result = NERR_DomainFileFaulty;
        return answer;
    }
    DomainReading identity{FileIdentityOf(file->string(), status), codePage};

    std::lock_guard guard(cache.lock);
    cache.checkedInSession = session;
    if (!cache.identity || *cache.identity != identity) {
        ReadDomainFile(cache, *file, codePage, need);
        cache.identity = identity;
    }
    *result = AnswerFrom(cache, need, &answer);
    return answer;
}

} // namespace

std::shared_ptr<const DomainRecord> DomainInForce(uint32_t codePage, uint32_t *result, const DomainWanted &wanted)
{
    std::optional<std::string> directory;
    Answer answer = TakeReading(codePage, Need::Record, result, &directory);
    if (directory)
        return DirectoryDomainInForce(*directory, codePage, wanted, result);
    return answer.record;
}

std::optional<DomainNames> DomainNamesInForce(uint32_t codePage, uint32_t *result)
{
    std::optional<std::string> directory;
    Answer answer = TakeReading(codePage, Need::Names, result, &directory);
    if (directory) {
        std::shared_ptr<const DomainRecord> record = DirectoryDomainInForce(*directory, codePage, {}, result);
        return record ? std::optional<DomainNames>(DomainNamesOf(*record)) : std::nullopt;
    }
    return answer.names;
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
