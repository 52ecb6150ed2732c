// Test support: journal files written by systemd-journal-remote from the export format.
#include "support/journalfiles.h"

#include <cstdio>
#include <fstream>

#include "support/programs.h"

namespace testsupport {

namespace fs = std::filesystem;

fs::path JournalRemoteProgram()
{
    for (const char *candidate : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"})
        if (fs::exists(candidate))
            return candidate;
    return {};
}

void AppendExportEntry(std::string *text, const ExportEntry &entry, uint64_t seq)
{
    *text += "__REALTIME_TIMESTAMP=" + std::to_string(entry.realtimeUs) + "\n";
    *text += "__MONOTONIC_TIMESTAMP=" + std::to_string(seq + 1) + "\n";
    *text += "_BOOT_ID=5e8c0d2b0f7e4c4fa1d2b3c4d5e6f708\n";
    if (!entry.hostname.empty())
        *text += "_HOSTNAME=" + entry.hostname + "\n";
    for (const std::string &field : entry.fields) {
        size_t equals = field.find('=');
        if (field.find('\n') == std::string::npos) {
            *text += field + "\n";
            continue;
        }
        // NAME, a line break, the value's size as 64 bits little-endian, the value, a line break.
        std::string value = field.substr(equals + 1);
        *text += field.substr(0, equals) + "\n";
        uint64_t size = value.size();
        for (int i = 0; i < 8; ++i)
            *text += static_cast<char>((size >> (8 * i)) & 0xff);
        *text += value + "\n";
    }
    *text += "\n";
}

std::string WriteJournalFile(const fs::path &journalFile, const std::string &exportText)
{
    fs::path program = JournalRemoteProgram();
    if (program.empty())
        return "systemd-journal-remote is not installed (scripts/install-deps)";
    std::error_code error;
    fs::create_directories(journalFile.parent_path(), error);
    fs::path input = journalFile.parent_path() / (journalFile.filename().string() + ".export");
    {
        std::ofstream out(input, std::ios::binary);
        out << exportText;
        if (!out)
            return "cannot write " + input.string();
    }
    // journal-remote reads the export format from a file given as "-" on standard input; a
    // shell gives it the file.
    ProgramResult written = RunProgram("/bin/sh", {"-c", "exec \"$0\" --output=\"$1\" - < \"$2\"", program.string(),
                                                   journalFile.string(), input.string()});
    fs::remove(input, error);
    if (written.exitCode != 0)
        return "systemd-journal-remote exited " + std::to_string(written.exitCode) + ": " + written.err;
    return "";
}

} // namespace testsupport
