// The heap of the system (DosAllocMem/DosFreeMem): what tests read of it.
#pragma once

#include <cstdint>

namespace wks {

// Heap blocks of DosAllocMem not yet given back with DosFreeMem. Cannot fail.
int64_t AllocationsOutstanding();

} // namespace wks
