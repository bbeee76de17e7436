#include <gtest/gtest.h>

#include <string>

#include "platform/faults.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

class CodePage : public ::testing::Test {
protected:
    void SetUp() override { Sandbox::Get().DefaultDeploy(); }
    void TearDown() override { Sandbox::Get().DefaultDeploy(); }
    static void UseGbk() { Sandbox::Get().WriteDeploySettings("[Deployment]\nAnsiCodePage=936\n"); }
};

TEST_F(CodePage, AnsiPageFollowsTheSetting) {
    EXPECT_EQ(AnsiCodePage(), 65001u);
    UseGbk();
    EXPECT_EQ(AnsiCodePage(), 936u);
    for (const char* bad : {"1252", "0", "abc", ""}) {
        Sandbox::Get().WriteDeploySettings(std::string("[Deployment]\nAnsiCodePage=") + bad + "\n");
        EXPECT_EQ(AnsiCodePage(), 65001u) << bad;
    }
}

TEST_F(CodePage, Utf8RoundTrip) {
    const std::u16string text = u"A\u00E9\u6210\u529F\U0001F600z";
    std::string ansi;
    ASSERT_TRUE(Utf16ToAnsi(text.c_str(), ansi));
    EXPECT_EQ(ansi, "A\xC3\xA9\xE6\x88\x90\xE5\x8A\x9F\xF0\x9F\x98\x80z");
    std::u16string back;
    ASSERT_TRUE(AnsiToUtf16(ansi.c_str(), back));
    EXPECT_EQ(back, text);
    ASSERT_TRUE(AnsiToUtf16("", back));
    EXPECT_EQ(back, u"");
}

TEST_F(CodePage, InvalidUtf8IsRefused) {
    const char* cases[] = {
        "\x80",              // lone continuation byte
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong '/'
        "\xE6\x88",          // truncated
        "\xED\xA0\x80",      // surrogate code point
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xFF",
        "ok\xE6\x88",
    };
    for (const char* text : cases) {
        std::u16string out = u"unchanged";
        EXPECT_FALSE(AnsiToUtf16(text, out)) << testing::PrintToString(text);
        EXPECT_EQ(LastError(), EILSEQ);
        EXPECT_EQ(out, u"unchanged");
        std::string ansi;
        EXPECT_FALSE(Utf8ToAnsi(text, ansi));
    }
}

TEST_F(CodePage, UnpairedSurrogatesAreRefused) {
    const std::u16string cases[] = {u"a\xD800", u"\xDC00z", std::u16string(u"\xD800\xD800")};
    for (const auto& text : cases) {
        std::string out;
        EXPECT_FALSE(Utf16ToAnsi(text.data(), text.size(), out));
        UseGbk();
        EXPECT_FALSE(Utf16ToAnsi(text.data(), text.size(), out));
        Sandbox::Get().DefaultDeploy();
    }
}

TEST_F(CodePage, Gbk) {
    std::u16string wide;
    ASSERT_TRUE(GbkToUtf16("\xB3\xC9\xB9\xA6 ok", wide));
    EXPECT_EQ(wide, u"\u6210\u529F ok");
    EXPECT_FALSE(GbkToUtf16("\xB3", wide));        // lead byte without trail
    EXPECT_FALSE(GbkToUtf16("\xB3\x20", wide));    // invalid trail byte

    UseGbk();
    std::string ansi;
    ASSERT_TRUE(Utf16ToAnsi(u"\u6210\u529F", ansi));
    EXPECT_EQ(ansi, "\xB3\xC9\xB9\xA6");
    ASSERT_TRUE(Utf8ToAnsi("\xE6\x88\x90\xE5\x8A\x9F", ansi));
    EXPECT_EQ(ansi, "\xB3\xC9\xB9\xA6");
    ASSERT_TRUE(AnsiToUtf16("\xB3\xC9\xB9\xA6", wide));
    EXPECT_EQ(wide, u"\u6210\u529F");
    // A character GBK cannot hold fails the conversion, it is not replaced.
    EXPECT_FALSE(Utf16ToAnsi(u"\U0001F600", ansi));
    EXPECT_FALSE(Utf8ToAnsi("\xF0\x9F\x98\x80", ansi));
}

TEST_F(CodePage, ConversionFaultIsReported) {
    std::u16string wide;
    faults::Arm(faults::Point::Convert, 1, EILSEQ);
    EXPECT_FALSE(AnsiToUtf16("x", wide));
    EXPECT_EQ(LastError(), EILSEQ);
    faults::Disarm();
    EXPECT_TRUE(AnsiToUtf16("x", wide));
}

}  // namespace
}  // namespace zavik::test
