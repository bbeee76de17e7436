// The Berkeley socket calls the reference peers use, over POSIX sockets or
// Winsock: the calls are the same, the socket type and closing are not.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace zavik::peer {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline constexpr int kNoSignal = 0;  // Winsock raises no signal on a closed peer
inline void CloseSocket(Socket s) { ::closesocket(s); }
inline void ShutdownSocket(Socket s) { ::shutdown(s, SD_BOTH); }
// Ends a connection another thread may be blocked on: Wine's shutdown does
// not wake a receive blocked in another thread; cancelling its I/O does.
inline void CutSocket(Socket s) {
    ShutdownSocket(s);
    ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr);
}
inline int SocketErrno() { return ::WSAGetLastError(); }
inline Socket TcpSocket() { return ::socket(AF_INET, SOCK_STREAM, 0); }
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kNoSignal = MSG_NOSIGNAL;
inline void CloseSocket(Socket s) { ::close(s); }
inline void ShutdownSocket(Socket s) { ::shutdown(s, SHUT_RDWR); }
inline void CutSocket(Socket s) { ShutdownSocket(s); }
inline int SocketErrno() { return errno; }
inline Socket TcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
#endif

// Winsock is started once per process (WSAStartup); a no-op on POSIX.
// False when it cannot be.
bool StartSockets();

// Sends every byte; false when the peer goes or the send fails.
bool SendAll(Socket s, const void* data, size_t size);
// Reads exactly `size` bytes; false when the peer closes or errs first.
bool RecvAll(Socket s, void* data, size_t size);

}  // namespace zavik::peer
