// The tray pipe on POSIX: a Unix stream socket served by one accept loop.
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>

#include "accept_loop.h"
#include "tray_model.h"

namespace zavik::tray {

struct TrayServer::Serving {
    peer::AcceptLoop loop;
};

std::string TraySocketPath(const std::string& root, const std::string& account) {
    return root + "/run/zavik/pipe/CtxTrayIconPipe" + account;
}

TrayServer::TrayServer() : serving_(std::make_unique<Serving>()) {}

TrayServer::~TrayServer() { Stop(); }

uint32_t TrayServer::Connections() const { return serving_->loop.Connections(); }

bool TrayServer::Start(const std::string& socketPath, std::string* error) {
    peer::AcceptLoop& loop = serving_->loop;
    int fd = -1;
    // Builds the message from errno before close can change it. It sees fd by reference, so it
    // closes whatever descriptor is open at the moment of failure, and none while fd is -1.
    auto fail = [&](const std::string& what) {
        if (error != nullptr) *error = what + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    };
    if (loop.serving()) return fail("already serving");
    sockaddr_un addr{};
    // The terminating zero must fit too, hence >=: with the 108-byte sun_path of Linux the longest
    // path is 107 characters. The memcpy below relies on this when it copies size() + 1 bytes.
    if (socketPath.size() >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return fail(socketPath);
    }
    std::error_code ec;
    // The error is dropped on purpose of order: when the folder is still missing, bind fails and
    // reports it.
    std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path(), ec);
    struct stat st {};
    // bind refuses a path that exists, so an old socket has to go first. lstat does not follow
    // links, so a link or an ordinary file stays in place and bind reports it.
    if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath.c_str());

    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind " + socketPath);
    // Like a pipe without its own ACL: every local program may ask.
    ::chmod(socketPath.c_str(), 0666);
    if (::listen(fd, 64) != 0) return fail("listen");
    // fd turns -1 as it is handed over, so fail() no longer closes it. The handler must either
    // pass client to Hold or close it.
    if (!loop.Start(std::exchange(fd, -1), [this, &loop](int client) {
            // A client that neither reads nor closes must not stall the others.
            timeval limit{2, 0};
            ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
            TrayMode mode;
            std::string reply;
            bool write = NextReply(&mode, &reply);
            if (mode == TrayMode::NeverWrite) {
                loop.Hold(client);
                return;
            }
            if (mode == TrayMode::Reply && write) {
                if (reply.empty()) reply.push_back('\0');
                size_t done = 0;
                while (done < reply.size()) {
                    // Without MSG_NOSIGNAL a client that has closed would raise SIGPIPE, which by
                    // default ends the process. A send that hits the time limit returns -1 and
                    // ends the loop.
                    ssize_t n = ::send(client, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;  // the client may have gone; that is its business
                    done += static_cast<size_t>(n);
                }
            }
            ::close(client);
        })) {
        return fail("pipe");
    }
    socketPath_ = socketPath;
    return true;
}

void TrayServer::Stop() {
    if (serving_->loop.Stop()) ::unlink(socketPath_.c_str());
}

}  // namespace zavik::tray
