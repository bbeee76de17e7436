/*
 * Tests fault injection, the memory helpers and the debug output channel. Arming a point with a
 * count and an error makes that numbered use of the point fail once with that error, and the tests
 * then read back the use counters and the fired state. Threads share this state, so the tests that
 * arm a point also disarm it before they end. The channel tests clear the captured output first,
 * write through the narrow and wide forms, and compare everything that arrived.
 */
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "support/sandbox.h"

namespace zavik::test {
namespace {

using namespace zavik::platform;

TEST(Faults, ExactlyOneOfManyRacingThreadsFails) {
    // 8 threads times 500 calls is 4000 allocations, so the 1234th is certain to be reached, in
    // whichever thread gets there first.
    constexpr int kThreads = 8, kCalls = 500;
    faults::Arm(faults::Point::Alloc, 1234, ENOMEM);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kCalls; ++i) {
                void* block = AllocZeroed(16);
                if (block == nullptr) {
                    failures.fetch_add(1);
                    EXPECT_EQ(LastError(), ENOMEM);  // set on the failing thread
                }
                // The failing call passes its null on to Free, so Free has to accept null.
                Free(block);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 1);
    EXPECT_TRUE(faults::Fired());
    EXPECT_EQ(faults::FiredPoint(), faults::Point::Alloc);
    // Counting goes on after the fault has fired: the total is 4000, not 1234.
    EXPECT_EQ(faults::Uses(faults::Point::Alloc), static_cast<uint32_t>(kThreads * kCalls));
    faults::Disarm();
}

TEST(Faults, OtherPointsDoNotCountTowardsAnArmedPoint) {
    std::u16string path;
    // If folder lookups counted too, the first NewGuid would be use number two and would fail in
    // place of the second.
    faults::Arm(faults::Point::Guid, 2, EIO);
    uint8_t g[16];
    EXPECT_TRUE(KnownFolder(Folder::System, false, path));
    EXPECT_TRUE(NewGuid(g));
    EXPECT_TRUE(KnownFolder(Folder::System, false, path));
    EXPECT_FALSE(NewGuid(g));
    // The previous round left the fired state set. Arming and disarming must clear it, and the
    // cancelled fault must not hit the next NewGuid.
    faults::Arm(faults::Point::Guid, 1, EIO);
    faults::Disarm();
    EXPECT_TRUE(NewGuid(g));
    EXPECT_FALSE(faults::Fired());
    faults::ResetCounts();
    EXPECT_EQ(faults::Uses(faults::Point::Any), 0u);
    EXPECT_STREQ(faults::PointName(faults::Point::Registry), "Registry");
    EXPECT_STREQ(faults::PointName(faults::Point::FileOpen), "FileOpen");
}

TEST(Memory, AllocZeroedAndWipe) {
    auto* block = static_cast<unsigned char*>(AllocZeroed(4096));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0);
    // The block is already zero here, so it is filled first; otherwise the check after the wipe
    // would prove nothing.
    std::memset(block, 0xA5, 4096);
    SecureWipe(block, 4096);
    for (int i = 0; i < 4096; ++i) ASSERT_EQ(block[i], 0);
    Free(block);
    // A request for zero bytes still yields a block, so callers can read null as failure.
    void* empty = AllocZeroed(0);
    EXPECT_NE(empty, nullptr);
    Free(empty);
    SecureWipe(nullptr, 10);
}

TEST(DebugOutput, BothFormsReachTheChannelAndKeepTheLastError) {
    Sandbox::Get().ClearDebugOutput();
    DebugOutputA("one ");
    DebugOutputW(u"two");
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "one two");
    // Set beforehand so that a write which disturbed the caller's error would show.
    SetLastError(77);
    DebugOutputA("three");
    EXPECT_EQ(LastError(), 77);
    DebugOutputW(u"four");
    EXPECT_EQ(LastError(), 77);
}

#if !defined(_WIN32)
// The channel's three forms. The sandbox points it at a file. (On Windows
// the channel is the debugger's, which the sandbox captures in process.)
TEST(DebugOutput, Sinks) {
    Sandbox::Get().ClearDebugOutput();
    std::string path = Sandbox::Get().Path("debug-output.log");
    DebugOutputA("one ");
    // U+6210 must arrive as the three UTF-8 bytes E6 88 90.
    DebugOutputW(u"two \u6210");
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "one two \xE6\x88\x90");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Copied because the pointer from getenv may not survive the changes below. The variable must
    // be set at this point, as a string cannot be built from null.
    std::string saved = std::getenv("ZAVIK_DEBUG_OUTPUT");
    unsetenv("ZAVIK_DEBUG_OUTPUT");
    DebugOutputA("unset");
    setenv("ZAVIK_DEBUG_OUTPUT", "stderr", 1);
    testing::internal::CaptureStderr();
    DebugOutputA("to stderr");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr");
    setenv("ZAVIK_DEBUG_OUTPUT", saved.c_str(), 1);
    EXPECT_EQ(Sandbox::Get().ReadDebugOutput(), "one two \xE6\x88\x90");

    SetLastError(77);
    DebugOutputW(u"\xD800");  // unconvertible: dropped, error untouched
    EXPECT_EQ(LastError(), 77);
}
#endif

TEST(DebugOutput, RecordsFromManyThreadsStayWhole) {
    Sandbox::Get().ClearDebugOutput();
    constexpr int kThreads = 8, kRecords = 20;
    constexpr size_t kBytes = 60000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread repeats its own letter, 'a' to 'h', and ends the record with a newline.
            std::string record(kBytes, static_cast<char>('a' + t));
            record.back() = '\n';
            for (int i = 0; i < kRecords; ++i) DebugOutputA(record.c_str());
        });
    }
    for (auto& thread : threads) thread.join();
    std::string out = Sandbox::Get().ReadDebugOutput();
    ASSERT_EQ(out.size(), kBytes * kThreads * kRecords);
    // Records have equal length, so each one starts at a multiple of 60000. The first byte that
    // differs from the starting letter must be the newline 59999 bytes on; an earlier one means
    // that two records were mixed.
    for (size_t pos = 0; pos < out.size(); pos += kBytes) {
        char c = out[pos];
        ASSERT_EQ(out.find_first_not_of(c, pos), pos + kBytes - 1) << "interleaved at " << pos;
    }
}

}  // namespace
}  // namespace zavik::test
