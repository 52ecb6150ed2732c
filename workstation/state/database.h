// The workstation database, WKS_HOME/workstation.db: checks that a file is ours, reads it
// into an image, writes an image's changes back in one transaction, creates a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "state/image.h"

namespace wks {

// Marks the file as a workstation database (PRAGMA application_id) and its layout.
inline constexpr uint32_t STATE_APPLICATION_ID = 0x444B5354;  // "DKST"
inline constexpr uint32_t STATE_SCHEMA_VERSION = 2;  // 2: the runs table
inline constexpr uint32_t STATE_SCHEMA_OLDEST = 1;   // the oldest layout still read and upgraded

enum class DatabaseStatus {
    Ok,
    Missing,   // no file
    Damaged,   // not a database, or a database of ours that cannot be read
    Foreign,   // a database of some other program
    Newer,     // ours, with a layout newer than this program knows
};

// One line for a person: what is wrong with the file.
std::string DatabaseStatusText(DatabaseStatus status, const std::filesystem::path &file);

// Reads the file into *image (settingsOnly: the settings and the logon alone). Opens the
// file read-only and never creates or changes anything; a foreign or damaged file is
// recognised from its header before the database engine sees it. On failure *image is
// left as it was and *why holds the detail.
DatabaseStatus DatabaseRead(const std::filesystem::path &file, bool settingsOnly,
                            StateImage *image, std::string *why);

// Writes what changed in image (as its change notes say) into the file in one
// transaction. True when committed; false, with nothing written, when the file is no
// longer a sound workstation database or the write failed.
bool DatabaseWriteChanges(const std::filesystem::path &file, const StateImage &image,
                          std::string *why);

// Creates the file, which must not exist, holding all of image (mode 0600, write-ahead
// log). The file appears whole or not at all. False when it exists or cannot be made.
bool DatabaseCreate(const std::filesystem::path &file, const StateImage &image, std::string *why);

// Statements run on any workstation database by this process so far; tests watch it to
// see that a run's reads never reach the database.
uint64_t DatabaseStatementCount();

} // namespace wks
