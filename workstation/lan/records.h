// Layouts of the LAN replies the stand-ins write: the requester's entries and the
// parameter records with their texts, and the little-endian words they are made of.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/littleendian.h"

namespace wks {

constexpr size_t REQUESTER_BUFFER_SIZE = 16384;                                        // the caller's buffer; no length is passed
constexpr size_t REQUESTER_ID_FIELD = 10;                                              // NUL-padded ID at the start of an entry
constexpr size_t REQUESTER_ENTRY_SIZE = 12;                                            // ID field and length word, nothing more
constexpr size_t REQUESTER_MAX_ENTRIES = REQUESTER_BUFFER_SIZE / REQUESTER_ENTRY_SIZE; // 1365

// The texts of one parameter record; null for a missing text (its pointer field is 0).
struct ParameterRecordTexts {
    const std::u16string *name;
    const std::u16string *value;
};

// Bytes of the image of these records: 28 per record, then every text with its terminator.
size_t ParameterRecordsSize(const std::vector<ParameterRecordTexts> &records);

// Writes the image into image, which has ParameterRecordsSize(records) bytes (at most
// 4 GiB, so that every offset fits its 32-bit field): the records in order, then the texts
// of each record (name, value) in UCS-2, little-endian; pointer fields hold offsets from
// image. Cannot fail; writes nothing for no records (image may then be null).
void ParameterRecordsWrite(const std::vector<ParameterRecordTexts> &records, uint8_t *image);

} // namespace wks
