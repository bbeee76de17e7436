// The ten header inspection exports on files built byte by byte here, with
// offsets and CRC written out independently of the header record.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "support/file_access.h"
#include "support/sandbox.h"
#include "vesk.h"

namespace zavik::test {
namespace {

// A reflected CRC-32: it starts from all ones and inverts the result, so an empty string gives 0.
// The term (0u - (crc & 1)) is all ones when the low bit is set and zero otherwise, which applies
// the polynomial without a branch.
uint32_t BitwiseCrc32(const std::string& data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Low byte first whatever the host's byte order: Put16(b, 80, 4) stores 04 00. None of the Put
// helpers checks bounds, so the string must already reach past the field.
void Put16(std::string& b, size_t at, uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
// Eight bytes, low byte first, at any offset. The two times go to 132 and 140, which are not
// multiples of 8, so writing byte by byte also avoids unaligned stores.
void Put64(std::string& b, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}
// Replaces exactly as many bytes as it inserts, so the header keeps its length while the text fits
// inside it. No NUL is written; a short text ends at the zero fill MakeHeader starts from.
void PutText(std::string& b, size_t at, const std::string& text) { b.replace(at, text.size(), text); }

// The CRC is taken over the whole string with its own four bytes at 332 set to zero, so those are
// cleared first. Call it on the bare 4096-byte header: file content appended before sealing would
// be counted too.
void Seal(std::string& b) {
    Put32(b, 332, 0);
    Put32(b, 332, BitwiseCrc32(b));
}

// 03/05/2021 07:08:09 and 12/22/2026 23:59:58 as FILETIME (from Python).
constexpr uint64_t kCreation = 132594016890000000ull;
// The last 100 ns tick before 23:59:59: the final seven digits are the fraction of a second. The
// expected text ending in :58 therefore shows that fractions are cut off, not rounded.
constexpr uint64_t kSecond = 134424575989999999ull;

// A version-4 header with every field distinct.
std::string MakeHeader(const std::string& author = "alice") {
    // The zero fill does real work: it ends every text shorter than its field and supplies the
    // bytes of the gaps between the fields.
    std::string b(4096, '\0');
    PutText(b, 0, "\xBC\xD3\xC3\xDC\xCE\xC4\xBC\xFE");
    PutText(b, 8, ", security");
    PutText(b, 64, "\x88\x98\x61\xD3\xBD\x93\x48\xC2\x9F\x19\x73\xBC\x31\xE5\xF5\xA8");
    Put16(b, 80, 4);
    Put16(b, 128, 2);
    Put16(b, 130, 7);
    Put64(b, 132, kCreation);
    Put64(b, 140, kSecond);
    Put32(b, 148, 123456);
    // The field is 32 bytes, 156 up to 188. An author of exactly 32 characters leaves no NUL and
    // runs straight into the holder, which is what AuthorFillingItsField relies on.
    PutText(b, 156, author);
    PutText(b, 188, "holder-bob");
    Put32(b, 220, 3);
    PutText(b, 224, "\xD1\xD0\xB7\xA2");  // GBK bytes, carried unconverted
    Put32(b, 288, 42);
    // The identifier is stored in GUID layout: 67 45 23 01 is a little-endian 01234567, AB 89 is
    // 89AB and EF CD is CDEF, while the last eight bytes read in stored order.
    PutText(b, 292, "\x67\x45\x23\x01\xAB\x89\xEF\xCD\xFE\xDC\xBA\x98\x76\x54\x32\x10");
    PutText(b, 308, std::string(16, '\xAB'));
    Put32(b, 324, 3);
    Put32(b, 328, 0xBEEF);
    Put32(b, 1368, 16);
    // The check mode, and after it the validity days; only the Ex exports hand these two out.
    Put32(b, 1372, 8);
    Put32(b, 1376, 30);
    // Fills 1388 to 4095, 2708 bytes. The CRC covers them, so changing a single fill byte is
    // enough to break the header.
    b.replace(1388, 4096 - 1388, std::string(4096 - 1388, '\x7C'));
    // Must stay the last write, since a field changed after it leaves the CRC stale.
    Seal(b);
    return b;
}

// Gives a record whose bytes are all 0xEE, so that a field an export did not write can be told
// from one it set to zero. An untouched 32-bit field reads 0xEEEEEEEE. Record has to be a plain
// struct that memset may fill.
template <typename Record>
Record Prefilled() {
    Record r;
    std::memset(&r, 0xEE, sizeof(r));
    return r;
}

// Compares raw bytes, so it can check a whole record or just its tail. With n of 0 it returns
// true.
bool AllBytes(const void* p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i) {
        if (static_cast<const uint8_t*>(p)[i] != v) return false;
    }
    return true;
}

// Each test starts from the default deployment with an empty debug log and works in the sandbox's
// test folder, kept in dir_.
class InspectTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox::Get().DefaultDeploy();
        dir_ = Sandbox::Get().TestDir();
        // Cleared after deploying, because several tests compare the log with an exact text, even
        // an empty one.
        Sandbox::Get().ClearDebugOutput();
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT can leave a fault armed. Disarming comes first so
        // that it cannot hit the redeployment, which in turn replaces the settings UseGbkCodePage
        // wrote.
        faults::Disarm();
        Sandbox::Get().DefaultDeploy();
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        WriteFile(path, bytes);
        return path;
    }
    static std::u16string W(const std::string& path) { return U16(path); }
    // Edits a copy of the default settings, so only the code page differs. The default text must
    // contain the UTF-8 entry: if find returned npos, replace would throw std::out_of_range. Call
    // it before the exports whose conversion is being tested.
    static void UseGbkCodePage() {
        std::string ini = Sandbox::kDefaultDeployIni;
        const std::string utf8 = "AnsiCodePage=65001";
        ini.replace(ini.find(utf8), utf8.size(), "AnsiCodePage=936");
        Sandbox::Get().WriteDeploySettings(ini);
    }
    static const wchar16* P(const std::u16string& s) { return Wz(s); }
    std::string dir_;
};

// Answers of every export for one file.
struct Answers {
    // Each code is paired with the value expected when it is 0. After a nonzero code the value is
    // ignored, because the out parameter must then be untouched.
    ResultCode isEncrypted;
    uint32_t encrypted;
    ResultCode fileType;
    uint32_t type;
    // One code stands for all four info exports, so this struct cannot describe a file on which
    // the W and A forms disagree.
    ResultCode info;
};

// Runs all ten exports on one path and compares each with its expected answer. The trace text
// names the case, since a failure here would otherwise point only at this shared function.
void ExpectAnswers(const std::string& path, const Answers& a, const std::string& what) {
    SCOPED_TRACE(what);
    const std::u16string w = U16(path);
    const char* n = path.c_str();
    // In the exports' own calling convention (stdcall on 32-bit Windows), and
    // without casts, so that a mismatch fails to compile.
    using IsFnW = ResultCode(VESK_CALL*)(const wchar16*, uint32_t*);
    using IsFnA = ResultCode(VESK_CALL*)(const char*, uint32_t*);
    const IsFnW wideForms[] = {VeskIsEncryptFileExW, VeskIsEncryptFileW};
    const IsFnA ansiForms[] = {VeskIsEncryptFileExA, VeskIsEncryptFileA};
    for (IsFnW f : wideForms) {
        // 0xEEEE is no answer that a caller expects, so finding it afterwards proves that a
        // failing export wrote nothing. It is set again before every call, so an earlier result
        // cannot pass for a later one.
        uint32_t out = 0xEEEE;
        EXPECT_EQ(f(Wz(w), &out), a.isEncrypted);
        EXPECT_EQ(out, a.isEncrypted == 0 ? a.encrypted : 0xEEEE);
    }
    for (IsFnA f : ansiForms) {
        uint32_t out = 0xEEEE;
        EXPECT_EQ(f(n, &out), a.isEncrypted);
        EXPECT_EQ(out, a.isEncrypted == 0 ? a.encrypted : 0xEEEE);
    }
    for (int form = 0; form < 2; ++form) {
        uint32_t out = 0xEEEE;
        EXPECT_EQ(form == 0 ? VeskGetFileTypeW(Wz(w), &out) : VeskGetFileTypeA(n, &out), a.fileType);
        EXPECT_EQ(out, a.fileType == 0 ? a.type : 0xEEEE);
    }
    // Refilled before each form for the same reason: fields left by the W call would hide what the
    // A call did.
    EnFileInfo info = Prefilled<EnFileInfo>();
    EXPECT_EQ(VeskGetEnFileInfoW(Wz(w), &info), a.info);
    info = Prefilled<EnFileInfo>();
    EXPECT_EQ(VeskGetEnFileInfoA(n, &info), a.info);
    EnFileInfoEx ex = Prefilled<EnFileInfoEx>();
    EXPECT_EQ(VeskGetEnFileInfoExW(Wz(w), &ex), a.info);
    ex = Prefilled<EnFileInfoEx>();
    EXPECT_EQ(VeskGetEnFileInfoExA(n, &ex), a.info);
    // At this point ex holds what VeskGetEnFileInfoExA left behind, so this checks that form. The
    // plain A form may write part of its record before it fails, as AuthorFillingItsField shows.
    if (a.info != 0) {
        EXPECT_TRUE(AllBytes(&ex, sizeof(ex), 0xEE)) << "record written on failure";
    }
}

TEST_F(InspectTest, ValidHeaderDecodesEveryField) {
    const std::string header = MakeHeader();
    const std::string path = File("doc.enc", header + "content bytes");
    const std::u16string w = W(path);
    for (int form = 0; form < 4; ++form) {
        SCOPED_TRACE(form);
        EnFileInfoEx ex = Prefilled<EnFileInfoEx>();
        // The plain forms get the info part inside the larger record. That lets the end of the
        // loop check that they write nothing into the Ex fields.
        EnFileInfo& info = ex.info;
        ResultCode rc;
        switch (form) {
            case 0: rc = VeskGetEnFileInfoW(P(w), &info); break;
            case 1: rc = VeskGetEnFileInfoA(path.c_str(), &info); break;
            case 2: rc = VeskGetEnFileInfoExW(P(w), &ex); break;
            default: rc = VeskGetEnFileInfoExA(path.c_str(), &ex); break;
        }
        ASSERT_EQ(rc, 0u);
        EXPECT_EQ(info.fileType, 2);
        EXPECT_EQ(info.fileSubtype, 7);
        EXPECT_STREQ(info.creationTime, "03/05/2021 07:08:09");
        EXPECT_STREQ(info.secondTime, "12/22/2026 23:59:58");
        // The text takes bytes 0 to 4 and its NUL byte 5, so byte 6 is the first that must still
        // hold the caller's fill.
        EXPECT_STREQ(info.author, "alice");
        EXPECT_STREQ(info.holder, "holder-bob");
        EXPECT_EQ(info.secretLevel, 3u);
        EXPECT_STREQ(info.departmentName, "\xD1\xD0\xB7\xA2");
        EXPECT_EQ(info.department, 42u);
        // The third group, cdef, comes out in lower case while the rest is in upper case. The
        // comparison is case-sensitive and fixes that exact text, as does the abab in the second
        // identifier.
        EXPECT_STREQ(info.fileId, "0123456789ABcdefFEDCBA9876543210");
        EXPECT_STREQ(info.minorFileId, "ABABABABABABababABABABABABABABAB");
        EXPECT_EQ(info.algorithm, 3u);
        EXPECT_EQ(info.keyCheckValue, 0xBEEFu);
        // Texts are copied up to their NUL; the caller's bytes after it stay.
        EXPECT_EQ(uint8_t(info.author[6]), 0xEE);
        if (form >= 2) {
            EXPECT_EQ(ex.checkMode, 8u);
            EXPECT_EQ(ex.validityDays, 30u);
        } else {
            EXPECT_EQ(ex.checkMode, 0xEEEEEEEEu);
        }
    }
    ExpectAnswers(path, {0, 1, 0, 2, 0}, "valid");
}

// Separates what the exports demand of a file: the encrypted and type queries need a full header
// with its magic, while the info exports also verify the CRC of a version-4 header.
TEST_F(InspectTest, FilesThatAreNotWholeHeaders) {
    const std::string header = MakeHeader();
    std::string noMagic = header;
    // Byte 70 lies in the second signature at 64 to 79, so the readable text at the start stays
    // intact. The CRC is stale as well, yet the answer is "not encrypted", so the signature
    // decides first.
    noMagic[70] ^= 1;
    std::string brokenCrc = header;
    brokenCrc[4000] = 'x';  // one fill byte
    std::string version3 = header;
    Put16(version3, 80, 3);  // CRC left stale: it is not checked for version 3

    ExpectAnswers(File("empty", ""), {0, 0, 0, 0, VESK_E_NOT_ENCRYPTED}, "empty");
    // One byte short of a header: all the fields are present, but the file still counts as not
    // encrypted, and that is a successful answer for the first two queries.
    ExpectAnswers(File("short", header.substr(0, 4095)), {0, 0, 0, 0, VESK_E_NOT_ENCRYPTED}, "4095");
    ExpectAnswers(File("exact", header), {0, 1, 0, 2, 0}, "exactly 4096");
    ExpectAnswers(File("nomagic", noMagic + "x"), {0, 0, 0, 0, VESK_E_NOT_ENCRYPTED}, "no magic");
    ExpectAnswers(File("crc", brokenCrc), {0, 1, 0, 2, VESK_E_HEADER_CRC}, "broken CRC");
    ExpectAnswers(dir_ + "/missing", {VESK_E_FILE_OPEN, 0, VESK_E_FILE_OPEN, 0, VESK_E_FILE_OPEN},
                  "missing");
    // A folder cannot be opened as a file (Windows refuses it the same way).
    ExpectAnswers(dir_, {VESK_E_FILE_OPEN, 0, VESK_E_FILE_OPEN, 0, VESK_E_FILE_OPEN}, "folder");

    const std::string v3 = File("v3", version3);
    const std::u16string w = W(v3);
    EnFileInfoEx ex = Prefilled<EnFileInfoEx>();
    EnFileInfo info = Prefilled<EnFileInfo>();
    EXPECT_EQ(VeskGetEnFileInfoExW(P(w), &ex), 0u);
    EXPECT_EQ(VeskGetEnFileInfoA(v3.c_str(), &info), 0u);
    // For version 3 the subtype field receives the version number, 3, and not the 7 stored at
    // offset 130. Comparing the whole record with a filled one proves that no other field was
    // written.
    for (auto* record : {&ex.info, &info}) {
        EXPECT_EQ(record->fileSubtype, 3);
        EnFileInfo expected = Prefilled<EnFileInfo>();
        expected.fileSubtype = 3;
        EXPECT_EQ(std::memcmp(record, &expected, sizeof(expected)), 0) << "only the subtype";
    }
    EXPECT_EQ(ex.checkMode, 0xEEEEEEEEu);
}

// A 32-character author is a legal header that three of the four info exports accept;
// VeskGetEnFileInfoA refuses it.
TEST_F(InspectTest, AuthorFillingItsField) {
    const std::string author32 = "abcdefghijklmnopqrstuvwxyz012345";
    const std::string path = File("full-author", MakeHeader(author32));
    const std::u16string w = W(path);

    EnFileInfo info = Prefilled<EnFileInfo>();
    ASSERT_EQ(VeskGetEnFileInfoW(P(w), &info), 0u);
    // The length is given explicitly because the stored author has no NUL; reading it as a C
    // string could run on past the field.
    EXPECT_EQ(std::string(info.author, 32), author32);
    EXPECT_STREQ(info.holder, "holder-bob");
    EnFileInfoEx ex = Prefilled<EnFileInfoEx>();
    ASSERT_EQ(VeskGetEnFileInfoExA(path.c_str(), &ex), 0u);
    EXPECT_EQ(std::string(ex.info.author, 32), author32);

    // The A form stops after type, subtype and the time texts.
    info = Prefilled<EnFileInfo>();
    // MakeHeader sealed this header with a matching CRC, so the CRC code here is this form's
    // answer to an author without a NUL, not a sign of damaged bytes.
    EXPECT_EQ(VeskGetEnFileInfoA(path.c_str(), &info), VESK_E_HEADER_CRC);
    EXPECT_EQ(info.fileType, 2);
    EXPECT_EQ(info.fileSubtype, 7);
    EXPECT_STREQ(info.creationTime, "03/05/2021 07:08:09");
    EXPECT_STREQ(info.secondTime, "12/22/2026 23:59:58");
    // Everything from the author to the end of the record must be untouched. This works because
    // the type, subtype and time fields lie before the author in EnFileInfo.
    const size_t rest = offsetof(EnFileInfo, author);
    EXPECT_TRUE(AllBytes(reinterpret_cast<uint8_t*>(&info) + rest, sizeof(info) - rest, 0xEE));
}

// Each call gets one null argument and otherwise a readable encrypted file, so the null is the
// only possible cause of the refusal.
TEST_F(InspectTest, MissingArguments) {
    const std::string path = File("doc", MakeHeader());
    const std::u16string w = W(path);
    uint32_t out = 0;
    EnFileInfo info;
    EnFileInfoEx ex;
    // The log text depends on the export: the two type forms word it differently, the info forms
    // share one text, and the encrypted queries log nothing.
    const char* kFileTypeW = "Vesk--> VeskGetFileType file invalid param \n";
    const char* kFileTypeA = "Vesk--> szFilePath file invalid param \n";
    const char* kInfo = "Vesk--> Get EnFile Info invalid param \n";
    // The lambdas capture the locals by reference and run in the loop below, so path, w and the
    // records must outlive the table.
    const std::vector<std::pair<std::function<ResultCode()>, const char*>> cases = {
        {[&] { return VeskIsEncryptFileExW(nullptr, &out); }, ""},
        {[&] { return VeskIsEncryptFileExA(path.c_str(), nullptr); }, ""},
        {[&] { return VeskIsEncryptFileW(P(w), nullptr); }, ""},
        {[&] { return VeskIsEncryptFileA(nullptr, &out); }, ""},
        {[&] { return VeskGetFileTypeW(nullptr, &out); }, kFileTypeW},
        {[&] { return VeskGetFileTypeW(P(w), nullptr); }, kFileTypeW},
        {[&] { return VeskGetFileTypeA(nullptr, &out); }, kFileTypeA},
        {[&] { return VeskGetFileTypeA(path.c_str(), nullptr); }, kFileTypeA},
        {[&] { return VeskGetEnFileInfoW(nullptr, &info); }, kInfo},
        {[&] { return VeskGetEnFileInfoA(path.c_str(), nullptr); }, kInfo},
        {[&] { return VeskGetEnFileInfoExW(P(w), nullptr); }, kInfo},
        {[&] { return VeskGetEnFileInfoExA(nullptr, &ex); }, kInfo},
        {[&] { return VeskGetEnFileInfoExA(path.c_str(), nullptr); }, kInfo},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // The log is compared for equality, so the message of the previous call has to be removed
        // first.
        Sandbox::Get().ClearDebugOutput();
        EXPECT_EQ(cases[i].first(), VESK_E_PARAM) << "call " << i;
        EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), cases[i].second) << "call " << i;
    }
}

