// The workstation database's tables as an image holds them: the layout a new file gets, the
// checks a read makes, reading every record into an image in one read transaction, and
// writing an image's changes inside an open transaction. Used by the database's own files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "state/database.h"

struct sqlite3;

namespace wks {

// Makes the tables of a new file and marks it as ours with this layout, inside an open
// transaction. False on an engine failure (the transaction must then be rolled back).
bool WriteLayout(sqlite3 *db);

// The layout the engine sees, once it has read its log; inside a read transaction. Ok,
// Foreign, Newer, or Damaged with *why.
DatabaseStatus CheckLayout(sqlite3 *db, std::string *why);

// The engine's check of every page, record and index (an index that lacks a row would
// let a write add a second row for one key). Ok, or its first finding in *why and the
// number of findings (up to limit) in *findings.
DatabaseStatus CheckIntegrity(sqlite3 *db, int limit, std::string *why, int *findings);

// The engine's count of commits by other connections; false on an engine failure.
bool DataVersion(sqlite3 *db, int64_t *version);

// Writes what the image's notes name (everything when whole) inside an open transaction;
// the settings unless the file holds them as they would be written (stored, as read).
// On failure the transaction holds part of the image and must be rolled back.
bool WriteImage(sqlite3 *db, const StateImage &image, bool whole, const SettingRows *stored = nullptr);

// How closely a read looks at the file before it reads the records.
enum class Scrutiny {
    Records,    // the records alone, as a view needs them
    Everything, // the engine's full check first, as before a write
};

// Reads the image inside one read transaction, so that it is one committed state: the
// layout, the engine's check when asked, the records, and the engine's count of commits
// (dataVersion, when given). sealed (with Everything): the file whose seal may stand in for
// the engine's check, when the file is byte for byte what the seal recorded; a file whose
// size and times are the sealed ones but whose bytes are not is Damaged. stored, when given,
// gets the settings rows held exactly as the write-back would write them. recordsLeft, when
// given (with sealed): a file whose seal holds is read as far as its settings, its profile
// and store being left for ReadRecords; *recordsLeft says whether they were. On failure
// *image is left as it was.
DatabaseStatus ReadTransaction(sqlite3 *db, Scrutiny scrutiny, bool settingsOnly, StateImage *image,
                               int64_t *dataVersion, std::string *why, const std::filesystem::path *sealed = nullptr,
                               SettingRows *stored = nullptr, bool *recordsLeft = nullptr);

// Reads the profile and the store into *image, which keeps its settings, inside one read
// transaction: the records that a ReadTransaction left, of the committed state it read
// (dataVersion, the engine's count it took). They are checked as that read would check them:
// a record that does not say what it should is Damaged. Unreadable when another program has
// committed since (the state read is gone). On failure *image is left as it was.
DatabaseStatus ReadRecords(sqlite3 *db, int64_t dataVersion, StateImage *image, std::string *why);

} // namespace wks
