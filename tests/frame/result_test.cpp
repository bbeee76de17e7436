#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <iconv.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "frame/result.h"
#include "frame/wtext.h"
#include "platform/faults.h"
#include "platform/platform.h"
#include "support/sandbox.h"
#include "vesk.h"

namespace zavik::test {
namespace {

// Every listed code, from the interface's constants.
const std::vector<uint32_t> kListed = {
    0,    1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1010, 1011, 1020, 1021, 1030, 1040, 1041,
    1042, 1043, 1044, 1045, 1046, 1047, 1048, 1049, 1050, 1051, 1052, 1053, 1054, 1055, 1056, 1060, 1061,
    1062, 1063, 1064, 1065, 1070, 1080, 1081, 1082, 1083, 1084, 1090, 1091, 1092, 1093, 1094, 1095};

// The system's converter (glibc's iconv, Windows' code page 936),
// independent of the library's own GBK path.
std::string IconvGbkToUtf8(const std::string& gbk) {
#if defined(_WIN32)
    int units = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), static_cast<int>(gbk.size()), nullptr, 0);
    EXPECT_GT(units, 0) << gbk;
    std::wstring wide(static_cast<size_t>(units > 0 ? units : 0), L'\0');
    MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, gbk.data(), static_cast<int>(gbk.size()), wide.data(), units);
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, out.data(), bytes, nullptr, nullptr);
    return out;
#else
    iconv_t cd = iconv_open("UTF-8", "GBK");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
    std::string out(gbk.size() * 3 + 4, '\0');
    char* in = const_cast<char*>(gbk.data());
    size_t inLeft = gbk.size();
    char* dst = out.data();
    size_t outLeft = out.size();
    EXPECT_NE(iconv(cd, &in, &inLeft, &dst, &outLeft), static_cast<size_t>(-1)) << gbk;
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    return out;
#endif
}

class ResultText : public ::testing::Test {
protected:
    void SetUp() override { Sandbox::Get(); }
};

// The sandbox's ANSI page is UTF-8, so the UTF-16 texts also show that the
// conversion is from GBK, not from the ANSI page.
TEST_F(ResultText, EveryGbkTextMatchesItsUtf8AndUtf16Forms) {
    for (uint32_t code : kListed) {
        SCOPED_TRACE(code);
        const char* gbk = ResultTextGbk(code);
        const char* utf8 = ResultTextUtf8(code);
        ASSERT_NE(gbk, nullptr);
        ASSERT_NE(utf8, nullptr);
        EXPECT_EQ(IconvGbkToUtf8(gbk), utf8);

        char16_t wide[128];
        std::fill(std::begin(wide), std::end(wide), u'\xFFFF');
        VeskGetErrInfoW(code, ToWchar16(wide), 128);
        EXPECT_EQ(std::u16string(wide), U16(utf8));

        char ansi[128];
        VeskGetErrInfo(code, ansi, 128);
        EXPECT_STREQ(ansi, gbk);
    }
}

TEST_F(ResultText, KnownGbkBytesAndUnlistedCodes) {
    // GBK encodings from the code page 936 table.
    EXPECT_STREQ(ResultTextGbk(0), "\xB3\xC9\xB9\xA6");                  // 成功
    EXPECT_STREQ(ResultTextGbk(1000), "\xB2\xCE\xCA\xFD\xB4\xED\xCE\xF3");  // 参数错误
    EXPECT_STREQ(ResultTextGbk(1070), "Wrong tray userinfo");
    for (uint32_t code : {1u, 999u, 1009u, 1012u, 1057u, 1096u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(ResultTextGbk(code), nullptr);
        char ansi[32] = {};
        VeskGetErrInfo(code, ansi, sizeof ansi);
        EXPECT_STREQ(ansi, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3");  // 未知错误
        char16_t wide[32] = {};
        VeskGetErrInfoW(code, ToWchar16(wide), 32);
        EXPECT_EQ(std::u16string(wide), u"未知错误");
    }
}

constexpr char kFill = '\x5A';

struct AnsiCase {
    uint32_t code;
    int32_t size;
    const char* expected;  // null: the buffer stays untouched
};

TEST_F(ResultText, AnsiBufferRules) {
    const AnsiCase cases[] = {
        {0, 5, "\xB3\xC9\xB9\xA6"},
        {0, 4, nullptr},      // replacement needs 17 bytes: nothing beyond size
        {1051, 38, "buffer too small"},
        {1051, 17, "buffer too small"},
        {1051, 16, nullptr},
        {1051, 39, ResultTextGbk(1051)},
        {1070, 20, "Wrong tray userinfo"},
        {1070, 19, "buffer too small"},
        {1009, 8, nullptr},   // unlisted and too small: untouched
        {1009, 40, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"},
        {1009, 9, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3"},
        {0, 0, nullptr},
        {0, -1, nullptr},
    };
    for (const AnsiCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " size " << c.size);
        char buffer[64];
        std::memset(buffer, kFill, sizeof buffer);
        VeskGetErrInfo(c.code, buffer, c.size);
        if (c.expected == nullptr) {
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, kFill));
            continue;
        }
        size_t n = std::strlen(c.expected);
        EXPECT_EQ(std::string(buffer, n + 1), std::string(c.expected, n + 1));
        EXPECT_LE(static_cast<int32_t>(n + 1), c.size);
        EXPECT_EQ(std::string(buffer + n + 1, sizeof buffer - n - 1), std::string(sizeof buffer - n - 1, kFill));
    }
    VeskGetErrInfo(0, nullptr, 10);  // no crash
}

struct WideCase {
    uint32_t code;
    int32_t size;
    const char16_t* expected;
};

TEST_F(ResultText, WideBufferRules) {
    const WideCase cases[] = {
        {1000, 5, u"参数错误"},
        {1000, 4, nullptr},
        {1051, 19, u"Buffer too small"},  // 19 units do not fit in 19
        {1051, 20, u"无法获取当前校验模式，无法进行权限校验"},
        {1070, 19, u"Buffer too small"},
        {1070, 20, u"Wrong tray userinfo"},
        {1009, 5, u"未知错误"},
        {1009, 4, nullptr},
        {0, 0, nullptr},
        {0, -7, nullptr},
    };
    for (const WideCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " size " << c.size);
        char16_t buffer[48];
        std::fill(std::begin(buffer), std::end(buffer), u'\x5A5A');
        VeskGetErrInfoW(c.code, ToWchar16(buffer), c.size);
        size_t n = c.expected ? std::char_traits<char16_t>::length(c.expected) : 0;
        if (c.expected != nullptr) {
            EXPECT_EQ(std::u16string(buffer, n + 1), std::u16string(c.expected, n + 1));
            EXPECT_LE(static_cast<int32_t>(n + 1), c.size);
            n += 1;
        }
        for (size_t i = n; i < 48; ++i) ASSERT_EQ(buffer[i], u'\x5A5A') << "unit " << i;
    }
    VeskGetErrInfoW(0, nullptr, 10);
}

TEST_F(ResultText, FailedConversionLeavesTheBuffer) {
    char16_t buffer[32];
    std::fill(std::begin(buffer), std::end(buffer), u'\x5A5A');
    faults::Arm(faults::Point::Convert, 1, EILSEQ);
    VeskGetErrInfoW(0, ToWchar16(buffer), 32);
    EXPECT_TRUE(faults::Fired());
    faults::Disarm();
    for (char16_t unit : buffer) EXPECT_EQ(unit, u'\x5A5A');
}

}  // namespace
}  // namespace zavik::test
