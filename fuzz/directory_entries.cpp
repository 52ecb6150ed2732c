// Fuzz target: the record a refresh builds from a directory's entries, over arbitrary
// entries. The input is entries separated by empty lines, each line "attribute: value";
// the first entry is the domain's, entries with a zrAppId are applications, the others
// users. A record built must hold only sound applications and assignments in range.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "domain_record.h"
#include "lan/ldapdomain.h"

namespace {

std::vector<wks::DirectoryEntry> Entries(std::string_view input)
{
    std::vector<wks::DirectoryEntry> entries(1);
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('\n', at);
        std::string_view line = input.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? input.size() + 1 : end + 1;
        if (line.empty()) {
            entries.emplace_back();
            continue;
        }
        wks::DirectoryEntry &entry = entries.back();
        if (entry.dn.empty())
            entry.dn = "cn=" + std::to_string(entries.size()) + ",dc=fuzz";
        size_t colon = line.find(": ");
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        for (char &c : name)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        entry.attributes[name].emplace_back(line.substr(colon + 2));
    }
    return entries;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<wks::DirectoryEntry> entries = Entries(std::string_view(reinterpret_cast<const char *>(data), size));
    std::vector<wks::DirectoryEntry> applications, users;
    for (size_t i = 1; i < entries.size(); ++i)
        (entries[i].First("zrappid") ? applications : users).push_back(entries[i]);
    for (uint32_t codePage : {850u, 932u}) {
        std::optional<wks::DomainRecord> domain =
            wks::DirectoryRecordFromEntries(entries.front(), applications, users, codePage);
        if (!domain)
            continue;
        fuzzdomain::CheckDomainRecord(*domain);
    }
    return 0;
}
