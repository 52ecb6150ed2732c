// Test support for the LAN stand-ins: a temporary workstation with a domain file in force,
// and bounded readers of the records the services write.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/faults.h"
#include "core/journal.h"
#include "lan/replies.h"
#include "support/journal.h"
#include "support/programs.h"

namespace lantest {

// The head of a sound domain file: lines 1 to 3.
inline const char *const DOMAIN_HEAD = "[domain]\nname = \"OFFICE\"\ncontroller = \"\\\\\\\\DC\"\n";

using testsupport::Example;

class LanTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        home_ = std::make_unique<testsupport::TempHome>();
        wks::FaultReset();
        wks::ReplyReset();
    }

    void TearDown() override
    {
        wks::JournalStop();
        wks::ReplyReset();
        wks::FaultReset();
        home_.reset();
    }

    // Writes a domain file into the temporary folder and puts it in force.
    std::filesystem::path UseDomain(const std::string &text, const std::string &name = "domain.toml")
    {
        std::filesystem::path file = testsupport::WriteFile(*home_, name, text);
        setenv("WKS_DOMAIN", file.c_str(), 1);
        return file;
    }

    static void UseDomainFile(const std::filesystem::path &file) { setenv("WKS_DOMAIN", file.c_str(), 1); }
    static void UseCodePage(const char *codePage) { setenv("WKS_CODEPAGE", codePage, 1); }

    std::unique_ptr<testsupport::TempHome> home_;
};

inline uint16_t Le16(const uint8_t *at) { return static_cast<uint16_t>(at[0] | (at[1] << 8)); }
inline uint32_t Le32(const uint8_t *at)
{
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// The code-page text a pointer field leads to; nullopt when the field is 0 or the text and
// its terminator do not lie inside the buffer.
inline std::optional<std::string> TextAt(const uint8_t *buffer, size_t size, size_t field)
{
    uint32_t offset = Le32(buffer + field);
    if (offset == 0 || offset >= size)
        return std::nullopt;
    for (size_t end = offset; end < size; ++end)
        if (buffer[end] == 0)
            return std::string(reinterpret_cast<const char *>(buffer + offset), end - offset);
    return std::nullopt;
}

// The UCS-2 text a pointer field leads to, under the same checks.
inline std::optional<std::u16string> UcsAt(const uint8_t *buffer, size_t size, size_t field)
{
    uint32_t offset = Le32(buffer + field);
    if (offset == 0 || offset % 2 != 0)
        return std::nullopt;
    std::u16string text;
    for (size_t at = offset; at + 1 < size; at += 2) {
        uint16_t unit = Le16(buffer + at);
        if (unit == 0)
            return text;
        text.push_back(static_cast<char16_t>(unit));
    }
    return std::nullopt;
}

} // namespace lantest
