// Crafted replies: tests hand the requester entry, the parameter query and the workstation
// information the exact bytes they answer with, so that every path of the readers can be
// reached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wks {

// One answer of the requester entry I_NETUSERGETALLAPPS. Queued answers are used one per
// call, before the domain file is consulted.
struct RequesterReply {
    uint16_t result = 0;        // the entry's result
    uint16_t count = 0;         // written to the entry count
    std::vector<uint8_t> bytes; // copied to the start of the 16384-byte buffer (at most that)
};
void ReplyQueueRequester(RequesterReply reply);

// One answer of the parameter query. Queued answers are used one per call.
struct ParameterReply {
    uint32_t result = 0;        // the query's result (0, 2123, or an error)
    uint32_t recordCount = 0;   // written to the record count
    uint32_t sizeNeeded = 0;    // written to the size variable when result is 2123 (the size
                                // needed) or 0 (the bytes used)
    uint32_t reference = 0;     // written to the first out-value
    std::vector<uint8_t> bytes; // copied to the start of the caller's buffer (at most its size)
};
void ReplyQueueParameterQuery(ParameterReply reply);

// One answer of the workstation information query. Queued answers are used one per call,
// before the domain file is consulted.
struct WorkstationReply {
    uint32_t result = 0;        // the query's result
    uint32_t available = 0;     // written to *available (the bytes used or needed)
    std::vector<uint8_t> bytes; // copied to the start of the caller's buffer (at most its size)
};
void ReplyQueueWorkstation(WorkstationReply reply);

// Drops every queued answer.
void ReplyReset();

// The services: take the oldest queued answer, nullopt when none is queued.
std::optional<RequesterReply> ReplyTakeRequester();
std::optional<ParameterReply> ReplyTakeParameterQuery();
std::optional<WorkstationReply> ReplyTakeWorkstation();

// A parameter reply image: one 28-byte record per pair, then the UCS-2 texts; each pointer
// field holds the offset of its text from the first byte (0 for a missing text).
std::vector<uint8_t> BuildParameterRecords(
    const std::vector<std::pair<std::optional<std::u16string>, std::optional<std::u16string>>> &pairs);

// A requester reply image: one entry per ID (10-byte NUL-padded ID field, 16-bit length
// word, then extra bytes of zero so that the entry is `length` bytes long). An ID longer
// than 10 bytes is cut to 10 (no terminator then), and a length below 12 still writes the
// 12 bytes of ID field and length word, so that tests can build damaged replies.
std::vector<uint8_t> BuildRequesterEntries(const std::vector<std::pair<std::string, uint16_t>> &idsAndLengths);

} // namespace wks
