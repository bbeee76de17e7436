// ZvekGetMessage: delivery in order through one reused buffer, the retry
// pause after a failed wait, and the ways it refuses to start. The loop never
// returns, so it runs in a forked child that reports through a pipe.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "driver_fixture.h"
#include "support/driver_peer.h"
#include "vesk.h"

namespace zavik::test {
namespace {

using ListenerTest = DriverTest;

int g_report = -1;

// Payloads are [u32 length][bytes]; the child reports the payload address
// and the bytes.
void VESK_CALL Report(void* payload) {
    const auto* bytes = static_cast<const uint8_t*>(payload);
    uint32_t length = GetFromLe(bytes);
    uintptr_t address = reinterpret_cast<uintptr_t>(payload);
    std::vector<uint8_t> record(sizeof address + 4 + length);
    std::memcpy(record.data(), &address, sizeof address);
    std::memcpy(record.data() + sizeof address, bytes, 4 + length);
    for (size_t done = 0; done < record.size();) {
        ssize_t n = write(g_report, record.data() + done, record.size() - done);
        if (n <= 0) _exit(3);
        done += static_cast<size_t>(n);
    }
}

class ListenerChild {
public:
    explicit ListenerChild(bool failFirstWait) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            g_report = fds[1];
            if (failFirstWait) faults::Arm(faults::Point::PortGetMessage, 1, 5);
            ResultCode result = ZvekGetMessage(Report);
            _exit(static_cast<int>(result % 256));
        }
        close(fds[1]);
        read_ = fds[0];
    }
    ~ListenerChild() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        close(read_);
    }
    // Next reported payload (address, bytes); false on time-out.
    bool Next(uintptr_t* address, std::vector<uint8_t>* bytes, int timeoutMs = 10000) {
        uint8_t head[sizeof(uintptr_t) + 4];
        if (!ReadExact(head, sizeof head, timeoutMs)) return false;
        std::memcpy(address, head, sizeof(uintptr_t));
        bytes->resize(GetFromLe(head + sizeof(uintptr_t)));
        return ReadExact(bytes->data(), bytes->size(), timeoutMs);
    }

private:
    bool ReadExact(uint8_t* out, size_t size, int timeoutMs) {
        for (size_t done = 0; done < size;) {
            pollfd pfd{read_, POLLIN, 0};
            if (poll(&pfd, 1, timeoutMs) != 1) return false;
            ssize_t n = read(read_, out + done, size - done);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    pid_t pid_ = -1;
    int read_ = -1;
};

std::vector<uint8_t> Payload(const std::vector<uint8_t>& bytes) {
    return Concat(Le32({static_cast<uint32_t>(bytes.size())}), bytes);
}

TEST_F(ListenerTest, MessagesArriveInOrderThroughOneBuffer) {
    DriverPeer peer;
    ListenerChild child(false);
    ASSERT_TRUE(peer.WaitForListener());
    std::vector<std::vector<uint8_t>> sent = {{1}, {2, 2}, {}, std::vector<uint8_t>(6196, 0x5C)};
    sent.back().back() = 0x99;  // the last byte of a 6200-byte payload
    for (const auto& bytes : sent) ASSERT_EQ(peer.PushListenerMessage(Payload(bytes)), 1u);
    uintptr_t first = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        uintptr_t address = 0;
        std::vector<uint8_t> got;
        ASSERT_TRUE(child.Next(&address, &got)) << i;
        EXPECT_EQ(got, sent[i]) << i;
        if (i == 0) first = address;
        EXPECT_EQ(address, first) << "one receive buffer for every message";
    }
    // The connection carried the deployment's context, so no command was sent.
    EXPECT_TRUE(peer.Messages().empty());
}

TEST_F(ListenerTest, FailedWaitPausesFiveSecondsThenGoesOn) {
    DriverPeer peer;
    ListenerChild child(true);
    ASSERT_TRUE(peer.WaitForListener());
    auto pushed = std::chrono::steady_clock::now();
    ASSERT_EQ(peer.PushListenerMessage(Payload({7, 7, 7})), 1u);
    uintptr_t address = 0;
    std::vector<uint8_t> got;
    ASSERT_TRUE(child.Next(&address, &got, 15000));
    EXPECT_EQ(got, (std::vector<uint8_t>{7, 7, 7}));
    EXPECT_GE(std::chrono::steady_clock::now() - pushed, std::chrono::milliseconds(4500));
}

TEST_F(ListenerTest, MissingCallbackAnswers1000WithoutConnecting) {
    DriverPeer peer;
    EXPECT_EQ(ZvekGetMessage(nullptr), VESK_E_PARAM);
    EXPECT_FALSE(peer.WaitForListener(200));
    EXPECT_EQ(Trace(), "");
}

TEST_F(ListenerTest, NoDriverGives1010AndOneTraceRecord) {
    EXPECT_EQ(ZvekGetMessage(Report), VESK_E_PORT_CONNECT);
    std::string trace = Trace();
    EXPECT_EQ(Count(trace, "[FILE=ZavikCore"), 1u);
    EXPECT_NE(trace.find("Err:" + std::to_string(kNoSocketStatus) + "\n\n\n"), std::string::npos) << trace;
}

TEST_F(ListenerTest, MissingOrMalformedContextSettingGives1010NamingOnlyTheSetting) {
    DriverPeer peer;
    for (const char* line : {"", "ListenerContext=0xZZ5A17\n", "ListenerContext=4294967296\n"}) {
        SCOPED_TRACE(line);
        Sandbox::Get().ClearDebugOutput();
        Sandbox::Get().WriteDeploySettings(std::string("[Deployment]\nAnsiCodePage=65001\n") + line);
        EXPECT_EQ(ZvekGetMessage(Report), VESK_E_PORT_CONNECT);
        std::string trace = Trace();
        EXPECT_EQ(Count(trace, "[FILE=ZavikCore"), 1u) << trace;
        EXPECT_NE(trace.find("ListenerContext"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("ZZ5A17"), std::string::npos) << trace;
        EXPECT_EQ(trace.find("4294967296"), std::string::npos) << trace;
    }
    EXPECT_FALSE(peer.WaitForListener(100));
}

TEST_F(ListenerTest, UnallocatableBufferGives1020AndClosesThePort) {
    DriverPeer peer;
    faults::Arm(faults::Point::Alloc, 1, 12);
    EXPECT_EQ(ZvekGetMessage(Report), VESK_E_NO_MEMORY);
    EXPECT_TRUE(faults::Fired());
    faults::Disarm();
    // The listener came and went: a push now reaches nobody.
    for (int i = 0; i < 100 && peer.PushListenerMessage(Payload({1})) != 0; ++i) usleep(10000);
    EXPECT_EQ(peer.PushListenerMessage(Payload({1})), 0u);
}

}  // namespace
}  // namespace zavik::test
