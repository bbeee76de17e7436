#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "driver/port.h"
#include "support/file_access.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

// Adds to the shared fixture a builder for encrypted files that does not go through the export
// under test.
class DecryptTest : public FileOpsTest {
protected:
    // An encrypted file put together byte for byte from the header layout and
    // the independent ciphers.
    std::string BuildEncrypted(const TestKey& key, const std::string& plain, uint16_t fileType = 1,
                               uint32_t plaintextSize = UINT32_MAX) {
        // Zero-filled, so fields not set below read as 0 and the CRC field is already zero when
        // the CRC is taken.
        std::string h(4096, '\0');
        std::memcpy(&h[0], "\xBC\xD3\xC3\xDC\xCE\xC4\xBC\xFE, security", 18);
        std::memcpy(&h[64], "\x88\x98\x61\xD3\xBD\x93\x48\xC2\x9F\x19\x73\xBC\x31\xE5\xF5\xA8", 16);
        // These copy the host's own byte order, which matches the header only on a little-endian
        // machine.
        auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&h[at], &v, 2); };
        auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&h[at], &v, 4); };
        put16(80, 4);
        put16(128, fileType);
        // Converts Unix seconds to a FILETIME: 11644473600 seconds separate 1601 from 1970, and a
        // second has 10,000,000 ticks. Unix time 0 gives 116444736000000000.
        uint64_t fileTime = (static_cast<uint64_t>(time(nullptr)) + 11644473600ULL) * 10000000ULL;
        std::memcpy(&h[132], &fileTime, 8);
        std::memcpy(&h[140], &fileTime, 8);
        // UINT32_MAX means "use the real length"; any other value goes into the header as given,
        // even if it disagrees with the content.
        put32(148, plaintextSize == UINT32_MAX ? static_cast<uint32_t>(plain.size()) : plaintextSize);
        // Cut at the 32 bytes of the field, so a longer account name cannot spill into the next
        // one; a name that fills the field has no NUL.
        std::memcpy(&h[156], account_.data(), std::min<size_t>(32, account_.size()));
        std::memcpy(&h[188], account_.data(), std::min<size_t>(32, account_.size()));
        for (int i = 0; i < 16; ++i) h[292 + i] = static_cast<char>(i + 1), h[308 + i] = static_cast<char>(0xA0 + i);
        put32(324, key.algorithm);
        put32(328, known::CheckValue(key.bytes));
        put32(1368, static_cast<uint32_t>(key.bytes.size()));
        put32(1372, 1);  // everybody
        std::memset(&h[1388], '|', 4096 - 1388);
        // Taken after every other field is set, and over the header alone; the enciphered content
        // is not covered.
        put32(332, known::Crc32(h.data(), h.size()));
        return h + EncipherContent(key, plain);
    }
};

// Puts a valid CRC into a header changed by a test.
void Reseal(std::string& file) {
    // The stored CRC was computed with these four bytes at zero, so the old value must go first.
    // Only the first 4096 bytes are counted, which lets the content stay attached.
    std::memset(&file[332], 0, 4);
    uint32_t crc = known::Crc32(file.data(), 4096);
    std::memcpy(&file[332], &crc, 4);
}

// Empty, a single byte, one less and one more than 4096, and a size of 3145851 bytes that is no
// multiple of a block.
const size_t kSizes[] = {0, 1, 4095, 4096, 4097, 5000, 3 * 1024 * 1024 + 123};

