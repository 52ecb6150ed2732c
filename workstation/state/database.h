// The workstation database, WKS_HOME/workstation.db: tells whether a file is ours and sound,
// reads it into an image, writes an image's changes back in one transaction, creates a new one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "state/image.h"

struct sqlite3;

namespace wks {

// Rows of the settings table: name, value.
using SettingRows = std::vector<std::pair<std::string, std::string>>;

// Marks the file as a workstation database (PRAGMA application_id) and its layout.
inline constexpr uint32_t STATE_APPLICATION_ID = 0x444B5354; // "DKST"
inline constexpr uint32_t STATE_SCHEMA_VERSION = 2;          // 2: the runs table
inline constexpr uint32_t STATE_SCHEMA_OLDEST = 1;           // the oldest layout still read and upgraded

enum class DatabaseStatus {
    Ok,
    Missing,    // no file
    Damaged,    // not a database, or a database of ours that the engine finds unsound
    Foreign,    // a database of some other program
    Newer,      // ours, with a layout newer than this program knows
    Unreadable, // the file cannot be opened or read here (permissions, an I/O error)
    Untrusted,  // the file, a side file or its folder could be changed by someone else
};

// One line for a person: what is wrong with the file.
std::string DatabaseStatusText(DatabaseStatus status, const std::filesystem::path &file);

// The same line with the detail that a failed open or check gave, where the status has one
// (what is damaged, what cannot be read, what others could write).
std::string DatabaseStatusLine(DatabaseStatus status, const std::filesystem::path &file,
                               const std::string &detail);

// Reads the last committed state of the file into *image (settingsOnly: the settings and
// the logon alone). Changes nothing the file holds (the engine may move its log into the
// file, as it does on any open). A file that is not a database or is another program's is
// recognised from its first bytes and never handed to the engine, so nothing is made
// beside it. Works on a read-only medium, and on a full disk, which has no room for the
// engine's shared-memory index (the read then waits for a session to end). On failure *image is left as it was and *why
// holds the detail. The connection of a settings read that could write is kept for the
// session that follows (StateDatabase::Open takes it), so that a run opens the file once.
DatabaseStatus DatabaseRead(const std::filesystem::path &file, bool settingsOnly,
                            StateImage *image, std::string *why);

// Opens the file for a view as DatabaseRead does (a read-only medium, a full disk) and calls
// read with the connection, which returns false on a failure of the engine. Ok, or what
// is wrong with the file (the engine's message in *why).
DatabaseStatus DatabaseViewRead(const std::filesystem::path &file, const std::function<bool(sqlite3 *)> &read,
                                std::string *why);

// What `deskctl check` asks: the header, the engine's full integrity check and a read of
// every record. Ok, or the status with the first fault in *why.
DatabaseStatus DatabaseCheck(const std::filesystem::path &file, std::string *why);

// The database as a session holds it from its read to its write-back. Keeping the one
// connection lets the write-back see whether anybody changed the file meanwhile.
class StateDatabase {
public:
    ~StateDatabase();
    StateDatabase(const StateDatabase &) = delete;
    StateDatabase &operator=(const StateDatabase &) = delete;

    // Opens the file for a session, on the connection the last settings read kept when the
    // path still names its file, and reads it into *image. Before anything can be written
    // the engine checks the whole file (indexes included): a file it finds unsound is
    // Damaged. A file whose seal holds stands in for that check, and is read as far as its
    // settings: its profile and store wait for ReadRecords (RecordsLeft). A file on a
    // read-only medium (or one this user may not write) opens for reading; its write-back is
    // then refused. On failure *image is left as it was.
    static DatabaseStatus Open(const std::filesystem::path &file, StateImage *image,
                               std::unique_ptr<StateDatabase> *opened, std::string *why);

    // True when the file cannot be written here (a read-only medium, or a full disk).
    bool ReadOnly() const { return readOnly_; }

    // True while the profile and the store of the state Open read are not in the image yet.
    bool RecordsLeft() const { return recordsLeft_; }

    // Reads the profile and the store that Open left into *image (its settings and their
    // changes kept), from the same committed state. Ok (at once when nothing was left), or
    // what is wrong (another program's commit since Open makes it Unreadable); on failure
    // *image is left as it was, and the records stay left.
    DatabaseStatus ReadRecords(StateImage *image, std::string *why);

    // Writes what changed in image (as its change notes say) in one transaction. True
    // when committed. False, with the file as it was, when the file is read-only, was
    // replaced or changed by anybody since Open read it, or the write failed.
    bool WriteChanges(const StateImage &image, std::string *why);

private:
    struct Connection;
    StateDatabase() = default;
    std::unique_ptr<Connection> connection_;
    std::filesystem::path file_;
    bool readOnly_ = false;
    bool noRoom_ = false;             // read-only because the disk has no room for the engine's index
    bool recordsLeft_ = false;        // the profile and store are still to be read
    int64_t dataVersion_ = 0;         // the engine's count of others' commits, as read
    uint64_t device_ = 0, inode_ = 0; // the file that was read
    SettingRows settingsRead_;        // the settings rows read that are stored as the write-back writes them
};

// Creates the file, which must not exist, holding all of image (mode 0600, write-ahead
// log). The file appears whole or not at all: it is made in a draft beside it (locked while
// it is made, so that DatabaseClearDrafts leaves it alone), whose log is moved into it, which
// is synced and read back in full, and only then linked into place. False, with one line in
// *why and nothing left behind, when it exists or any step fails (a full disk included).
bool DatabaseCreate(const std::filesystem::path &file, const StateImage &image, std::string *why);

// The service of the fault injection that counts the steps of DatabaseCreate, so that a test
// can fail a creation at each (a result > 0 fails that step with it as errno; <= 0 ends the
// process there with -result as its exit code).
inline constexpr char DATABASE_CREATE_SERVICE[] = "StateDatabaseCreate";

// Removes the drafts beside file (and their logs) that a DatabaseCreate which died left
// behind; drafts still being made are left alone. Cannot fail (what cannot be removed stays).
void DatabaseClearDrafts(const std::filesystem::path &file);

// Closes the connection the last settings read kept for a session, if any. Cannot fail.
void DatabaseCloseKept();

// Statements run on any workstation database by this process so far; tests watch it to
// see that a run's reads never reach the database.
uint64_t DatabaseStatementCount();

} // namespace wks
