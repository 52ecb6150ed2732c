// deskctl fleet: the runs of a site's workstations as their journal entries tell them (the
// local journal, or the folders a collecting host writes), per workstation and user: the last
// run, failures with their cause, desktops from the offline copy, workstations gone silent,
// and the duration's p50/p95. Memory grows with the workstations, not with the entries.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <systemd/sd-journal.h>

#include "core/runjournal.h"
#include "deskctl.h"
#include "json.h"
#include "review/render.h"
#include "xdg/markup.h"

namespace deskctl {

namespace {

namespace fs = std::filesystem;

const char USAGE[] = "fleet [--journal DIR]... [--since TIME] [--json | --html FILE]";
// This is returned after a report was written in full and tells a calling script that a failed or
// refused run is in it; trouble with the journal or the output file gives 2 instead.
constexpr int EXIT_FAILURE_FOUND = 1;
constexpr int EXIT_TROUBLE = 2;
constexpr size_t FIELD_VALUE_MAX = 4096; // a longer cause is cut; the journal holds it whole

// Durations in a fixed set of buckets: one per millisecond below LINEAR_MS, then each bucket
// 1 % wider than the one before. A percentile is the mean of its bucket's durations: within
// 1 % of the true one whatever the number of runs, and exact when the bucket holds one value.
class DurationHistogram {
public:
    void Add(int64_t ms)
    {
        // A negative duration counts as 0, because the index and the unsigned sum below cannot
        // hold one.
        size_t index = Index(ms < 0 ? 0 : ms);
        ++counts_[index];
        sums_[index] += static_cast<uint64_t>(ms < 0 ? 0 : ms);
        ++total_;
    }

    // Nearest rank: the smallest bucket at which the running count reaches ceil(fraction * total).
    // With 10 durations, 0.50 asks for the 5th and 0.95 for ceil(9.5), the 10th. Without durations
    // there is no value, which the reports show as null or "none".
    std::optional<int64_t> Percentile(double fraction) const
    {
        if (total_ == 0)
            return std::nullopt;
        uint64_t rank = static_cast<uint64_t>(std::ceil(fraction * static_cast<double>(total_)));
        // The rank must be at least 1, or a fraction of 0 would stop at the first bucket even when
        // that one is empty. The early return above keeps the clamp's bounds in order, since
        // total_ is at least 1 here.
        rank = std::clamp<uint64_t>(rank, 1, total_);
        uint64_t seen = 0;
        for (size_t i = 0; i < counts_.size(); ++i) {
            seen += counts_[i];
            // The running count first reaches the rank in a bucket that added to it, so counts_[i]
            // is not 0 in the division. Half the count is added to round to the nearest: durations
            // of 150 and 151 in one bucket give (301 + 1) / 2 = 151.
            if (seen >= rank)
                return static_cast<int64_t>((sums_[i] + counts_[i] / 2) / counts_[i]);
        }
        return std::nullopt;
    }

private:
    static constexpr int64_t LINEAR_MS = 100;
    static constexpr double RATIO = 1.01;
    static constexpr size_t BUCKETS = 2200; // up to some 50 days

    // Below 100 ms the index is the duration itself. From there it is 100 plus the whole number of
    // 1 % steps above 100 ms: 100 ms gives 100, 200 ms gives 100 + 69 = 169, and 1000 ms gives 100
    // + 231 = 331. The two ranges meet without a gap or an overlap.
    static size_t Index(int64_t ms)
    {
        if (ms < LINEAR_MS)
            return static_cast<size_t>(ms);
        double steps = std::log(static_cast<double>(ms) / LINEAR_MS) / std::log(RATIO);
        // The last bucket also takes every longer duration, so the index stays inside both arrays.
        return std::min<size_t>(static_cast<size_t>(LINEAR_MS) + static_cast<size_t>(steps), BUCKETS - 1);
    }

