// The text state after start: code page, lead bytes and case map and the queries that fill
// them, with each platform query that can fail made to fail, and that a second start changes
// nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nls_fixture.h"

namespace {

using nlstest::FAILED;
using nlstest::Fault;
using nlstest::NlsStart;

struct StartCase {
    const char *name;
    const char *codePage; // WKS_CODEPAGE
    std::vector<Fault> faults;
    USHORT codePageExpected;
    bool doubleByte;                // lead bytes 81-9F and E0-FC in force
    bool platformCaseMap;           // the code page's own map, not ASCII letters only
    std::vector<std::string> calls; // the platform calls of the start, in order
};

// One code page entry (4 bytes), the 44-byte country record of the current country, six bytes
// of lead-byte ranges and the whole 256-byte map, each for the code page the state settled on.
const StartCase START_CASES[] = {
    {"single_byte_850", "850", {}, 850, false, true, {"DosQueryCp(4)", "DosQueryDBCSEnv(6,0,850)", "DosMapCase(256,0,850)"}},
    {"double_byte_932", "932", {}, 932, true, true, {"DosQueryCp(4)", "DosQueryDBCSEnv(6,0,932)", "DosMapCase(256,0,932)"}},
    {"no_process_code_page_country_decides", "932", {{"DosQueryCp", FAILED}}, 932, true, true, {"DosQueryCp(4)", "DosQueryCtryInfo(44,0,0)", "DosQueryDBCSEnv(6,0,932)", "DosMapCase(256,0,932)"}},
    {"no_code_page_at_all_850", "932", {{"DosQueryCp", FAILED}, {"DosQueryCtryInfo", FAILED}}, 850, false, true, {"DosQueryCp(4)", "DosQueryCtryInfo(44,0,0)", "DosQueryDBCSEnv(6,0,850)", "DosMapCase(256,0,850)"}},
    {"failed_lead_byte_query_single_byte", "932", {{"DosQueryDBCSEnv", FAILED}}, 932, false, true, {"DosQueryCp(4)", "DosQueryDBCSEnv(6,0,932)", "DosMapCase(256,0,932)"}},
    {"failed_case_map_ascii_only", "850", {{"DosMapCase", FAILED}}, 850, false, false, {"DosQueryCp(4)", "DosQueryDBCSEnv(6,0,850)", "DosMapCase(256,0,850)"}},
};

struct LeadProbe {
    UCHAR byte;
    USHORT lead; // in 932
};

const LeadProbe LEAD_PROBES[] = {{0x00, 0}, {0x41, 0}, {0x80, 0}, {0x81, 1}, {0x9F, 1}, {0xA0, 0}, {0xDF, 0}, {0xE0, 1}, {0xFC, 1}, {0xFD, 0}, {0xFF, 0}};

class NlsStartTable : public testing::TestWithParam<StartCase> {};

TEST_P(NlsStartTable, FillsStateOrFallsBack)
{
    const StartCase &row = GetParam();
    NlsStart start(row.codePage, row.faults);

    EXPECT_EQ(nlsState.initialised, 1u);
    EXPECT_EQ(nlsState.country, 0);
    EXPECT_EQ(nlsState.codePage, row.codePageExpected);
    EXPECT_EQ(start.CallsAtStart(), row.calls);
    EXPECT_EQ(nlsState.dbcsActive != 0, row.doubleByte);
    for (const LeadProbe &probe : LEAD_PROBES)
        EXPECT_EQ(NlsIsLeadByte(probe.byte), row.doubleByte ? probe.lead : 0) << "byte " << int(probe.byte);
    // The list stays closed whatever the query filled.
    EXPECT_EQ(nlsState.leadByteRanges[NLS_LEAD_BYTE_FIELD_SIZE - 2], 0);
    EXPECT_EQ(nlsState.leadByteRanges[NLS_LEAD_BYTE_FIELD_SIZE - 1], 0);

    for (int b = 0; b < 0x100; b++) {
        bool asciiLetter = b >= 'a' && b <= 'z';
        if (asciiLetter) {
            EXPECT_EQ(nlsState.upperCaseMap[b], b - 'a' + 'A') << "byte " << b;
        } else if (!row.platformCaseMap || b < 0x80) {
            EXPECT_EQ(nlsState.upperCaseMap[b], b) << "byte " << b;
        }
    }
    // e acute (0x82) has its capital (0x90) only in the code page's own map.
    if (row.codePageExpected == 850) {
        EXPECT_EQ(nlsState.upperCaseMap[0x82], row.platformCaseMap ? 0x90 : 0x82);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NlsStartTable, testing::ValuesIn(START_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(NlsStartOnce, SecondStartChangesNothing)
{
    NlsStart start("932");
    NlsState before = nlsState;

    setenv("WKS_CODEPAGE", "850", 1);
    wks::JournalStart();
    NlsInitialise();
    wks::JournalStop();

    EXPECT_EQ(memcmp(&before, &nlsState, sizeof(nlsState)), 0);
    EXPECT_TRUE(nlstest::JournalCalls().empty());
}

} // namespace
