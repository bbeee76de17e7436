// Known folders, profile functions, code pages and the debug channel on the
// real Win32 calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <cwctype>

#include "platform/faults.h"
#include "platform/platform.h"
#include "win32/win32_support.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

// Folds case one UTF-16 unit at a time, so the length stays the same and folder names can be
// compared however Windows spells them.
std::u16string Lower(std::u16string s) {
    for (auto& c : s) c = static_cast<char16_t>(std::towlower(c));
    return s;
}

// The size test has to come first: for a string shorter than `tail` the subtraction would wrap
// around and compare() would throw. An empty tail matches any string.
bool EndsWith(const std::u16string& s, const std::u16string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(Win32Folders, SystemFoldersOfBothKinds) {
    std::u16string system, system32;
    ASSERT_TRUE(KnownFolder(Folder::System, false, system));
    ASSERT_TRUE(KnownFolder(Folder::System32Bit, false, system32));
    EXPECT_TRUE(EndsWith(Lower(system), u"\\system32")) << Utf8(system);
    EXPECT_TRUE(EndsWith(Lower(system32), u"\\syswow64")) << Utf8(system32);
    // NativeIs64Bit must hold in both builds, so the test needs a 64-bit Windows. IsWow64Process
    // is expected of the 32-bit build alone, where a pointer has 4 bytes.
    EXPECT_TRUE(NativeIs64Bit());
    EXPECT_EQ(IsWow64Process(), sizeof(void*) == 4);
    std::u16string programFiles;
    ASSERT_TRUE(KnownFolder(Folder::ProgramFiles, false, programFiles));
    // Comparing two truth values covers both builds in one line: a 32-bit process must get the
    // "(x86)" folder, and a 64-bit process must not.
    EXPECT_EQ(EndsWith(programFiles, u"(x86)"), sizeof(void*) == 4) << Utf8(programFiles);
    std::u16string temp;
    ASSERT_TRUE(KnownFolder(Folder::Temp, false, temp));
    // Temp is the exception to the rule checked in the loop below: it ends with a backslash, so a
    // file name can follow directly, while the other folders need a separator first.
    EXPECT_EQ(temp.back(), u'\\');
    for (Folder role : {Folder::Desktop, Folder::Documents, Folder::Templates, Folder::PublicDesktop,
                        Folder::AppData, Folder::CommonAppData, Folder::Windows, Folder::PublicTemplates,
                        Folder::PublicDocuments}) {
        std::u16string path;
        EXPECT_TRUE(KnownFolder(role, true, path)) << static_cast<int>(role);
        EXPECT_FALSE(path.empty());
        EXPECT_NE(path.back(), u'\\');
    }
}

// A 64-bit program reads two different ZavikVerCon.ini files from the two
// system folders; a 32-bit one sees its system folder redirected to the
// 32-bit one, so both names reach one file.
TEST(Win32Folders, TheTwoSystemFoldersHoldDifferentFilesFor64BitPrograms) {
    std::u16string system, system32;
    ASSERT_TRUE(KnownFolder(Folder::System, false, system));
    ASSERT_TRUE(KnownFolder(Folder::System32Bit, false, system32));
    // The stem brings its own backslash because the system folders come without one. The process
    // id and tick count in the name keep runs apart and keep the test off any real settings file.
    std::u16string name = UniqueName(u"\\ZavikProbe") + u".ini";
    std::string native = Utf8(system + name), wow = Utf8(system32 + name);
    // The order of the two writes matters. In a 32-bit build both names reach one file, so the
    // second write replaces PrivMode=1 with 2, and both reads below then expect 2.
    WriteFile(wow, "[ZvekVersion]\nPrivMode=1\n");
    WriteFile(native, "[ZvekVersion]\nPrivMode=2\n");
    int fromWow = IniGetInt(wow.c_str(), "ZvekVersion", "PrivMode", 0);
    int fromNative = IniGetInt(native.c_str(), "ZvekVersion", "PrivMode", 0);
    if (sizeof(void*) == 8) {
        EXPECT_EQ(fromWow, 1);
        EXPECT_EQ(fromNative, 2);
    } else {
        EXPECT_EQ(fromWow, 2);
        EXPECT_EQ(fromNative, 2);
    }
    // Results are not checked, because in a 32-bit build the first call already removes the one
    // file and the second finds nothing.
    DeleteFileA(native.c_str());
    DeleteFileA(wow.c_str());
}

TEST(Win32Folders, ExecutablePath) {
    std::u16string path;
    ASSERT_TRUE(ExecutablePath(path));
    // Ties the test to the name of the built program: renaming the executable makes this check
    // fail.
    EXPECT_TRUE(EndsWith(Lower(path), u"\\test_win32.exe")) << Utf8(path);
    std::string ansi;
    ASSERT_TRUE(ExecutablePathAnsi(ansi));
    EXPECT_EQ(U16(ansi), path);
}

// Writes the same small file before each test. Its entries each serve one profile rule: a repeated
// key, blanks around '=' and at the line end, a ';' inside a value, digits followed by letters,
// and a key without a value.
class Win32Ini : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = Sandbox::Get().TestDir() + "/test.ini";
        std::replace(path_.begin(), path_.end(), '/', '\\');
        WriteFile(path_,
                  "[Main]\r\n"
                  "Alpha=first\r\n"
                  "beta = spaced value \r\n"
                  "Alpha=second\r\n"
                  "Semi=a;b\r\n"
                  "Hex=0x1F\r\n"
                  "Lead=55zz\r\n"
                  "Empty=\r\n"
                  "[Other]\r\n"
                  "Key=other\r\n");
    }
    std::string path_;
};

