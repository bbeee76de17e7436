/*
 * Checks how values of RdConf.ini become texts and how a not-encrypted entry is split into its
 * fields. A value passes through a lenient base64 decoder, is deciphered with the deployment's
 * ConfigKey and AesIv and is then converted from the ANSI code page to UTF-16. The first tests
 * call the decoder and the entry parser on their own, and the fixture tests run the whole path on
 * a written file. Some of these replace the deployment settings, which the fixture puts back after
 * each test. The last test does without the fixture and reads a file beside the test program.
 */
#include "pathpolicy/rdconf.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <climits>
#include <filesystem>
#include <optional>
#include <random>

#include "platform/platform.h"
#include "rdconf_writer.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

// Builds the string from the byte range and not from a C string, so that zero bytes in the result
// survive the comparison.
std::string Decode(const std::string& value) {
    std::vector<uint8_t> bytes = DecodeConfigBase64(value.data(), value.size());
    return std::string(bytes.begin(), bytes.end());
}

std::string Repeat(const std::string& part, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += part;
    return out;
}

// `text` in the ANSI code page, or nothing when the page cannot hold it.
std::optional<std::string> Ansi(const std::u16string& text) {
    std::string out;
    if (!platform::Utf16ToAnsi(text.c_str(), text.size(), out)) return std::nullopt;
    return out;
}

// Folder of the running test program.
std::filesystem::path ExecutableFolder() {
#if defined(_WIN32)
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    // GetModuleFileNameW returns 0 on failure and the buffer size when it had to cut the path. The
    // buffer has MAX_PATH + 1 units, so a larger result than MAX_PATH means a cut path, and an
    // empty one is returned instead.
    if (n == 0 || n > MAX_PATH) return {};
    return std::filesystem::path(std::wstring(path, n)).parent_path();
#else
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
#endif
}

TEST(ConfigBase64, DecodesStandardBase64LikeTheSystemEncoder) {
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 random(20261223);
    // Lengths 0 to 64 cover every remainder of a division by 3, and so encoded texts with no, one
    // and two fill characters.
    for (size_t length = 0; length <= 64; ++length) {
        std::string bytes(length, '\0');
        for (char& byte : bytes) byte = static_cast<char>(random() & 0xFF);
        std::string encoded = Base64Encode(bytes);
        EXPECT_EQ(Decode(encoded), bytes) << encoded;
    }
}

TEST(ConfigBase64, OddInputsTable) {
    struct Case {
        const char* name;
        std::string value;
        std::string expected;
    };
    // Four accepted characters form a group, and the number of "=" met so far decides how many of
    // its three bytes come out, with one as the minimum. In "Q=JD" the "=" counts as 0, so the
    // values 16, 0, 9 and 3 give 40, 02 and 43 in hex, and the one fill drops the last.
    const Case cases[] = {
        {"empty", "", ""},
        {"three bytes", "QUJD", "ABC"},
        {"one fill", "QUI=", "AB"},
        {"two fills", "QQ==", "A"},
        {"outside alphabet skipped", " Q\tU\r\nJ*D-", "ABC"},
        {"unfinished group dropped", "QUJDRA", "ABC"},
        {"lone fill chars", "Q=", ""},
        // Every "=" lowers the yield of all later groups, not only its own.
        {"fill lowers later groups", "QUI=QUJD", "ABAB"},
        {"two fills lower later groups", "QQ==QUJD", "AA"},
        // The first byte of a group comes out whatever the count.
        {"all fill", "====", std::string(1, '\0')},
        {"more fills than bytes", "QQ==QQ==QUJD", "AAA"},
        {"fill in the middle", "Q=JD", std::string("\x40\x02", 2)},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.value), c.expected) << c.name;
}

