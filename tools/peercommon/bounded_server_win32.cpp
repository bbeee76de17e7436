// The bounded server on Winsock: the acceptor waits on the listening
// socket's accept event and a stop event, so Stop() ends it at once.
#include "bounded_server.h"

namespace zavik::peer {
namespace {

HANDLE Event(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

bool BoundedServer::Start(Socket listenFd, std::function<void(Socket)> handler, ServerLimits limits) {
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAEVENT accept = WSACreateEvent();
    if (stop == nullptr || accept == WSA_INVALID_EVENT || WSAEventSelect(listenFd, accept, FD_ACCEPT) != 0) {
        if (stop != nullptr) CloseHandle(stop);
        if (accept != WSA_INVALID_EVENT) WSACloseEvent(accept);
        CloseSocket(listenFd);
        errno = ENOMEM;
        return false;
    }
    wake_[0] = reinterpret_cast<intptr_t>(stop);
    wake_[1] = reinterpret_cast<intptr_t>(accept);
    listenFd_ = listenFd;
    handler_ = std::move(handler);
    limits_ = limits;
    if (limits_.maxConnections == 0) limits_.maxConnections = 1;
    acceptor_ = std::thread([this] { Run(); });
    return true;
}

bool BoundedServer::Stop() {
    if (acceptor_.joinable()) {
        SetEvent(Event(wake_[0]));
        acceptor_.join();
    }
    EndConnections();
    if (wake_[0] != -1) CloseHandle(Event(wake_[0]));
    if (wake_[1] != -1) WSACloseEvent(Event(wake_[1]));
    wake_[0] = wake_[1] = -1;
    if (listenFd_ == kNoSocket) return false;
    CloseSocket(listenFd_);
    listenFd_ = kNoSocket;
    return true;
}

void BoundedServer::Run() {
    HANDLE waits[2] = {Event(wake_[0]), Event(wake_[1])};
    for (;;) {
        JoinFinished();
        int timeout = CutExpired();
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, timeout < 0 ? INFINITE : static_cast<DWORD>(timeout));
        if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
        if (r != WAIT_OBJECT_0 + 1) continue;
        WSAResetEvent(waits[1]);
        for (;;) {
            Socket fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd == kNoSocket) break;  // WSAEWOULDBLOCK: FD_ACCEPT fires again for the next
            // An accepted socket inherits the event selection and with it
            // non-blocking mode: the handler reads and writes blocking.
            WSAEventSelect(fd, nullptr, 0);
            u_long blocking = 0;
            ioctlsocket(fd, FIONBIO, &blocking);
            // Winsock may not wake a blocked recv on shutdown: the time limit
            // also bounds each call.
            DWORD limit = static_cast<DWORD>(limits_.timeLimitMs);
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
            Admit(fd);
        }
    }
}

}  // namespace zavik::peer
