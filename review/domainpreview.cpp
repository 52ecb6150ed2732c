// Previews from the domain alone: the domain read once per side, fresh workstations made as
// `deskctl init` makes them, and first refreshes of the real deskrefresh on scratch copies,
// run side by side up to the number of cores.
#include "review/domainpreview.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include <sched.h>
#include <unistd.h>

#include <toml++/toml.h>

#include "core/codepage.h"
#include "lan/domain.h"
#include "lan/ldapclient.h"
#include "lan/ldapdomain.h"
#include "xdg/runprogram.h"
#include "review/scratchrefresh.h"
#include "state/database.h"

namespace xdg {

namespace fs = std::filesystem;

namespace {

const char INIT_PROGRAM[] = "deskctl";
const char DIRECTORY_DOMAIN_FILE[] = "domain.toml";
constexpr unsigned PREVIEW_REFRESHES_PER_CORE = 2;

// A text with its length before it, so that no two sequences of texts join into one key.
void KeyAppend(std::string *key, std::string_view text)
{
    *key += std::to_string(text.size());
    *key += ':';
    *key += text;
}

void KeyAppend(std::string *key, std::u16string_view text)
{
    KeyAppend(key, std::string_view(reinterpret_cast<const char *>(text.data()), text.size() * 2));
}

void KeyAppendParameters(std::string *key, const std::vector<wks::DomainParameter> &parameters)
{
    KeyAppend(key, std::to_string(parameters.size()));
    for (const wks::DomainParameter &parameter : parameters) {
        KeyAppend(key, parameter.nameUcs);
        KeyAppend(key, parameter.valueUcs);
    }
}

// The check's lines with the scratch file's name replaced by the location it was read from.
std::vector<std::string> Renamed(std::vector<std::string> lines, const std::string &from, const std::string &to)
{
    for (std::string &line : lines)
        if (line.compare(0, from.size(), from) == 0)
            line = to + line.substr(from.size());
    return lines;
}

// ---- A user's own domain file -----------------------------------------------------------------

// A text of the domain in the code page as UTF-8; nullopt with *why naming it when it is no
// text of that code page, as the file could not carry it.
std::optional<std::string> Utf8Of(const std::string &codePageText, uint32_t codePage, const std::string &what,
                                  std::string *why)
{
    std::optional<std::string> text = wks::CodePageToUtf8(codePageText, codePage);
    if (!text)
        *why = what + " is no text of code page " + std::to_string(codePage);
    return text;
}

// The parameters as a table of UTF-8 values; false with *why when a value is no UCS-2 text.
bool ParameterTable(const std::vector<wks::DomainParameter> &parameters, const std::string &owner,
                    toml::table *table, std::string *why)
{
    for (const wks::DomainParameter &parameter : parameters) {
        std::optional<std::string> value = wks::Ucs2ToUtf8(parameter.valueUcs);
        if (!value) {
            *why = "the parameter " + parameter.name + " of " + owner + " is no UCS-2 text";
            return false;
        }
        table->insert_or_assign(parameter.name, *value);
    }
    return true;
}

// The domain as far as one user's refresh reads it: the domain's names, the user's
// applications and the user with their assignment and own parameters. A refresh of the
// user from it asks and is told what it would be from the whole domain, and a small file
// is read in a fraction of a large one's time. nullopt with *why when a text of the domain
// cannot be written as the file's UTF-8.
std::optional<std::string> UserDomainDocument(const wks::DomainRecord &domain, const wks::DomainUserRecord &user,
                                              std::string *why)
{
    toml::table names{{"name", domain.name}, {"controller", domain.controller}};
    if (domain.logonServer)
        names.insert_or_assign("logon_server", *domain.logonServer);
    toml::table applications;
    for (size_t index : user.applications) {
        const wks::DomainApplicationRecord &application = domain.applications[index];
        std::string owner = "the application " + application.id;
        std::optional<std::string> title = Utf8Of(application.title, domain.codePage, "the title of " + owner, why);
        if (!title)
            return std::nullopt;
        toml::table written{{"title", *title}};
        if (!application.icon.empty()) {
            std::optional<std::string> icon = Utf8Of(application.icon, domain.codePage, "the icon of " + owner, why);
            if (!icon)
                return std::nullopt;
            written.insert_or_assign("icon", *icon);
        }
        toml::table parameters;
        if (!ParameterTable(application.parameters, owner, &parameters, why))
            return std::nullopt;
        if (!parameters.empty())
            written.insert_or_assign("parameters", std::move(parameters));
        applications.insert_or_assign(application.id, std::move(written));
    }
    toml::array assigned;
    toml::table own;
    for (size_t index : user.applications) {
        const std::string &id = domain.applications[index].id;
        assigned.push_back(id);
        if (auto found = user.parameters.find(index); found != user.parameters.end() && !found->second.empty()) {
            toml::table parameters;
            if (!ParameterTable(found->second, "the user " + user.name + " for " + id, &parameters, why))
                return std::nullopt;
            own.insert_or_assign(id, std::move(parameters));
        }
    }
    toml::table written{{"applications", std::move(assigned)}};
    if (!own.empty())
        written.insert_or_assign("parameters", std::move(own));
    toml::table document{{"domain", std::move(names)},
                         {"applications", std::move(applications)},
                         {"users", toml::table{{user.name, std::move(written)}}}};
    std::ostringstream text;
    text << document << "\n";
    return text.str();
}

} // namespace

std::string PreviewDefaultDomain() { return wks::DomainInEffect().location; }

bool PreviewDomainLoad(const std::string &location, uint32_t codePage, bool check, PreviewDomain *domain,
                       std::string *why, const std::string *onlyUser)
{
    domain->location = location;
    if (wks::DirectoryIsUrl(location)) {
        std::optional<wks::DirectorySettings> settings = wks::DirectorySettingsRead(location, why);
        if (!settings)
            return false;
        std::vector<std::string> leftOut;
        std::optional<std::string> text = onlyUser ? wks::DirectoryUserDomainExport(*settings, *onlyUser, &leftOut, why)
                                                   : wks::DirectoryDomainExport(*settings, &leftOut, why);
        if (!text) {
            *why = location + ": " + *why;
            return false;
        }
        domain->scratch = std::make_unique<ScratchFolder>("deskctl-domain");
        if (domain->scratch->Path().empty()) {
            *why = "cannot make a temporary folder";
            return false;
        }
        domain->file = domain->scratch->Path() / DIRECTORY_DOMAIN_FILE;
        std::ofstream out(domain->file, std::ios::binary);
        out << *text;
        out.close();
        if (!out) {
            *why = "cannot write the directory's domain into " + domain->file.string();
            return false;
        }
        domain->leftOut = leftOut;
    } else {
        std::error_code error;
        domain->file = fs::absolute(location, error);
        if (error || location.empty()) {
            *why = "cannot make an absolute path of '" + location + "'";
            return false;
        }
        std::ifstream probe(domain->file, std::ios::binary);
        if (!probe || fs::is_directory(domain->file, error)) {
            *why = location + ": cannot be read";
            return false;
        }
    }
    std::vector<std::string> faults;
    domain->record = wks::DomainFileRead(domain->file, codePage, &faults);
    if (check) {
        // The warnings stand beside the faults, so that the report shows each where it applies.
        std::vector<std::string> warnings;
        faults = wks::DomainFileCheck(domain->file, codePage, &warnings);
        faults.insert(faults.end(), warnings.begin(), warnings.end());
    }
    domain->checkLines = domain->scratch ? Renamed(faults, domain->file.string(), location) : faults;
    for (const std::string &line : domain->leftOut)
        domain->checkLines.push_back(location + ": left out: " + line);
    return true;
}

std::string PreviewUserKey(const wks::DomainRecord &domain, const wks::DomainUserRecord &user)
{
    std::string key;
    KeyAppend(&key, domain.nameText);
    KeyAppend(&key, domain.controllerText);
    KeyAppend(&key, domain.logonServerText.value_or(std::string("\0", 1)));
    for (size_t index : user.applications) {
        const wks::DomainApplicationRecord &application = domain.applications[index];
        KeyAppend(&key, application.idText);
        KeyAppend(&key, application.title);
        KeyAppend(&key, application.icon);
        KeyAppendParameters(&key, application.parameters);
        auto own = user.parameters.find(index);
        KeyAppendParameters(&key, own != user.parameters.end() ? own->second : std::vector<wks::DomainParameter>{});
    }
    return key;
}

std::optional<wks::StateImage> PreviewFreshImage(uint32_t codePage, std::string *why)
{
    std::error_code error;
    fs::path init = fs::read_symlink("/proc/self/exe", error).parent_path() / INIT_PROGRAM;
    if (error || ::access(init.c_str(), X_OK) != 0) {
        *why = "the program " + init.string() + " is missing";
        return std::nullopt;
    }
    ScratchFolder scratch("deskctl-fresh");
    if (scratch.Path().empty()) {
        *why = "cannot make a temporary folder";
        return std::nullopt;
    }
    fs::path home = scratch.Path() / "home";
    EnvironmentChanges environment = {{"WKS_HOME", home.string()},
                                      {"WKS_DOMAIN", std::nullopt},
                                      {"WKS_CODEPAGE", std::nullopt},
                                      {"WKS_TRACE", std::nullopt}};
    SpawnResult made = Spawn({init.string(), "init", "--codepage", std::to_string(codePage)}, environment, 60);
    if (!made.started || made.exitCode != 0) {
        std::string said = made.err.substr(0, made.err.find('\n'));
        *why = "a fresh workstation could not be made: " + (made.started ? said : made.error);
        return std::nullopt;
    }
    std::optional<wks::StateImage> image(std::in_place);
    if (wks::DatabaseRead(home / "workstation.db", false, &*image, why) != wks::DatabaseStatus::Ok) {
        *why = "cannot read the fresh workstation: " + *why;
        return std::nullopt;
    }
    return image;
}

unsigned PreviewCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<unsigned>(CPU_COUNT(&allowed));
    unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

std::vector<PreviewResult> PreviewRun(const wks::StateImage &fresh, const std::vector<PreviewJob> &jobs,
                                      uint32_t codePage, unsigned parallel)
{
    std::vector<PreviewResult> results(jobs.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t at = next++; at < jobs.size(); at = next++) {
            const PreviewJob &job = jobs[at];
            PreviewResult &result = results[at];
            const wks::DomainUserRecord *user = wks::DomainFindUser(*job.domain->record, job.user);
            ScratchFolder own("deskctl-user");
            fs::path file = own.Path() / DIRECTORY_DOMAIN_FILE;
            if (user == nullptr || own.Path().empty()) {
                result.err = user == nullptr ? "the domain does not know the user '" + job.user + "'"
                                             : "cannot make a temporary folder";
                continue;
            }
            std::optional<std::string> document = UserDomainDocument(*job.domain->record, *user, &result.err);
            if (!document)
                continue;
            std::ofstream out(file, std::ios::binary);
            out << *document;
            out.close();
            if (!out) {
                result.err = "cannot write " + file.string();
                continue;
            }
            wks::StateImage before = fresh;
            before.logonUser = job.user;
            before.domainFile = file.string();
            before.codePage = codePage;
            // The scratch refresh must read this side's domain in this code page, whatever
            // the caller's own settings say.
            EnvironmentChanges changes = {{"WKS_DOMAIN", file.string()},
                                          {"WKS_CODEPAGE", std::to_string(codePage)},
                                          {"CLEANINI", std::nullopt}};
            std::string why;
            std::optional<ScratchRefresh> run = ScratchRefreshRun(before, changes, &why);
            if (!run) {
                result.err = why;
                continue;
            }
            result.ok = true;
            result.after = std::move(run->after);
            result.exitCode = run->exitCode;
            result.err = std::move(run->err);
        }
    };
    // A refresh spends part of its time waiting for its writes to reach the disk: two per
    // core keep the cores busy meanwhile.
    unsigned threads = parallel > 0 ? parallel : PREVIEW_REFRESHES_PER_CORE * PreviewCores();
    if (threads > jobs.size())
        threads = static_cast<unsigned>(jobs.size());
    std::vector<std::thread> workers;
    for (unsigned i = 1; i < threads; ++i) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error &) {
            break; // no more threads to be had: the ones there are do the work
        }
    }
    work();
    for (std::thread &worker : workers)
        worker.join();
    return results;
}

} // namespace xdg