TEST_F(DecryptTest, RestoresWhatEncryptionWroteForEveryAlgorithmAndSize) {
    for (const TestKey& key : TestKeys()) {
        UseKey(key);
        for (size_t size : kSizes) {
            SCOPED_TRACE(std::string(key.name) + " size " + std::to_string(size));
            // The pattern depends on both size and algorithm, so output left over from another
            // round would not compare equal.
            const std::string plain = PatternBytes(size, static_cast<uint32_t>(size) * 7 + key.algorithm);
            WriteFile(Path("doc"), plain);
            ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
            const std::string encrypted = ReadFile(Path("doc"));

            // Decrypting to a new name must leave the encrypted source alone; the in-place call
            // that follows still needs it.
            ASSERT_EQ(VeskDecryptFileW(WPath("doc").c_str(), WPath("copy").c_str()), VESK_OK);
            EXPECT_TRUE(ReadFile(Path("copy")) == plain);
            EXPECT_TRUE(ReadFile(Path("doc")) == encrypted);

            ASSERT_EQ(VeskDecryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
            EXPECT_TRUE(ReadFile(Path("doc")) == plain);
            EXPECT_EQ(Names(), (std::vector<std::string>{"copy", "doc"}));
            // An existing destination is refused, so the copy has to go before the next size.
            fs::remove(Path("copy"));
        }
    }
}

TEST_F(DecryptTest, DeciphersFilesBuiltByteByByte) {
    for (const TestKey& key : TestKeys()) {
        SCOPED_TRACE(key.name);
        UseKey(key);
        // 12988 bytes: three full 4096-byte blocks and a partial one, so the content does not end
        // on a block boundary.
        const std::string plain = PatternBytes(3 * 4096 + 700, key.algorithm);
        WriteFile(Path("built"), BuildEncrypted(key, plain));
        ASSERT_EQ(VeskDecryptFileW(WPath("built").c_str(), WPath("plain").c_str()), VESK_OK);
        EXPECT_TRUE(ReadFile(Path("plain")) == plain);
        fs::remove(Path("plain"));
    }
}

TEST_F(DecryptTest, HeaderOnlyFileGivesAnEmptyFile) {
    WriteFile(Path("built"), BuildEncrypted(key_, std::string()));
    ASSERT_EQ(VeskDecryptFileW(WPath("built").c_str(), WPath("built").c_str()), VESK_OK);
    EXPECT_EQ(ReadFile(Path("built")), "");
}

#if !defined(_WIN32)
// Windows files have no permission bits to carry.
TEST_F(DecryptTest, PermissionBitsCarryOver) {
    WriteFile(Path("built"), BuildEncrypted(key_, "abc"));
    ASSERT_EQ(chmod(Path("built").c_str(), 0640), 0);
    ASSERT_EQ(VeskDecryptFileW(WPath("built").c_str(), WPath("built").c_str()), VESK_OK);
    struct stat st;
    ASSERT_EQ(stat(Path("built").c_str(), &st), 0);
    // The mask 07777 also covers the setuid, setgid and sticky bits, so none of those may appear
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}
#endif

TEST_F(DecryptTest, ExistingDestinationIsRefusedBeforeAnyRequest) {
    const std::string encrypted = BuildEncrypted(key_, "abc");
    WriteFile(Path("built"), encrypted);
    WriteFile(Path("out"), std::string("keep"));
    fs::create_directory(Path("folder"));
    // Emptied here so that an empty list afterwards proves both refusals came before the driver
    // was asked. A folder counts as an existing destination just like a file.
    driver_->ClearMessages();
    EXPECT_EQ(VeskDecryptFileW(WPath("built").c_str(), WPath("out").c_str()), VESK_E_TARGET_EXISTS);
    EXPECT_EQ(VeskDecryptFileW(WPath("built").c_str(), WPath("folder").c_str()), VESK_E_TARGET_EXISTS);
    EXPECT_TRUE(driver_->Messages().empty());
    EXPECT_EQ(ReadFile(Path("out")), "keep");
    EXPECT_EQ(ReadFile(Path("built")), encrypted);
}

TEST_F(DecryptTest, PlainFileIsLeftAloneButTheDriverIsAskedFirst) {
    WriteFile(Path("plain"), std::string("just text"));
    EXPECT_EQ(VeskDecryptFileW(WPath("plain").c_str(), WPath("plain").c_str()), VESK_OK);
    // Success does not mean that an output exists: for a plain source nothing is created under the
    // new name.
    EXPECT_EQ(VeskDecryptFileW(WPath("plain").c_str(), WPath("out").c_str()), VESK_OK);
    EXPECT_EQ(Names(), (std::vector<std::string>{"plain"}));
    driver_->Stop();
    EXPECT_EQ(VeskDecryptFileW(WPath("plain").c_str(), WPath("plain").c_str()), VESK_E_PORT_CONNECT);
    EXPECT_EQ(ReadFile(Path("plain")), "just text");
}

// Refusals come back unchanged and nothing is written.
TEST_F(DecryptTest, RefusalsTouchNothing) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> arrange;  // may change the file's bytes
        ResultCode expected;
        // Off only for the broken-CRC case, where resealing would repair the very damage being
        // tested.
        bool reseal = true;
    };
    const std::vector<Case> cases = {
        {"author rule refuses another user",
         [&](std::string& file) {
             // Check mode 0 together with a tray reply that names another account: the header's
             // author and the current user then differ.
             file[1372] = 0;  // the user's own check mode applies: author only
             tray_->SetReply(TrayPeer::Fields("someone-else", "524288", "3", "12", "Sales"));
         },
         VESK_E_NOT_AUTHOR},
        {"broken header CRC", [&](std::string& file) { file[2000] ^= 1; }, VESK_E_HEADER_CRC, false},
        {"authorization file, no ShowDecAuth", [&](std::string& file) { file[128] = 2; }, VESK_E_AUTH_NO_DECRYPT},
        {"authorization file, ShowDecAuth 0",
         [&](std::string& file) {
             // The low byte of the file type at 128; the builder left the high byte zero, so the
             // type becomes 2.
             file[128] = 2;
             WriteZavikVerCon("[ContextMenu]\nShowDecAuth=0\n");
         },
         VESK_E_AUTH_NO_DECRYPT},
        {"driver has no user record",
         [&](std::string&) { driver_->FailCommand(kCmdGetUserInfo, static_cast<int32_t>(0x80070005)); },
         VESK_E_PORT_SEND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases change the driver, the tray or the configuration, so each one gets a fresh
        // fixture. This precedes BuildEncrypted, which reads the key and account that the fixture
        // sets up.
        TearDown();
        SetUp();
        std::string file = BuildEncrypted(key_, "secret content");
        c.arrange(file);
        if (c.reseal) Reseal(file);
        WriteFile(Path("enc"), file);
        EXPECT_EQ(VeskDecryptFileW(WPath("enc").c_str(), WPath("enc").c_str()), c.expected);
        EXPECT_EQ(VeskDecryptFileW(WPath("enc").c_str(), WPath("out").c_str()), c.expected);
        EXPECT_EQ(ReadFile(Path("enc")), file);
        EXPECT_EQ(Names(), (std::vector<std::string>{"enc"}));
    }
}

