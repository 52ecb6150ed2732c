// Test support: real journal files, written by systemd's own systemd-journal-remote from
// entries in the journal export format, for the readers of the journal to read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The journal-remote program of systemd-journal-remote, or the empty path when missing.
std::filesystem::path JournalRemoteProgram();

// One entry: when (microseconds since 1970-01-01 UTC), the host and its fields ("NAME=value";
// a value may hold line breaks).
struct ExportEntry {
    uint64_t realtimeUs = 0;
    std::string hostname;
    std::vector<std::string> fields;
};

// Appends one entry in the export format to text (a value with a line break in its binary
// form). seq numbers the entry's monotonic time.
void AppendExportEntry(std::string *text, const ExportEntry &entry, uint64_t seq);

// Writes the export-format text into the journal file (made with its folder) through
// systemd-journal-remote; "" when it worked, else what went wrong.
std::string WriteJournalFile(const std::filesystem::path &journalFile, const std::string &exportText);

} // namespace testsupport