TEST_F(InspectTest, OpenFailuresAreLoggedByFileTypeAndInfoOnly) {
    const std::string path = dir_ + "/absent.doc";
    const std::u16string w = W(path);
    uint32_t out = 0;
    // Both encrypted queries report the failure through their result code alone; the log is still
    // empty after the two calls.
    EXPECT_EQ(VeskIsEncryptFileExW(P(w), &out), VESK_E_FILE_OPEN);
    EXPECT_EQ(VeskIsEncryptFileA(path.c_str(), &out), VESK_E_FILE_OPEN);
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "");

    EXPECT_EQ(VeskGetFileTypeW(P(w), &out), VESK_E_FILE_OPEN);
    std::string log = Sandbox::Get().ReadDebugOutput();
    // 2 is the system's "no such file" code, both as errno and as a Windows error.
    EXPECT_NE(log.find("Vesk--> VeskGetFileType file open dest file failed: 2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Vesk--> dest file path: " + path + "\n"), std::string::npos) << log;

    Sandbox::Get().ClearDebugOutput();
    EXPECT_EQ(VeskGetFileTypeA(path.c_str(), &out), VESK_E_FILE_OPEN);
    log = Sandbox::Get().ReadDebugOutput();
    EXPECT_NE(log.find("Vesk--> VeskGetFileType file open dest file failed: 2\n"), std::string::npos);
    EXPECT_EQ(log.find("dest file path"), std::string::npos) << "the A form logs no path";

    Sandbox::Get().ClearDebugOutput();
    EnFileInfoEx ex;
    EXPECT_EQ(VeskGetEnFileInfoExA(path.c_str(), &ex), VESK_E_FILE_OPEN);
    log = Sandbox::Get().ReadDebugOutput();
    EXPECT_NE(log.find("LEVEL=4]"), std::string::npos);
    EXPECT_NE(log.find("Vesk--> Open EnFile failed: 2\n"), std::string::npos) << log;
}

