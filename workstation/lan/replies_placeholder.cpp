// PLACEHOLDER until the LAN stand-ins land (they own the reply queues).
// The owner of workstation/lan deletes this file when replies.h gets its real implementation.
#include "lan/replies.h"

namespace wks {
void ReplyQueueRequester(RequesterReply) {}
void ReplyQueueParameterQuery(ParameterReply) {}
void ReplyReset() {}
std::vector<uint8_t> BuildParameterRecords(
    const std::vector<std::pair<std::optional<std::u16string>, std::optional<std::u16string>>> &)
{
    return {};
}
std::vector<uint8_t> BuildRequesterEntries(const std::vector<std::pair<std::string, uint16_t>> &)
{
    return {};
}
} // namespace wks
