// Previews from the domain alone: the domain read once per side, fresh workstations made as
// `deskctl init` makes them, and first refreshes of the real deskrefresh on scratch copies,
// run side by side up to the number of cores.
#include "review/domainpreview.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <thread>

#include <sched.h>
#include <unistd.h>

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

std::string TomlString(std::string_view utf8)
{
    std::string quoted = "\"";
    for (char c : utf8) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string Utf8Of(const std::string &codePageText, uint32_t codePage)
{
    return wks::CodePageToUtf8(codePageText, codePage).value_or(codePageText);
}

void WriteParameters(std::string *document, const std::string &table, const std::vector<wks::DomainParameter> &parameters)
{
    if (parameters.empty())
        return;
    *document += "[" + table + "]\n";
    for (const wks::DomainParameter &parameter : parameters)
        *document += TomlString(parameter.name) + " = " +
                     TomlString(wks::Ucs2ToUtf8(parameter.valueUcs).value_or(std::string())) + "\n";
}

// The domain as far as one user's refresh reads it: the domain's names, the user's
// applications in the domain's order and the user with their assignment and own
// parameters. A refresh of the user from it asks and is told what it would be from the
// whole domain, and a small file is read in a fraction of a large one's time.
std::string UserDomainDocument(const wks::DomainRecord &domain, const wks::DomainUserRecord &user)
{
    std::string document = "[domain]\nname = " + TomlString(domain.name) +
                           "\ncontroller = " + TomlString(domain.controller) + "\n";
    if (domain.logonServer)
        document += "logon_server = " + TomlString(*domain.logonServer) + "\n";
    std::vector<size_t> indexes = user.applications;
    std::sort(indexes.begin(), indexes.end());
    for (size_t index : indexes) {
        const wks::DomainApplicationRecord &application = domain.applications[index];
        std::string table = "applications." + TomlString(application.id);
        document += "\n[" + table + "]\ntitle = " + TomlString(Utf8Of(application.title, domain.codePage)) + "\n";
        if (!application.icon.empty())
            document += "icon = " + TomlString(Utf8Of(application.icon, domain.codePage)) + "\n";
        WriteParameters(&document, table + ".parameters", application.parameters);
    }
    std::string table = "users." + TomlString(user.name);
    document += "\n[" + table + "]\napplications = [";
    for (size_t i = 0; i < user.applications.size(); ++i)
        document += (i > 0 ? ", " : "") + TomlString(domain.applications[user.applications[i]].id);
    document += "]\n";
    for (size_t index : user.applications)
        if (auto own = user.parameters.find(index); own != user.parameters.end())
            WriteParameters(&document, table + ".parameters." + TomlString(domain.applications[index].id),
                            own->second);
    return document;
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
            std::ofstream out(file, std::ios::binary);
            out << UserDomainDocument(*job.domain->record, *user);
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
