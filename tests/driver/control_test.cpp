// Control exports: the bytes that reach the driver, what the caller gets
// back, and the failure paths of the port request.
#include <atomic>
#include <functional>
#include <thread>

#include "driver/port.h"
#include "driver_fixture.h"
#include "support/driver_peer.h"
#include "vesk.h"

namespace zavik::test {
namespace {

struct ControlCase {
    const char* name;
    std::function<ResultCode()> call;
    std::vector<uint8_t> message;  // exactly what the driver receives
    uint32_t replyCapacity;
};

std::vector<ControlCase> Cases() {
    static uint32_t out = 0;
    static uint8_t valueBuf[4096];
    static uint8_t status[10];
    static const uint8_t policy[3] = {0xAA, 0xBB, 0xCC};
    static uint8_t setBuf[4096];
    for (size_t i = 0; i < sizeof setBuf; ++i) setBuf[i] = static_cast<uint8_t>(i * 13);
    std::vector<uint8_t> setBufMessage = Concat(Le32({5}), std::vector<uint8_t>(setBuf, setBuf + 4096));
    return {
        {"GetStatus", [] { return VeskGetStatus(status, sizeof status); }, Le32({0}), 14},
        {"Suspend", [] { return VeskSuspend(); }, Le32({1}), 0},
        {"Resume", [] { return VeskResume(); }, Le32({2}), 0},
        {"SetValue", [] { return VeskSetValue(0xDEADBEEF); }, Le32({3, 0xDEADBEEF}), 0},
        {"GetValue", [] { return VeskGetValue(&out); }, Le32({4}), 8},
        {"SetValueBuf", [] { return VeskSetValueBuf(setBuf); }, setBufMessage, 0},
        {"GetValueBuf", [] { return VeskGetValueBuf(valueBuf); }, Le32({6}), 4100},
        {"IsProcTrust", [] { return VeskIsProcTrust(0, &out); }, Le32({7, 0}), 8},
        {"InsertOnePolicy", [] { return VeskInsertOnePolicy(policy, 3); }, {8, 0, 0, 0, 0xAA, 0xBB, 0xCC}, 0},
        {"DeleteAllPolicy", [] { return VeskDeleteAllPolicy(nullptr); }, Le32({9}), 8},
        {"DelAllKey", [] { return VeskDelAllKey(); }, Le32({11}), 0},
        {"SetEnMode", [] { return VeskSetEnMode(3); }, Le32({20, 3}), 0},
        {"GetEnMode", [] { return VeskGetEnMode(&out); }, Le32({21}), 8},
        {"SetProcInit", [] { return VeskSetProcInit(77); }, Le32({22, 77}), 0},
        {"InsertPotLife", [] { return VeskInsertPotLife(0); }, Le32({25, 0}), 0},
        {"InsertPidForSetPotLife", [] { return VeskInsertPidForSetPotLife(4242); }, Le32({26, 4242}), 0},
        {"ClearRdPath", [] { VeskClearRdPath(); return ResultCode{VESK_OK}; }, Le32({19}), 0},
        {"ClearNotEncPath", [] { VeskClearNotEncPath(); return ResultCode{VESK_OK}; }, Le32({24}), 0},
    };
}

using ControlTest = DriverTest;

TEST_F(ControlTest, EachExportSendsItsExactMessageAndReplyCapacity) {
    DriverPeer peer;
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        peer.ClearMessages();
        EXPECT_EQ(c.call(), VESK_OK);
        auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].message, c.message);
        EXPECT_EQ(requests[0].replyCapacity, c.replyCapacity);
    }
    EXPECT_EQ(Trace(), "");
}

TEST_F(ControlTest, ValuesTravelBothWays) {
    DriverPeer peer;
    uint32_t value = 0;
    ASSERT_EQ(VeskSetValue(0x12345678), VESK_OK);
    ASSERT_EQ(VeskGetValue(&value), VESK_OK);
    EXPECT_EQ(value, 0x12345678u);

    ASSERT_EQ(VeskSetEnMode(5), VESK_OK);
    ASSERT_EQ(VeskGetEnMode(&value), VESK_OK);
    EXPECT_EQ(value, 5u);

    std::vector<uint8_t> in(4096), back(4096, 0xEE);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i ^ (i >> 8));
    ASSERT_EQ(VeskSetValueBuf(in.data()), VESK_OK);
    ASSERT_EQ(VeskGetValueBuf(back.data()), VESK_OK);
    EXPECT_EQ(back, in);

    peer.TrustProcess(321);
    uint32_t trusted = 7;
    ASSERT_EQ(VeskIsProcTrust(321, &trusted), VESK_OK);
    EXPECT_EQ(trusted, 1u);
    ASSERT_EQ(VeskIsProcTrust(322, &trusted), VESK_OK);
    EXPECT_EQ(trusted, 0u);

    const uint8_t policy[2] = {1, 2};
    ASSERT_EQ(VeskInsertOnePolicy(policy, 2), VESK_OK);
    ASSERT_EQ(VeskInsertOnePolicy(policy, 1), VESK_OK);
    uint32_t deleted = 0;
    ASSERT_EQ(VeskDeleteAllPolicy(&deleted), VESK_OK);
    EXPECT_EQ(deleted, 2u);

    ASSERT_EQ(VeskSuspend(), VESK_OK);
    EXPECT_TRUE(peer.State().suspended);
    ASSERT_EQ(VeskResume(), VESK_OK);
    EXPECT_FALSE(peer.State().suspended);
}