TEST_F(Win32Ini, ProfileSemantics) {
    const char* p = path_.c_str();
    EXPECT_EQ(IniGetString(p, "main", "ALPHA", "d", 64), "first");  // names ignore case, first wins
    // The line in the file is "beta = spaced value " with blanks on both sides; those around the
    // value are dropped and the inner one stays.
    EXPECT_EQ(IniGetString(p, "Main", "beta", "d", 64), "spaced value");
    EXPECT_EQ(IniGetString(p, "Main", "Semi", "d", 64), "a;b");  // ';' inside a value is data
    EXPECT_EQ(IniGetString(p, "Main", "Missing", "dflt", 64), "dflt");
    EXPECT_EQ(IniGetString(p, "Main", "Alpha", "d", 4), "fir");  // size N: at most N-1
    EXPECT_EQ(IniGetString(p, "Other", "Key", "d", 64), "other");
    // Three cases of a number: "55zz" gives its leading digits, 55; a missing key gives the
    // default, 9; a key that is present but starts with no digit, "a;b", gives 0 and not the
    // default.
    EXPECT_EQ(IniGetInt(p, "Main", "Lead", 9), 55);
    EXPECT_EQ(IniGetInt(p, "Main", "Missing", 9), 9);
    EXPECT_EQ(IniGetInt(p, "Main", "Semi", 9), 0);
    // Listing keeps file order, the spelling in the file, and both Alpha entries, although a
    // lookup by name reaches just the first. A key with an empty value is listed too.
    std::vector<std::string> keys = IniGetKeys(p, "Main", 4096);
    std::vector<std::string> expected = {"Alpha", "beta", "Alpha", "Semi", "Hex", "Lead", "Empty"};
    EXPECT_EQ(keys, expected);
    // A file that does not exist behaves like a missing key: the default comes back.
    EXPECT_EQ(IniGetString("C:\\no\\such\\file.ini", "Main", "Alpha", "d", 64), "d");
}

TEST(Win32CodePage, ConversionsRefuseInvalidInput) {
    std::u16string wide;
    ASSERT_TRUE(GbkToUtf16("\xC4\xE3\xBA\xC3", wide));  // GBK of 你好
    EXPECT_EQ(wide, u"\u4F60\u597D");
    EXPECT_FALSE(GbkToUtf16("\xC4", wide));  // a lone lead byte
    // 1113 is ERROR_NO_UNICODE_TRANSLATION. It shows that the conversion failed instead of putting
    // a replacement character in place of the bad byte.
    EXPECT_EQ(LastError(), 1113);
    std::string ansi;
    EXPECT_FALSE(Utf16ToAnsi(u"a\xD800", ansi));  // an unpaired surrogate
    ASSERT_TRUE(Utf16ToAnsi(u"plain", ansi));
    EXPECT_EQ(ansi, "plain");
}

TEST(Win32DebugOutput, ReachesTheDebuggerChannelAndKeepsTheLastError) {
    Sandbox& sandbox = Sandbox::Get();
    sandbox.ClearDebugOutput();
    // A marker value: if either output call changed the last error, the check for 1234 below would
    // fail. That check stands before ReadDebugOutput, so nothing the sandbox does can disturb it.
    SetLastError(1234);
    DebugOutputA("ansi text");
    DebugOutputW(u" wide text");
    EXPECT_EQ(LastError(), 1234);
    // The two texts arrive in call order and joined as they are, with no line break added, and the
    // wide one reads back as narrow text.
    EXPECT_EQ(sandbox.ReadDebugOutput(), "ansi text wide text");
}

TEST(Win32Clock, GuidsAreVersion4AndDistinct) {
    uint8_t a[16], b[16];
    ASSERT_TRUE(NewGuid(a));
    ASSERT_TRUE(NewGuid(b));
    // The explicit length of 16 matters because a GUID may contain zero bytes, which would end a C
    // string early.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), 16), std::string(reinterpret_cast<char*>(b), 16));
    // The version sits in byte 7 and not byte 6 because Windows keeps the third GUID field
    // little-endian: 0x4ABC is stored as BC 4A, and 0x4A >> 4 is 4. Byte 8 carries the variant in
    // its top two bits, so 0xA7 & 0xC0 gives 0x80.
    EXPECT_EQ(a[7] >> 4, 4);
    EXPECT_EQ(a[8] & 0xC0, 0x80);
    // Calendar fields are normalised as mktime does: 31 February is 3 March.
    int64_t a31 = 0, m3 = 0;
    ASSERT_TRUE(LocalToUnixSeconds(2021, 2, 31, 12, 0, 0, &a31));
    ASSERT_TRUE(LocalToUnixSeconds(2021, 3, 3, 12, 0, 0, &m3));
    EXPECT_EQ(a31, m3);
    int64_t wrapped = 0, plain = 0;
    // Months count from 1 here, unlike tm_mon, so month 13 of 2020 carries over into January 2021.
    ASSERT_TRUE(LocalToUnixSeconds(2020, 13, 1, 0, 0, 0, &wrapped));
    ASSERT_TRUE(LocalToUnixSeconds(2021, 1, 1, 0, 0, 0, &plain));
    EXPECT_EQ(wrapped, plain);
    // The two clocks are read one after the other and may fall on either side of a second, hence
    // the tolerance.
    EXPECT_NEAR(static_cast<double>(NowUnixSeconds()), static_cast<double>(time(nullptr)), 2.0);
    SystemTime t{};
    // Win32 refuses file times with the top bit set; 87 is ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(FileTimeToSystemTime(uint64_t{1} << 63, &t));
    EXPECT_EQ(LastError(), 87);
}

}  // namespace
}  // namespace zavik::test
