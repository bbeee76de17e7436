#include "accept_loop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zavik::peer {

bool AcceptLoop::Start(int listenFd, std::function<void(int)> handler) {
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(listenFd);
        errno = error;
        return false;
    }
    listenFd_ = listenFd;
    handler_ = std::move(handler);
    thread_ = std::thread([this] { Serve(); });
    return true;
}

bool AcceptLoop::Stop() {
    if (thread_.joinable()) {
        char b = 0;
        ssize_t ignored = ::write(wakeFds_[1], &b, 1);
        (void)ignored;
        thread_.join();
    }
    for (int fd : held_) ::close(fd);
    held_.clear();
    for (int& fd : wakeFds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    if (listenFd_ < 0) return false;
    ::close(listenFd_);
    listenFd_ = -1;
    return true;
}

void AcceptLoop::Serve() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        handler_(fd);
    }
}

}  // namespace zavik::peer
