// Fuzz target: the walk over the requester's reply with arbitrary bytes and entry counts.
// The first two bytes are the entry count, the rest the reply, in a block of exactly its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "catalogue/catalogue.h"
#include "shared/identity.h"
#include "fuzz_start.h"
#include "nls/nls.h"
#include "platform/uconv.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // An empty workstation: the parameter queries and store calls fail without touching
    // anybody's state.
    std::filesystem::path home = std::filesystem::temp_directory_path() / "wks-fuzz-requester";
    setenv("WKS_HOME", home.c_str(), 1);
    setenv("WKS_CODEPAGE", "850", 1);
    unsetenv("WKS_DOMAIN");
    NlsInitialise();
    fuzzstart::OpenCodePageConverter();
    strcpy(logonIdentity.userName, "alice");
    strcpy(logonIdentity.dcName, "\\\\FUZZDC");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2 || size - 2 > ENUMERATION_BUFFER_SIZE)
        return 0;
    USHORT count = static_cast<USHORT>(data[0] | (data[1] << 8));
    std::vector<uint8_t> reply(data + 2, data + size);
    RecordAssignedApplications(reply.data(), static_cast<ULONG>(reply.size()), count);
    ReleaseApplicationTable(applicationTable.entries, applicationTable.count);
    applicationTable.entries = nullptr;
    applicationTable.count = 0;
    return 0;
}