// The system code for opening a folder depends on the platform, so the expected text is built from
// kErrFolderOpened and not from a fixed number.
TEST_F(InspectTest, FolderIsRefusedAtOpen) {
    uint32_t out = 0;
    EXPECT_EQ(VeskGetFileTypeA(dir_.c_str(), &out), VESK_E_FILE_OPEN);
    EnFileInfo info;
    EXPECT_EQ(VeskGetEnFileInfoA(dir_.c_str(), &info), VESK_E_FILE_OPEN);
    const std::string log = Sandbox::Get().ReadDebugOutput();
    const std::string code = std::to_string(kErrFolderOpened);
    EXPECT_NE(log.find("file open dest file failed: " + code + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Vesk--> Open EnFile failed: " + code + "\n"), std::string::npos) << log;
}

// For each export, fails the first platform call, then the second, and so on, until a run finishes
// with no fault fired. That run must succeed, which shows the sweep went past the last call the
// export makes.
TEST_F(InspectTest, EveryFailingPlatformCallLeavesFileAndRecordAlone) {
    const std::string bytes = MakeHeader() + "payload";
    const std::string path = File("doc", bytes);
    const std::u16string w = W(path);
    std::vector<std::pair<const char*, std::function<ResultCode(void*)>>> exports = {
        {"IsEncryptFileExW", [&](void* o) { return VeskIsEncryptFileExW(P(w), (uint32_t*)o); }},
        {"IsEncryptFileA", [&](void* o) { return VeskIsEncryptFileA(path.c_str(), (uint32_t*)o); }},
        {"GetFileTypeW", [&](void* o) { return VeskGetFileTypeW(P(w), (uint32_t*)o); }},
        {"GetFileTypeA", [&](void* o) { return VeskGetFileTypeA(path.c_str(), (uint32_t*)o); }},
        {"GetEnFileInfoW", [&](void* o) { return VeskGetEnFileInfoW(P(w), (EnFileInfo*)o); }},
        {"GetEnFileInfoA", [&](void* o) { return VeskGetEnFileInfoA(path.c_str(), (EnFileInfo*)o); }},
        {"GetEnFileInfoExW", [&](void* o) { return VeskGetEnFileInfoExW(P(w), (EnFileInfoEx*)o); }},
        {"GetEnFileInfoExA", [&](void* o) { return VeskGetEnFileInfoExA(path.c_str(), (EnFileInfoEx*)o); }},
    };
    for (auto& [name, call] : exports) {
        bool succeeded = false;
        // The bound keeps an export that never gets through from looping forever; the check after
        // the loop then reports it.
        for (uint32_t n = 1; n < 50 && !succeeded; ++n) {
            // Sized for the largest output. The queries that return a number write only its first
            // four bytes, so one buffer and one check serve all the exports.
            EnFileInfoEx record = Prefilled<EnFileInfoEx>();
            faults::Arm(faults::Point::Any, n, EIO);
            const ResultCode rc = call(&record);
            const bool fired = faults::Fired();
            // Disarmed before the checks, because ReadFile and ListNames below must not run into
            // the injected fault themselves.
            faults::Disarm();
            EXPECT_EQ(ReadFile(path), bytes) << name << " fault " << n;
            EXPECT_EQ(ListNames(dir_), std::vector<std::string>{"doc"});
            if (!fired) {
                EXPECT_EQ(rc, 0u) << name;
                succeeded = true;
                continue;
            }
            // The time texts meet a clock failure after the header is
            // accepted: the call still succeeds with those fields left alone.
            if (rc == 0) continue;
            // Reached only when the fault made the call fail. The header itself is valid, so just
            // memory, open and read errors may come back, not "not encrypted" or a CRC error.
            EXPECT_TRUE(rc == VESK_E_NO_MEMORY || rc == VESK_E_FILE_OPEN || rc == VESK_E_FILE_READ)
                << name << " fault " << n << " gave " << rc << " at "
                << faults::PointName(faults::FiredPoint());
            EXPECT_TRUE(AllBytes(&record, sizeof(record), 0xEE)) << name << " fault " << n;
        }
        EXPECT_TRUE(succeeded) << name;
    }
}

// Arming is repeated before each export so that its own first read is the one that fails. EIO is
// 5, the number expected in the log texts.
TEST_F(InspectTest, ReadFailureCodes) {
    const std::string path = File("doc", MakeHeader());
    const std::u16string w = W(path);
    uint32_t out = 0xEEEE;
    faults::Arm(faults::Point::FileRead, 1, EIO);
    EXPECT_EQ(VeskIsEncryptFileExW(P(w), &out), VESK_E_FILE_READ);
    EXPECT_EQ(out, 0xEEEEu);
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "");
    faults::Arm(faults::Point::FileRead, 1, EIO);
    EXPECT_EQ(VeskGetFileTypeW(P(w), &out), VESK_E_FILE_READ);
    EXPECT_NE(Sandbox::Get().ReadDebugOutput().find("Vesk--> VeskGetFileType read dest file failed: 5\n"),
              std::string::npos);
    Sandbox::Get().ClearDebugOutput();
    faults::Arm(faults::Point::FileRead, 1, EIO);
    EnFileInfo info;
    EXPECT_EQ(VeskGetEnFileInfoA(path.c_str(), &info), VESK_E_FILE_READ);
    EXPECT_NE(Sandbox::Get().ReadDebugOutput().find("Vesk--> Read EnFile failed: 5\n"), std::string::npos);
    // The last case fails the first allocation instead of a read, and the export must report it as
    // a lack of memory.
    faults::Arm(faults::Point::Alloc, 1, ENOMEM);
    EXPECT_EQ(VeskGetFileTypeA(path.c_str(), &out), VESK_E_NO_MEMORY);
}

TEST_F(InspectTest, WhichAnsiFormsConvert) {
    // With the GBK code page, the ANSI bytes of a name differ from its UTF-8
    // name on disk: only the form that converts to UTF-16 finds the file.
    UseGbkCodePage();
    const std::string utf8Name = "\xE5\x8A\xA0\xE5\xAF\x86.doc";  // "加密.doc"
    File(utf8Name, MakeHeader());
    // The same two characters in GBK: BC D3 C3 DC here against E5 8A A0 E5 AF 86 on disk. An
    // export that passes the bytes through looks for a name that does not exist.
    const std::string gbkPath = dir_ + "/\xBC\xD3\xC3\xDC.doc";

    EnFileInfoEx ex = Prefilled<EnFileInfoEx>();
    EXPECT_EQ(VeskGetEnFileInfoExA(gbkPath.c_str(), &ex), 0u);
    EXPECT_STREQ(ex.info.author, "alice");
    EnFileInfo info;
    EXPECT_EQ(VeskGetEnFileInfoA(gbkPath.c_str(), &info), VESK_E_FILE_OPEN);
    uint32_t out = 0;
    EXPECT_EQ(VeskGetFileTypeA(gbkPath.c_str(), &out), VESK_E_FILE_OPEN);
    EXPECT_EQ(VeskIsEncryptFileExA(gbkPath.c_str(), &out), VESK_E_FILE_OPEN);

    // Bytes that are no GBK text cannot name any file for the converting form.
    Sandbox::Get().ClearDebugOutput();
    EXPECT_EQ(VeskGetEnFileInfoExA((dir_ + "/\xFF\xFF").c_str(), &ex), VESK_E_FILE_OPEN);
    EXPECT_NE(Sandbox::Get().ReadDebugOutput().find("Vesk--> Open EnFile failed: "), std::string::npos);
}

TEST_F(InspectTest, WideFileTypeLogsThePathInTheAnsiCodePage) {
    UseGbkCodePage();
    // The name is given as UTF-16 and the file is missing on purpose, because the path is logged
    // only when opening fails.
    const std::u16string w = W(dir_) + u"/\u52A0\u5BC6.doc";  // missing
    uint32_t out = 0;
    EXPECT_EQ(VeskGetFileTypeW(P(w), &out), VESK_E_FILE_OPEN);
    const std::string log = Sandbox::Get().ReadDebugOutput();
    // U+52A0 has to appear as BC D3 and U+5BC6 as C3 DC. With the default UTF-8 setting the log
    // would hold different bytes, hence the switch of code page at the start.
    EXPECT_NE(log.find("Vesk--> dest file path: " + dir_ + "/\xBC\xD3\xC3\xDC.doc\n"), std::string::npos)
        << log;
}

}  // namespace
}  // namespace zavik::test
