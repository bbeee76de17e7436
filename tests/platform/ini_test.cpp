#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

class Ini : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = Sandbox::Get().TestDir() + "/test.ini";
        WriteFile(path_,
                  "; leading comment\r\n"
                  "top=outside any section\r\n"
                  "[Server]\r\n"
                  "IP = 127.0.0.1 \r\n"
                  "Port=9000\r\n"
                  "port=1\r\n"
                  "Path=C:\\a;D:\\b ; not a comment\r\n"
                  ";Hidden=1\r\n"
                  "  Quoted = \"  padded  \"\r\n"
                  "Single='x'\r\n"
                  "Half=\"open\r\n"
                  "Mixed=\"a'\r\n"
                  "Empty=\r\n"
                  "NoValue\r\n"
                  "Long=" + std::string(700, 'L') + "\r\n"
                  "   indented=yes\r\n"
                  "[ server ]\r\n"
                  "Second=never seen\r\n"
                  "[Numbers]\n"
                  "plain=42\n"
                  "trailing=55zz\n"
                  "hex=0x1F\n"
                  "HEXUPPER=0XfF\n"
                  "negative=-12\n"
                  "plus=+7\n"
                  "letters=zz\n"
                  "empty=\n"
                  "spaced=  8  \n"
                  "big=4294967295\n");
    }
    std::string Get(const char* section, const char* key, size_t max = 1024) const {
        return IniGetString(path_.c_str(), section, key, "DEF", max);
    }
    std::string path_;
};

TEST_F(Ini, StringSemantics) {
    struct Case {
        const char* section;
        const char* key;
        std::string expected;
    } cases[] = {
        {"Server", "IP", "127.0.0.1"},
        {"SERVER", "ip", "127.0.0.1"},            // names compare case-insensitively
        {"Server", "Port", "9000"},               // first match wins
        {"Server", "Path", "C:\\a;D:\\b ; not a comment"},  // no inline comments
        {"Server", ";Hidden", "DEF"},             // comment lines are no keys
        {"Server", "Quoted", "  padded  "},       // matching quotes stripped
        {"Server", "Single", "x"},
        {"Server", "Half", "\"open"},
        {"Server", "Mixed", "\"a'"},
        {"Server", "Empty", ""},
        {"Server", "NoValue", "DEF"},
        {"Server", "Long", std::string(700, 'L')},  // long lines are read whole
        {"Server", "indented", "yes"},            // no continuation lines
        {"Server", "Second", "DEF"},              // only the first [Server] counts
        {"Server", "top", "DEF"},
        {"Missing", "IP", "DEF"},
        {"Server", "Missing", "DEF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Get(c.section, c.key), c.expected) << c.section << "/" << c.key;
    }
}

TEST_F(Ini, ValueLimitAndDefaults) {
    EXPECT_EQ(Get("Server", "IP", 5), "127.");  // maxChars - 1 characters
    EXPECT_EQ(Get("Server", "IP", 1), "");
    EXPECT_EQ(Get("Server", "IP", 0), "");
    EXPECT_EQ(IniGetString(path_.c_str(), "Server", "Nope", "dflt  ", 64), "dflt");  // trailing blanks go
    EXPECT_EQ(IniGetString(path_.c_str(), "Server", "Nope", nullptr, 64), "");
    EXPECT_EQ(IniGetString((path_ + ".missing").c_str(), "Server", "IP", "none", 64), "none");
    EXPECT_EQ(IniGetString(Sandbox::Get().TestDir().c_str(), "Server", "IP", "dir", 64), "dir");
}

TEST_F(Ini, IntSemantics) {
    struct Case {
        const char* key;
        int32_t expected;
    } cases[] = {
        {"plain", 42}, {"trailing", 55}, {"hex", 31},     {"HexUpper", 255}, {"negative", -12},
        {"plus", 7},   {"letters", 0},   {"empty", -99},  {"spaced", 8},     {"big", -1},
        {"absent", -99},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IniGetInt(path_.c_str(), "Numbers", c.key, -99), c.expected) << c.key;
    }
    EXPECT_EQ(IniGetInt((path_ + ".missing").c_str(), "Numbers", "plain", 5), 5);
}

TEST_F(Ini, KeysInFileOrderWithinTheBuffer) {
    const std::vector<std::string> all = {"IP",    "Port",  "port", "Path",    "Quoted", "Single", "Half",
                                          "Mixed", "Empty", "NoValue", "Long", "indented"};
    EXPECT_EQ(IniGetKeys(path_.c_str(), "server", 4096), all);
    WriteFile(path_, "[S]\nabc=1\ndefg=2\nhi=3\n");
    struct Case {
        size_t bytes;
        std::vector<std::string> expected;
    } cases[] = {
        {13, {"abc", "defg", "hi"}},   // "abc\0defg\0hi\0\0" fits exactly
        {12, {"abc", "defg", "h"}},    // the last name is cut, two NULs end the buffer
        {10, {"abc", "defg"}},         // cut right after a name
        {7, {"abc", "d"}},
        {5, {"abc"}},
        {3, {"a"}},
        {2, {}},
        {0, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IniGetKeys(path_.c_str(), "S", c.bytes), c.expected) << c.bytes;
    }
    EXPECT_TRUE(IniGetKeys(path_.c_str(), "Nope", 100).empty());
}

}  // namespace
}  // namespace zavik::test
