// Serves a listening socket with one thread per connection, so that a client
// that connects and stays silent delays nobody else. Each connection has a
// time limit for its whole life, and the number served at once is capped:
// at the cap, the oldest connection is cut to make room, so a local user who
// holds connections open cannot shut the others out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "peer_socket.h"

namespace zavik::peer {

struct ServerLimits {
    unsigned maxConnections = 64;
    int timeLimitMs = 5000;  // from accept to the end of the handler
};

class BoundedServer {
public:
    BoundedServer() = default;
    BoundedServer(const BoundedServer&) = delete;
    BoundedServer& operator=(const BoundedServer&) = delete;
    ~BoundedServer() { Stop(); }

    // Takes `listenFd` (bound and listening) and serves it, calling `handler`
    // with each accepted connection on a thread of its own. The server owns
    // the connection: it closes it when the handler returns, unless the
    // handler gave it to Hold(). When a connection runs out of time or is cut
    // for room, it is shut down, so the handler's reads and writes fail.
    // False with errno set when the wake-up cannot be made; `listenFd` is
    // closed then too.
    bool Start(Socket listenFd, std::function<void(Socket)> handler, ServerLimits limits = {});
    // Stops accepting, cuts every connection, waits for the handlers, closes
    // the held connections and the listening socket. True when there was a
    // listening socket to close.
    bool Stop();
    bool serving() const { return acceptor_.joinable(); }

    // Keeps a connection open, unanswered and without a time limit, until
    // Stop(). Handler only (a test double of a server that never answers).
    void Hold(Socket fd);
    // Connections accepted since construction.
    uint32_t Connections() const { return connections_.load(); }

private:
    struct Active {
        Socket fd = kNoSocket;
        int64_t deadlineMs = 0;
    };

    void Run();
    // Takes an accepted connection: within the cap (the oldest makes room),
    // with its time limit, on a thread of its own.
    void Admit(Socket fd);
    // Cuts every connection, waits for their handlers, closes the held ones.
    void EndConnections();
    void Serve(uint64_t id, Socket fd);
    // Shuts down the connections past their deadline; returns the time in
    // ms until the next deadline (-1: none).
    int CutExpired();
    void JoinFinished();

    Socket listenFd_ = kNoSocket;
    // Wakes the acceptor: a pipe's two ends on POSIX; on Windows [0] is the
    // stop event and [1] the listening socket's accept event.
    intptr_t wake_[2] = {-1, -1};
    std::function<void(Socket)> handler_;
    ServerLimits limits_;
    std::thread acceptor_;
    std::mutex mutex_;
    uint64_t nextId_ = 0;
    std::map<uint64_t, Active> active_;  // in accept order; not the held ones
    std::map<uint64_t, std::thread> workers_;
    std::vector<uint64_t> finished_;  // workers done, to be joined
    std::vector<Socket> held_;
    std::atomic<uint32_t> connections_{0};
};

}  // namespace zavik::peer
