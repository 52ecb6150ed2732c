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

// A reply put at the end of one of the queues, under the queues' lock.
template <typename Reply> void Append(std::deque<Reply> ReplyQueues::*queue, Reply reply)
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    (queues.*queue).push_back(std::move(reply));
}

// The oldest reply of one of the queues, taken off it under the queues' lock; nullopt when
// the queue is empty.
template <typename Reply> std::optional<Reply> TakeOldest(std::deque<Reply> ReplyQueues::*queue)
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    std::deque<Reply> &waiting = queues.*queue;
    if (waiting.empty())
        return std::nullopt;
    Reply reply = std::move(waiting.front());
    waiting.pop_front();
    return reply;
}

} // namespace

void ReplyQueueRequester(RequesterReply reply) { Append(&ReplyQueues::requester, std::move(reply)); }

void ReplyQueueParameterQuery(ParameterReply reply) { Append(&ReplyQueues::parameterQuery, std::move(reply)); }

void ReplyQueueWorkstation(WorkstationReply reply) { Append(&ReplyQueues::workstation, std::move(reply)); }

void ReplyReset()
{
    ReplyQueues &queues = Queues();
    std::lock_guard guard(queues.lock);
    queues.requester.clear();
    queues.parameterQuery.clear();
    queues.workstation.clear();
}

std::optional<RequesterReply> ReplyTakeRequester() { return TakeOldest(&ReplyQueues::requester); }

std::optional<ParameterReply> ReplyTakeParameterQuery() { return TakeOldest(&ReplyQueues::parameterQuery); }

std::optional<WorkstationReply> ReplyTakeWorkstation() { return TakeOldest(&ReplyQueues::workstation); }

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
        WriteLittleEndian16(&image[start + REQUESTER_ID_FIELD], length);
    }
    return image;
}

} // namespace wks
