// What the bounded server does on both platforms: admitting a connection
// within the cap, its time limit, the handler threads and their ends. The
// acceptor (bounded_server_posix.cpp, bounded_server_win32.cpp) waits for
// connections and for Stop() in the platform's own way.
#include <chrono>

#include "bounded_server.h"

namespace zavik::peer {
namespace {

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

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
            CutSocket(conn.fd);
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

void BoundedServer::Admit(Socket fd) {
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    // The oldest connection has had the most of its time: it makes room.
    if (active_.size() >= limits_.maxConnections) {
        for (auto& [id, conn] : active_) {
            if (conn.deadlineMs == INT64_MAX) continue;  // already cut
            CutSocket(conn.fd);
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

void BoundedServer::EndConnections() {
    std::map<uint64_t, std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [id, conn] : active_) CutSocket(conn.fd);
        workers.swap(workers_);
        finished_.clear();
    }
    for (auto& [id, worker] : workers) worker.join();
    for (Socket fd : held_) CloseSocket(fd);
    held_.clear();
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
