// The requester's list of a user's assigned applications, which the requester module
// UPMLAN exports as I_NETUSERGETALLAPPS.
#pragma once

#include <cstdint>

namespace wks {

// Fills the 16384-byte buffer with one 12-byte entry per application assigned to the user
// (code-page text; compared without regard to case), in the domain file's order, and sets
// *count. A queued crafted reply answers first, exactly as given. The server is null, the
// logon server or the domain controller. Returns 0; or, writing nothing,
// NERR_UserNotFound, NERR_InvalidComputer, NERR_BufTooSmall (more than 1365 applications),
// NERR_WkstaNotStarted, NERR_DomainFileFaulty, ERROR_INVALID_PARAMETER, or an injected fault.
uint16_t RequesterGetAllApps(const char *server, const char *userName, uint8_t *buffer, uint16_t *count);

} // namespace wks