TEST(ConfigBase64, StopsBeforeExceeding520Bytes) {
    // 174 full groups would give 522 bytes: the last one is not taken.
    EXPECT_EQ(Decode(Repeat("QUJD", 174)).size(), 519u);
    // Groups of two bytes fill the buffer exactly, then decoding stops.
    std::string twos = "QUI=" + Repeat("QUJD", 259);
    // The "=" in the first group holds the 259 later ones to two bytes as well, so 260 groups make
    // exactly 520.
    EXPECT_EQ(Decode(twos).size(), 520u);
    // A further group adds nothing once the buffer is full.
    EXPECT_EQ(Decode(twos + "QUJD").size(), 520u);
}

// Empty fields between bars are skipped and the first remaining field is read as a number. Type 0
// takes the next field as path, type 2 takes a path and then an extension, and the other types
// tested take an extension. Fields beyond these are ignored.
TEST(NotEncEntry, SyntaxTable) {
    struct Case {
        std::u16string text;
        int32_t type;
        std::u16string path;
        std::u16string extension;
    };
    // The number may follow blanks and a sign, ends at the first other character and is held
    // within the 32-bit range. "7abc|x|y" thus gives type 7 with the extension "x", while "abc"
    // has no digits and counts as 0, so the next field is a path.
    const Case cases[] = {
        {u"2|/data/docs|docx", 2, u"/data/docs", u"docx"},
        {u"||2||/data/docs||docx||", 2, u"/data/docs", u"docx"},
        {u"0|/data", 0, u"/data", u""},
        {u"0|/data|ignored", 0, u"/data", u""},
        {u"5|txt", 5, u"", u"txt"},
        {u"5|txt|more", 5, u"", u"txt"},
        {u"abc|/data", 0, u"/data", u""},
        {u"  -3|doc", -3, u"", u"doc"},
        {u"\t+2|/p|e", 2, u"/p", u"e"},
        {u"7abc|x|y", 7, u"", u"x"},
        {u"99999999999|x", INT32_MAX, u"", u"x"},
        {u"-99999999999|x", INT32_MIN, u"", u"x"},
        {u"2", 2, u"", u""},
        {u"2|/only/path", 2, u"/only/path", u""},
        {u"", 0, u"", u""},
        {u"|||", 0, u"", u""},
    };
    for (const Case& c : cases) {
        NotEncFields fields = ParseNotEncEntry(c.text);
        SCOPED_TRACE(Utf8(c.text));
        EXPECT_EQ(fields.type, c.type);
        EXPECT_EQ(fields.path, c.path);
        EXPECT_EQ(fields.extension, c.extension);
    }
}

class ConfigSection : public ::testing::Test {
protected:
    void SetUp() override { Sandbox::Get().ClearDebugOutput(); }
    // Several tests write their own deployment settings; this restores the default ones, even
    // after a failed assertion.
    void TearDown() override { Sandbox::Get().DefaultDeploy(); }
    RdConfFile file_;
};

TEST_F(ConfigSection, ReadsEveryKeyInFileOrder) {
    // Values hold ANSI text: a CJK folder name where the code page has it.
    std::u16string folder = u"0|D:/\u6587\u6863";
    // Not every code page has the Chinese characters, so a Western name takes their place there.
    // The assertion below makes sure that one of the two fits before the result is dereferenced.
    if (!Ansi(folder)) folder = u"0|D:/Caf\u00E9";
    ASSERT_TRUE(Ansi(folder));
    file_.Write({{"RD", {{"k1", EncipherConfigValue("D:/other")}}},
                 {"NOT_ENC",
                  {{"zeta", EncipherConfigValue("2|C:/work|docx")},
                   {"alpha", EncipherConfigValue(*Ansi(folder))},
                   {"mid", EncipherConfigValue("5|pdf")}}}});
    // The key names are not in alphabetical order, so sorting them would be noticed, and the entry
    // of the section RD must not show up.
    EXPECT_EQ(ReadConfigSection("NOT_ENC", kNotEncValueLimit),
              (std::vector<std::u16string>{u"2|C:/work|docx", folder, u"5|pdf"}));
    // The section name is matched without regard to case.
    EXPECT_EQ(ReadConfigSection("not_enc", kNotEncValueLimit).size(), 3u);
    EXPECT_EQ(ReadConfigSection("RD", kRdValueLimit), (std::vector<std::u16string>{u"D:/other"}));
}

