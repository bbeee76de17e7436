// The tray's side of the user-info pipe: a Unix stream socket that answers
// every connection with the reply text and closes. Used by zavik-trayd and,
// in-process, by the tests.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "accept_loop.h"

namespace zavik::tray {

enum class TrayMode {
    Reply,         // write the reply, close
    NeverWrite,    // accept and hold the connection without writing
    CloseAtOnce,   // accept and close without writing
};

// Socket path of the tray pipe of `account` below `root` (empty: '/').
std::string TraySocketPath(const std::string& root, const std::string& account);

// Turns the escapes \r \n \x01 (and \\) of a command-line reply into bytes.
std::string UnescapeReply(const std::string& text);

class TrayServer {
public:
    TrayServer() = default;
    TrayServer(const TrayServer&) = delete;
    TrayServer& operator=(const TrayServer&) = delete;
    ~TrayServer();

    // Binds `socketPath` (creating its folder, replacing a stale socket) and
    // serves on a thread. False with a message in `error` when it cannot.
    bool Start(const std::string& socketPath, std::string* error);
    // Stops serving, closes every held connection and removes the socket.
    void Stop();

    // The reply for the next connections. An empty reply is sent as one zero
    // byte: a stream cannot carry an empty message, and the client reads a
    // text up to its first zero byte.
    void SetReply(const std::string& bytes);
    // A source asked on every connection (the daemon's re-read reply file);
    // it overrides SetReply. Returning false closes without writing.
    void SetReplySource(std::function<bool(std::string&)> source);
    void SetMode(TrayMode mode);
    uint32_t Connections() const { return loop_.Connections(); }
    const std::string& socketPath() const { return socketPath_; }

private:
    void Answer(int fd);

    std::string socketPath_;
    mutable std::mutex mutex_;
    std::string reply_;
    std::function<bool(std::string&)> source_;
    TrayMode mode_ = TrayMode::Reply;
    peer::AcceptLoop loop_;  // last: stops before the state it serves goes
};

}  // namespace zavik::tray
