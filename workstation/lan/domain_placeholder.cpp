// PLACEHOLDER until the LAN domain lands: no domain is ever in force.
// The owner of workstation/lan deletes this file when domain.h gets its real implementation.
#include "lan/domain.h"

namespace wks {
std::optional<std::filesystem::path> DomainFilePath() { return std::nullopt; }
std::vector<std::string> DomainFileCheck(const std::filesystem::path &file, uint32_t)
{
    return {file.string() + ": the domain file cannot be checked yet"};
}
std::optional<DomainApplication> DomainQueryApplication(std::string_view, std::string_view)
{
    return std::nullopt;
}
bool DomainKnowsUser(std::string_view) { return false; }
} // namespace wks