// Values made with the openssl command line (aes-256-cfb, the sandbox's
// ConfigKey and AesIv, then base64), independent of the writer used above.
TEST_F(ConfigSection, KnownAnswersFromOpensslCommandLine) {
    // Cipher feedback mode needs no padding, so a text keeps its length: 16 characters become 24
    // in base64 and 5 become 8. The first "=" on a line ends the key, and those at the end belong
    // to the value.
    file_.WriteText(
        "[NOT_ENC]\n"
        "a=hfe5CURmVm0s9nKrx6+e7A==\n"
        "b=gveNVw0=\n"
        "[NOT_RD]\n"
        "n1=9LHSZhhnS31woSWAzLKW\n");
    EXPECT_EQ(ReadConfigSection("NOT_ENC", kNotEncValueLimit),
              (std::vector<std::u16string>{u"2|D:/docs/x|docx", u"5|pdf"}));
    EXPECT_EQ(ReadConfigSection("NOT_RD", kRdValueLimit), (std::vector<std::u16string>{u"C:/Users/x/Work"}));
}

TEST_F(ConfigSection, TextEndsAtFirstZeroByteAndSpansCipherRestart) {
    std::string longText = Repeat("0123456789", 38);  // 380 bytes
    // The length 7 is given because a string made from the literal alone would end at the zero
    // byte and leave nothing to test. The long value takes 508 base64 characters and must come
    // back whole.
    file_.Write({{"RD",
                  {{"a", EncipherConfigValue(std::string("abc\0def", 7))},
                   {"b", EncipherConfigValue(longText)}}}});
    std::vector<std::u16string> texts = ReadConfigSection("RD", kRdValueLimit);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], u"abc");
    EXPECT_EQ(texts[1], U16(longText));
}

TEST_F(ConfigSection, TextsAreInTheAnsiCodePage) {
#if defined(_WIN32)
    // The process's own code page, which the setting does not change.
    if (GetACP() != 936) GTEST_SKIP() << "ANSI code page " << GetACP() << ", not 936";
#else
    std::string deploy = Sandbox::kDefaultDeployIni;
    // The 18 characters of "AnsiCodePage=65001" are replaced. If the default settings no longer
    // held this text, replace would throw instead of leaving the old code page in force.
    deploy.replace(deploy.find("AnsiCodePage=65001"), 18, "AnsiCodePage=936");
    Sandbox::Get().WriteDeploySettings(deploy);
#endif
    // The last four bytes are two characters of two bytes each, so 7 bytes become 5 UTF-16 units.
    // Read as UTF-8 they would not give this text.
    file_.Write({{"RD", {{"k", EncipherConfigValue("D:/\xCE\xC4\xB5\xB5")}}}});  // GBK
    EXPECT_EQ(ReadConfigSection("RD", kRdValueLimit), (std::vector<std::u16string>{u"D:/\u6587\u6863"}));
}

TEST_F(ConfigSection, ValueLimitsOfTheSections) {
    // 200 bytes encode to 268 characters: NOT_ENC reads 259 of them, i.e.
    // 64 complete groups or 192 bytes; RD reads all.
    std::string text = Repeat("abcdefghij", 20);
    std::string value = EncipherConfigValue(text);
    ASSERT_EQ(value.size(), 268u);
    // The section is called "S" to show that the limit comes from the caller's argument and not
    // from the section's name.
    file_.Write({{"S", {{"k", value}}}});
    EXPECT_EQ(ReadConfigSection("S", kNotEncValueLimit), (std::vector<std::u16string>{U16(text.substr(0, 192))}));
    EXPECT_EQ(ReadConfigSection("S", kRdValueLimit), (std::vector<std::u16string>{U16(text)}));
}

