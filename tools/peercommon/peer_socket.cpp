#include "peer_socket.h"

#include <cerrno>

namespace zavik::peer {

bool StartSockets() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

bool SendAll(Socket s, const void* data, size_t size) {
    const char* at = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        int part = static_cast<int>(size - done > (1u << 20) ? (1u << 20) : size - done);
        auto n = ::send(s, at + done, part, kNoSignal);
        if (n < 0 && SocketErrno() == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool RecvAll(Socket s, void* data, size_t size) {
    char* at = static_cast<char*>(data);
    size_t done = 0;
    while (done < size) {
        int part = static_cast<int>(size - done > (1u << 20) ? (1u << 20) : size - done);
        auto n = ::recv(s, at + done, part, 0);
        if (n < 0 && SocketErrno() == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace zavik::peer
