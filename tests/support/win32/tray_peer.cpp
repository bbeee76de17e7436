// The in-process tray on Windows: the account's real named pipe
// \\.\pipe\CtxTrayIconPipe<account>, served by a thread with a few instances,
// answering each connection the way the tray does (write the reply, close).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "support/tray_peer.h"

namespace zavik::tray {

enum class TrayMode { Reply, NeverWrite, CloseAtOnce };

class TrayServer {
public:
    static constexpr int kInstances = 4;

    void Start(const std::string& account) {
        std::u16string name = u"\\\\.\\pipe\\CtxTrayIconPipe" + test::U16(account);
        name_ = std::wstring(name.begin(), name.end());
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (int i = 0; i < kInstances; ++i) {
            HANDLE pipe = CreateNamedPipeW(name_.c_str(),
                                           PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED |
                                               (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
                                           PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, kInstances,
                                           4096, 4096, 0, nullptr);
            if (pipe == INVALID_HANDLE_VALUE) throw std::runtime_error("tray peer: CreateNamedPipe failed");
            threads_.emplace_back([this, pipe] { Serve(pipe); });
        }
    }

    void Stop() {
        if (stop_ == nullptr) return;
        SetEvent(stop_);
        for (auto& thread : threads_) thread.join();
        threads_.clear();
        CloseHandle(stop_);
        stop_ = nullptr;
    }

    ~TrayServer() { Stop(); }

    void SetReply(const std::string& reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = reply.empty() ? std::string(1, '\0') : reply;
    }
    void SetMode(TrayMode mode) { mode_ = mode; }
    unsigned Connections() const { return connections_; }
    const std::string& name() const { return narrowName_; }

private:
    // One instance: connect, answer by mode, disconnect, again until stopped.
    void Serve(HANDLE pipe) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE waits[2] = {stop_, event};
        for (;;) {
            OVERLAPPED ov{};
            ov.hEvent = event;
            ResetEvent(event);
            bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
            DWORD error = GetLastError();
            if (!connected && error == ERROR_IO_PENDING) {
                if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                    CancelIoEx(pipe, &ov);
                    break;
                }
                DWORD n = 0;
                connected = GetOverlappedResult(pipe, &ov, &n, FALSE) != FALSE;
            } else if (!connected && error == ERROR_PIPE_CONNECTED) {
                connected = true;
            }
            if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
            if (!connected) continue;
            ++connections_;
            TrayMode mode = mode_;
            if (mode == TrayMode::Reply) {
                std::string reply;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    reply = reply_;
                }
                // Written in parts: the instance's buffer is smaller than a
                // long reply, and the client stops reading after 1023 bytes.
                for (size_t done = 0; done < reply.size();) {
                    OVERLAPPED wo{};
                    wo.hEvent = event;
                    ResetEvent(event);
                    DWORD n = 0;
                    DWORD part = static_cast<DWORD>(std::min<size_t>(reply.size() - done, 4096));
                    if (!WriteFile(pipe, reply.data() + done, part, nullptr, &wo) &&
                        GetLastError() != ERROR_IO_PENDING) {
                        break;
                    }
                    HANDLE ws[2] = {stop_, event};
                    if (WaitForMultipleObjects(2, ws, FALSE, 5000) != WAIT_OBJECT_0 + 1) {
                        CancelIoEx(pipe, &wo);
                        GetOverlappedResult(pipe, &wo, &n, TRUE);
                        break;
                    }
                    if (!GetOverlappedResult(pipe, &wo, &n, FALSE)) break;
                    done += n;
                }
                // Disconnecting drops what the client has not read yet.
                FlushFileBuffers(pipe);
            } else if (mode == TrayMode::NeverWrite) {
                // Hold the connection until the client gives up or we stop.
                while (WaitForSingleObject(stop_, 10) == WAIT_TIMEOUT) {
                    DWORD available = 0;
                    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;
                }
            }
            DisconnectNamedPipe(pipe);
        }
        CloseHandle(event);
        CloseHandle(pipe);
    }

    std::wstring name_;
    std::string narrowName_;
    HANDLE stop_ = nullptr;
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::string reply_ = std::string(1, '\0');
    std::atomic<TrayMode> mode_{TrayMode::Reply};
    std::atomic<unsigned> connections_{0};
};

}  // namespace zavik::tray

namespace zavik::test {

TrayPeer::TrayPeer(const std::string& reply, const std::string& account)
    : server_(std::make_unique<tray::TrayServer>()) {
    Sandbox::Get();
    server_->SetReply(reply);
    server_->Start(account.empty() ? Sandbox::CurrentAccount() : account);
}

TrayPeer::~TrayPeer() { Stop(); }

void TrayPeer::SetReply(const std::string& bytes) {
    server_->SetReply(bytes);
    server_->SetMode(tray::TrayMode::Reply);
}
void TrayPeer::NeverWrite() { server_->SetMode(tray::TrayMode::NeverWrite); }
void TrayPeer::CloseWithoutWriting() { server_->SetMode(tray::TrayMode::CloseAtOnce); }
void TrayPeer::Answer() { server_->SetMode(tray::TrayMode::Reply); }
unsigned TrayPeer::Connections() const { return server_->Connections(); }
const std::string& TrayPeer::socketPath() const { return server_->name(); }
void TrayPeer::Stop() { server_->Stop(); }

std::string TrayPeer::Fields(const std::string& account, const std::string& flags, const std::string& level,
                             const std::string& departmentId, const std::string& departmentName) {
    return account + "\r\nx\r\n" + flags + "\r\n" + level + "\r\ny\r\n" + departmentId + "\r\n" + departmentName;
}

}  // namespace zavik::test
