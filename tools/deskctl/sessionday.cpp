// The session through the day: whether the day's timer finds a refresh due, what the Linux
// desktop showed before the refresh (so that a refresh that changes nothing writes no file of
// the export), what the user is told on screen afterwards, and the session's journal entry.
#include "sessionday.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>

#include <sys/stat.h>

#include "core/home.h"
#include "core/site.h"
#include "core/runjournal.h"
#include "deskctl.h"
#include "state/seal.h"
#include "state/session.h"
#include "xdg/desktopentry.h"
#include "xdg/export.h"
#include "xdg/notify.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

const char APP_NAME[] = "deskrefresh";

int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<wks::RunRow> LastRun()
{
    std::string why;
    std::optional<std::vector<wks::RunRow>> runs = wks::RunsRead(wks::StateDatabasePath(), 1, &why);
    if (!runs || runs->empty())
        return std::nullopt;
    return runs->front();
}

// The exported part of the tree as text: each folder by its title, each program object
// that starts the launcher by the entry the export writes for it. Equal texts give equal
// exports.
void AddPicture(const xdg::DesktopNode &folder, const fs::path &launcher, const xdg::ApplicationBook &book,
                std::string *picture, std::vector<std::pair<std::string, std::string>> *shown)
{
    for (const xdg::DesktopNode &object : folder.contents) {
        if (object.IsFolder()) {
            *picture += "folder " + object.title + (xdg::ExportSkipsFolder(object) ? " (left out)" : "") + "\n{\n";
            AddPicture(object, launcher, book, picture, shown);
            *picture += "}\n";
        } else if (std::optional<std::string> id = object.LauncherId()) {
            *picture += "entry " + object.title + "\n" + xdg::DesktopEntryText(object, *id, launcher, book) + "\n";
            shown->emplace_back(*id, xdg::TitleLine(object.title));
        }
    }
}

// "A, B and C".
std::string Names(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); ++i)
        text += (i == 0 ? "" : i + 1 == names.size() ? " and "
                                                     : ", ") +
                names[i];
    return text;
}

// The time of the offline copy as the run's failure names it ("from the copy of TIME: ..."),
// its date alone.
std::string CopyDate(const std::string &failure)
{
    const std::string_view prefix = wks::RUN_FROM_OFFLINE_COPY;
    if (failure.size() <= prefix.size() || failure.compare(0, prefix.size(), prefix) != 0)
        return "";
    return failure.substr(prefix.size() + 1, 10);
}

// The summary with DATE in place of the date; kept whole so that it reads as one sentence.
const char COPY_SUMMARY[] = "The desktop comes from the offline copy of DATE";

std::string Filled(std::string text, const std::string &date)
{
    size_t at = text.find("DATE");
    return at == std::string::npos ? text : text.replace(at, 4, date);
}

// Where the session keeps the digest of what its last complete export showed, beside the
// workstation's database. Missing or unreadable, the next session exports in full.
fs::path ShownFile() { return wks::StateDatabasePath().parent_path() / "linux-desktop-shown"; }

// Each folder the export writes into by its identity and last change: a folder that was
// removed, replaced, or had a file added or taken away at its top no longer matches.
std::string RootStamps(const std::optional<xdg::ExportRoots> &roots)
{
    if (!roots)
        return "no roots\n";
    std::string text;
    for (const fs::path &folder : {roots->desktop, roots->applications, roots->directories, roots->menus}) {
        struct stat status {};
        if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
            text += "missing\n";
        else
            text += std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + " " +
                    std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + "\n";
    }
    return text;
}

// The digest of a picture with the folders' stamps, as the file above holds it.
std::string ShownText(const std::string &picture, const std::string &stamps)
{
    char text[32];
    std::snprintf(text, sizeof text, "%016llx\n",
                  static_cast<unsigned long long>(wks::SealDigest(picture.data(), picture.size(), 0)));
    return text + stamps;
}

struct SessionTrack {
    std::string step;
    int64_t startedMs = 0;
};

SessionTrack &Track()
{
    static SessionTrack track;
    return track;
}

} // namespace

std::optional<uint32_t> RefreshIntervalMinutes(std::string *why)
{
    std::optional<uint64_t> minutes = wks::SettingNumber("WKS_REFRESH_INTERVAL", why);
    if (!minutes)
        return std::nullopt;
    return static_cast<uint32_t>(*minutes);
}

std::optional<std::string> SessionNotDue()
{
    std::string why;
    std::optional<uint32_t> minutes = RefreshIntervalMinutes(&why);
    if (!minutes)
        return why + "; no refresh through the day";
    if (*minutes == 0)
        return std::string("the refresh through the day is off (refresh_interval = 0)");
    std::error_code error;
    if (!fs::exists(wks::StateDatabasePath(), error))
        return std::string("no workstation is set up; the logon sets one up");
    std::optional<wks::RunRow> last = LastRun();
    if (last && NowMs() - last->startedMs < static_cast<int64_t>(*minutes) * 60000)
        return std::string("the last run is younger than ") + std::to_string(*minutes) + " minutes";
    return std::nullopt;
}

