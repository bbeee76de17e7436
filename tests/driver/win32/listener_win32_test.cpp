// ZvekGetMessage on Windows: the never-returning loop runs in a second
// process (listener_helper.exe) that reports through its stdout pipe, against
// the reference driver on the real pipe.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "driver/driver_fixture.h"
#include "support/driver_peer.h"
#include "win32/win32_support.h"

namespace zavik::test {
namespace {

using ListenerWin32Test = DriverTest;

class ListenerProcess {
public:
    ListenerProcess() {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&read_, &write, &inherit, 1 << 16)) throw std::runtime_error("CreatePipe");
        SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = write;
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::wstring program = BesideMe(L"listener_helper.exe");
        std::wstring line = L"\"" + program + L"\"";
        bool started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                                      &process_) != FALSE;
        CloseHandle(write);
        if (!started) throw std::runtime_error("listener_helper.exe did not start");
    }
    ~ListenerProcess() {
        TerminateProcess(process_.hProcess, 1);
        WaitForSingleObject(process_.hProcess, 10000);
        CloseHandle(process_.hThread);
        CloseHandle(process_.hProcess);
        CloseHandle(read_);
    }
    // Next reported payload (address, bytes); false on time-out.
    bool Next(uintptr_t* address, std::vector<uint8_t>* bytes, DWORD timeoutMs = 10000) {
        uint8_t head[sizeof(uintptr_t) + 4];
        if (!ReadExact(head, sizeof head, timeoutMs)) return false;
        std::memcpy(address, head, sizeof(uintptr_t));
        bytes->resize(GetFromLe(head + sizeof(uintptr_t)));
        return ReadExact(bytes->data(), bytes->size(), timeoutMs);
    }

private:
    bool ReadExact(uint8_t* out, size_t size, DWORD timeoutMs) {
        ULONGLONG deadline = GetTickCount64() + timeoutMs;
        for (size_t done = 0; done < size;) {
            DWORD available = 0;
            if (!PeekNamedPipe(read_, nullptr, 0, nullptr, &available, nullptr)) return false;
            if (available == 0) {
                if (GetTickCount64() > deadline) return false;
                Sleep(5);
                continue;
            }
            DWORD n = 0;
            DWORD want = static_cast<DWORD>(std::min<size_t>(size - done, available));
            if (!::ReadFile(read_, out + done, want, &n, nullptr) || n == 0) return false;
            done += n;
        }
        return true;
    }
    HANDLE read_ = nullptr;
    PROCESS_INFORMATION process_{};
};

std::vector<uint8_t> Payload(const std::vector<uint8_t>& bytes) {
    return Concat(Le32({static_cast<uint32_t>(bytes.size())}), bytes);
}

TEST_F(ListenerWin32Test, MessagesArriveInOrderThroughOneBuffer) {
    DriverPeer peer;
    ListenerProcess child;
    ASSERT_TRUE(peer.WaitForListener(15000));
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

}  // namespace
}  // namespace zavik::test
