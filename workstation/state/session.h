// The session: the one in-memory image of the workstation state that a process works on
// while it holds the workstation, and its write-back when the last user lets go.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <sys/single_threaded.h>

#include "state/image.h"
#include "state/recorded.h"

namespace wks {

// WKS_HOME/workstation.db.
std::filesystem::path StateDatabasePath();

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
//
// While the process has one thread, an open session can only be that thread's (the thread
// that opened it ends it), so the holder is not compared. A thread that appears while the
// session is open finds the process no longer single-threaded and the holder not its own,
// and waits for the lock, which the opening thread really holds.
inline std::unique_lock<std::recursive_mutex> SessionLock()
{
    std::thread::id holder = sessionHolder.load(std::memory_order_relaxed);
    if (holder != std::thread::id() && (__libc_single_threaded || holder == std::this_thread::get_id()))
        return {};
    return SessionLockWait();
}

// Adds a user to the session, opening it when it is the first: takes the workstation's
// lock (a lock on the workstation folder itself, so that nothing done to a file in it can
// let two writers in; waiting while another process holds it), clears drafts a dead
// `deskctl init` left, then has the engine check the whole database (or finds its seal
// holds) and reads it. False, with one line for a person in *why, when the workstation is
// missing, damaged, foreign, newer, unreadable, or its lock cannot be taken; nothing is
// created or changed then. A
// workstation that cannot be written (a read-only medium) opens: its reads work, and a
// change is refused at the write-back as read-only. recordsWhenAsked: a file whose seal
// holds is read as far as its settings, and its profile and store when SessionImage first
// asks for them (a run that asks for little reads little); else the whole image is there
// when this returns, and a session opened that way before is read in full now.
bool SessionAcquire(std::string *why, bool recordsWhenAsked = false);

// Drops a user; the last one writes the image back, if it changed, in one transaction and
// lets the lock go. The write-back is refused when the database was changed or replaced
// since the session read it. discard: the session's changes are to be thrown away (the
// last user then writes nothing). False when there was no user, or when the session ended
// without changes it had (the database then keeps the state from before the session, *why
// says why).
bool SessionRelease(std::string *why, bool discard = false);

// SessionRelease on behalf of a platform call of a run (the anchor block's release, the
// store's close); discardCause, when not empty, throws the changes away for that reason.
// When the session ends without changes it had, the reason goes to the journal and, as
// one line, to standard error ("program: file: could not save the run: reason"), so that
// a lost run is never silent. True when nothing was lost.
bool SessionReleaseForRun(std::string_view discardCause = {});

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

// The image of the open session once it holds the whole state, null before and when none
// is open; set by the session alone, while it holds its lock. Read by SessionImage.
extern StateImage *sessionImage;

// The image of the open session as far as it has been read (its settings and logon at
// least), null when none is open; as sessionImage.
extern StateImage *sessionSettingsImage;

// The whole image of the open session: reads the profile and the store of the state the
// session opened on when they were left for their first use. Null when no session is open,
// or when that read fails: the session then gives its changes up, and the run is told why.
StateImage *SessionImageRead();

// The image of the open session, null when none is open (or its state cannot be read). The
// caller holds SessionLock().
inline StateImage *SessionImage() { return sessionImage != nullptr ? sessionImage : SessionImageRead(); }

// The settings and logon of the open session's image (domainFile, codePage, logonUser,
// lastProfileHandle, domainController), without reading anything more; null when no
// session is open. The caller holds SessionLock().
inline StateImage *SessionSettings() { return sessionSettingsImage; }

// The last committed state, read without the lock and without creating anything (all of
// it, or the settings and logon alone). nullopt, with *why, when there is no usable
// workstation.
std::optional<StateImage> StateReadCommitted(bool settingsOnly, std::string *why);

} // namespace wks
