#include "tray_model.h"

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>

namespace zavik::tray {

std::string TraySocketPath(const std::string& root, const std::string& account) {
    return root + "/run/zavik/pipe/CtxTrayIconPipe" + account;
}

std::string UnescapeReply(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        char next = text[i + 1];
        if (next == 'r') {
            out.push_back('\r');
            ++i;
        } else if (next == 'n') {
            out.push_back('\n');
            ++i;
        } else if (next == '\\') {
            out.push_back('\\');
            ++i;
        } else if (next == 'x' && text.compare(i + 2, 2, "01") == 0) {
            out.push_back('\x01');
            i += 3;
        } else {
            out.push_back('\\');
        }
    }
    return out;
}

TrayServer::~TrayServer() { Stop(); }

bool TrayServer::Start(const std::string& socketPath, std::string* error) {
    int fd = -1;
    auto fail = [&](const std::string& what) {
        if (error != nullptr) *error = what + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    };
    if (loop_.serving()) return fail("already serving");
    sockaddr_un addr{};
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return fail(socketPath);
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path(), ec);
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath.c_str());

    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind " + socketPath);
    // Like a pipe without its own ACL: every local program may ask.
    ::chmod(socketPath.c_str(), 0666);
    if (::listen(fd, 64) != 0) return fail("listen");
    if (!loop_.Start(std::exchange(fd, -1), [this](int client) {
            // A client that neither reads nor closes must not stall the others.
            timeval limit{2, 0};
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            Answer(client);
        })) {
        return fail("pipe");
    }
    socketPath_ = socketPath;
    return true;
}

void TrayServer::Stop() {
    if (loop_.Stop()) ::unlink(socketPath_.c_str());
}

void TrayServer::SetReply(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = bytes;
}

void TrayServer::SetReplySource(std::function<bool(std::string&)> source) {
    std::lock_guard<std::mutex> lock(mutex_);
    source_ = std::move(source);
}

void TrayServer::SetMode(TrayMode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
}

void TrayServer::Answer(int fd) {
    TrayMode mode;
    std::string reply;
    bool write = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
        if (source_) {
            write = source_(reply);
        } else {
            reply = reply_;
        }
    }
    if (mode == TrayMode::NeverWrite) {
        loop_.Hold(fd);
        return;
    }
    if (mode == TrayMode::Reply && write) {
        if (reply.empty()) reply.push_back('\0');
        size_t done = 0;
        while (done < reply.size()) {
            ssize_t n = ::send(fd, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // the client may have gone; that is its business
            done += static_cast<size_t>(n);
        }
    }
    ::close(fd);
}

}  // namespace zavik::tray
