// The bounded server on Winsock: the acceptor waits on the listening
// socket's accept event and a stop event, so Stop() ends it at once.
#include <chrono>

#include "bounded_server.h"

namespace zavik::peer {
namespace {

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

HANDLE Event(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

// Wine's shutdown does not wake a receive blocked in another thread;
// cancelling the socket's I/O does.
void Cut(Socket s) {
    ShutdownSocket(s);
    CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}

}  // namespace

bool BoundedServer::Start(Socket listenFd, std::function<void(Socket)> handler, ServerLimits limits) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAEVENT accept = WSACreateEvent();
    if (stop == nullptr || accept == WSA_INVALID_EVENT || WSAEventSelect(listenFd, accept, FD_ACCEPT) != 0) {
        if (stop != nullptr) CloseHandle(stop);
        if (accept != WSA_INVALID_EVENT) WSACloseEvent(accept);
        CloseSocket(listenFd);
        errno = ENOMEM;
        return false;
    }
    wake_[0] = reinterpret_cast<intptr_t>(stop);
    wake_[1] = reinterpret_cast<intptr_t>(accept);
    listenFd_ = listenFd;
    handler_ = std::move(handler);
    limits_ = limits;
    if (limits_.maxConnections == 0) limits_.maxConnections = 1;
    acceptor_ = std::thread([this] { Run(); });
    return true;
}

bool BoundedServer::Stop() {
    if (acceptor_.joinable()) {
        SetEvent(Event(wake_[0]));
        acceptor_.join();
    }
    std::map<uint64_t, std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, conn] : active_) Cut(conn.fd);
        workers.swap(workers_);
        finished_.clear();
    }
    for (auto& [id, worker] : workers) worker.join();
    for (Socket fd : held_) CloseSocket(fd);
    held_.clear();
    if (wake_[0] != -1) CloseHandle(Event(wake_[0]));
    if (wake_[1] != -1) WSACloseEvent(Event(wake_[1]));
    wake_[0] = wake_[1] = -1;
    if (listenFd_ == kNoSocket) return false;
    CloseSocket(listenFd_);
    listenFd_ = kNoSocket;
    return true;
}

void BoundedServer::Hold(Socket fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = active_.begin(); it != active_.end(); ++it) {
        if (it->second.fd != fd) continue;
        active_.erase(it);
        held_.push_back(fd);
        return;
    }
}

int BoundedServer::CutExpired() {
    int64_t now = NowMs();
    int64_t next = -1;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, conn] : active_) {
        if (conn.deadlineMs <= now) {
            // Shut down rather than closed: the socket stays the handler's
            // until it returns, so it cannot be reused under it.
            Cut(conn.fd);
            conn.deadlineMs = INT64_MAX;
        } else if (next < 0 || conn.deadlineMs - now < next) {
            next = conn.deadlineMs - now;
        }
    }
    return next < 0 ? -1 : static_cast<int>(next);
}

void BoundedServer::JoinFinished() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (uint64_t id : finished_) {
            auto it = workers_.find(id);
            if (it == workers_.end()) continue;
            done.push_back(std::move(it->second));
            workers_.erase(it);
        }
        finished_.clear();
    }
    for (auto& worker : done) worker.join();
}

void BoundedServer::Run() {
    HANDLE waits[2] = {Event(wake_[0]), Event(wake_[1])};
    for (;;) {
        JoinFinished();
        int timeout = CutExpired();
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
        if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
        if (r != WAIT_OBJECT_0 + 1) continue;
        WSAResetEvent(waits[1]);
        for (;;) {
            Socket fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd == kNoSocket) break;  // WSAEWOULDBLOCK: FD_ACCEPT fires again for the next
            // An accepted socket inherits the event selection and with it
            // non-blocking mode: the handler reads and writes blocking.
            WSAEventSelect(fd, nullptr, 0);
            u_long blocking = 0;
            ioctlsocket(fd, FIONBIO, &blocking);
            // Winsock may not wake a blocked recv on shutdown: the time limit
            // also bounds each call.
            DWORD limit = static_cast<DWORD>(limits_.timeLimitMs);
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
            ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            // The oldest connection has had the most of its time: it makes room.
            if (active_.size() >= limits_.maxConnections) {
                for (auto& [id, conn] : active_) {
                    if (conn.deadlineMs == INT64_MAX) continue;  // already cut
                    Cut(conn.fd);
                    conn.deadlineMs = INT64_MAX;
                    break;
                }
            }
            uint64_t id = nextId_++;
            active_[id] = Active{fd, NowMs() + limits_.timeLimitMs};
            try {
                workers_.emplace(id, std::thread([this, id, fd] { Serve(id, fd); }));
            } catch (...) {
                // No thread to be had: this client is turned away, the others go on.
                active_.erase(id);
                CloseSocket(fd);
            }
        }
    }
}

void BoundedServer::Serve(uint64_t id, Socket fd) {
    try {
        handler_(fd);
    } catch (...) {
        // A handler that fails ends its connection, not the server.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = active_.find(id);
    if (it != active_.end()) {
        active_.erase(it);
        CloseSocket(fd);
    }
    finished_.push_back(id);
}

}  // namespace zavik::peer
