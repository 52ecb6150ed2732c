// Conversions between code-page texts and UCS-2: conversion objects, round trips, and
// targets that are too small.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/codepage.h"
#include "os2/os2_fixture.h"
#include "platform/uconv.h"

namespace {

using os2test::Os2Test;
using os2test::SetEnv;
using os2test::Units;

// Exercises the conversion service through one conversion object, which the fixture opens for code
// page 932 before a test and frees after it. Expected texts come from the wks conversion helpers.
// Targets are filled with a guard value before a call, so that written elements can be told from
// untouched ones, and sizes count elements: bytes towards the code page, units towards UCS-2. The
// return code is checked together with what the target holds, because a full target still has to
// hold a usable text.
constexpr char GUARD_BYTE = 0x5a;
constexpr UniChar GUARD_UNIT = 0x5a5a;
// Nine of these characters take two bytes in code page 932; the four half-width katakana and the
// ten ASCII characters take one each. The text is therefore 32 bytes long but 23 UCS-2 units,
// which exposes a mix-up of the two counts.
const char *const JAPANESE_UTF8 = "日本語のテキスト、ｶﾀｶﾅ and ASCII";

class UconvTest : public Os2Test {
protected:
    void SetUp() override
    {
        Os2Test::SetUp();
        // This has to follow the base SetUp, which unsets the variable. The name "@path=yes"
        // carries no code page, so the object takes it from here.
        SetEnv("WKS_CODEPAGE", "932");
        ASSERT_EQ(UniCreateUconvObject(Units(u"@path=yes"), &object_), ULS_SUCCESS);
    }
    void TearDown() override
    {
        // A test must leave object_ alone: if it freed the object itself, this second free would
        // fail.
        EXPECT_EQ(UniFreeUconvObject(object_), ULS_SUCCESS);
        Os2Test::TearDown();
    }
    UconvObject object_ = nullptr;
};

// Unsupported is for a well-formed code page number that is not available, invalid for a name that
// does not parse: CP1234 against CP85O, which ends in a letter. The setting decides when the name
// gives no number, so "@path=yes" succeeds with 850 and is unsupported with 1234.
TEST_F(UconvTest, ObjectNames)
{
    struct Row {
        const char16_t *name;
        const char *setting;
        int expected;
    };
    const Row rows[] = {
        {u"@path=yes", "850", ULS_SUCCESS},
        {u"", "850", ULS_SUCCESS},
        {u"CP850", "932", ULS_SUCCESS},
        {u"cp1381@path=no", "932", ULS_SUCCESS},
        {u"CP1234", "932", ULS_UNSUPPORTED},
        {u"@path=yes", "1234", ULS_UNSUPPORTED},
        {u"UTF-8", "932", ULS_INVALID},
        {u"CP", "932", ULS_INVALID},
        {u"CP85O", "932", ULS_INVALID},
        {u"@path=maybe", "932", ULS_INVALID},
        {nullptr, "932", ULS_INVALID},
    };
    for (const Row &row : rows) {
        SetEnv("WKS_CODEPAGE", row.setting);
        // Neither null nor a real object, so the check after a failed call tells an untouched
        // output from one that was cleared.
        UconvObject object = reinterpret_cast<UconvObject>(1);
        int result = UniCreateUconvObject(reinterpret_cast<const UniChar *>(row.name), &object);
        EXPECT_EQ(result, row.expected) << (row.name != nullptr ? wks::Ucs2ToUtf8(row.name).value_or("?") : "null");
        if (result == ULS_SUCCESS)
            EXPECT_EQ(UniFreeUconvObject(object), ULS_SUCCESS);
        else
            EXPECT_EQ(object, reinterpret_cast<UconvObject>(1)) << "left as it was";
    }
    // A pointer that the service never handed out has to be refused with an error.
    int notAnObject = 0;
    EXPECT_EQ(UniFreeUconvObject(&notAnObject), ULS_INVALID);
}

TEST_F(UconvTest, JapaneseTextRoundTrips)
{
    std::string text = wks::Utf8ToCodePage(JAPANESE_UTF8, 932).value();
    std::u16string expected = wks::Utf8ToUcs2(JAPANESE_UTF8).value();
    std::vector<UniChar> units(64, GUARD_UNIT);
    // The size is given in units, not bytes; the 23 units and their terminator fit well within 64.
    ASSERT_EQ(UniStrToUcs(object_, units.data(), text.c_str(), static_cast<int>(units.size())), ULS_SUCCESS);
    EXPECT_EQ(UniStrlen(units.data()), expected.size());
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(units.data())), expected);

    std::vector<char> back(128, GUARD_BYTE);
    ASSERT_EQ(UniStrFromUcs(object_, back.data(), units.data(), static_cast<int>(back.size())), ULS_SUCCESS);
    EXPECT_EQ(std::string(back.data()), text);
}

