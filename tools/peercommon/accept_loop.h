// A thread that accepts connections on a listening socket and hands them,
// one at a time, to a handler until Stop(). The reference tray answers this
// way: it writes at once and reads nothing, so no client can hold it up.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace zavik::peer {

class AcceptLoop {
public:
    AcceptLoop() = default;
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;
    ~AcceptLoop() { Stop(); }

    // Takes `listenFd` (bound and listening) and serves it on a thread,
    // calling `handler` with each accepted connection; the handler closes it
    // or gives it to Hold(). False with errno set when the wake-up pipe
    // cannot be made; `listenFd` is closed then too.
    bool Start(int listenFd, std::function<void(int)> handler);
    // Wakes and joins the thread, then closes the held connections and the
    // listening socket. True when there was a listening socket to close.
    bool Stop();
    bool serving() const { return thread_.joinable(); }

    // Keeps a connection open, unanswered, until Stop(). Handler only.
    void Hold(int fd) { held_.push_back(fd); }
    // Connections accepted since construction.
    uint32_t Connections() const { return connections_.load(); }

private:
    void Serve();

    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::function<void(int)> handler_;
    std::thread thread_;
    std::vector<int> held_;
    std::atomic<uint32_t> connections_{0};
};

}  // namespace zavik::peer
