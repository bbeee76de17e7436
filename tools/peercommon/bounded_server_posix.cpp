// The bounded server's acceptor on POSIX sockets: poll on the listening
// socket and a pipe that Stop() writes to.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bounded_server.h"

namespace zavik::peer {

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
    EndConnections();
    for (intptr_t& fd : wake_) {
        if (fd >= 0) ::close(static_cast<int>(fd));
        fd = -1;
    }
    if (listenFd_ < 0) return false;
    ::close(listenFd_);
    listenFd_ = -1;
    return true;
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
        if (fd >= 0) Admit(fd);
    }
}

}  // namespace zavik::peer
