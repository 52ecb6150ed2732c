// A crash for the durability tests: a file layer over the engine's default one that counts
// the writes, syncs, truncations and deletions the engine asks for and, at the chosen one,
// performs no more of them and ends the process on the spot, as a kill or a power cut does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// One change the engine made to a file, as the layer recorded it.
struct CrashOperation {
    char kind = 0; // 'c' created (not counted), 'w' write, 't' truncation, 's' sync, 'd' deletion
    std::string path;
    int64_t offset = 0; // of a write; the new size of a truncation
    std::string data;   // of a write
};

// From now on the layer also records every operation (and every file it makes).
void CrashLayerRecord();

// What the layer recorded, as bytes that CrashOperationsRead turns back into the operations.
std::string CrashLayerRecorded();
std::vector<CrashOperation> CrashOperationsRead(const std::string &bytes);

// Does to the files what a process that the layer ended at operation crashAt had done:
// every recorded operation before it. False when a file cannot be changed.
bool CrashReplay(const std::vector<CrashOperation> &operations, uint64_t crashAt);

} // namespace crashtest
