// Opening the workstation database through the engine: the header read before the engine
// sees a file, what an engine failure means, a connection shared or taken alone on a full
// disk, and the connection a settings read keeps for the session that follows. Used by the
// database's own files alone.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "state/database.h"
#include "state/sqlitehandle.h"

namespace wks {

// What an engine failure of db (null: out of memory) means: the file's content is unsound
// (Damaged), or it cannot be read here (Unreadable); *why gets the engine's message. The
// failure's code is kept for WantsRoom.
DatabaseStatus EngineFailure(sqlite3 *db, std::string *why);

// Forgets the failure EngineFailure kept in this thread. Cannot fail.
void EngineFailureReset();

// True when the last failure EngineFailure met in this thread was for want of room for the
// engine's shared-memory index beside the file: a full disk (or one that failed).
bool WantsRoom();

// How a connection shares the file with others.
enum class Sharing {
    Shared, // through the engine's shared-memory index beside the file, as every connection does
    // Without that index, which a full disk has no room for: the connection takes the file
    // for itself, and is only opened while no session can write (see FolderShare).
    Alone,
};

// Opens file through the engine, once it is trusted and its header says it is ours: for
// reading and writing where this process may write, else for reading alone (*readOnly).
DatabaseStatus OpenEngine(const std::filesystem::path &file, Database *opened, bool *readOnly, std::string *why,
                          Sharing sharing = Sharing::Shared);

// Whether this process may write the file and make the engine's side files beside it.
bool Writable(const std::filesystem::path &file);

// The file's path as the path of an engine URI: every byte but the unreserved ones and '/'
// escaped.
std::string UriPath(const std::filesystem::path &file);

// True when something (a file, a link) lies at path.
bool PathPresent(const std::string &path);

// A shared lock on the workstation folder, against the exclusive one that every session
// holds: while it is held no session runs, so a connection may take the file alone. Taken
// within the engine's busy time-out (a session of this very process would never let go).
class FolderShare {
public:
    explicit FolderShare(const std::filesystem::path &folder);
    ~FolderShare();
    FolderShare(const FolderShare &) = delete;
    FolderShare &operator=(const FolderShare &) = delete;
    bool Held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// Opens the file for a view: shared, else, when a full disk leaves no room for the engine's
// shared-memory index, alone while *share keeps the sessions out. The read is tried
// through the connection (read returns the status): what a view reads never depends on
// whether there was room.
DatabaseStatus OpenForView(const std::filesystem::path &file, Database *db, std::unique_ptr<FolderShare> *share,
                           const std::function<DatabaseStatus(sqlite3 *)> &read, std::string *why);

// Keeps db, the connection a settings read of file used, for the session that follows, in
// place of any kept before. Cannot fail.
void KeepConnection(const std::filesystem::path &file, Database db);

// The session's connection to file: the kept one when it may serve (the file and its side
// files are still trusted and may still be written), else a new one as OpenEngine opens it.
DatabaseStatus OpenForSession(const std::filesystem::path &file, Database *opened, bool *readOnly, std::string *why);

} // namespace wks
