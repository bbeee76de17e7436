// The tray pipe on Windows: the account's byte-mode named pipe
// \\.\pipe\CtxTrayIconPipe<account>, a few instances each served by a thread
// (connect, answer by mode, disconnect, again until stopped).
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "pipe_security.h"
#include "tray_model.h"

namespace zavik::tray {

struct TrayServer::Serving {
    static constexpr int kInstances = 4;
    HANDLE stop = nullptr;
    std::vector<std::thread> threads;
    std::atomic<uint32_t> connections{0};
};

std::string TraySocketPath(const std::string&, const std::string& account) {
    return "\\\\.\\pipe\\CtxTrayIconPipe" + account;
}

TrayServer::TrayServer() : serving_(std::make_unique<Serving>()) {}

TrayServer::~TrayServer() { Stop(); }

uint32_t TrayServer::Connections() const { return serving_->connections.load(); }

bool TrayServer::Start(const std::string& socketPath, std::string* error) {
    Serving& s = *serving_;
    if (s.stop != nullptr) {
        if (error != nullptr) *error = "already serving";
        return false;
    }
    std::wstring name = peer::Widen(socketPath);
    // Wine does not refuse a first instance of a name in use: ask whether
    // anybody serves it (an instance free or busy) first.
    if (WaitNamedPipeW(name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
        if (error != nullptr) *error = "another program serves " + socketPath;
        return false;
    }
    s.stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<HANDLE> pipes;
    for (int i = 0; i < Serving::kInstances; ++i) {
        // Like the tray's own pipe: default security, any local program may ask.
        HANDLE pipe = CreateNamedPipeW(
            name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | (i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, Serving::kInstances, 4096, 4096, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE || s.stop == nullptr) {
            DWORD code = GetLastError();
            if (error != nullptr) {
                *error = code == ERROR_ACCESS_DENIED ? "another program serves " + socketPath
                                                     : "cannot create " + socketPath + ": " + peer::ErrorText(code);
            }
            if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
            for (HANDLE p : pipes) CloseHandle(p);
            if (s.stop != nullptr) CloseHandle(s.stop);
            s.stop = nullptr;
            return false;
        }
        pipes.push_back(pipe);
    }
    socketPath_ = socketPath;
    for (HANDLE pipe : pipes) {
        s.threads.emplace_back([this, pipe] {
            Serving& serving = *serving_;
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            HANDLE waits[2] = {serving.stop, event};
            while (event != nullptr) {
                OVERLAPPED ov{};
                ov.hEvent = event;
                ResetEvent(event);
                bool connected = ConnectNamedPipe(pipe, &ov) != FALSE;
                DWORD code = GetLastError();
                if (!connected && code == ERROR_IO_PENDING) {
                    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) {
                        CancelIoEx(pipe, &ov);
                        DWORD ignored = 0;
                        GetOverlappedResult(pipe, &ov, &ignored, TRUE);
                        break;
                    }
                    DWORD n = 0;
                    connected = GetOverlappedResult(pipe, &ov, &n, FALSE) != FALSE;
                } else if (!connected && code == ERROR_PIPE_CONNECTED) {
                    connected = true;
                }
                if (WaitForSingleObject(serving.stop, 0) == WAIT_OBJECT_0) break;
                if (!connected) {
                    DisconnectNamedPipe(pipe);
                    continue;
                }
                ++serving.connections;
                TrayMode mode;
                std::string reply;
                bool write = NextReply(&mode, &reply);
                if (mode == TrayMode::Reply && write) {
                    if (reply.empty()) reply.push_back('\0');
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
                        // A client that neither reads nor closes must not
                        // stall this instance for long.
                        if (WaitForMultipleObjects(2, waits, FALSE, 2000) != WAIT_OBJECT_0 + 1) {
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
                    while (WaitForSingleObject(serving.stop, 10) == WAIT_TIMEOUT) {
                        DWORD available = 0;
                        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) break;
                    }
                }
                DisconnectNamedPipe(pipe);
            }
            if (event != nullptr) CloseHandle(event);
            CloseHandle(pipe);
        });
    }
    return true;
}

void TrayServer::Stop() {
    Serving& s = *serving_;
    if (s.stop == nullptr) return;
    SetEvent(s.stop);
    for (auto& thread : s.threads) thread.join();
    s.threads.clear();
    CloseHandle(s.stop);
    s.stop = nullptr;
}

}  // namespace zavik::tray
