// Fuzz target: the parameter records and their texts with arbitrary bytes, record counts
// and levels. The first five bytes are the record count and the level, the rest the reply,
// in a block of exactly its size.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "catalogue/catalogue.h"
#include "shared/identity.h"
#include "fuzz_start.h"
#include "nls/nls.h"
#include "platform/uconv.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // An empty workstation: the store calls fail without touching anybody's state.
    std::filesystem::path home = std::filesystem::temp_directory_path() / "wks-fuzz-parameters";
    setenv("WKS_HOME", home.c_str(), 1);
    const char *codePage = getenv("FUZZ_CODEPAGE");
    setenv("WKS_CODEPAGE", codePage != nullptr ? codePage : "932", 1);
    NlsInitialise();
    fuzzstart::OpenCodePageConverter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5)
        return 0;
    ULONG count = static_cast<ULONG>(data[0]) | (static_cast<ULONG>(data[1]) << 8) |
                  (static_cast<ULONG>(data[2]) << 16) | (static_cast<ULONG>(data[3]) << 24);
    ULONG level = data[4] % 3; // the two levels and one that keeps nothing
    std::vector<uint8_t> records(data + 5, data + size);
    ApplicationEntry entry{};
    KeepParameterRecords("FUZZ", records.data(), static_cast<ULONG>(records.size()), count, level, &entry);
    ReleaseParameterPairs(entry.domainPairs, entry.domainCount);
    ReleaseParameterPairs(entry.userPairs, entry.userCount);
    return 0;
}
