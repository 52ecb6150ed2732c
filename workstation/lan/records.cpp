// The LAN reply layouts: the image of parameter records.
#include "lan/records.h"

#include <cstring>

#include "platform/lanapi.h"

namespace wks {

namespace {

size_t TextBytes(const std::u16string *text) { return text ? (text->size() + 1) * 2 : 0; }

// Writes the text with its terminator at offset and returns the offset behind it.
size_t PutUcs2(uint8_t *image, size_t offset, const std::u16string &text)
{
    for (char16_t unit : text) {
        WriteLittleEndian16(image + offset, static_cast<uint16_t>(unit));
        offset += 2;
    }
    WriteLittleEndian16(image + offset, 0);
    return offset + 2;
}

} // namespace

size_t ParameterRecordsSize(const std::vector<ParameterRecordTexts> &records)
{
    size_t size = records.size() * PARAMETER_RECORD_SIZE;
    for (const ParameterRecordTexts &record : records)
        size += TextBytes(record.name) + TextBytes(record.value);
    return size;
}

void ParameterRecordsWrite(const std::vector<ParameterRecordTexts> &records, uint8_t *image)
{
    if (records.empty())
        return; // an empty image may have no storage at all
    std::memset(image, 0, records.size() * PARAMETER_RECORD_SIZE);
    size_t textOffset = records.size() * PARAMETER_RECORD_SIZE;
    for (size_t i = 0; i < records.size(); ++i) {
        uint8_t *record = image + i * PARAMETER_RECORD_SIZE;
        if (records[i].name) {
            WriteLittleEndian32(record + PARAMETER_RECORD_NAME, static_cast<uint32_t>(textOffset));
            textOffset = PutUcs2(image, textOffset, *records[i].name);
        }
        if (records[i].value) {
            WriteLittleEndian32(record + PARAMETER_RECORD_VALUE, static_cast<uint32_t>(textOffset));
            textOffset = PutUcs2(image, textOffset, *records[i].value);
        }
    }
}

} // namespace wks
