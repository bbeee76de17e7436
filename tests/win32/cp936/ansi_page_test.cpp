// The ANSI functions under code page 936 (this program runs with
// LC_ALL=zh_CN.UTF-8, which gives Wine's processes that ANSI page).
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

TEST(Win32AnsiPage936, ConvertsGbkAndRefusesWhatItCannotHold) {
    ASSERT_EQ(AnsiCodePage(), 936u) << "LC_ALL=zh_CN.UTF-8 did not reach the program";
    std::u16string wide;
    ASSERT_TRUE(AnsiToUtf16("\xC4\xE3\xBA\xC3.txt", wide));
    EXPECT_EQ(wide, u"\u4F60\u597D.txt");
    EXPECT_FALSE(AnsiToUtf16("ab\xC4", wide));  // a lone lead byte at the end
    EXPECT_EQ(LastError(), 1113);
    std::string ansi;
    ASSERT_TRUE(Utf16ToAnsi(u"\u4F60\u597D", ansi));
    EXPECT_EQ(ansi, "\xC4\xE3\xBA\xC3");
    EXPECT_FALSE(Utf16ToAnsi(u"\U0001F600", ansi));  // no GBK form: never a '?'
    ASSERT_TRUE(Utf8ToAnsi("\xE4\xBD\xA0\xE5\xA5\xBD", ansi));
    EXPECT_EQ(ansi, "\xC4\xE3\xBA\xC3");
}

}  // namespace
}  // namespace zavik::test
