// Crafted replies: the queues of answers that tests hand the requester entry, the parameter
// query and the workstation information, and the builders of reply images.
#include "lan/replies.h"

#include <algorithm>
#include <deque>
#include <mutex>

#include "lan/records.h"

namespace wks {

namespace {

struct ReplyQueues {
    std::mutex lock;
    std::deque<RequesterReply> requester;
    std::deque<ParameterReply> parameterQuery;
    std::deque<WorkstationReply> workstation;
};

ReplyQueues &Queues()
{
    static ReplyQueues queues;
    return queues;
}

} // namespace

void ReplyQueueRequester(RequesterReply reply)
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    queues.requester.push_back(std::move(reply));
}

void ReplyQueueParameterQuery(ParameterReply reply)
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    queues.parameterQuery.push_back(std::move(reply));
}

void ReplyQueueWorkstation(WorkstationReply reply)
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    queues.workstation.push_back(std::move(reply));
}

void ReplyReset()
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    queues.requester.clear();
    queues.parameterQuery.clear();
    queues.workstation.clear();
}

std::optional<RequesterReply> ReplyTakeRequester()
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    if (queues.requester.empty())
        return std::nullopt;
    RequesterReply reply = std::move(queues.requester.front());
    queues.requester.pop_front();
    return reply;
}

std::optional<ParameterReply> ReplyTakeParameterQuery()
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    if (queues.parameterQuery.empty())
        return std::nullopt;
    ParameterReply reply = std::move(queues.parameterQuery.front());
    queues.parameterQuery.pop_front();
    return reply;
}

std::optional<WorkstationReply> ReplyTakeWorkstation()
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    if (queues.workstation.empty())
        return std::nullopt;
    WorkstationReply reply = std::move(queues.workstation.front());
    queues.workstation.pop_front();
    return reply;
}

std::vector<uint8_t> BuildParameterRecords(
    const std::vector<std::pair<std::optional<std::u16string>, std::optional<std::u16string>>> &pairs)
{
    std::vector<ParameterRecordTexts> records;
    records.reserve(pairs.size());
    for (const auto &[name, value] : pairs)
        records.push_back({name ? &*name : nullptr, value ? &*value : nullptr});
    std::vector<uint8_t> image(ParameterRecordsSize(records));
    ParameterRecordsWrite(records, image.data());
    return image;
}

std::vector<uint8_t> BuildRequesterEntries(const std::vector<std::pair<std::string, uint16_t>> &idsAndLengths)
{
    std::vector<uint8_t> image;
    for (const auto &[id, length] : idsAndLengths) {
        size_t start = image.size();
        image.resize(start + std::max<size_t>(length, REQUESTER_ENTRY_SIZE), 0);
        std::copy_n(id.begin(), std::min(id.size(), REQUESTER_ID_FIELD), image.begin() + static_cast<std::ptrdiff_t>(start));
        PutLe16(&image[start + REQUESTER_ID_FIELD], length);
    }
    return image;
}

} // namespace wks
