// Fuzz target: the domain file reader over arbitrary documents, in a single-byte and a
// double-byte code page; a sound document must also give a consistent record, which comes
// back whole from its kept bytes. The same input is also read as kept record bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain_record.h"
#include "lan/domaincache.h"
#include "lan/domainfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view document(reinterpret_cast<const char *>(data), size);
    if (std::optional<wks::DomainRecord> kept = wks::DomainRecordDecode(document))
        for (const wks::DomainUserRecord &user : kept->users)
            for (size_t index : user.applications)
                if (index >= kept->applications.size())
                    __builtin_trap();
    for (uint32_t codePage : {850u, 932u}) {
        std::vector<std::string> faults;
        std::optional<wks::DomainRecord> domain = wks::DomainTextRead(document, "fuzz.toml", codePage, &faults);
        if (domain.has_value() != faults.empty())
            __builtin_trap();
        if (!domain)
            continue;
        fuzzdomain::CheckDomainRecord(*domain);
        std::string bytes = wks::DomainRecordEncode(*domain);
        std::optional<wks::DomainRecord> kept = wks::DomainRecordDecode(bytes);
        if (!kept || wks::DomainRecordEncode(*kept) != bytes)
            __builtin_trap();
    }
    return 0;
}
