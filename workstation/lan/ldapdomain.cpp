// The LAN domain from a directory server: reads the domain's entries in a few searches,
// writes what was read as a domain file and checks it with the domain file's own reader,
// so that the directory is held to the same limits; keeps it for the rest of the process.
#include "lan/ldapdomain.h"

#include <algorithm>
#include <iterator>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "core/home.h"
#include "core/journal.h"
#include "lan/ldapentries.h"
#include "lan/ldaplimits.h"
#include "platform/lanapi.h"
#include "state/offlinecopy.h"
#include "state/recorded.h"
#include "state/runrecord.h"
#include "state/session.h"

namespace wks {

using namespace directoryentries;

namespace {

// Bounds BuildRecord's loop of writing, reading back and leaving out refused entries. A domain
// that still does not read after eight passes counts as faulty.
constexpr int REBUILD_PASSES_MAX = 8;
// A refresh asks for the user's own applications, DIRECTORY_SEARCH_IDS_MAX a search, in
// as many searches as it takes, whatever the directory holds: each answer stays far below
// the size limits servers start with (500), and with the eq index on zrAppId each search
// costs the server what its IDs cost.
constexpr size_t OR_FILTER_IDS_MAX = DIRECTORY_SEARCH_IDS_MAX;

// What one process has read from one directory under one set of settings. DirectoryDomainInForce
// fills it step by step under runLock: Connect sets the settings, the connection and the domain,
// the Load functions add to the maps, and Rebuild turns the maps into the record. Entries stay
// once read, so a later call searches just for what is not yet known.
struct DirectoryRun {
    std::string key;
    std::unique_ptr<DirectoryConnection> connection;
    uint32_t failure = 0; // sticky for the process
    std::optional<RawDomain> domain;
    // A key with no value means the directory was asked and has no such user, which keeps the same
    // question from being sent twice. A missing key means not asked yet. The applications below
    // follow the same rule.
    std::map<std::string, std::optional<RawUser>> users;               // folded name
    std::map<std::string, std::optional<RawApplication>> applications; // folded ID
    std::optional<DirectorySettings> settings;
    // Grows during a run and is emptied when the run is replaced, so an entry refused once stays
    // out even if later entries would have changed the verdict.
    std::set<std::string> faulty; // DNs left out
    std::shared_ptr<const DomainRecord> record;
    // Set by every successful search for users or applications, even one that found nothing, and
    // cleared by Rebuild. While it is set, the record may lack entries the maps already hold.
    bool stale = true;
    bool unanswered = false; // no server answered, or the bind was refused
    std::string reason;      // why, for a person
    bool fromCopy = false;   // record is the offline copy's
    bool copyNoted = false;  // this run's answer for the logged-on user is kept
    bool copyTried = false;  // the offline copy was looked at (once a process)
};

// Guards the one DirectoryRun. DirectoryDomainInForce takes it; the helpers that get a run expect
// it to be held and must not lock it again.
std::mutex runLock;

// A function-local static, so the run is built on first use and not during program start.
DirectoryRun &Run()
{
    static DirectoryRun run;
    return run;
}

// A directory that does not answer, or refuses us, is a domain controller that cannot be
// reached; a missing domain entry is a faulty domain. Either holds for the rest of the run.
uint32_t Unreachable(DirectoryRun &run, int code, std::string reason = {})
{
    // 32 is LDAP's noSuchObject. The failure set here makes DirectoryDomainInForce skip connecting
    // and loading on later calls.
    run.failure = code == 32 ? NERR_DomainFileFaulty : NERR_DCNotFound;
    // Taken before the connection is dropped below, since LastError goes with it. When Open failed
    // there is no connection, and the caller passes the reason instead.
    if (reason.empty() && run.connection)
        reason = run.connection->LastError();
    // A refused bind comes from Open; a transport lost mid-run is no answer either, and nor is
    // an answer past the bounds, abandoned unread. A server that answers a search with an
    // error has answered.
    // A server's refusal (a limit, busy, unwilling) says nothing about the domain either.
    run.unanswered = run.unanswered || ((code == DIRECTORY_UNREACHABLE || code == DIRECTORY_TOO_LARGE ||
                                         code == DIRECTORY_REFUSED) &&
                                        run.failure == NERR_DCNotFound);
    run.reason = reason.empty() ? "the directory did not answer (code " + std::to_string(code) + ")" : reason;
    // A run with a failure has no connection. Connect relies on the reverse: a connection in place
    // means the domain's entry was read too.
    run.connection.reset();
    return run.failure;
}

// Loads the users not yet known and, in one search, the applications assigned to them
// that are not yet known.
uint32_t LoadUsers(DirectoryRun &run, const std::string &base, const std::vector<std::string> &names)
{
    // IDs assigned to the users loaded in this call, gathered first so that several users share
    // the application searches.
    std::vector<std::string> ids;
    for (const std::string &name : names) {
        std::string folded = DomainFold(name);
        // Known covers users the directory did not have. Empty names are passed in when there is
        // no wanted user or no logged-on user, and cost no search.
        if (name.empty() || run.users.count(folded))
            continue;
        std::vector<DirectoryEntry> entries;
        int code = run.connection->Search(
            base, "sub", ClassFilter(LDAP_CLASS_USER, "(" + std::string(LDAP_USER_NAME) + "=" + DirectoryFilterValue(name) + ")"),
            UserAttributes(), &entries);
        if (code != 0)
            return Unreachable(run, code);
        KeepThisDomain(*run.domain, &entries);
        run.stale = true;
        // The key is made before any entry is looked at, so a user without a match is remembered
        // as absent.
        std::optional<RawUser> &user = run.users[folded];
        // The server's idea of equal names may differ from DomainFold's, so each entry is compared
        // again. The first match wins.
        for (const DirectoryEntry &entry : entries)
            if (RawUser found = UserOf(entry); DomainFold(found.name) == folded) {
                user = std::move(found);
                break;
            }
        if (user)
            for (const std::string &id : user->assigned)
                if (!run.applications.count(DomainFold(id)))
                    ids.push_back(id);
    }
    // Duplicates go by exact spelling. Two spellings of one ID that differ in case may both enter
    // the filter, but they meet again under one folded key in the map.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty())
        return 0;
    std::vector<DirectoryEntry> entries;
    // Steps through the IDs in slices. With a limit of 100, say, 250 IDs would take three searches
    // of 100, 100 and 50.
    for (size_t first = 0; first < ids.size(); first += OR_FILTER_IDS_MAX) {
        // Builds the inside of an OR filter, (ID=a)(ID=b), which the search wraps in (|...). Each
        // value is escaped, so a parenthesis in an ID cannot change the filter's structure.
        std::string alternatives;
        for (size_t i = first; i < ids.size() && i < first + OR_FILTER_IDS_MAX; ++i)
            alternatives += "(" + std::string(LDAP_APP_ID) + "=" + DirectoryFilterValue(ids[i]) + ")";
        std::vector<DirectoryEntry> some;
        int code = run.connection->Search(base, "sub", ClassFilter(LDAP_CLASS_APPLICATION, "(|" + alternatives + ")"),
                                          ApplicationAttributes(), &some);
        // Nothing of the earlier slices is put into the run. The users are already in it without
        // their applications, but the sticky failure keeps that half-read state from being served.
        if (code != 0)
            return Unreachable(run, code);
        KeepThisDomain(*run.domain, &some);
        std::move(some.begin(), some.end(), std::back_inserter(entries));
    }
    // Marks every requested ID as asked, found or not. This must wait until all slices have
    // succeeded, or an unanswered ID would pass for one that does not exist.
    for (const std::string &id : ids)
        run.applications[DomainFold(id)];
    for (const DirectoryEntry &entry : entries) {
        RawApplication application = ApplicationOf(entry);
        std::optional<RawApplication> &known = run.applications[DomainFold(application.id)];
        // When two entries carry the same folded ID, the first one the server sent is kept, and so
        // is one known from before.
        if (!known)
            known = std::move(application);
    }
    return 0;
}

// Loads one application that need not be assigned to any user. It returns 0 when the directory has
// no such application as well; the caller learns of that from the record, which then lacks it.
uint32_t LoadApplication(DirectoryRun &run, const std::string &base, const std::string &id)
{
    std::string folded = DomainFold(id);
    // No application wanted, or LoadUsers has just brought it in with a user's assignment: no
    // search is needed.
    if (id.empty() || run.applications.count(folded))
        return 0;
    std::vector<DirectoryEntry> entries;
    int code = run.connection->Search(
        base, "sub", ClassFilter(LDAP_CLASS_APPLICATION, "(" + std::string(LDAP_APP_ID) + "=" + DirectoryFilterValue(id) + ")"),
        ApplicationAttributes(), &entries);
    if (code != 0)
        return Unreachable(run, code);
    KeepThisDomain(*run.domain, &entries);
    run.stale = true;
    // As with users, the key exists from here on, so an ID without a match is not searched for
    // again.
    std::optional<RawApplication> &known = run.applications[folded];
    for (const DirectoryEntry &entry : entries)
        if (RawApplication application = ApplicationOf(entry); DomainFold(application.id) == folded) {
            known = std::move(application);
            break;
        }
    return 0;
}

// The record of the entries, without those the domain file's reader refuses (their DNs go
// into *faulty and stay out of later builds too); nullopt when the domain entry is faulty.
std::optional<DomainRecord> BuildRecord(const RawDomain &domain, const std::vector<const RawApplication *> &known,
                                        const std::vector<const RawUser *> &knownUsers, uint32_t codePage,
                                        std::set<std::string> *faulty)
{
    // Each pass writes a document from the entries still in favour and has the domain file's
    // reader judge it. If the reader refuses application X, the pass adds X's DN to the set and
    // the next pass writes the document without it. One bad entry thus costs that entry and not
    // the domain.
    for (int pass = 0; pass < REBUILD_PASSES_MAX; ++pass) {
        std::vector<const RawApplication *> applications;
        std::vector<const RawUser *> users;
        for (const RawApplication *application : known) {
            const std::string &dn = application->entry.dn;
            // Tests the entry by itself, before it can spoil the document. A DN already in the set
            // is not tested again, so later passes and later builds skip the work.
            if (!faulty->count(dn) && !EntryFaults(application, nullptr).empty())
                faulty->insert(dn);
            if (!faulty->count(dn))
                applications.push_back(application);
        }
        for (const RawUser *user : knownUsers) {
            const std::string &dn = user->entry.dn;
            if (!faulty->count(dn) && !EntryFaults(nullptr, user).empty())
                faulty->insert(dn);
            if (!faulty->count(dn))
                users.push_back(user);
        }
        // Fresh in each pass, because Place resolves a fault against the document it came from.
        std::vector<std::string> faults;
        Document document = WriteDocument(domain, applications, users, WriteRules{true}, &faults);
        std::optional<DomainRecord> record = DomainTextRead(document.text, DOCUMENT_NAME, codePage, &faults);
        // The reader's verdict decides. Faults noted while writing do not hold back a record that
        // reads well.
        if (record)
            return record;
        bool progress = false;
        for (const std::string &fault : faults) {
            std::string dn = document.Place(fault).first;
            // A fault that belongs to no entry, or to the domain's own entry, cannot be cured by
            // leaving something out.
            if (dn.empty() || dn == domain.dn)
                return std::nullopt;
            // The insert stands before the || on purpose. With progress first, short-circuiting
            // would skip the insert for every fault after the first new one, and each pass could
            // then drop a single entry.
            progress = faulty->insert(dn).second || progress;
        }
        // Every DN named was in the set already, so another pass would write the same document and
        // get the same answer.
        if (!progress)
            return std::nullopt;
    }
    return std::nullopt;
}

// Builds the record anew from everything the run knows, not just from what the last search
// brought. A failure here is not made sticky: stale stays set, and the next call tries again.
uint32_t Rebuild(DirectoryRun &run, uint32_t codePage)
{
    std::vector<const RawApplication *> applications;
    std::vector<const RawUser *> users;
    // Leaves out the IDs noted as absent. The pointers refer to the map's own values and hold
    // because nothing changes the maps while the caller has the lock.
    for (const auto &[id, application] : run.applications)
        if (application)
            applications.push_back(&*application);
    for (const auto &[name, user] : run.users)
        if (user)
            users.push_back(&*user);
    std::optional<DomainRecord> record = BuildRecord(*run.domain, applications, users, codePage, &run.faulty);
    if (!record)
        return NERR_DomainFileFaulty;
    // A new object takes the old one's place. Callers still holding the earlier record keep it
    // unchanged through their shared pointer.
    run.record = std::make_shared<const DomainRecord>(std::move(*record));
    run.stale = false;
    return 0;
}

// Joins everything that decides what a run would read, so that a changed setting starts a new run.
// Newlines keep neighbouring values apart. An unset variable counts the same as an empty one, and
// the password file counts by its path, not by its content.
std::string RunKey(const std::string &location, uint32_t codePage)
{
    std::string key = location + "\n" + std::to_string(codePage);
    for (const char *name : {"WKS_LDAP_BIND_DN", "WKS_LDAP_PASSWORD_FILE", "WKS_LDAP_TIMEOUT", "WKS_LDAP_STARTTLS",
                             "WKS_LDAP_MAX_ENTRIES", "WKS_LDAP_MAX_VALUE_BYTES", "WKS_LDAP_MAX_ANSWER_BYTES"})
        key += "\n" + EnvValue(name).value_or("");
    return key;
}

uint32_t Connect(DirectoryRun &run, const std::string &location)
{
    // The domain's entry was read when this connection was made; had that failed, Unreachable
    // would have dropped the connection.
    if (run.connection)
        return 0;
    std::string why;
    // Kept in the run because the offline copy is stored and looked up under the base DN, also
    // after the connection is gone.
    run.settings = DirectorySettingsRead(location, &why);
    if (!run.settings && !DirectoryLibraryFault().empty()) {
        run.unanswered = true; // the workstation cannot reach any directory: no fact about the domain
        return Unreachable(run, DIRECTORY_UNREACHABLE, why);
    }
    // Faulty settings are the site's mistake and not a silent directory. The code returned is
    // therefore not NERR_DCNotFound, and no offline copy stands in.
    if (!run.settings) {
        if (JournalActive())
            JournalRecord("LdapSettings", why, NERR_DomainFileFaulty);
        return run.failure = NERR_DomainFileFaulty;
    }
    int code = 0;
    run.connection = DirectoryConnection::Open(*run.settings, &code, &why);
    if (!run.connection) {
        // Set here because a refused bind brings an ordinary LDAP result code, which Unreachable
        // by itself would take for a server's answer.
        run.unanswered = true; // down, silent, or refusing this workstation's bind
        return Unreachable(run, code, why);
    }
    // Read into a local first, so that run.domain holds a value just when the read succeeded.
    std::optional<RawDomain> domain;
    code = ReadDomainEntry(*run.connection, run.settings->baseDn, &domain);
    if (code != 0)
        return Unreachable(run, code);
    run.domain = std::move(domain);
    return 0;
}

const char *const COPY_DOCUMENT_NAME = "offline copy";
// 64 bits wide because the products outgrow 32: 50 days are 4,320,000,000 ms.
constexpr int64_t MS_PER_DAY = 86400000;

// Keeps what this run read for the logged-on user (the domain's entry, the user's entry and
// the applications assigned to them, as the refresh takes them) for the run's commit.
void NoteCopy(DirectoryRun &run, uint32_t codePage)
{
    // One copy a run is enough. Without an active run there is no commit to carry it.
    if (run.copyNoted || !run.domain || !run.settings || !RunActive())
        return;
    std::string logon = DomainFold(StateLogonUser().value_or(""));
    // A user not asked for in this run leaves nothing to keep yet; copyNoted stays false, so a
    // later call can still do it. A user known to be absent passes, and the copy then holds the
    // domain with no user.
    auto user = run.users.find(logon);
    if (logon.empty() || user == run.users.end())
        return;
    std::vector<const RawApplication *> applications;
    std::vector<const RawUser *> users;
    if (user->second && !run.faulty.count(user->second->entry.dn)) {
        users.push_back(&*user->second);
        for (const std::string &id : user->second->assigned) {
            auto known = run.applications.find(DomainFold(id));
            // A copy short of an application would later look like a smaller assignment, so none
            // is kept.
            if (known == run.applications.end())
                return; // not all of the assignment was read
            // Two spellings of an ID in the assignment lead to the same map value, so comparing
            // addresses is enough to write the application once.
            if (known->second && !run.faulty.count(known->second->entry.dn) &&
                std::find(applications.begin(), applications.end(), &*known->second) == applications.end())
                applications.push_back(&*known->second);
        }
    }
    std::vector<std::string> faults;
    Document document = WriteDocument(*run.domain, applications, users, WriteRules{true}, &faults);
    // Reads the text back before keeping it, so that a document the reader refuses does not become
    // the copy.
    if (!DomainTextRead(document.text, COPY_DOCUMENT_NAME, codePage, &faults))
        return;
    // Set after the last check, so an attempt that ended early is repeated by the next successful
    // call.
    run.copyNoted = true;
    using namespace std::chrono;
    int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A copy belongs to the domain's entry, not to the servers that gave it: a site may add
    // or drop replicas and keep its copies.
    OfflineCopyNote(OfflineCopy{logon, run.settings->baseDn, now, std::move(document.text)});
}

// The offline copy in place of a directory that did not answer: the logged-on user's copy
// of this domain while it is younger than the age allowed. Notes in the run what served.
bool AnswerFromCopy(DirectoryRun &run, uint32_t codePage)
{
    // Filled when there is something to say about why the copy is off; it goes into the failure
    // noted below.
    std::string why;
    uint32_t days = OfflineDaysAllowed(&why);
    std::string logon = DomainFold(StateLogonUser().value_or(""));
    std::optional<OfflineCopy> copy;
    if (days > 0 && !logon.empty() && run.settings)
        copy = OfflineCopyRead(StateDatabasePath(), logon, run.settings->baseDn);
    using namespace std::chrono;
    int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::string unreached = std::string(RUN_DOMAIN_UNREACHABLE) + ": " + run.reason;
    if (!copy) {
        RunNoteFailure(unreached + (days == 0 ? "; the offline copy is off" + (why.empty() ? "" : " (" + why + ")")
                                              : std::string("; no offline copy")));
        return false;
    }
    // Noted before the age is checked, so the run also records a copy it then turns down.
    RunNoteOfflineCopy(copy->savedMs);
    // A copy dated in the future is refused too, since a clock set back would otherwise keep it
    // valid beyond its time. The limit itself is already too old: with one day allowed, an age of
    // 86,399,999 ms passes and 86,400,000 ms does not.
    if (copy->savedMs > now || now - copy->savedMs >= static_cast<int64_t>(days) * MS_PER_DAY) {
        RunNoteFailure(unreached + "; the offline copy of " + OfflineTimeText(copy->savedMs) + " is older than " +
                       std::to_string(days) + (days == 1 ? " day" : " days"));
        return false;
    }
    std::vector<std::string> faults;
    // The text goes through the reader again, with the code page of this call.
    std::optional<DomainRecord> record = DomainTextRead(copy->document, COPY_DOCUMENT_NAME, codePage, &faults);
    if (!record) {
        RunNoteFailure(unreached + "; the offline copy cannot be read");
        return false;
    }
    run.record = std::make_shared<const DomainRecord>(std::move(*record));
    // From here on DirectoryDomainInForce answers with this record before it looks at run.failure,
    // which stays set.
    run.fromCopy = true;
    RunNoteFailure(std::string(RUN_FROM_OFFLINE_COPY) + " " + OfflineTimeText(copy->savedMs) + ": " + run.reason);
    return true;
}

} // namespace

// Returns the record that covers the wanted user and application, reading from the directory what
// the run lacks. The steps build on each other: connect, load users, load the application,
// rebuild, note the copy. The first failure skips the rest. On failure the result is null and
// *result holds the code.
std::shared_ptr<const DomainRecord> DirectoryDomainInForce(const std::string &location, uint32_t codePage,
                                                           const DomainWanted &wanted, uint32_t *result)
{
    // Held through the searches as well. A second caller waits and then finds the entries loaded,
    // and the single connection is not used by two threads at once.
    std::lock_guard guard(runLock);
    DirectoryRun &run = Run();
    std::string key = RunKey(location, codePage);
    if (run.key != key) {
        // Drops the connection, the entries, the sticky failure and the copy together, since all
        // of them belong to the old settings.
        run = DirectoryRun{};
        run.key = key;
    }
    // Once the copy serves, the directory is not tried again in this run. What is wanted is not
    // looked up either: a user or application outside the copy is simply not in the record.
    if (run.fromCopy) {
        *result = 0;
        return run.record;
    }
    uint32_t code = run.failure != 0 ? run.failure : Connect(run, location);
    if (code == 0) {
        // An empty user is allowed; LoadUsers passes over it.
        std::vector<std::string> users{wanted.user};
        // An application is most likely one of the logged-on user's: load them together.
        if (!wanted.application.empty() && !run.applications.count(DomainFold(wanted.application)))
            users.push_back(StateLogonUser().value_or(""));
        code = LoadUsers(run, run.domain->searchBase, users);
    }
    // Returns at once when the application came with a user above. A search is left for one
    // outside those assignments.
    if (code == 0)
        code = LoadApplication(run, run.domain->searchBase, wanted.application);
    // When no search was needed, the record from an earlier call is handed out again as it is.
    if (code == 0 && (run.stale || !run.record))
        code = Rebuild(run, codePage);
    // Comes after Rebuild because the copy leaves out the entries that Rebuild found faulty.
    if (code == 0)
        NoteCopy(run, codePage);
    // The copy stands in for silence or a refusal, not for an error a server gave as its answer.
    // copyTried limits this to one attempt a run, so the failure is noted once.
    if (code == NERR_DCNotFound && run.unanswered && !run.copyTried) {
        run.copyTried = true;
        if (AnswerFromCopy(run, codePage)) {
            *result = 0;
            return run.record;
        }
    }
    *result = code;
    return code == 0 ? run.record : nullptr;
}

// Makes a record from entries the caller already holds, by the same steps as a live read but
// without a connection and without touching the shared run.
std::optional<DomainRecord> DirectoryRecordFromEntries(const DirectoryEntry &domain,
                                                       const std::vector<DirectoryEntry> &applications,
                                                       const std::vector<DirectoryEntry> &users, uint32_t codePage)
{
    std::vector<RawApplication> rawApplications;
    std::vector<RawUser> rawUsers;
    for (const DirectoryEntry &entry : applications)
        rawApplications.push_back(ApplicationOf(entry));
    for (const DirectoryEntry &entry : users)
        rawUsers.push_back(UserOf(entry));
    // The pointers are taken after both vectors are complete, because a push_back that reallocates
    // would leave earlier ones dangling.
    std::vector<const RawApplication *> knownApplications;
    std::vector<const RawUser *> knownUsers;
    for (const RawApplication &application : rawApplications)
        knownApplications.push_back(&application);
    for (const RawUser &user : rawUsers)
        knownUsers.push_back(&user);
    // Entries left out end here; the caller sees them just by their absence from the record.
    std::set<std::string> faulty;
    return BuildRecord(DomainOf(domain), knownApplications, knownUsers, codePage, &faulty);
}

// ---- The whole domain, for export and check ----

namespace {

// Everything below one domain entry, read afresh over a connection of its own. Exports and checks
// thus neither use nor change what the process keeps in its run.
struct WholeDomain {
    std::unique_ptr<DirectoryConnection> connection;
    std::optional<RawDomain> domain;
    std::vector<RawApplication> applications; // in the order of their IDs
    std::vector<RawUser> users;               // in the order of their names
};

// Reads the domain's entry, then its applications, then its users, and sorts both lists. Any
// failure gives nullopt with the reason in *why, so a partly read domain is not returned.
std::optional<WholeDomain> ReadWholeDomain(const DirectorySettings &settings, std::string *why)
{
    WholeDomain whole;
    int code = 0;
    whole.connection = DirectoryConnection::Open(settings, &code, why);
    if (!whole.connection)
        return std::nullopt;
    code = ReadDomainEntry(*whole.connection, settings.baseDn, &whole.domain);
    if (code != 0) {
        *why = code == 32 ? settings.baseDn + " is no domain entry (object class " + LDAP_CLASS_DOMAIN + ")"
                          : "the domain entry " + settings.baseDn + " cannot be read: " + whole.connection->LastError();
        return std::nullopt;
    }
    std::vector<DirectoryEntry> entries;
    const std::string &base = whole.domain->searchBase;
    // One search for the whole class, so the bounds of the settings apply to all applications
    // together. Past a bound the read fails; it does not give a shortened list.
    code = whole.connection->Search(base, "sub", "(objectClass=" + std::string(LDAP_CLASS_APPLICATION) + ")",
                                    ApplicationAttributes(), &entries);
    KeepThisDomain(*whole.domain, &entries);
    // Converted before the users' search, which uses the same vector for its answer.
    for (const DirectoryEntry &entry : entries)
        whole.applications.push_back(ApplicationOf(entry));
    if (code == 0)
        code = whole.connection->Search(base, "sub", "(objectClass=" + std::string(LDAP_CLASS_USER) + ")",
                                        UserAttributes(), &entries);
    // Covers both searches: when the first one failed, the second was skipped and the code is
    // still the first one's.
    if (code != 0) {
        *why = "the domain below " + settings.baseDn + " cannot be read: " + whole.connection->LastError();
        return std::nullopt;
    }
    KeepThisDomain(*whole.domain, &entries);
    for (const DirectoryEntry &entry : entries)
        whole.users.push_back(UserOf(entry));
    // Sorting by folded ID makes the output independent of the order in which the server sent the
    // entries. Being stable, it leaves entries with equal IDs in the server's order.
    std::stable_sort(whole.applications.begin(), whole.applications.end(),
                     [](const RawApplication &a, const RawApplication &b) { return DomainFold(a.id) < DomainFold(b.id); });
    std::stable_sort(whole.users.begin(), whole.users.end(),
                     [](const RawUser &a, const RawUser &b) { return DomainFold(a.name) < DomainFold(b.name); });
    return whole;
}

// Shared by export and check, so that a check judges the same text an export would give.
Document WriteWholeDomain(const WholeDomain &whole, std::vector<std::string> *faults)
{
    std::vector<const RawApplication *> applications;
    std::vector<const RawUser *> users;
    for (const RawApplication &application : whole.applications)
        applications.push_back(&application);
    for (const RawUser &user : whole.users)
        users.push_back(&user);
    return WriteDocument(*whole.domain, applications, users, WriteRules{false}, faults);
}

} // namespace

// Gives the text as written, without passing it through the domain file's reader;
// DirectoryDomainCheck does that. *leftOut is cleared after a successful read and stays untouched
// on failure.
std::optional<std::string> DirectoryDomainExport(const DirectorySettings &settings, std::vector<std::string> *leftOut,
                                                 std::string *why)
{
    std::optional<WholeDomain> whole = ReadWholeDomain(settings, why);
    if (!whole)
        return std::nullopt;
    leftOut->clear();
    return WriteWholeDomain(*whole, leftOut).text;
}

// Exports the domain cut down to one user and the applications assigned to them. A user the
// directory does not have is no error: the text then holds the domain alone.
std::optional<std::string> DirectoryUserDomainExport(const DirectorySettings &settings, const std::string &user,
                                                     std::vector<std::string> *leftOut, std::string *why)
{
    int code = 0;
    std::unique_ptr<DirectoryConnection> connection = DirectoryConnection::Open(settings, &code, why);
    if (!connection)
        return std::nullopt;
    std::optional<RawDomain> domain;
    code = ReadDomainEntry(*connection, settings.baseDn, &domain);
    if (code != 0) {
        *why = code == 32 ? settings.baseDn + " is no domain entry (object class " + LDAP_CLASS_DOMAIN + ")"
                          : "the domain entry " + settings.baseDn + " cannot be read: " + connection->LastError();
        return std::nullopt;
    }
    std::vector<DirectoryEntry> users, applications;
    code = connection->Search(domain->searchBase, "sub",
                              ClassFilter(LDAP_CLASS_USER, "(" + std::string(LDAP_USER_NAME) + "=" +
                                                               DirectoryFilterValue(user) + ")"),
                              UserAttributes(), &users);
    KeepThisDomain(*domain, &users);
    std::vector<RawUser> found;
    // Takes the first entry whose folded name matches and passes over further ones, as LoadUsers
    // does.
    for (const DirectoryEntry &entry : users)
        if (RawUser raw = UserOf(entry); DomainFold(raw.name) == DomainFold(user) && found.empty())
            found.push_back(std::move(raw));
    std::vector<std::string> ids = found.empty() ? std::vector<std::string>{} : found.front().assigned;
    // The test of code ends the loop after a failed slice and keeps it from starting after a
    // failed user search, so the single check below serves them all.
    for (size_t first = 0; code == 0 && first < ids.size(); first += OR_FILTER_IDS_MAX) {
        std::string alternatives;
        for (size_t i = first; i < ids.size() && i < first + OR_FILTER_IDS_MAX; ++i)
            alternatives += "(" + std::string(LDAP_APP_ID) + "=" + DirectoryFilterValue(ids[i]) + ")";
        std::vector<DirectoryEntry> some;
        code = connection->Search(domain->searchBase, "sub", ClassFilter(LDAP_CLASS_APPLICATION, "(|" + alternatives + ")"),
                                  ApplicationAttributes(), &some);
        KeepThisDomain(*domain, &some);
        std::move(some.begin(), some.end(), std::back_inserter(applications));
    }
    if (code != 0) {
        *why = "the domain below " + settings.baseDn + " cannot be read: " + connection->LastError();
        return std::nullopt;
    }
    std::vector<RawApplication> raw;
    for (const DirectoryEntry &entry : applications)
        raw.push_back(ApplicationOf(entry));
    std::stable_sort(raw.begin(), raw.end(),
                     [](const RawApplication &a, const RawApplication &b) { return DomainFold(a.id) < DomainFold(b.id); });
    std::vector<const RawApplication *> written;
    for (const RawApplication &application : raw)
        written.push_back(&application);
    std::vector<const RawUser *> writtenUsers;
    for (const RawUser &one : found)
        writtenUsers.push_back(&one);
    leftOut->clear();
    return WriteDocument(*domain, written, writtenUsers, WriteRules{true}, leftOut).text;
}

// Returns the faults found, an empty list when there are none, and nullopt with *why when the
// domain could not be read. warnings and largestAssignment may be null.
std::optional<std::vector<std::string>> DirectoryDomainCheck(const DirectorySettings &settings, uint32_t codePage,
                                                             std::string *why, std::vector<std::string> *warnings,
                                                             size_t *largestAssignment)
{
    // Cleared before the read, so a failed check leaves no warnings of an earlier one.
    if (warnings)
        warnings->clear();
    std::optional<WholeDomain> whole = ReadWholeDomain(settings, why);
    if (!whole)
        return std::nullopt;
    // Counts the IDs as the user's entry lists them, whether or not an application with that ID
    // exists.
    if (largestAssignment) {
        *largestAssignment = 0;
        for (const RawUser &user : whole->users)
            *largestAssignment = std::max(*largestAssignment, user.assigned.size());
    }
    std::vector<std::string> faults;
    Document document = WriteWholeDomain(*whole, &faults);
    std::vector<std::string> readerFaults, readerWarnings;
    // The record itself is not needed, just what the reader has to say about the text.
    DomainTextRead(document.text, DOCUMENT_NAME, codePage, &readerFaults, &readerWarnings);
    // The reader speaks of places in the document; Place turns them back into the DN of the entry
    // written there. A fault that belongs to no entry is reported under the domain's base DN,
    // giving lines of the form "DN: message".
    for (const std::string &fault : readerFaults) {
        auto [dn, message] = document.Place(fault);
        faults.push_back((dn.empty() ? settings.baseDn : dn) + ": " + message);
    }
    if (warnings)
        for (const std::string &warning : readerWarnings) {
            auto [dn, message] = document.Place(warning);
            warnings->push_back((dn.empty() ? settings.baseDn : dn) + ": " + message);
        }
    return faults;
}

} // namespace wks
