// A full disk during encryption and decryption: every write (its early
// write-back, and the flush before the renames) that meets a full disk fails the operation with the
// write code, and the source and its folder stay byte for byte as they were. A
// real small tmpfs shows the same where the machine lets us mount one.
#include <filesystem>

#include "reliability_common.h"
#include "support/faults_util.h"
#include "support/file_access.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;

class FullDisk : public FileOpsTest {
protected:
    void TearDown() override {
        if (!mounted_.empty()) Unmount(mounted_);
        FileOpsTest::TearDown();
    }
    std::string mounted_;
};

TEST_F(FullDisk, EveryWriteMeetingAFullDiskFailsWithTheWriteCode) {
    struct Case {
        const char* name;
        bool encrypt;
        bool inPlace;
    };
    const Case cases[] = {
        {"encrypt in place", true, true},
        {"encrypt to a new name", true, false},
        {"decrypt in place", false, true},
        {"decrypt to a new name", false, false},
    };
    // Three content writes of the 1 MiB stream buffer, and a short tail.
    const std::string plain = PatternBytes(2 * 1024 * 1024 + 777, 5);
    for (const TestKey& key : {TestKeys()[0], TestKeys()[3]}) {
        UseKey(key);
        WriteFile(Path("plain"), plain);
        fs::remove(Path("encrypted"));
        ASSERT_EQ(VeskEncryptFileW(WPath("plain").c_str(), WPath("encrypted").c_str()), VESK_OK);
        const std::string encrypted = ReadFile(Path("encrypted"));
        for (const Case& c : cases) {
            for (faults::Point point : {faults::Point::FileWrite, faults::Point::WriteBack, faults::Point::FileFlush}) {
                SCOPED_TRACE(std::string(key.name) + ", " + c.name + ", " + faults::PointName(point));
                const std::string source = c.encrypt ? "plain" : "encrypted";
                const WText from = WPath(source);
                const WText to = c.inPlace ? from : WPath("out");
                auto operation = [&] {
                    return c.encrypt ? VeskEncryptFileW(from.c_str(), to.c_str())
                                     : VeskDecryptFileW(from.c_str(), to.c_str());
                };
                const auto before = FolderSnapshot(dir_);
                ResultCode result = VESK_OK;
                uint32_t faulted = SweepFaults(
                    [&] {
                        sandbox_->ClearDebugOutput();
                        result = operation();
                    },
                    [&](uint32_t) {
                        EXPECT_EQ(result, VESK_E_FILE_WRITE);
                        EXPECT_TRUE(FolderSnapshot(dir_) == before) << "files changed";
                        if (!c.encrypt && point != faults::Point::FileFlush) {
                            // The system's own error code reaches the trace.
                            EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> Decrypt file write file failed: " +
                                                                       std::to_string(kErrDiskFull)),
                                      std::string::npos);
                        }
                    },
                    point, kErrDiskFull);
                EXPECT_GE(faulted, point == faults::Point::FileFlush ? 1u : 3u);
                // The run without a fault did the work; put the files back.
                ASSERT_EQ(result, VESK_OK);
                const std::string output = ReadFile(c.inPlace ? Path(source) : Path("out"));
                if (c.encrypt) {
                    EXPECT_TRUE(output != plain);
                    EXPECT_EQ(WholeProblem(output, plain), "");
                } else {
                    EXPECT_TRUE(output == plain);
                }
                fs::remove(Path("out"));
                WriteFile(Path("plain"), plain);
                WriteFile(Path("encrypted"), encrypted);
            }
        }
    }
}

TEST_F(FullDisk, RealSmallFileSystemFailsWithTheWriteCode) {
    const std::string mount = Path("tmpfs");
    fs::create_directory(mount);
    std::string why;
    if (!MountTmpfs(mount, 4 * 1024 * 1024, &why)) GTEST_SKIP() << why;
    mounted_ = mount;

    const std::string plain = PatternBytes(1024 * 1024 + 300, 8);
    WriteFile(mount + "/plain", plain);
    WriteFile(mount + "/encrypted", plain);
    const WText encrypted = U16(mount + "/encrypted");
    ASSERT_EQ(VeskEncryptFileW(encrypted.c_str(), encrypted.c_str()), VESK_OK);
    const std::string encryptedBytes = ReadFile(mount + "/encrypted");

    // Leave less room than either operation's temporary file needs.
    const uintmax_t room = fs::space(mount).available;
    ASSERT_GT(room, 64u * 1024);
    WriteFile(mount + "/filler", std::string(room - 64 * 1024, 'f'));
    const auto before = FolderSnapshot(mount);

    const WText plainPath = U16(mount + "/plain");
    EXPECT_EQ(VeskEncryptFileW(plainPath.c_str(), plainPath.c_str()), VESK_E_FILE_WRITE);
    EXPECT_TRUE(FolderSnapshot(mount) == before);
    sandbox_->ClearDebugOutput();
    EXPECT_EQ(VeskDecryptFileW(encrypted.c_str(), encrypted.c_str()), VESK_E_FILE_WRITE);
    EXPECT_TRUE(FolderSnapshot(mount) == before);
    EXPECT_NE(sandbox_->ReadDebugOutput().find("Vesk--> Decrypt file write file failed: 28"), std::string::npos);

    // Room again: the same operations go through.
    fs::remove(mount + "/filler");
    EXPECT_EQ(VeskDecryptFileW(encrypted.c_str(), encrypted.c_str()), VESK_OK);
    EXPECT_TRUE(ReadFile(mount + "/encrypted") == plain);
    EXPECT_TRUE(encryptedBytes.size() == plain.size() + 4096);
}

}  // namespace
}  // namespace zavik::test
