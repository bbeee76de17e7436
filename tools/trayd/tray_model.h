// The tray's side of the user-info pipe, which answers every connection with
// the reply text and closes: a Unix stream socket on POSIX, the byte-mode
// named pipe itself on Windows. Used by zavik-trayd and, in-process, by the
// tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zavik::tray {

enum class TrayMode {
    Reply,        // write the reply, close
    NeverWrite,   // accept and hold the connection without writing
    CloseAtOnce,  // accept and close without writing
};

// Where the tray pipe of `account` is served: a socket path below `root`
// (empty: '/') on POSIX, \\.\pipe\CtxTrayIconPipe<account> on Windows.
std::string TraySocketPath(const std::string& root, const std::string& account);

// Turns the escapes \r \n \x01 (and \\) of a command-line reply into bytes.
std::string UnescapeReply(const std::string& text);

class TrayServer {
public:
    TrayServer();
    TrayServer(const TrayServer&) = delete;
    TrayServer& operator=(const TrayServer&) = delete;
    ~TrayServer();

    // Binds `socketPath` (creating its folder, replacing a stale socket; on
    // Windows: creates the pipe's instances) and serves on threads. False
    // with a message in `error` when it cannot (on Windows also when
    // another program serves that pipe).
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
    uint32_t Connections() const;
    const std::string& socketPath() const { return socketPath_; }

private:
    struct Serving;  // one per platform: tray_posix.cpp, tray_win32.cpp

    // What the next connection gets: the mode and, in Reply mode, the bytes
    // (false: close without writing).
    bool NextReply(TrayMode* mode, std::string* reply);

    std::string socketPath_;
    mutable std::mutex mutex_;
    std::string reply_;
    std::function<bool(std::string&)> source_;
    TrayMode mode_ = TrayMode::Reply;
    std::unique_ptr<Serving> serving_;  // last: stops before the state it serves goes
};

}  // namespace zavik::tray
