// Setting a workstation up and logging a user on: the calls behind `deskctl init`,
// `deskctl logon` and the first logon of `deskctl session`.
#pragma once

#include <string>
#include <string_view>

#include "state/recorded.h"

namespace wks {

// The title of the desktop folder a new workstation starts with.
inline constexpr char SETUP_DESKTOP_TITLE[] = "Desktop";

enum class SetupOutcome {
    Made,    // a new workstation with its desktop and system folders is written
    Existed, // another process (or an earlier run) made one in WKS_HOME first: nothing made
    Failed,  // nothing made or left behind; *why says why
};

// Makes a new workstation in WKS_HOME with these settings: its database, the desktop and the
// three locked system folders, written in one go. A set-up that fails leaves no folder or
// file of its own behind. Existed (with the reason in *why) when a workstation, sound or
// not, is there already, also one that another process finished while this one waited for
// the workstation's lock: the caller that only needs a workstation can go on with that one.
// "the desktop could not be made" and "the workstation could not be written: REASON" are
// the reasons of a failure after the database was begun.
SetupOutcome WorkstationSetUp(const RecordedSettings &settings, std::string *why);

enum class LogonOutcome {
    LoggedOn,    // the user is recorded as the logged-on user
    Unusable,    // the workstation cannot be opened; *why
    NotRecorded, // the logon could not be written; *why
    NoDomain,    // no domain is in effect
    UnknownUser, // the domain does not know the user (or cannot be read); *domain names it
};

// Records user as the logged-on user in one session of the workstation (waiting for a run
// that holds it), once the domain in effect knows the user. *domain is the domain in effect
// (a file's path or the directory's URLs) for UnknownUser; *why the reason for Unusable and
// NotRecorded.
LogonOutcome WorkstationLogon(std::string_view user, std::string *domain, std::string *why);

} // namespace wks
