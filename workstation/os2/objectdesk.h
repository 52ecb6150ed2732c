// What `deskctl init` needs of the object services beyond the platform's calls: the
// desktop folder itself, which lies in no folder.
#pragma once

#include <string_view>

#include "platform/os2def.h"

namespace wks {

// Creates the desktop folder "<WP_DESKTOP>" with this title in the open session. Returns
// its handle, or 0 when no session is open or a desktop exists already.
HOBJECT ObjectsCreateDesktop(std::string_view title);

} // namespace wks
