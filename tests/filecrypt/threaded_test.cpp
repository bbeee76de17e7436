// Content streamed by several threads: where the threads start, what the
// FileThreads setting does to them, and that a failure of any stage while
// several buffers are on their way fails the operation with the code of
// that stage and leaves the source whole.
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "crypto/filecrypt_core.h"
#include "support/faults_util.h"
#include "support/filecrypt_fixture.h"

namespace zavik::test {
namespace {

namespace fs = std::filesystem;
using filecrypt::kStreamBytes;
using filecrypt::kThreadedMinBytes;

class ThreadedTest : public FileOpsTest {
protected:
    void TearDown() override {
        sandbox_->DefaultDeploy();
        FileOpsTest::TearDown();
    }
    void SetFileThreads(const std::string& value) const {
        sandbox_->WriteDeploySettings(std::string(Sandbox::kDefaultDeployIni) + "FileThreads=" + value + "\n");
    }
};

// The threads that ran the cipher during one operation.
struct CipherThreadsSeen {
    std::mutex mutex;
    std::set<std::thread::id> ids;
    static void Record(void* context) {
        auto* seen = static_cast<CipherThreadsSeen*>(context);
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->ids.insert(std::this_thread::get_id());
    }
};

// Runs `operation` and tells which thread ran its first cipher call.
std::set<std::thread::id> RunRecordingCipherThread(const std::function<ResultCode()>& operation, ResultCode* result) {
    CipherThreadsSeen seen;
    faults::ArmAction(faults::Point::Cipher, 1, &CipherThreadsSeen::Record, &seen);
    *result = operation();
    faults::Disarm();
    return seen.ids;
}

TEST_F(ThreadedTest, SettingCapsTheCipherThreads) {
    const uint32_t machine = std::max(1u, std::thread::hardware_concurrency());
    const uint32_t byMachine = std::min(machine, filecrypt::kMaxCipherThreads);
    struct Case {
        const char* setting;  // null: no FileThreads line
        uint32_t expected;
    };
    const Case cases[] = {
        {nullptr, byMachine},  {"1", 1},          {"2", std::min(2u, byMachine)}, {"0x3", std::min(3u, byMachine)},
        {"100000", byMachine},  // never beyond the machine or the hard cap
        {"0", byMachine},       // malformed values count as missing
        {"two", byMachine},    {"-2", byMachine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "no setting");
        if (c.setting) {
            SetFileThreads(c.setting);
        } else {
            sandbox_->DefaultDeploy();
        }
        // Never more threads than stream buffers of content.
        EXPECT_EQ(filecrypt::CipherThreads(kThreadedMinBytes), std::min(c.expected, 2u));
        EXPECT_EQ(filecrypt::CipherThreads(kThreadedMinBytes + 1), std::min(c.expected, 3u));
        EXPECT_EQ(filecrypt::CipherThreads(uint64_t(kStreamBytes) * 5), std::min(c.expected, 5u));
        EXPECT_EQ(filecrypt::CipherThreads(uint64_t(5) << 30), c.expected);
        // Below the threshold no threads start, whatever the setting.
        EXPECT_EQ(filecrypt::CipherThreads(kThreadedMinBytes - 1), 1u);
        EXPECT_EQ(filecrypt::CipherThreads(0), 1u);
    }
}

// Sizes around the threshold and over several buffers, every algorithm:
// the content deciphers by the independent ciphers, decryption restores it,
// and the cipher runs on the calling thread exactly when the content is
// below the threshold or FileThreads is 1.
TEST_F(ThreadedTest, SizesAroundTheThresholdAndEveryAlgorithm) {
    const size_t sizes[] = {
        size_t(kThreadedMinBytes) - 1, size_t(kThreadedMinBytes), size_t(kThreadedMinBytes) + 1,
        4 * size_t(kStreamBytes) + 4096 * 3 + 17,  // more buffers than two threads hold
    };
    const std::thread::id caller = std::this_thread::get_id();
    struct Run {
        const char* threads;
        std::vector<TestKey> keys;
        std::vector<size_t> sizes;
    };
    const Run runs[] = {
        {"2", TestKeys(), {std::begin(sizes), std::end(sizes)}},
        {"1", {TestKeys()[1]}, {size_t(kThreadedMinBytes)}},  // the setting turns threads off
    };
    for (const Run& run : runs) {
        const char* threads = run.threads;
        SetFileThreads(threads);
        const bool single = std::string(threads) == "1";
        for (const TestKey& key : run.keys) {
            UseKey(key);
            for (size_t size : run.sizes) {
                SCOPED_TRACE(std::string(key.name) + ", FileThreads=" + threads + ", " + std::to_string(size) +
                             " bytes");
                const std::string plain = PatternBytes(size, uint32_t(size) ^ key.algorithm);
                WriteFile(Path("doc"), plain);
                ResultCode result = VESK_E_PARAM;
                const auto seen = RunRecordingCipherThread(
                    [&] { return VeskEncryptFileW(WPath("doc").c_str(), WPath("enc").c_str()); }, &result);
                ASSERT_EQ(result, VESK_OK);
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(*seen.begin() == caller, single || filecrypt::CipherThreads(size) == 1);
                const std::string file = ReadFile(Path("enc"));
                ASSERT_EQ(file.size(), size + 4096);
                EXPECT_EQ(HeaderOf(file).plaintextSize, uint32_t(size));
                EXPECT_TRUE(DecipherContent(key, file.substr(4096)) == plain) << "content differs";

                ASSERT_EQ(VeskDecryptFileW(WPath("enc").c_str(), WPath("enc").c_str()), VESK_OK);
                EXPECT_TRUE(ReadFile(Path("enc")) == plain) << "decryption differs";
                EXPECT_EQ(Names(), (std::vector<std::string>{"doc", "enc"}));
                fs::remove(Path("enc"));
            }
        }
    }
}

// A fault at each fallible call in turn while four cipher threads have
// buffers in flight: the stage that failed gives its code, the source stays
// byte for byte, nothing the operation made is left.
TEST_F(ThreadedTest, EveryFaultWithBuffersInFlightLeavesTheSourceWhole) {
    SetFileThreads("4");
    const std::string plain = PatternBytes(3 * size_t(kStreamBytes) + 333, 77);
    WriteFile(Path("enc"), plain);
    ASSERT_EQ(VeskEncryptFileW(WPath("enc").c_str(), WPath("enc").c_str()), VESK_OK);
    const std::string encrypted = ReadFile(Path("enc"));
    for (bool decrypt : {false, true}) {
        for (bool inPlace : {true, false}) {
            SCOPED_TRACE(std::string(decrypt ? "decrypt" : "encrypt") + (inPlace ? " in place" : " to a new name"));
            const std::string source = decrypt ? "enc" : "doc";
            const std::string sourceBytes = decrypt ? encrypted : plain;
            const std::string out = inPlace ? source : "out";
            std::set<faults::Point> failedAt;
            unsigned runs = RunWithEveryFault(
                [&] {
                    return decrypt ? VeskDecryptFileW(WPath(source).c_str(), WPath(out).c_str())
                                   : VeskEncryptFileW(WPath(source).c_str(), WPath(out).c_str());
                },
                [&] {
                    for (const std::string& name : Names()) fs::remove(Path(name));
                    WriteFile(Path(source), sourceBytes);
                },
                [&](ResultCode result, faults::Point point) {
                    failedAt.insert(point);
                    switch (point) {
                        case faults::Point::FileRead: EXPECT_EQ(result, VESK_E_FILE_READ); break;
                        case faults::Point::FileWrite:
                        case faults::Point::WriteBack: EXPECT_EQ(result, VESK_E_FILE_WRITE); break;
                        case faults::Point::Cipher: EXPECT_EQ(result, VESK_E_NO_KEY); break;
                        default: break;
                    }
                    EXPECT_TRUE(ReadFile(Path(source)) == sourceBytes) << "source changed";
                    EXPECT_EQ(Names(), (std::vector<std::string>{source}));
                },
                [&](faults::Point point) {
                    // A failing stage of the stream never lets the operation pass.
                    EXPECT_FALSE(point == faults::Point::FileRead || point == faults::Point::FileWrite ||
                                 point == faults::Point::WriteBack || point == faults::Point::Cipher)
                        << faults::PointName(point);
                    const std::string result = ReadFile(Path(out));
                    if (decrypt) {
                        EXPECT_TRUE(result == plain);
                    } else {
                        ASSERT_EQ(result.size(), plain.size() + 4096);
                        EXPECT_TRUE(DecipherContent(key_, result.substr(4096)) == plain);
                    }
                });
            EXPECT_GT(runs, 10u);
            // Every stage met its faults: the reads, cipher calls, writes and
            // write-backs of the buffers.
            for (faults::Point point :
                 {faults::Point::FileRead, faults::Point::Cipher, faults::Point::FileWrite, faults::Point::WriteBack}) {
                EXPECT_TRUE(failedAt.count(point)) << faults::PointName(point) << " never failed";
            }
        }
    }
}

// A thread that cannot be started, first or last: the operation streams
// on the calling thread instead, from the start, with the same result.
TEST_F(ThreadedTest, ThreadsThatCannotStartLeaveTheWorkToTheCaller) {
    SetFileThreads("3");
    const std::string plain = PatternBytes(size_t(kThreadedMinBytes) + 4096 + 9, 31);
    const uint32_t threads = filecrypt::CipherThreads(plain.size());
    if (threads < 2) GTEST_SKIP() << "a machine of one hardware thread streams without threads";
    for (uint32_t nth : {1u, threads + 1}) {  // the first cipher thread, the reader
        for (bool decrypt : {false, true}) {
            SCOPED_TRACE(std::string(decrypt ? "decrypt" : "encrypt") + ", thread " + std::to_string(nth));
            WriteFile(Path("doc"), plain);
            if (decrypt) {
                ASSERT_EQ(VeskEncryptFileW(WPath("doc").c_str(), WPath("doc").c_str()), VESK_OK);
            }
            const std::string before = ReadFile(Path("doc"));
            {
                ArmedFault failing(faults::Point::ThreadStart, nth, EAGAIN);
                EXPECT_EQ(decrypt ? VeskDecryptFileW(WPath("doc").c_str(), WPath("out").c_str())
                                  : VeskEncryptFileW(WPath("doc").c_str(), WPath("out").c_str()),
                          VESK_OK);
                EXPECT_TRUE(faults::Fired());
            }
            const std::string out = ReadFile(Path("out"));
            if (decrypt) {
                EXPECT_TRUE(out == plain);
            } else {
                ASSERT_EQ(out.size(), plain.size() + 4096);
                EXPECT_TRUE(DecipherContent(key_, out.substr(4096)) == plain);
            }
            EXPECT_TRUE(ReadFile(Path("doc")) == before);
            for (const std::string& name : Names()) fs::remove(Path(name));
        }
    }
}

}  // namespace
}  // namespace zavik::test
