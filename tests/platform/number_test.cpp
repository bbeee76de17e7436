#include <gtest/gtest.h>

#include <span>
#include <string>

#include "platform/number.h"

namespace zavik::test {
namespace {

struct Case {
    const char* text;
    bool ok;
    int64_t value;
    size_t used;
};

void ExpectTable(const NumberRules& rules, std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        const ParsedNumber n = ParseNumber(std::string_view(c.text), rules);
        EXPECT_EQ(n.ok, c.ok);
        EXPECT_EQ(n.value, c.value);
        if (c.ok) {
            EXPECT_EQ(n.used, c.used);
        }
        // The same text as UTF-16 reads the same.
        const std::u16string wide(c.text, c.text + std::char_traits<char>::length(c.text));
        const ParsedNumber w = ParseNumber(std::u16string_view(wide), rules);
        EXPECT_EQ(w.ok, n.ok);
        EXPECT_EQ(w.value, n.value);
    }
}

TEST(Number, LenientDecimalClampsAndReadsNothingAsZero) {
    const Case cases[] = {
        {"42", true, 42, 2},
        {" \t\r\n+7x", true, 7, 6},
        {"-12abc", true, -12, 3},
        {"", true, 0, 0},
        {"abc", true, 0, 0},
        {"-", true, 0, 1},
        {"+-3", true, 0, 1},
        {"2147483647", true, INT32_MAX, 10},
        {"2147483648", true, INT32_MAX, 10},
        {"-2147483648", true, INT32_MIN, 11},
        {"-2147483649", true, INT32_MIN, 11},
        {"99999999999999999999999", true, INT32_MAX, 23},
        {"0x10", true, 0, 1},
    };
    ExpectTable(kLenientDecimal, cases);
}

TEST(Number, ScanDecimalNeedsDigitsAndRefusesOutOfRange) {
    const Case cases[] = {
        {"12/", true, 12, 2},
        {"  -5:", true, -5, 4},
        {"/12", false, 0, 0},
        {"-", false, 0, 0},
        {"", false, 0, 0},
        {"2147483647", true, INT32_MAX, 10},
        {"-2147483648", true, INT32_MIN, 11},
        {"2147483648", false, 0, 0},
        {"99999999999999999999999", false, 0, 0},
    };
    ExpectTable(kScanDecimal, cases);
}

TEST(Number, ProfileIntegerReadsCNotationAndWraps) {
    const Case cases[] = {
        {"55zz", true, 55, 2},        {"zz", true, 0, 0},          {"0x1F", true, 31, 4},
        {"0XfF", true, 255, 4},       {"-0x10", true, -16, 5},     {"0x", true, 0, 2},
        {" 5", true, 0, 0},  // blanks are the file reader's business
        {"4294967295", true, -1, 10}, {"4294967296", true, 0, 10}, {"2147483648", true, INT32_MIN, 10},
        {"-1", true, -1, 2},
    };
    ExpectTable(kProfileInteger, cases);
}

TEST(Number, SettingNumberIsTheWholeTextUnsigned) {
    const Case cases[] = {
        {"0", true, 0, 1},
        {"4294967295", true, UINT32_MAX, 10},
        {"0xFFFFFFFF", true, UINT32_MAX, 10},
        {"0x1a2B", true, 0x1A2B, 6},
        {"4294967296", false, 0, 0},
        {"0x100000000", false, 0, 0},
        {"", false, 0, 0},
        {"0x", false, 0, 0},
        {"12 ", false, 0, 0},
        {" 12", false, 0, 0},
        {"+1", false, 0, 0},
        {"-1", false, 0, 0},
        {"1f", false, 0, 0},
    };
    ExpectTable(kSettingNumber, cases);
}

}  // namespace
}  // namespace zavik::test
