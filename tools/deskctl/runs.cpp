// deskctl runs: the record of the last runs, newest first, as lines or one JSON document;
// and how a run is shown, for this command and for status.
#include <cstdio>
#include <ctime>
#include <iostream>

#include "deskctl.h"
#include "json.h"
#include "state/session.h"

namespace deskctl {

namespace {

// Reads the newest runs from the state database and shows each either as one text line or as a
// JSON object. RunLine and RunJsonMembers are the two renderings; the status command uses both for
// its last run, so a change to either shows in two commands. Both get their times from TimeText.
// CommandRuns checks its words before it reads the database, and it prints the rows in the order
// RunsRead returns them, without sorting.
constexpr uint64_t RUNS_SHOWN = 10;
constexpr uint64_t RUNS_SHOWN_MAX = 1000000;

// "2026-12-24T01:41:20.123Z": a time of the record in UTC.
std::string TimeText(int64_t milliseconds)
{
    // The division drops the milliseconds, which the format below puts back from the remainder:
    // 1500 gives second 1 and ".500", shown as 1970-01-01T00:00:01.500Z.
    time_t seconds = static_cast<time_t>(milliseconds / 1000);
    struct tm utc {};
    // Negative times are turned away because division truncates toward zero and leaves a negative
    // remainder: -1500 would give second -1 and a fraction of -500. The "?" reaches JSON too, so a
    // reader of "started" or "ended" must expect it.
    if (milliseconds < 0 || gmtime_r(&seconds, &utc) == nullptr)
        return "?";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(milliseconds % 1000));
    return text;
}

} // namespace

std::string RunLine(const wks::RunRow &run)
{
    std::string took = std::to_string(run.endedMs - run.startedMs) + " ms";
    return "#" + std::to_string(run.id) + "  " + TimeText(run.startedMs) + "  " + took + "  " +
           wks::RunSummary(run);
}

// Writes members only: the caller opens the object before and closes it after, which lets runs put
// it into an array and status put it under "last_run".
void RunJsonMembers(JsonWriter &out, const wks::RunRow &run)
{
    out.Key("id");
    out.Number(static_cast<uint64_t>(run.id));
    out.Key("started");
    out.String(TimeText(run.startedMs));
    out.Key("ended");
    out.String(TimeText(run.endedMs));
    out.Key("user");
    out.String(run.user);
    out.Key("refresh");
    out.Bool(run.refresh);
    out.Key("exit_code");
    out.Number(run.exitCode);
    out.Key("applications");
    out.Number(run.applications);
    out.Key("objects_created");
    out.Number(run.objectsCreated);
    out.Key("folders_created");
    out.Number(run.foldersCreated);
    out.Key("objects_removed");
    out.Number(run.objectsRemoved);
    out.Key("folders_removed");
    out.Number(run.foldersRemoved);
    out.Key("failure");
    out.String(run.failure);
}

int CommandRuns(const Words &words)
{
    const char *usage = "runs [--json] [-n N]";
    int exitCode = 0;
    // The option -n is known by its long name, so the look-ups below ask for "count".
    std::optional<ParsedWords> parsed =
        ParseWords(words, usage,
                   "Shows the last N runs (10 unless told) with what each did, newest first.",
                   {{"json", 0, false}, {"count", 'n', true}}, &exitCode);
    if (!parsed)
        return exitCode;
    if (!parsed->operands.empty())
        return UsageError(usage);
    uint64_t count = RUNS_SHOWN;
    if (parsed->Has("count")) {
        std::optional<uint64_t> number = ParseNumber(parsed->options.at("count"), RUNS_SHOWN_MAX);
        if (!number)
            return Fail("-n takes a number of runs up to " + std::to_string(RUNS_SHOWN_MAX), EXIT_USAGE);
        count = *number;
    }
    std::string why;
    // An empty list is a success and means that no run is recorded; only a missing list is a
    // failure, with its reason in why.
    std::optional<std::vector<wks::RunRow>> runs = wks::RunsRead(wks::StateDatabasePath(), count, &why);
    if (!runs)
        return Fail(why);
    if (parsed->Has("json")) {
        JsonWriter out;
        out.BeginObject();
        out.Key("version");
        out.Number(JSON_VERSION);
        out.Key("runs");
        out.BeginArray();
        for (const wks::RunRow &run : *runs) {
            out.BeginObject();
            RunJsonMembers(out, run);
            out.EndObject();
        }
        out.EndArray();
        out.EndObject();
        std::cout << out.Text() << "\n";
        return 0;
    }
    for (const wks::RunRow &run : *runs)
        std::cout << RunLine(run) << "\n";
    // Only the text form says this in words; the JSON form shows the same case as an empty "runs"
    // array.
    if (runs->empty())
        std::cout << "(no run is recorded)\n";
    return 0;
}

} // namespace deskctl
