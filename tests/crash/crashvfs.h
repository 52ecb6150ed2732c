// A crash for the durability tests: a file layer over the engine's default one that counts
// the writes, syncs, truncations and deletions the engine asks for and, at the chosen one,
// performs no more of them and ends the process on the spot, as a kill or a power cut does.
#pragma once

#include <cstdint>

namespace crashtest {

// The exit code of a process the layer ended.
inline constexpr int CRASH_EXIT_CODE = 86;

// Makes the layer the engine's default file layer of this process, every connection opened
// from now on going through it. crashAt: the operation (counted from 1) at which the process
// ends with CRASH_EXIT_CODE before performing it; 0 counts without ending. False when the
// layer cannot be registered.
bool CrashLayerInstall(uint64_t crashAt);

// The operations counted so far.
uint64_t CrashLayerOperations();

} // namespace crashtest
