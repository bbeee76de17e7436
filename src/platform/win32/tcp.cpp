// TCP client sockets on Winsock (IPv4 only). Every call is bounded by a time
// limit: a blocking connect is not, so it is made non-blocking and waited for
// with select.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/faults.h"
#include "platform/win32/win32_util.h"

namespace zavik::platform {
namespace {

using win32::Fail;

// Connects, sends and receives on sockets that TcpConnect makes non-blocking. Each operation
// computes one deadline at its start, tries the socket first and calls WaitFor when Winsock
// reports WSAEWOULDBLOCK, so retries share a single time limit. Errors end up as the thread's last
// error. The result of starting Winsock is kept, so a failed start is reported again on later
// connects.
bool Startup() {
    // Counted by Winsock; one successful start per process suffices and is
    // never undone, as other threads may hold sockets.
    static const int result = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    return result == 0 ? true : Fail(static_cast<DWORD>(result));
}

SOCKET S(Socket socket) { return static_cast<SOCKET>(socket); }

// Waits until the socket is writable (`write`) or readable, or `deadline`.
bool WaitFor(SOCKET s, bool write, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - win32::NowMs();
        // Also catches a select that ran out, which returns 0 and loops back here. With a limit of
        // 0 the first wait fails at once.
        if (left <= 0) return Fail(WSAETIMEDOUT);
        fd_set set, errors;
        FD_ZERO(&set);
        FD_ZERO(&errors);
        FD_SET(s, &set);
        // Winsock reports a failed non-blocking connect in this set, not as writable; without it a
        // refusal would look like a time-out.
        FD_SET(s, &errors);
        // 1500 ms becomes 1 second and 500000 microseconds.
        timeval tv{static_cast<long>(left / 1000), static_cast<long>(left % 1000) * 1000};
        int ready = ::select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &tv);
        if (ready == SOCKET_ERROR) return Fail(static_cast<DWORD>(::WSAGetLastError()));
        // An error also counts as ready, so the caller must find out the outcome itself.
        if (ready > 0) return true;
    }
}

}  // namespace

bool TcpConnect(const char* ipv4, uint16_t port, uint32_t timeoutMs, Socket* out) {
    if (faults::Hit(faults::Point::TcpConnect)) return false;
    if (!Startup()) return false;
    in_addr address{};
    // Takes a dotted address; host names are not resolved.
    if (ipv4 == nullptr || out == nullptr || ::inet_pton(AF_INET, ipv4, &address) != 1) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return Fail(static_cast<DWORD>(::WSAGetLastError()));
    // Must be set before connect, which could otherwise block past the limit. TcpSend and TcpRecv
    // depend on it as well.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr = address;
    int64_t deadline = win32::NowMs() + timeoutMs;
    DWORD error = 0;
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == SOCKET_ERROR) {
        error = static_cast<DWORD>(::WSAGetLastError());
        // The attempt is under way, which is not a failure yet.
        if (error == WSAEWOULDBLOCK) {
            error = 0;
            if (!WaitFor(s, true, deadline)) {
                error = ::GetLastError();
            } else {
                // SO_ERROR holds the outcome: 0 when connected, otherwise a code such as
                // WSAECONNREFUSED.
                int soError = 0;
                int len = sizeof soError;
                if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0) {
                    error = static_cast<DWORD>(::WSAGetLastError());
                } else {
                    error = static_cast<DWORD>(soError);
                }
            }
        }
    }
    // The code was saved earlier, so closing the socket cannot overwrite it.
    if (error != 0) {
        ::closesocket(s);
        return Fail(error);
    }
    *out = static_cast<Socket>(s);
    return true;
}

// Returns true once all bytes are handed to Winsock. On failure part of the data may already be
// sent, and the caller is not told how much.
bool TcpSend(Socket socket, const void* data, uint32_t bytes, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::TcpSend)) return false;
    if (socket == kNoSocket || (data == nullptr && bytes != 0)) return Fail(ERROR_INVALID_PARAMETER);
    SOCKET s = S(socket);
    const auto* p = static_cast<const char*>(data);
    int64_t deadline = win32::NowMs() + timeoutMs;
    uint32_t done = 0;
    while (done < bytes) {
        int n = ::send(s, p + done, static_cast<int>(bytes - done), 0);
        if (n > 0) {
            // send may take fewer bytes than offered; the loop goes on with the rest.
            done += static_cast<uint32_t>(n);
            continue;
        }
        int error = ::WSAGetLastError();
        if (n == SOCKET_ERROR && error == WSAEWOULDBLOCK) {
            if (!WaitFor(s, true, deadline)) return false;
            continue;
        }
        return Fail(n == SOCKET_ERROR ? static_cast<DWORD>(error) : WSAECONNRESET);
    }
    return true;
}

// Returns whatever has arrived, possibly less than asked for. Success with *got at 0 for a
// non-empty buffer means the peer closed its side.
bool TcpRecv(Socket socket, void* buffer, uint32_t bytes, uint32_t* got, uint32_t timeoutMs) {
    if (faults::Hit(faults::Point::TcpRecv)) return false;
    if (socket == kNoSocket || buffer == nullptr || got == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    SOCKET s = S(socket);
    int64_t deadline = win32::NowMs() + timeoutMs;
    // recv takes an int length, and a larger value would turn negative.
    if (bytes > INT32_MAX) bytes = INT32_MAX;
    for (;;) {
        int n = ::recv(s, static_cast<char*>(buffer), static_cast<int>(bytes), 0);
        if (n >= 0) {
            *got = static_cast<uint32_t>(n);
            return true;
        }
        int error = ::WSAGetLastError();
        if (error != WSAEWOULDBLOCK) return Fail(static_cast<DWORD>(error));
        if (!WaitFor(s, false, deadline)) return false;
    }
}

// Closing kNoSocket does nothing.
void TcpClose(Socket socket) {
    if (socket != kNoSocket) ::closesocket(S(socket));
}

}  // namespace zavik::platform
