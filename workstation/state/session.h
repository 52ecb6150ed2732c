// The session: the one in-memory image of the workstation state that a process works on
// while it holds the workstation, and its write-back when the last user lets go.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "state/image.h"
#include "state/recorded.h"

namespace wks {

// WKS_HOME/workstation.db and the lock file beside it.
std::filesystem::path StateDatabasePath();
std::filesystem::path StateLockPath();

// The thread that holds the open session (none when no session is open); only that thread
// ever finds its own ID here. Read by SessionLock.
extern std::atomic<std::thread::id> sessionHolder;

// SessionLock for a thread that does not hold the session: takes the lock, waiting.
std::unique_lock<std::recursive_mutex> SessionLockWait();

// Held by every service while it uses the session's image; recursive, so a service may
// call another. The thread that opens the session holds the lock from the opening to the
// end, so its own calls take nothing here (an empty guard); another thread of the process
// waits for that end, as another process does. A session is ended by the thread that
// opened it.
inline std::unique_lock<std::recursive_mutex> SessionLock()
{
    if (sessionHolder.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return {};
    return SessionLockWait();
}

// Adds a user to the session, opening it when it is the first: takes the workstation's
// lock (waiting while another process holds it), checks and reads the database. False,
// with one line for a person in *why, when the workstation is missing, damaged, foreign,
// newer, or its lock cannot be taken; nothing is created or changed then.
bool SessionAcquire(std::string *why);

// Drops a user; the last one writes the image back, if it changed, in one transaction and
// lets the lock go. discard: the session's changes are to be thrown away, as after a
// failed write-back (the last user then writes nothing). False when there was no user, or
// when the session ended without its changes (the database then keeps the state from
// before the session, *why says why).
bool SessionRelease(std::string *why, bool discard = false);

// Opens a session that creates a new workstation with these settings and an empty
// profile and store; its release writes the new database whole. False when the folder
// cannot be used or a workstation (sound or not) exists already.
bool SessionBeginCreate(const RecordedSettings &settings, std::string *why);

// Records the logged-on user (UTF-8, "" for nobody) in the open session. False when no
// session is open.
bool SessionRecordLogon(std::string_view userName);

// A number for the open session, different for every session the process opens; 0 when
// none is open. What holds for a whole run can be checked once per session by it.
uint64_t SessionSerial();

// The image of the open session, null when none is open. The caller holds SessionLock().
StateImage *SessionImage();

// The last committed state, read without the lock and without creating anything (all of
// it, or the settings and logon alone). nullopt, with *why, when there is no usable
// workstation.
std::optional<StateImage> StateReadCommitted(bool settingsOnly, std::string *why);

} // namespace wks
