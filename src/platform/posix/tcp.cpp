// TCP client sockets (IPv4 only). Every call is bounded by a time limit so
// that a server that never answers cannot hang the caller.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "platform/faults.h"
#include "platform/platform.h"

namespace zavik::platform {
namespace {

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits for `events` on fd until `deadline`; false with errno set on
// time-out (ETIMEDOUT) or error.
bool WaitFor(int fd, short events, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - NowMs();
        if (left <= 0) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd pfd{fd, events, 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

}  // namespace

bool TcpConnect(const char* ipv4, uint16_t port, uint32_t timeoutMs, Socket* out) {
    if (faults::Hit(faults::Point::TcpConnect)) return false;
    in_addr address{};
    if (ipv4 == nullptr || out == nullptr || ::inet_pton(AF_INET, ipv4, &address) != 1) {
        SetLastError(EINVAL);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        SetLastError(errno);
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = address;
    int64_t deadline = NowMs() + timeoutMs;
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            error = 0;
            if (!WaitFor(fd, POLLOUT, deadline)) {
                error = errno;
            } else {
                socklen_t len = sizeof(error);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
            }
        }
    }
    if (error != 0) {
        ::close(fd);
        SetLastError(error);
        return false;
    }
    *out = fd;
    return true;
}

bool TcpSend(Socket socket, const void* data, uint32_t bytes, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::TcpSend)) return false;
    if (socket == kNoSocket || (data == nullptr && bytes != 0)) {
        SetLastError(EINVAL);
        return false;
    }
    int fd = static_cast<int>(socket);
    const auto* p = static_cast<const uint8_t*>(data);
    int64_t deadline = NowMs() + timeoutMs;
    uint32_t done = 0;
    while (done < bytes) {
        ssize_t n = ::send(fd, p + done, bytes - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, deadline)) {
                SetLastError(errno);
                return false;
            }
            continue;
        }
        SetLastError(n < 0 ? errno : EPIPE);
        return false;
    }
    return true;
}

bool TcpRecv(Socket socket, void* buffer, uint32_t bytes, uint32_t* got, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::TcpRecv)) return false;
    if (socket == kNoSocket || buffer == nullptr || got == nullptr) {
        SetLastError(EINVAL);
        return false;
    }
    int fd = static_cast<int>(socket);
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        ssize_t n = ::recv(fd, buffer, bytes, 0);
        if (n >= 0) {
            *got = static_cast<uint32_t>(n);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (!WaitFor(fd, POLLIN, deadline)) break;
    }
    SetLastError(errno);
    return false;
}

void TcpClose(Socket socket) {
    if (socket != kNoSocket) ::close(static_cast<int>(socket));
}

}  // namespace zavik::platform
