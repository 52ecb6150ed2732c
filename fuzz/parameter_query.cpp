// Fuzz target: the parameter query over a fuzzed domain file and buffer size; every reply
// it gives must lie inside the buffer, and the size it asks for must be enough.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/lanapi.h"

namespace {

uint32_t Le32(const uint8_t *at) { return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24); }

// Every pointer field of the reply leads to a terminated text inside the buffer.
void CheckReply(const std::vector<uint8_t> &buffer, ULONG used, ULONG recordCount)
{
    if (static_cast<uint64_t>(recordCount) * PARAMETER_RECORD_SIZE > used || used > buffer.size())
        __builtin_trap();
    for (ULONG i = 0; i < recordCount; ++i) {
        for (size_t field : {PARAMETER_RECORD_NAME, PARAMETER_RECORD_VALUE}) {
            uint32_t offset = Le32(buffer.data() + i * PARAMETER_RECORD_SIZE + field);
            bool terminated = false;
            for (size_t at = offset; offset != 0 && at + 1 < used; at += 2)
                if (buffer[at] == 0 && buffer[at + 1] == 0) {
                    terminated = true;
                    break;
                }
            if (offset == 0 || !terminated)
                __builtin_trap();
        }
    }
}

} // namespace

// Input: two bytes of buffer size, then the domain document. The query asks for
// application A at domain level and for user u.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const std::string file = "/tmp/fuzz-domain-" + std::to_string(getpid()) + ".toml";
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data + 2), static_cast<std::streamsize>(size - 2));
    setenv("WKS_DOMAIN", file.c_str(), 1);
    setenv("WKS_CODEPAGE", "850", 1);
    ULONG bufferSize = data[0] | (data[1] << 8);
    const UniChar appId[] = {'A', 0};
    const UniChar user[] = {'u', 0};
    for (const UniChar *userName : {static_cast<const UniChar *>(nullptr), user}) {
        std::vector<uint8_t> buffer(bufferSize);
        ULONG reference = 0, recordCount = 0, reserved = 0, sizeNeeded = bufferSize;
        APIRET result = NetZrQueryAppParameters("\\\\DC", &reference, appId, userName, NETZR_QUERY_ONE, NETZR_QUERY_FIELDS, buffer.data(),
                                                bufferSize, &recordCount, &reserved, &sizeNeeded, 0);
        if (result == NERR_BufTooSmall) {
            if (sizeNeeded <= bufferSize)
                __builtin_trap();
            buffer.assign(sizeNeeded, 0);
            bufferSize = sizeNeeded;
            result = NetZrQueryAppParameters("\\\\DC", &reference, appId, userName, NETZR_QUERY_ONE, NETZR_QUERY_FIELDS, buffer.data(),
                                             bufferSize, &recordCount, &reserved, &sizeNeeded, 0);
            if (result != 0)
                __builtin_trap();
        }
        if (result == 0)
            CheckReply(buffer, sizeNeeded, recordCount);
    }
    unlink(file.c_str());
    return 0;
}