TEST_F(ControlTest, StatusCopiesExactlyTheCallersSize) {
    DriverPeer peer;
    std::vector<uint8_t> buffer(40, 0xEE);
    ASSERT_EQ(VeskGetStatus(buffer.data(), 37), VESK_OK);
    for (size_t i = 0; i < 37; ++i) EXPECT_EQ(buffer[i], zvekd::StatusBlockByte(i)) << i;
    for (size_t i = 37; i < 40; ++i) EXPECT_EQ(buffer[i], 0xEE) << "written past the caller's size";
    EXPECT_EQ(peer.Requests().at(0).replyCapacity, 41u);
}

TEST_F(ControlTest, UnwrittenReplyWordReadsAsZero) {
    DriverPeer peer;
    peer.SetRawReply(kCmdGetValue, {0x11, 0x22, 0x33, 0x44});  // only the word the library skips
    uint32_t value = 0xFFFFFFFF;
    ASSERT_EQ(VeskGetValue(&value), VESK_OK);
    EXPECT_EQ(value, 0u);
}

TEST_F(ControlTest, MissingPointersAnswer1000BeforeAnyConnection) {
    DriverPeer peer;
    uint8_t buffer[4];
    EXPECT_EQ(VeskGetStatus(nullptr, 4), VESK_E_PARAM);
    EXPECT_EQ(VeskGetStatus(buffer, 0), VESK_E_PARAM);
    EXPECT_EQ(VeskGetValue(nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskSetValueBuf(nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskGetValueBuf(nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskIsProcTrust(1, nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskInsertOnePolicy(nullptr, 3), VESK_E_PARAM);
    EXPECT_EQ(VeskInsertOnePolicy(buffer, 0), VESK_E_PARAM);
    EXPECT_EQ(VeskGetEnMode(nullptr), VESK_E_PARAM);
    EXPECT_EQ(VeskInsertPidForSetPotLife(0), VESK_E_PARAM);
    EXPECT_TRUE(peer.Messages().empty());
    EXPECT_EQ(Trace(), "");
}

// Every export with an output, with the output left as it was on failure.
struct OutputCase {
    const char* name;
    std::function<ResultCode(uint8_t*)> call;
    size_t size;
};

std::vector<OutputCase> OutputCases() {
    return {
        {"GetStatus", [](uint8_t* b) { return VeskGetStatus(b, 16); }, 16},
        {"GetValue", [](uint8_t* b) { return VeskGetValue(reinterpret_cast<uint32_t*>(b)); }, 4},
        {"GetValueBuf", [](uint8_t* b) { return VeskGetValueBuf(b); }, 4096},
        {"IsProcTrust", [](uint8_t* b) { return VeskIsProcTrust(9, reinterpret_cast<uint32_t*>(b)); }, 4},
        {"DeleteAllPolicy", [](uint8_t* b) { return VeskDeleteAllPolicy(reinterpret_cast<uint32_t*>(b)); }, 4},
        {"GetEnMode", [](uint8_t* b) { return VeskGetEnMode(reinterpret_cast<uint32_t*>(b)); }, 4},
    };
}

// Calls the export on a buffer of 0x5A bytes: it must answer `expected` and
// leave every byte of its output as it was.
void ExpectFailureLeavesOutput(const OutputCase& c, ResultCode expected) {
    alignas(4) uint8_t buffer[4096];
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(c.call(buffer), expected);
    for (size_t i = 0; i < c.size; ++i) ASSERT_EQ(buffer[i], 0x5A) << i;
}

TEST_F(ControlTest, NoDriverGives1010WithTheConnectStatusTracedAndOutputsUntouched) {
    for (const auto& c : OutputCases()) {
        SCOPED_TRACE(c.name);
        Sandbox::Get().ClearDebugOutput();
        ASSERT_NO_FATAL_FAILURE(ExpectFailureLeavesOutput(c, VESK_E_PORT_CONNECT));
        std::string trace = Trace();
        EXPECT_EQ(Count(trace, "[FILE=ZavikCore LINE="), 1u) << trace;
        EXPECT_NE(trace.find("LEVEL=4]\n\tZavikCore--> Err:" + std::to_string(kNoSocketStatus) + "\n\n\n"),
                  std::string::npos)
            << trace;
    }
}

TEST_F(ControlTest, ClearExportsReportConnectFailuresOnlyInTheTrace) {
    VeskClearRdPath();
    VeskClearNotEncPath();
    EXPECT_EQ(Count(Trace(), "Err:" + std::to_string(kNoSocketStatus)), 2u);
}

TEST_F(ControlTest, RefusedMessageGives1011WithTheSendStatusTracedAndOutputsUntouched) {
    DriverPeer peer;
    const int32_t refused = static_cast<int32_t>(0xC0000001);
    for (uint32_t command : {0u, 4u, 6u, 7u, 9u, 21u}) peer.FailCommand(command, refused);
    for (const auto& c : OutputCases()) {
        SCOPED_TRACE(c.name);
        Sandbox::Get().ClearDebugOutput();
        ASSERT_NO_FATAL_FAILURE(ExpectFailureLeavesOutput(c, VESK_E_PORT_SEND));
        EXPECT_EQ(Count(Trace(), "ZavikCore--> Err:" + std::to_string(refused) + "\n"), 1u) << Trace();
    }
    peer.FailCommand(kCmdSuspend, refused);
    EXPECT_EQ(VeskSuspend(), VESK_E_PORT_SEND);
}

TEST_F(ControlTest, AllocationFailureGives1020WithoutTrace) {
    DriverPeer peer;
    uint32_t value = 0x5A5A5A5A;
    faults::Arm(faults::Point::Alloc, 1, 12);
    EXPECT_EQ(VeskGetValue(&value), VESK_E_NO_MEMORY);
    EXPECT_TRUE(faults::Fired());
    EXPECT_EQ(value, 0x5A5A5A5Au);
    EXPECT_EQ(Trace(), "");
    EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(ControlTest, ConnectComesBeforeAllocation) {
    uint32_t value = 1;
    faults::Arm(faults::Point::Alloc, 1, 12);
    EXPECT_EQ(VeskGetValue(&value), VESK_E_PORT_CONNECT);
}

TEST_F(ControlTest, PortFaultsMapToTheirResults) {
    DriverPeer peer;
    uint32_t value = 9;
    faults::Arm(faults::Point::PortConnect, 1, 111 /* ECONNREFUSED */);
    EXPECT_EQ(VeskGetValue(&value), VESK_E_PORT_CONNECT);
    EXPECT_NE(Trace().find("Err:" + std::to_string(static_cast<int32_t>(0x800704C9))), std::string::npos);
    faults::Arm(faults::Point::PortSend, 1, 5);
    EXPECT_EQ(VeskGetValue(&value), VESK_E_PORT_SEND);
    EXPECT_EQ(value, 9u);
}

TEST_F(ControlTest, OversizedRequestsAreRefusedWithoutWrapping) {
    DriverPeer peer;
    uint8_t byte = 0;
    // 4 + length does not fit in 32 bits: never a short buffer with a long copy.
    EXPECT_EQ(VeskInsertOnePolicy(&byte, 0xFFFFFFFFu), VESK_E_NO_MEMORY);
    EXPECT_EQ(VeskGetStatus(&byte, 0xFFFFFFFEu), VESK_E_NO_MEMORY);
    EXPECT_TRUE(peer.Messages().empty());
}

}  // namespace
}  // namespace zavik::test

namespace zavik::test {
namespace {

TEST_F(ControlTest, ConcurrentCallersEachGetTheirOwnAnswer) {
    DriverPeer peer;
    for (uint32_t pid = 1000; pid < 1008; ++pid) peer.TrustProcess(pid);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (uint32_t t = 0; t < 8; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 40; ++i) {
                // Even threads ask about trusted pids, odd ones about others.
                uint32_t pid = (t % 2 == 0 ? 1000 : 2000) + t;
                uint32_t trusted = 9;
                if (VeskIsProcTrust(pid, &trusted) != VESK_OK || trusted != (t % 2 == 0 ? 1u : 0u)) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(peer.Messages().size(), 320u);
}

}  // namespace
}  // namespace zavik::test