// A value that cannot be read keeps its place, so there are as many texts as keys. "!!!***" has no
// base64 character and decodes to nothing. A value made with another key gives some other text and
// not an error, so the test can just require that it differs from the original.
TEST_F(ConfigSection, MalformedValuesStillGiveEntries) {
    file_.Write({{"RD",
                  {{"empty", ""},
                   {"junk", "!!!***"},
                   {"otherkey", EncipherConfigValue("D:/secret/path", "AnotherKey-0123456789abcdefghijk")}}}});
    std::vector<std::u16string> texts = ReadConfigSection("RD", kRdValueLimit);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], u"");
    EXPECT_EQ(texts[1], u"");
    EXPECT_NE(texts[2], u"D:/secret/path");
}

// Covers three kinds of nothing to read: no file at all, a section without keys and a section that
// is missing from the file.
TEST_F(ConfigSection, MissingFileSectionOrKeysReadAsEmpty) {
    EXPECT_TRUE(ReadConfigSection("RD", kRdValueLimit).empty());
    file_.Write({{"RD", {}}, {"NOT_RD", {{"k", EncipherConfigValue("x")}}}});
    EXPECT_TRUE(ReadConfigSection("RD", kRdValueLimit).empty());
    EXPECT_TRUE(ReadConfigSection("NOT_ENC", kNotEncValueLimit).empty());
}

TEST_F(ConfigSection, WithoutConfigKeyNothingIsReadAndTheKeyIsNeverShown) {
    // The file and its value are in order, so an empty result below can come from the ConfigKey
    // alone.
    file_.Write({{"RD", {{"k", EncipherConfigValue("D:/x")}}}});
    // One setting lacks the key and the other has one that is too short. In both cases the debug
    // output must name the setting, and in the second it must not show the value.
    for (const char* deploy : {"[Deployment]\nAesIv=000102030405060708090A0B0C0D0E0F\n",
                               "[Deployment]\nAesIv=000102030405060708090A0B0C0D0E0F\nConfigKey=short\n"}) {
        Sandbox::Get().WriteDeploySettings(deploy);
        Sandbox::Get().ClearDebugOutput();
        EXPECT_TRUE(ReadConfigSection("RD", kRdValueLimit).empty()) << deploy;
        std::string output = Sandbox::Get().ReadDebugOutput();
        EXPECT_NE(output.find("ConfigKey"), std::string::npos) << output;
        EXPECT_EQ(output.find("short"), std::string::npos) << output;
    }
    // With the key in place, it appears in no output either.
    Sandbox::Get().DefaultDeploy();
    // Clears the output again, so that the last check looks at the successful read and not at the
    // messages of the loop.
    Sandbox::Get().ClearDebugOutput();
    EXPECT_EQ(ReadConfigSection("RD", kRdValueLimit), (std::vector<std::u16string>{u"D:/x"}));
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput().find(kTestConfigKey), std::string::npos);
}

// The one test that uses the real location: the test program's own folder.
TEST(ConfigLocation, RdConfIniBesideTheExecutable) {
    // No fixture touches the sandbox for this test, so it does so itself before it uses the
    // library.
    Sandbox::Get();
    namespace fs = std::filesystem;
    fs::path file = ExecutableFolder() / "RdConf.ini";
    std::string path;
    // No RdConfFile exists in this test, so the path is the one the library works out by itself.
    ASSERT_TRUE(RdConfPath(path));
    EXPECT_EQ(fs::path(path), file);
    // Removes the file when the test ends, even after a failed assertion, so that no later run
    // finds it beside the program. It is set up before the file is written, and the error code
    // keeps a failed removal from throwing out of the destructor.
    struct Remove {
        fs::path file;
        ~Remove() {
            std::error_code ec;
            fs::remove(file, ec);
        }
    } remove{file};
    WriteFile(file.string(), IniText({{"NOT_RD", {{"k", EncipherConfigValue("C:/beside")}}}}));
    EXPECT_EQ(ReadConfigSection("NOT_RD", kRdValueLimit), (std::vector<std::u16string>{u"C:/beside"}));
}

}  // namespace
}  // namespace zavik::test