TEST_F(DecryptTest, KeyTheEngineRefusesFailsWithoutOutput) {
    const TestKey unusable = {"Algorithm9", 9, "unknown algorithm key"};
    UseKey(unusable);
    // The engine cannot encipher with the unusable key, so the content comes from a working one
    // and only the check value at 328 is redirected. The algorithm field keeps the working key's
    // number.
    const std::string file = BuildEncrypted(TestKeys()[1], "secret content");
    // The header names the unusable key; its content was made with RC4.
    std::string named = file;
    uint32_t check = known::CheckValue(unusable.bytes);
    std::memcpy(&named[328], &check, 4);
    // Without a fresh CRC the call would fail on the header and never get as far as the key.
    Reseal(named);
    WriteFile(Path("enc"), named);
    EXPECT_EQ(VeskDecryptFileW(WPath("enc").c_str(), WPath("out").c_str()), VESK_E_NO_KEY);
    EXPECT_EQ(VeskDecryptFileW(WPath("enc").c_str(), WPath("enc").c_str()), VESK_E_NO_KEY);
    EXPECT_EQ(ReadFile(Path("enc")), named);
    EXPECT_EQ(Names(), (std::vector<std::string>{"enc"}));
}

TEST_F(DecryptTest, InvalidArguments) {
    sandbox_->ClearDebugOutput();
    EXPECT_EQ(VeskDecryptFileW(nullptr, WPath("x").c_str()), VESK_E_PARAM);
    EXPECT_EQ(VeskDecryptFileW(WPath("x").c_str(), nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskDecryptFileA(nullptr, "x"), VESK_E_PARAM);
    EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> Decrypt file invalid param \n"), std::string::npos);
}

TEST_F(DecryptTest, AnsiFormConvertsPaths) {
    WriteFile(Path("built"), BuildEncrypted(key_, "abc"));
    ASSERT_EQ(VeskDecryptFileA(Path("built").c_str(), AnsiText(Path("plain-\xC3\xA4")).c_str()), VESK_OK);
    EXPECT_EQ(ReadFile(Path("plain-\xC3\xA4")), "abc");
}

TEST_F(DecryptTest, TempNameBeyondTheBufferFails) {
    std::string folder = dir_;
    while (folder.size() < 440) folder += "/" + std::string(40, 'd');
    fs::create_directories(folder);
    // The full path is 516 units, so adding ".tmp" makes 520 and leaves no room for a terminator
    // in a 520-unit buffer. Spreading the length over several folders keeps each single name
    // short.
    const std::string source = folder + "/" + std::string(516 - folder.size() - 1, 'f');
    const std::string file = BuildEncrypted(key_, "abc");
    WriteFile(source, file);
    EXPECT_EQ(VeskDecryptFileW(WText(U16(source)).c_str(), WText(U16(source)).c_str()), VESK_E_PATH);
    EXPECT_EQ(ReadFile(source), file);
}

TEST_F(DecryptTest, EveryInjectedFailureLeavesTheSourceWhole) {
    const std::string plain = PatternBytes(5000, 3);
    const std::string encrypted = BuildEncrypted(key_, plain);
    for (bool inPlace : {true, false}) {
        SCOPED_TRACE(inPlace ? "in place" : "new name");
        const std::string out = inPlace ? "enc" : "out";
        unsigned runs = RunWithEveryFault(
            [&] { return VeskDecryptFileW(WPath("enc").c_str(), WPath(out).c_str()); },
            [&] {
                // Runs that succeed despite a fault leave these behind. An old "out" would be
                // refused as an existing destination, so every run starts from the encrypted
                // source alone.
                fs::remove(Path("out"));
                fs::remove(Path("enc.bak"));
                WriteFile(Path("enc"), encrypted);
            },
            [&](ResultCode, faults::Point) {
                EXPECT_TRUE(ReadFile(Path("enc")) == encrypted);
                EXPECT_EQ(Names(), (std::vector<std::string>{"enc"}));
            },
            [&](faults::Point point) {
                std::vector<std::string> expected = {"enc"};
                if (!inPlace) expected.push_back("out");
                // Once the new file is in place, failing to flush the folder or delete the backup
                // does not fail the call. The backup may then remain, but it must hold the
                // complete encrypted original.
                if (inPlace && (point == faults::Point::Delete || point == faults::Point::FlushDir) &&
                    FileExists(Path("enc.bak"))) {
                    EXPECT_TRUE(ReadFile(Path("enc.bak")) == encrypted);
                    expected.push_back("enc.bak");
                }
                EXPECT_TRUE(ReadFile(Path(out)) == plain);
                EXPECT_EQ(Names(), expected);
            });
        // Guards against a sweep that ends early and would pass without having tested much.
        EXPECT_GT(runs, 10u);
    }
}

}  // namespace
}  // namespace zavik::test