SessionPicture SessionLook(const std::optional<fs::path> &desktopDir, bool entries)
{
    SessionPicture picture;
    picture.lastRun = LastRun();
    if (!entries)
        return picture;
    std::string why;
    std::optional<xdg::ExportRoots> roots = xdg::ExportRootsFind(desktopDir, &why);
    std::error_code error;
    picture.exported = roots && fs::exists(roots->record, error);
    picture.roots = roots;
    std::optional<fs::path> launcher = xdg::ExportLauncher(&why);
    std::optional<xdg::DesktopNode> desktop = xdg::CommittedDesktop(nullptr, &why);
    std::optional<xdg::ApplicationBook> book = xdg::ApplicationBookRead(&why);
    if (!launcher || !desktop || !book)
        return picture;
    // The folders it is shown in belong to it: a desktop folder of its own is another picture.
    std::string text = roots ? "desktop " + roots->desktop.string() + "\nmenu " + roots->applications.string() + "\n"
                             : std::string("no roots\n");
    AddPicture(*desktop, *launcher, *book, &text, &picture.applications);
    picture.text = std::move(text);
    return picture;
}

bool SessionUnchanged(const SessionPicture &after)
{
    if (!after.exported || !after.text)
        return false;
    std::ifstream in(ShownFile(), std::ios::binary);
    std::string shown((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return !shown.empty() && shown == ShownText(*after.text, RootStamps(after.roots));
}

void SessionExportBegins()
{
    std::error_code error;
    fs::remove(ShownFile(), error);
}

void SessionShown(const SessionPicture &after)
{
    std::error_code error;
    fs::path file = ShownFile(), temporary = file;
    temporary += ".new";
    if (!after.text) {
        fs::remove(file, error);
        return;
    }
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << ShownText(*after.text, RootStamps(after.roots));
        if (!out) {
            out.close();
            fs::remove(temporary, error);
            fs::remove(file, error); // the next session exports in full
            return;
        }
    }
    fs::rename(temporary, file, error);
    if (error) {
        fs::remove(temporary, error);
        fs::remove(file, error);
    }
}

void SessionTell(const SessionPicture &before, const SessionPicture &after, bool due)
{
    if (!after.lastRun || after.lastRun->exitCode != 0)
        return;
    const wks::RunRow &run = *after.lastRun;
    auto same = [&](bool (*test)(const wks::RunRow &)) { return before.lastRun && test(*before.lastRun); };
    // At logon the user hears of the copy every time; through the day only when it is news.
    if (wks::RunDomainUnreached(run)) {
        if (!due || !same(wks::RunDomainUnreached))
            xdg::Notify(APP_NAME, "dialog-warning", "The applications are unavailable",
                        "The domain could not be reached and the offline copy cannot stand in for it (" +
                            run.failure + "). The desktop's applications were taken away until the domain answers.");
        return;
    }
    if (wks::RunFromOfflineCopy(run)) {
        if (!due || !same(wks::RunFromOfflineCopy))
            xdg::Notify(APP_NAME, "dialog-information", Filled(COPY_SUMMARY, CopyDate(run.failure)),
                        "The domain could not be reached; the applications are those of the copy (" + run.failure +
                            ").");
        return;
    }
    if (!due || !before.text || !after.text)
        return;
    std::set<std::string> had, has;
    for (const auto &[id, title] : before.applications)
        had.insert(id);
    for (const auto &[id, title] : after.applications)
        has.insert(id);
    std::vector<std::string> added, removed;
    for (const auto &[id, title] : after.applications)
        if (!had.count(id) && std::find(added.begin(), added.end(), title) == added.end())
            added.push_back(title);
    for (const auto &[id, title] : before.applications)
        if (!has.count(id) && std::find(removed.begin(), removed.end(), title) == removed.end())
            removed.push_back(title);
    if (added.empty() && removed.empty())
        return;
    std::string body;
    if (!added.empty())
        body += "New: " + Names(added) + ".";
    if (!removed.empty())
        body += std::string(body.empty() ? "" : " ") + "Gone: " + Names(removed) + ".";
    xdg::Notify(APP_NAME, "dialog-information", "Your applications changed", body);
}

void SessionStep(const char *step)
{
    SessionTrack &track = Track();
    if (track.startedMs == 0)
        track.startedMs = NowMs();
    track.step = step;
}

void SessionEnd(int exitCode, const std::string &cause)
{
    SessionTrack &track = Track();
    // A session that did nothing (passed over, not due) has no entry.
    if (track.step.empty() || (exitCode == 0 && track.step != "export"))
        return;
    wks::RunJournalEntry entry;
    entry.kind = "session";
    entry.step = exitCode == 0 ? "done" : track.step;
    entry.user = RunningUser();
    entry.host = wks::RunJournalHost();
    entry.exitCode = static_cast<uint32_t>(exitCode);
    entry.durationMs = NowMs() - track.startedMs;
    std::optional<wks::RunRow> last = exitCode == 0 ? LastRun() : std::nullopt;
    if (exitCode != 0) {
        entry.outcome = wks::RunOutcome::Failed;
        entry.cause = cause.empty() ? "the session ended with exit code " + std::to_string(exitCode) : cause;
    } else if (last) {
        entry.outcome = wks::RunOutcomeOf(*last, false);
        entry.cause = last->failure;
        if (entry.outcome == wks::RunOutcome::Failed)
            entry.step = "refresh"; // the refresh's own entry tells that failure
    }
    entry.message = "session for " + entry.user + ": " + std::string(wks::RunOutcomeName(entry.outcome)) + " (" +
                    entry.step + (entry.cause.empty() ? ")" : "): " + entry.cause);
    wks::RunJournalSend(entry);
}

} // namespace deskctl