// Every target size from 0 to one past the need: nothing is written beyond the size, the
// target is terminated, and it holds whole characters only.
TEST_F(UconvTest, SmallTargetsAreNeverOverrun)
{
    std::string text = wks::Utf8ToCodePage(JAPANESE_UTF8, 932).value();
    std::u16string ucs = wks::Utf8ToUcs2(JAPANESE_UTF8).value();
    std::string leadBytes = wks::LeadByteRanges(932);
    // The half-width katakana of code page 932 lie between these two ranges and are single bytes,
    // so they must not count as lead bytes.
    auto isLead = [&](unsigned char b) { return (b >= 0x81 && b <= 0x9f) || (b >= 0xe0 && b <= 0xfc); };

    // The sizes run from 0 to 33. The terminator needs a byte of its own, so 32 still reports a
    // full buffer and 33 is the first success.
    for (size_t size = 0; size <= text.size() + 1; size++) {
        std::vector<char> target(size + 4, GUARD_BYTE);
        int result = UniStrFromUcs(object_, target.data(), reinterpret_cast<const UniChar *>(ucs.c_str()),
                                   static_cast<int>(size));
        EXPECT_EQ(result, size > text.size() ? ULS_SUCCESS : ULS_BUFFERFULL) << size;
        for (size_t i = size; i < target.size(); i++)
            ASSERT_EQ(target[i], GUARD_BYTE) << "byte " << i << " of a " << size << "-byte target";
        if (size == 0)
            continue;
        // The bounded length keeps a missing terminator from leading the read past the size; the
        // length then equals the size and the next assertion fails.
        std::string got(target.data(), strnlen(target.data(), size));
        ASSERT_LT(got.size(), size) << "terminated within the size";
        EXPECT_EQ(text.compare(0, got.size(), got), 0) << size;
        // Step through whole characters from the start. If the second one were cut, three bytes
        // would take the position to 2 and then to 4, which differs from the length 3.
        size_t at = 0;
        while (at < got.size())
            at += isLead(static_cast<unsigned char>(got[at])) ? 2 : 1;
        EXPECT_EQ(at, got.size()) << "a double-byte character cut in a " << size << "-byte target";
        // A double-byte character that no longer fits may leave a byte unused, so the bound allows
        // some slack: a 4-byte target can hold one such character, and 2 + 2 is at least 3.
        EXPECT_GE(got.size() + 2, std::min(size - 1, text.size())) << "as much as fits is kept";
    }

    for (size_t size = 0; size <= ucs.size() + 1; size++) {
        std::vector<UniChar> target(size + 4, GUARD_UNIT);
        int result = UniStrToUcs(object_, target.data(), text.c_str(), static_cast<int>(size));
        EXPECT_EQ(result, size > ucs.size() ? ULS_SUCCESS : ULS_BUFFERFULL) << size;
        for (size_t i = size; i < target.size(); i++)
            ASSERT_EQ(target[i], GUARD_UNIT) << "unit " << i << " of a " << size << "-unit target";
        if (size == 0)
            continue;
        std::u16string got(reinterpret_cast<const char16_t *>(target.data()));
        // Each character of this text is one unit, so the cut is exact: a 5-unit target holds the
        // first four.
        EXPECT_EQ(got, ucs.substr(0, size - 1)) << size;
    }
}

TEST_F(UconvTest, TextsThatCannotBeConverted)
{
    struct Row {
        const char *name;
        std::function<int(UconvObject, char *, UniChar *)> call;
        int expected;
    };
    // A row's lambda captures this by reference, so it has to outlive the table.
    std::u16string euro = u"a€b";
    const Row rows[] = {
        {"lead byte without trail", [](UconvObject o, char *, UniChar *u) { return UniStrToUcs(o, u, "ab\x83", 16); },
         ULS_ILLEGALSEQUENCE},
        {"character not in 850",
         [&](UconvObject, char *t, UniChar *) {
             // The fixture's object is for 932, so this row opens and frees one of its own for
             // 850.
             UconvObject western = nullptr;
             UniCreateUconvObject(Units(u"CP850"), &western);
             int result = UniStrFromUcs(western, t, reinterpret_cast<const UniChar *>(euro.c_str()), 16);
             UniFreeUconvObject(western);
             return result;
         },
         ULS_ILLEGALSEQUENCE},
        {"freed object", [](UconvObject, char *t, UniChar *) {
             UconvObject gone = nullptr;
             UniCreateUconvObject(Units(u"CP850"), &gone);
             UniFreeUconvObject(gone);
             return UniStrFromUcs(gone, t, reinterpret_cast<const UniChar *>(u"x"), 16);
         },
         ULS_INVALID},
        {"null source", [](UconvObject o, char *t, UniChar *) { return UniStrFromUcs(o, t, nullptr, 16); }, ULS_INVALID},
        {"negative size", [](UconvObject o, char *, UniChar *u) { return UniStrToUcs(o, u, "x", -1); }, ULS_INVALID},
    };
    for (const Row &row : rows) {
        char bytes[16];
        UniChar units[16];
        // The non-null sources begin with "a" or "x", neither of which equals the guard, so a
        // partly converted text left behind, such as the "ab" before the lone lead byte, fails the
        // checks below.
        std::memset(bytes, GUARD_BYTE, sizeof(bytes));
        std::fill(std::begin(units), std::end(units), GUARD_UNIT);
        EXPECT_EQ(row.call(object_, bytes, units), row.expected) << row.name;
        EXPECT_TRUE(bytes[0] == 0 || bytes[0] == GUARD_BYTE) << row.name << ": empty or untouched";
        EXPECT_TRUE(units[0] == 0 || units[0] == GUARD_UNIT) << row.name << ": empty or untouched";
    }
    EXPECT_EQ(UniStrlen(nullptr), 0u);
}

} // namespace