    // Add changes the three members together: total_ is the sum of counts_, and sums_ holds the
    // milliseconds behind each count. Percentile relies on both.
    std::array<uint64_t, BUCKETS> counts_{};
    std::array<uint64_t, BUCKETS> sums_{};
    uint64_t total_ = 0;
};

// One entry as the report reads it.
struct Entry {
    uint64_t timeUs = 0;
    // Stays empty when the entry's message id is not one of a run's outcomes; Take then drops the
    // entry.
    std::optional<wks::RunOutcome> outcome;
    std::string kind, host, hostname, user, cause, domainKind, step;
    uint32_t exitCode = 0;
    // In seconds, as AgeText reads it. Empty means that the field was absent or not a number,
    // which is not the same as an age of 0.
    std::optional<int64_t> copyAge;
    std::optional<int64_t> durationMs;
};

struct Failure {
    uint64_t timeUs = 0;
    uint32_t exitCode = 0;
    std::string cause;
};

// What the report keeps of one workstation and user.
struct Workstation {
    uint64_t lastAnyUs = 0; // the last run at all (for the silent ones)
    uint64_t lastUs = 0;    // the last run since --since
    // The outcome, exit code, cause, domain kind and copy age all come from the one entry at
    // lastUs. While runs is 0 they hold only their defaults, so a silent workstation is shown by
    // lastAnyUs alone.
    wks::RunOutcome outcome = wks::RunOutcome::Done;
    uint32_t exitCode = 0;
    std::string cause, domainKind;
    std::optional<int64_t> copyAge;
    // Both count only from --since on. A workstation with runs at 0 is a silent one.
    uint64_t runs = 0, failures = 0;
    // Kept apart from the last run: a workstation that failed and has since run well still appears
    // among the failures.
    std::optional<Failure> lastFailure;
    std::optional<std::pair<uint64_t, int64_t>> lastOffline; // time, copy age
};

// Everything the three output forms need. ReadJournal fills it through Take, one entry at a time,
// and the entries themselves are not kept; Json, Text and HtmlPage only read it.
struct Report {
    std::optional<uint64_t> sinceUs;
    uint64_t entries = 0;
    // The map's order by host and then user is the order of the workstation and silent lists, and
    // it also decides between equal times in the failure and offline lists.
    std::map<std::pair<std::string, std::string>, Workstation> workstations; // (host, user)
    DurationHistogram durations;
    // The sum of the workstations' failures since --since; it decides the exit code.
    uint64_t failuresFound = 0;
};

// A field's whole number, -1 when it is none.
int64_t Number(std::string_view text)
{
    // The limit of INT64_MAX leaves room for the signed result, so -1 can stand only for text that
    // is not a usable number.
    std::optional<uint64_t> value = wks::ParseDecimal<uint64_t>(text, 0, INT64_MAX);
    return value ? static_cast<int64_t>(*value) : -1;
}

// Reads the fields the report needs from the entry the journal stands on.
Entry ReadEntry(sd_journal *journal)
{
    Entry entry;
    sd_journal_get_realtime_usec(journal, &entry.timeUs);
    const void *data = nullptr;
    size_t length = 0;
    // Each field arrives as NAME=value with a length and no terminating zero. The memory belongs
    // to the journal and holds only until the next read, so the values are copied into the entry's
    // strings.
    SD_JOURNAL_FOREACH_DATA(journal, data, length)
    {
        std::string_view field(static_cast<const char *>(data), length);
        // The split is at the first equals sign, so a value may hold more of them:
        // DESKREFRESH_CAUSE=a=b gives the cause "a=b".
        size_t equals = field.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view name = field.substr(0, equals);
        std::string_view value = field.substr(equals + 1, std::min(field.size() - equals - 1, FIELD_VALUE_MAX));
        if (name == "MESSAGE_ID") {
            entry.outcome = wks::RunOutcomeFromMessageId(value);
            continue;
        }
        // The journal adds this field itself. It is kept aside, because whether it is needed shows
        // only after all the fields have been seen.
        if (name == "_HOSTNAME") {
            entry.hostname = value;
            continue;
        }
        constexpr std::string_view PREFIX = "DESKREFRESH_";
        if (name.substr(0, PREFIX.size()) != PREFIX)
            continue;
        name.remove_prefix(PREFIX.size());
        if (name == "KIND")
            entry.kind = value;
        else if (name == "HOST")
            entry.host = value;
        else if (name == "USER")
            entry.user = value;
        else if (name == "CAUSE")
            entry.cause = value;
        else if (name == "DOMAIN_KIND")
            entry.domainKind = value;
        else if (name == "STEP")
            entry.step = value;
        else if (name == "EXIT_CODE") {
            int64_t code = Number(value);
            // A code that is no number or does not fit 32 bits is reported as 0; the outcome, not
            // this code, decides whether the run counts as a failure.
            entry.exitCode = code < 0 || code > UINT32_MAX ? 0 : static_cast<uint32_t>(code);
        } else if (name == "COPY_AGE") {
            if (int64_t age = Number(value); age >= 0)
                entry.copyAge = age;
        } else if (name == "DURATION_MS") {
            if (int64_t ms = Number(value); ms >= 0)
                entry.durationMs = ms;
        }
    }
    // This has to wait until after the loop, since the fields come in no promised order and the
    // entry's own HOST goes before the journal's host name.
    if (entry.host.empty())
        entry.host = entry.hostname;
    return entry;
}

bool IsFailure(wks::RunOutcome outcome)
{
    // A refused run counts as a failure everywhere in the report, the exit code included; a run
    // from the offline copy does not.
    return outcome == wks::RunOutcome::Failed || outcome == wks::RunOutcome::Refused;
}

// Takes one entry into the report. A session's entry counts only where the session failed
// in a step of its own: its refresh has an entry of its own, and a session that went well
// says nothing its refresh's entry does not.
void Take(Report &report, const Entry &entry)
{
    if (!entry.outcome)
        return;
    bool session = entry.kind == "session";
    if (session && (!IsFailure(*entry.outcome) || entry.step == "refresh"))
        return;
    // Counted before the --since test, so the report's number of entries can be greater than the
    // sum of the runs.
    ++report.entries;
    // Creates the workstation even for an entry older than --since. That is how a silent one
    // becomes known: it has a last run but no runs counted. Without --since, each workstation here
    // has at least one run and the silent list is empty.
    Workstation &station = report.workstations[{entry.host, entry.user}];
    station.lastAnyUs = std::max(station.lastAnyUs, entry.timeUs);
    // An entry exactly at --since still counts as a run.
    if (report.sinceUs && entry.timeUs < *report.sinceUs)
        return;
    ++station.runs;
    // A session's entry can reach this point only as a failure. Its duration is left out, so the
    // percentiles describe refreshes alone.
    if (!session && entry.durationMs)
        report.durations.Add(*entry.durationMs);
    // Folders are read one after the other, so entries can arrive out of time order and the times
    // must be compared. With equal times the entry read later wins. The fields are replaced as a
    // set, so a report row does not mix two runs.
    if (entry.timeUs >= station.lastUs) {
        station.lastUs = entry.timeUs;
        station.outcome = *entry.outcome;
        station.exitCode = entry.exitCode;
        station.cause = entry.cause;
        station.domainKind = entry.domainKind;
        station.copyAge = entry.copyAge;
    }
    if (IsFailure(*entry.outcome)) {
        ++station.failures;
        ++report.failuresFound;
        if (!station.lastFailure || entry.timeUs >= station.lastFailure->timeUs)
            station.lastFailure = Failure{entry.timeUs, entry.exitCode, entry.cause};
    }
    // An offline run without a usable copy age is kept with age 0, so it is still listed, as "0
    // min" old.
    if (*entry.outcome == wks::RunOutcome::Offline && (!station.lastOffline || entry.timeUs >= station.lastOffline->first))
        station.lastOffline = std::pair{entry.timeUs, entry.copyAge.value_or(0)};
}

// Reads every entry of the four kinds from one journal: the folder's files, or the local
// journal when folder is empty. False with *why when it cannot be opened.
bool ReadJournal(Report &report, const std::string &folder, std::string *why)
{
    sd_journal *journal = nullptr;
    int result = 0;
    if (folder.empty()) {
        result = sd_journal_open(&journal, 0);
    } else {
        std::error_code error;
        // The error_code form does not throw: a path that is missing or cannot be examined ends
        // here too, with this message instead of the journal library's.
        if (!fs::is_directory(folder, error)) {
            *why = "the journal folder " + folder + " is not a folder";
            return false;
        }
        result = sd_journal_open_directory(&journal, folder.c_str(), 0);
    }
    // The journal functions return a negative errno value, hence the changed sign for strerror
    // here and below.
    if (result < 0) {
        *why = "cannot open the journal" + (folder.empty() ? std::string() : " in " + folder) + ": " +
               std::strerror(-result);
        return false;
    }
    for (wks::RunOutcome outcome : {wks::RunOutcome::Done, wks::RunOutcome::Offline, wks::RunOutcome::Failed,
                                    wks::RunOutcome::Refused}) {
        // Matches on the same field are alternatives, so the four together select entries with any
        // of these ids. There is no limit on time: Take needs the entries older than --since to
        // find the silent workstations.
        std::string match = "MESSAGE_ID=" + std::string(wks::RunOutcomeMessageId(outcome));
        sd_journal_add_match(journal, match.data(), match.size());
    }
    int step = 0;
    // A positive result means an entry was reached, 0 the end of the journal and a negative one an
    // error. ReadEntry must run before the next step, as it reads the entry the journal stands on.
    while ((step = sd_journal_next(journal)) > 0)
        Take(report, ReadEntry(journal));
    // Closed before the result is examined, so the error path releases the journal too. After an
    // error the report holds the entries read so far; CommandFleet then stops without printing it.
    sd_journal_close(journal);
    if (step < 0) {
        *why = "cannot read the journal" + (folder.empty() ? std::string() : " in " + folder) + ": " +
               std::strerror(-step);
        return false;
    }
    return true;
}

// "2027-01-03T09:12:00Z" for microseconds since 1970-01-01 UTC.
std::string TimeText(uint64_t us)
{
    // Whole seconds only: the fraction is cut, not rounded.
    time_t seconds = static_cast<time_t>(us / 1000000);
    struct tm utc {};
    if (gmtime_r(&seconds, &utc) == nullptr)
        return "?";
    // Even the largest 64-bit count of microseconds falls in a year of six digits, 22 characters
    // in this format, so the buffer is large enough.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A time of RFC 3339 ("2027-01-03T09:12:00Z", "2027-01-03T10:12:00+01:00", fractions of a
// second allowed) or a date ("2027-01-03", its midnight in UTC); nullopt for anything else.
std::optional<uint64_t> ParseTime(const std::string &text)
{
    // Reads exactly count digits, or gives -1 when the text ends too soon or holds something else.
    // The range tests below refuse -1 together with other bad values.
    auto digits = [&](size_t at, size_t count) -> int {
        if (at + count > text.size())
            return -1;
        int value = 0;
        for (size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9')
                return -1;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
    // The order matters: a day that passed its test proves that the text has at least 10
    // characters, and only then are positions 4 and 7 looked at. The seconds do the same for
    // positions 13 and 16 further down.
    if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    int hour = 0, minute = 0, second = 0;
    int64_t offset = 0;
    if (text.size() > 10) {
        if (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
            return std::nullopt;
        hour = digits(11, 2);
        minute = digits(14, 2);
        second = digits(17, 2);
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 60 || text[13] != ':' ||
            text[16] != ':')
            return std::nullopt;
        size_t at = 19;
        // The fraction is checked but its value is dropped, so 09:12:00.9 means 09:12:00. A point
        // without a digit after it is refused.
        if (at < text.size() && text[at] == '.') {
            ++at;
            size_t first = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            if (at == first)
                return std::nullopt;
        }
        // A time must end in a zone, and the length tests allow nothing after it. A time of day
        // without Z or an offset is refused, so no local time zone is ever assumed.
        if (at + 1 == text.size() && (text[at] == 'Z' || text[at] == 'z')) {
        } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
            int offsetHours = digits(at + 1, 2), offsetMinutes = digits(at + 4, 2);
            if (offsetHours < 0 || offsetHours > 23 || offsetMinutes < 0 || offsetMinutes > 59)
                return std::nullopt;
            // Seconds east of UTC: +01:00 gives 3600, and taking it away below turns 10:12 into
            // 09:12 UTC.
            offset = (offsetHours * 60 + offsetMinutes) * 60 * (text[at] == '+' ? 1 : -1);
        } else {
            return std::nullopt;
        }
    }
    struct tm utc {};
    utc.tm_year = year - 1900;
    utc.tm_mon = month - 1;
    utc.tm_mday = day;
    utc.tm_hour = hour;
    utc.tm_min = minute;
    utc.tm_sec = second;
    // timegm reads the fields as UTC whatever the local zone, and writes them back normalized. 30
    // February 2027 becomes 2 March, so the day no longer equals the one given, which the next
    // test relies on.
    time_t seconds = timegm(&utc);
    if (utc.tm_mday != day) // 2027-02-30 and the like
        return std::nullopt;
    int64_t at = static_cast<int64_t>(seconds) - offset;
    // An offset can move a time in the first hours of 1970 before the epoch:
    // 1970-01-01T00:30:00+01:00 gives 1800 - 3600 = -1800, which the unsigned result cannot hold.
    if (at < 0)
        return std::nullopt;
    return static_cast<uint64_t>(at) * 1000000;
}

// Calls fn for either the workstations with runs or the silent ones, in the map's order. Each
// workstation belongs to exactly one of the two groups, so the two calls in each output form cover
// all of them once.
template <typename Fn> void EachWorkstation(const Report &report, bool silent, Fn &&fn)
{
    for (const auto &[key, station] : report.workstations)
        if ((station.runs == 0) == silent)
            fn(key.first, key.second, station);
}

// The failures (the last of each workstation and user), newest first.
std::vector<std::pair<std::pair<std::string, std::string>, Failure>> Failures(const Report &report)
{
    std::vector<std::pair<std::pair<std::string, std::string>, Failure>> failures;
    for (const auto &[key, station] : report.workstations)
        if (station.lastFailure)
            failures.emplace_back(key, *station.lastFailure);
    // The sort is stable, so failures at the same time stay in order of host and user and the
    // output does not vary between calls.
    std::stable_sort(failures.begin(), failures.end(),
                     [](const auto &a, const auto &b) { return a.second.timeUs > b.second.timeUs; });
    return failures;
}

// The last run from the offline copy of each workstation and user, newest first: the key, then the
// time and the copy's age in seconds. It is listed even when a later run reached the domain.
std::vector<std::pair<std::pair<std::string, std::string>, std::pair<uint64_t, int64_t>>>
Offline(const Report &report)
{
    std::vector<std::pair<std::pair<std::string, std::string>, std::pair<uint64_t, int64_t>>> offline;
    for (const auto &[key, station] : report.workstations)
        if (station.lastOffline)
            offline.emplace_back(key, *station.lastOffline);
    std::stable_sort(offline.begin(), offline.end(),
                     [](const auto &a, const auto &b) { return a.second.first > b.second.first; });
    return offline;
}

void OptionalNumber(JsonWriter &out, std::optional<int64_t> value)
{
    // A missing value becomes null, so a reader can tell it from a real 0. The lower bound keeps a
    // negative number from turning into a huge unsigned one.
    if (value)
        out.Number(static_cast<uint64_t>(std::max<int64_t>(*value, 0)));
    else
        out.Null();
}

std::string Json(const Report &report)
{
    JsonWriter out;
    out.BeginObject();
    out.Key("version");
    out.Number(JSON_VERSION);
    out.Key("since");
    if (report.sinceUs)
        out.String(TimeText(*report.sinceUs));
    else
        out.Null();
    out.Key("entries");
    out.Number(report.entries);
    out.Key("workstations");
    out.BeginArray();
    EachWorkstation(report, false, [&](const std::string &host, const std::string &user, const Workstation &s) {
        out.BeginObject();
        out.Key("host");
        out.String(host);
        out.Key("user");
        out.String(user);
        out.Key("last_time");
        out.String(TimeText(s.lastUs));
        out.Key("outcome");
        out.String(wks::RunOutcomeName(s.outcome));
        out.Key("exit_code");
        out.Number(s.exitCode);
        out.Key("cause");
        // An empty cause or domain kind is written as null here, while the failures list below
        // writes its cause as a string even when it is empty.
        if (s.cause.empty())
            out.Null();
        else
            out.String(s.cause);
        out.Key("domain_kind");
        if (s.domainKind.empty())
            out.Null();
        else
            out.String(s.domainKind);
        out.Key("copy_age");
        OptionalNumber(out, s.copyAge);
        out.Key("runs");
        out.Number(s.runs);
        out.Key("failures");
        out.Number(s.failures);
        out.EndObject();
    });
    out.EndArray();
    // On this level "failures" is a list with the last failure of each workstation and user;
    // inside a workstation the same key is the count of its failed runs.
    out.Key("failures");
    out.BeginArray();
    for (const auto &[key, failure] : Failures(report)) {
        out.BeginObject();
        out.Key("time");
        out.String(TimeText(failure.timeUs));
        out.Key("host");
        out.String(key.first);
        out.Key("user");
        out.String(key.second);
        out.Key("exit_code");
        out.Number(failure.exitCode);
        out.Key("cause");
        out.String(failure.cause);
        out.EndObject();
    }
    out.EndArray();
    out.Key("offline");
    out.BeginArray();
    for (const auto &[key, offline] : Offline(report)) {
        out.BeginObject();
        out.Key("time");
        out.String(TimeText(offline.first));
        out.Key("host");
        out.String(key.first);
        out.Key("user");
        out.String(key.second);
        out.Key("copy_age");
        out.Number(static_cast<uint64_t>(std::max<int64_t>(offline.second, 0)));
        out.EndObject();
    }
    out.EndArray();
    out.Key("silent");
    out.BeginArray();
    EachWorkstation(report, true, [&](const std::string &host, const std::string &user, const Workstation &s) {
        out.BeginObject();
        out.Key("host");
        out.String(host);
        out.Key("user");
        out.String(user);
        out.Key("last_time");
        // lastUs is still 0 for a silent workstation, so the time has to come from lastAnyUs.
        out.String(TimeText(s.lastAnyUs));
        out.EndObject();
    });
    out.EndArray();
    out.Key("duration");
    out.BeginObject();
    out.Key("p50");
    OptionalNumber(out, report.durations.Percentile(0.50));
    out.Key("p95");
    OptionalNumber(out, report.durations.Percentile(0.95));
    out.EndObject();
    out.EndObject();
    return out.Text() + "\n";
}

// The two largest units, each cut down to a whole number: 93600 s gives "1 d 2 h", 5400 s "1 h 30
// min", and anything under a minute "0 min".
std::string AgeText(int64_t seconds)
{
    if (seconds >= 86400)
        return std::to_string(seconds / 86400) + " d " + std::to_string(seconds % 86400 / 3600) + " h";
    if (seconds >= 3600)
        return std::to_string(seconds / 3600) + " h " + std::to_string(seconds % 3600 / 60) + " min";
    return std::to_string(seconds / 60) + " min";
}

std::string DurationText(std::optional<int64_t> ms)
{
    return ms ? std::to_string(*ms) + " ms" : std::string("none");
}

std::string Text(const Report &report)
{
    std::ostringstream text;
    size_t active = 0, silent = 0;
    for (const auto &entry : report.workstations)
        (entry.second.runs > 0 ? active : silent) += 1;
    text << report.entries << " entries, " << active << " workstations and users with runs"
         << (report.sinceUs ? " since " + TimeText(*report.sinceUs) : std::string()) << ", " << report.failuresFound
         << " failed; duration p50 " << DurationText(report.durations.Percentile(0.50)) << ", p95 "
         << DurationText(report.durations.Percentile(0.95)) << "\n";
    EachWorkstation(report, false, [&](const std::string &host, const std::string &user, const Workstation &s) {
        text << VisibleText(host) << " " << VisibleText(user) << ": " << TimeText(s.lastUs) << " "
             << wks::RunOutcomeName(s.outcome) << " (exit " << s.exitCode << ")";
        // The copy's age appears only when the last run was an offline one; the HTML table shows
        // it whenever the entry carried one.
        if (s.outcome == wks::RunOutcome::Offline && s.copyAge)
            text << ", the copy " << AgeText(*s.copyAge) << " old";
        text << ", " << s.runs << (s.runs == 1 ? " run" : " runs") << ", " << s.failures
             << (s.failures == 1 ? " failure" : " failures") << "\n";
    });
    // One line for each workstation and user that failed, so there can be fewer lines than the
    // failed runs counted in the first line.
    for (const auto &[key, failure] : Failures(report))
        text << "failed: " << TimeText(failure.timeUs) << " " << VisibleText(key.first) << " "
             << VisibleText(key.second) << ": exit " << failure.exitCode << ": " << VisibleText(failure.cause) << "\n";
    for (const auto &[key, offline] : Offline(report))
        text << "offline copy: " << TimeText(offline.first) << " " << VisibleText(key.first) << " "
             << VisibleText(key.second) << ": the copy " << AgeText(offline.second) << " old\n";
    EachWorkstation(report, true, [&](const std::string &host, const std::string &user, const Workstation &s) {
        text << "silent: " << VisibleText(host) << " " << VisibleText(user) << ": last run " << TimeText(s.lastAnyUs)
             << "\n";
    });
    return text.str();
}

// Host, user, domain kind and cause come from journal fields and enter the page only through this
// function; a new column with such text has to use it as well.
std::string Html(std::string_view text) { return xdg::MarkupText(text, false); }

std::string HtmlPage(const Report &report)
{
    std::ostringstream page;
    // The policy allows inline styles and nothing else, so a script, picture, font or outside
    // style sheet added to the page would not load.
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         << "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
         << "<title>The fleet's runs</title><style>"
         << "body{font:14px/1.4 'Noto Sans',sans-serif;margin:24px;color:#222;max-width:1200px}"
         << "h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:22px 0 6px;border-bottom:1px solid #ccc}"
         << "table{border-collapse:collapse;width:100%}td,th{border:1px solid #ddd;padding:4px 8px;"
         << "vertical-align:top;text-align:left}th{background:#f2f2f2}.sub{color:#555}"
         << ".failed,.refused{color:#9b1c1c}.offline{color:#8a5a00}</style></head><body>\n";
    size_t active = 0;
    for (const auto &entry : report.workstations)
        active += entry.second.runs > 0 ? 1 : 0;
    page << "<h1>The fleet's runs</h1><div class=\"sub\">" << report.entries << " entries &middot; " << active
         << " workstations and users with runs";
    if (report.sinceUs)
        page << " since " << TimeText(*report.sinceUs);
    page << " &middot; " << report.failuresFound << " failed &middot; duration p50 "
         << DurationText(report.durations.Percentile(0.50)) << ", p95 "
         << DurationText(report.durations.Percentile(0.95)) << "</div>\n";
    page << "<h2>Workstations</h2><table><tr><th>host</th><th>user</th><th>last run</th><th>outcome</th>"
            "<th>exit</th><th>domain</th><th>runs</th><th>failures</th><th>cause</th></tr>\n";
    EachWorkstation(report, false, [&](const std::string &host, const std::string &user, const Workstation &s) {
        // The outcome's name is also the cell's CSS class. The colours apply only while the names
        // match the .failed, .refused and .offline rules above.
        std::string outcome(wks::RunOutcomeName(s.outcome));
        page << "<tr><td>" << Html(host) << "</td><td>" << Html(user) << "</td><td>" << TimeText(s.lastUs)
             << "</td><td class=\"" << outcome << "\">" << outcome << "</td><td>" << s.exitCode << "</td><td>"
             << Html(s.domainKind) << (s.copyAge ? " (copy " + AgeText(*s.copyAge) + " old)" : std::string())
             << "</td><td>" << s.runs << "</td><td>" << s.failures << "</td><td>" << Html(s.cause) << "</td></tr>\n";
    });
    page << "</table>\n<h2>Failures</h2><table><tr><th>time</th><th>host</th><th>user</th><th>exit</th>"
            "<th>cause</th></tr>\n";
    for (const auto &[key, failure] : Failures(report))
        page << "<tr><td>" << TimeText(failure.timeUs) << "</td><td>" << Html(key.first) << "</td><td>"
             << Html(key.second) << "</td><td>" << failure.exitCode << "</td><td>" << Html(failure.cause)
             << "</td></tr>\n";
    page << "</table>\n<h2>From the offline copy</h2><table><tr><th>time</th><th>host</th><th>user</th>"
            "<th>the copy's age</th></tr>\n";
    for (const auto &[key, offline] : Offline(report))
        page << "<tr><td>" << TimeText(offline.first) << "</td><td>" << Html(key.first) << "</td><td>"
             << Html(key.second) << "</td><td>" << AgeText(offline.second) << "</td></tr>\n";
    page << "</table>\n<h2>Silent" << (report.sinceUs ? " since " + TimeText(*report.sinceUs) : std::string())
         << "</h2><table><tr><th>host</th><th>user</th><th>last run</th></tr>\n";
    EachWorkstation(report, true, [&](const std::string &host, const std::string &user, const Workstation &s) {
        page << "<tr><td>" << Html(host) << "</td><td>" << Html(user) << "</td><td>" << TimeText(s.lastAnyUs)
             << "</td></tr>\n";
    });
    page << "</table>\n</body></html>\n";
    return page.str();
}

} // namespace

// Checks all options before any journal is opened, reads the folders into one report, and writes
// it in a single form. Nothing goes to standard output until every folder has been read.
int CommandFleet(const Words &words)
{
    int exitCode = 0;
    // The option reader refuses a repeated option; --journal may be given many times.
    Words rest;
    std::vector<std::string> folders;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        // A --journal that is the last word has no folder to take; it falls through to the option
        // reader, which knows the option as one that needs a value.
        if (word == "--journal" && i + 1 < words.size()) {
            folders.push_back(words[++i]);
        } else if (word.rfind("--journal=", 0) == 0) {
            folders.push_back(word.substr(10));
        } else if (word == "--") {
            // The double dash and all that follows go on unchanged, so a --journal after it is not
            // taken as an option here.
            rest.insert(rest.end(), words.begin() + static_cast<long>(i), words.end());
            break;
        } else {
            rest.push_back(word);
        }
    }
    std::optional<ParsedWords> options =
        ParseWords(rest, USAGE,
                   "  the runs of every workstation and user as the journal holds them (the local journal,\n"
                   "  or each --journal folder of journal files): the last run, failures with their cause,\n"
                   "  desktops from the offline copy, those silent since --since TIME (RFC 3339 or a date),\n"
                   "  the duration's p50 and p95; exit 0 without a failure, 1 with one, 2 on an error",
                   {{"json", 0, false}, {"html", 0, true}, {"since", 0, true}, {"journal", 0, true}}, &exitCode);
    if (!options)
        return exitCode;
    if (options->Has("journal"))
        folders.push_back(options->options.at("journal"));
    if (!options->operands.empty())
        return UsageError(USAGE);
    if (options->Has("json") && options->Has("html"))
        return Fail("choose one of --json and --html", EXIT_USAGE);
    if (options->Has("html") && options->options.at("html").empty())
        return Fail("--html needs a file name", EXIT_USAGE);
    // An empty name has to be refused before the default is added below, because ReadJournal takes
    // the empty string to mean the local journal.
    for (const std::string &folder : folders)
        if (folder.empty())
            return Fail("--journal needs a folder", EXIT_USAGE);
    Report report;
    if (options->Has("since")) {
        report.sinceUs = ParseTime(options->options.at("since"));
        if (!report.sinceUs)
            return Fail("--since takes a time as 2027-01-03T09:12:00Z or a date as 2027-01-03, not '" +
                            options->options.at("since") + "'",
                        EXIT_USAGE);
    }
    if (folders.empty())
        folders.push_back("");
    std::string why;
    // The folders add up in the same report, so a workstation found in several of them gets one
    // row. Entries are not compared with each other: one that is present in two folders counts
    // twice.
    for (const std::string &folder : folders)
        if (!ReadJournal(report, folder, &why))
            return Fail(why, EXIT_TROUBLE);
    if (options->Has("json")) {
        std::cout << Json(report);
    } else if (options->Has("html")) {
        if (!xdg::RenderWriteFile(options->options.at("html"), HtmlPage(report), &why))
            return Fail(why, EXIT_TROUBLE);
    } else {
        std::cout << Text(report);
    }
    // Only failures since --since count here, and the result is the same for all three output
    // forms.
    return report.failuresFound > 0 ? EXIT_FAILURE_FOUND : 0;
}

} // namespace deskctl
