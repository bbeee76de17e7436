#include "bounded_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace zavik::peer {
namespace {

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool BoundedServer::Start(Socket listenFd, std::function<void(Socket)> handler, ServerLimits limits) {
    int wakeFds[2];
    if (::pipe2(wakeFds, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(listenFd);
        errno = error;
        return false;
    }
    wake_[0] = wakeFds[0];
    wake_[1] = wakeFds[1];
    listenFd_ = listenFd;
    handler_ = std::move(handler);
    limits_ = limits;
    if (limits_.maxConnections == 0) limits_.maxConnections = 1;
    acceptor_ = std::thread([this] { Run(); });
    return true;
}

bool BoundedServer::Stop() {
    if (acceptor_.joinable()) {
        char b = 0;
        ssize_t ignored = ::write(static_cast<int>(wake_[1]), &b, 1);
        (void)ignored;
        acceptor_.join();
    }
    std::map<uint64_t, std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, conn] : active_) ::shutdown(conn.fd, SHUT_RDWR);
        workers.swap(workers_);
        finished_.clear();
    }
    for (auto& [id, worker] : workers) worker.join();
    for (int fd : held_) ::close(fd);
    held_.clear();
    for (intptr_t& fd : wake_) {
        if (fd >= 0) ::close(static_cast<int>(fd));
        fd = -1;
    }
    if (listenFd_ < 0) return false;
    ::close(listenFd_);
    listenFd_ = -1;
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
            // Shut down rather than closed: the number stays the handler's
            // until it returns, so it cannot be reused under it.
            ::shutdown(conn.fd, SHUT_RDWR);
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
    for (;;) {
        JoinFinished();
        int timeout = CutExpired();
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {static_cast<int>(wake_[0]), POLLIN, 0}};
        int ready = ::poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        std::lock_guard<std::mutex> lock(mutex_);
        // The oldest connection has had the most of its time: it makes room.
        if (active_.size() >= limits_.maxConnections) {
            for (auto& [id, conn] : active_) {
                if (conn.deadlineMs == INT64_MAX) continue;  // already cut
                ::shutdown(conn.fd, SHUT_RDWR);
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
            ::close(fd);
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
        ::close(fd);
    }
    finished_.push_back(id);
}

}  // namespace zavik::peer
