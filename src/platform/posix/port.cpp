// Driver port over a Unix SOCK_SEQPACKET socket (frames in platform/port_wire.h).
// A connection is only believed when the process serving it is root or the
// caller's own user; command connections are bounded in time so a driver
// that stops answering cannot hang an export, while the listener's wait is
// unbounded.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/port_wire.h"
#include "platform/posix/posix_platform.h"

namespace zavik::platform {
namespace {

using namespace portwire;

// Exchanges single packets with a driver process and reports a failure twice, as an errno in
// LastError() and as a negative status returned to the caller. PortConnect turns the name into a
// socket path, checks who serves it, sends the context and hands out the bare descriptor as the
// handle. PortSend and PortGetMessage work on that handle until PortClose closes it. Nothing in
// PortSend matches a reply to its request, so a port carries one command at a time. The descriptor
// and the timeouts set on it at connect are the only state kept between calls.
constexpr int kCommandTimeoutMs = 5000;

// EAGAIN counts as a timeout because that is what a blocking send or receive returns once
// SO_SNDTIMEO or SO_RCVTIMEO expires. An errno without a case of its own becomes kGenFailure.
uint32_t Win32FromErrno(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
            return winerror::kFileNotFound;
        case ECONNREFUSED:
            return winerror::kConnectionRefused;
        case EACCES:
        case EPERM:
            return winerror::kAccessDenied;
        case EAGAIN:
        case ETIMEDOUT:
        case EINPROGRESS:
            return winerror::kTimeout;
        case EPIPE:
        case ECONNRESET:
        case ENOTCONN:
            return winerror::kBrokenPipe;
        case EMSGSIZE:
            return winerror::kInsufficientBuffer;
        case ENOMEM:
        case ENOBUFS:
            return winerror::kNotEnoughMemory;
        case ENAMETOOLONG:
            return winerror::kFilenameTooLong;
        case EINVAL:
            return winerror::kInvalidParameter;
        case EBADF:
            return winerror::kInvalidHandle;
        default:
            return winerror::kGenFailure;
    }
}

// Failure status for errno `error`, which is left in LastError().
int32_t FailErrno(int error) {
    SetLastError(error);
    return winerror::HResultFromWin32(Win32FromErrno(error));
}

// Failure status for a frame that breaks the protocol.
int32_t FailProtocol() {
    // EPROTO has no case in Win32FromErrno and would come out as kGenFailure, so the status is
    // built from kInvalidData directly.
    SetLastError(EPROTO);
    return winerror::HResultFromWin32(winerror::kInvalidData);
}

// Bounds each blocking call on the socket, not a whole exchange: a send and the receive after it
// may each take the full time. 1500 ms is split into tv_sec 1 and tv_usec 500000, since tv_usec
// must stay below one million.
void SetTimeouts(int fd, int milliseconds) {
    timeval tv{};
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One packet into the iovecs; MSG_TRUNC in *flags when it did not fit.
ssize_t ReceivePacket(int fd, iovec* iov, size_t count, int recvFlags, int* flags) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, recvFlags);
    } while (n < 0 && errno == EINTR);
    *flags = msg.msg_flags;
    return n;
}

ssize_t SendPacket(int fd, iovec* iov, size_t count) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE; without it SIGPIPE would end the
        // process by default.
        n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Sole owner of a descriptor, so each early return in PortConnect closes the socket. release()
// gives up ownership, after which the destructor does nothing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace

// Keeps what follows the last backslash, so "\ZavikPort" becomes ROOT/run/zavik/ZavikPort. An
// empty result means the name is null, empty, ends in a backslash or holds a refused character,
// space included.
std::string PortSocketPath(const char16_t* portName) {
    if (portName == nullptr) return {};
    const char16_t* name = portName;
    for (const char16_t* p = portName; *p != u'\0'; ++p) {
        if (*p == u'\\') name = p + 1;
    }
    std::string narrow;
    for (const char16_t* p = name; *p != u'\0'; ++p) {
        // Port names are ASCII; anything that could leave the folder is refused.
        if (*p < 0x21 || *p > 0x7E || *p == u'/') return {};
        narrow.push_back(static_cast<char>(*p));
    }
    if (narrow.empty() || narrow == "." || narrow == "..") return {};
    return RootPath() + kPortSocketFolder + "/" + narrow;
}

int32_t PortConnect(const char16_t* portName, const void* context, uint32_t contextSize,
                    PortHandle* out) {
    if (faults::Hit(faults::Point::PortConnect)) return FailErrno(LastError());
    if (out == nullptr || (context == nullptr && contextSize != 0) || contextSize > kMaxContextSize) {
        return FailErrno(EINVAL);
    }
    std::string path = PortSocketPath(portName);
    if (path.empty()) {
        // Not FailErrno(EINVAL), which would return kInvalidParameter and hide that the name was
        // at fault.
        SetLastError(EINVAL);
        return winerror::HResultFromWin32(winerror::kInvalidName);
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The comparison leaves room for the terminating zero that the copy below includes.
    if (path.size() >= sizeof addr.sun_path) return FailErrno(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    Fd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return FailErrno(errno);
    SetTimeouts(fd.get(), kCommandTimeoutMs);
    int rc;
    do {
        rc = connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return FailErrno(errno);

    // Checked before the context leaves the process.
    ucred cred{};
    socklen_t credLen = sizeof cred;
    if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0) return FailErrno(errno);
    if (cred.uid != 0 && cred.uid != geteuid()) return FailErrno(EACCES);

    uint8_t header[kConnectHeaderSize];
    PutConnectHeader(header, contextSize);
    iovec out_iov[2] = {{header, sizeof header}, {const_cast<void*>(context), contextSize}};
    // Header and context go out in one sendmsg because the socket keeps packet boundaries; two
    // sends would arrive as two packets. An empty context drops the second iovec.
    if (SendPacket(fd.get(), out_iov, contextSize != 0 ? 2 : 1) < 0) return FailErrno(errno);

    uint8_t reply[4];
    iovec in_iov[1] = {{reply, sizeof reply}};
    int flags = 0;
    ssize_t n = ReceivePacket(fd.get(), in_iov, 1, 0, &flags);
    if (n < 0) return FailErrno(errno);
    // End of stream sets no errno, so one is supplied here.
    if (n == 0) return FailErrno(ECONNRESET);
    if (n != static_cast<ssize_t>(sizeof reply) || (flags & MSG_TRUNC) != 0) return FailProtocol();
    auto status = GetStatus(reply);
    if (status < 0) {
        // The driver's own refusal is returned unchanged, while LastError() gets a fixed errno.
        // The handle is not written on this path.
        SetLastError(ECONNREFUSED);
        return status;
    }
    *out = fd.release();
    return 0;
}

int32_t PortSend(PortHandle port, const void* request, uint32_t requestSize, void* reply,
                 uint32_t replyCapacity, uint32_t* bytesReturned) {
    if (faults::Hit(faults::Point::PortSend)) return FailErrno(LastError());
    if (port < 0) return FailErrno(EBADF);
    if (request == nullptr && requestSize != 0) return FailErrno(EINVAL);
    // With no reply buffer the header announces a capacity of zero and only the reply header is
    // received. A driver that sends data anyway sets MSG_TRUNC and fails the call.
    if (reply == nullptr) replyCapacity = 0;
    const int fd = static_cast<int>(port);

    uint8_t header[kSendHeaderSize];
    PutSendHeader(header, replyCapacity);
    iovec out_iov[2] = {{header, sizeof header}, {const_cast<void*>(request), requestSize}};
    if (SendPacket(fd, out_iov, requestSize != 0 ? 2 : 1) < 0) return FailErrno(errno);

    // The request has left, so the reply may land in the same buffer.
    uint8_t replyHeader[kReplyHeaderSize];
    iovec in_iov[2] = {{replyHeader, sizeof replyHeader}, {reply, replyCapacity}};
    int flags = 0;
    ssize_t n = ReceivePacket(fd, in_iov, replyCapacity != 0 ? 2 : 1, 0, &flags);
    if (n < 0) return FailErrno(errno);
    if (n == 0) return FailErrno(ECONNRESET);
    // A short frame or more reply than was offered is a broken peer, not data.
    if (n < static_cast<ssize_t>(sizeof replyHeader) || (flags & MSG_TRUNC) != 0) return FailProtocol();
    auto status = GetStatus(replyHeader);
    if (status < 0) {
        SetLastError(EIO);
        return status;
    }
    // Counts the data behind the reply header: a packet of kReplyHeaderSize + 12 bytes reports 12.
    // It is left untouched on failure.
    if (bytesReturned != nullptr) *bytesReturned = static_cast<uint32_t>(n - sizeof replyHeader);
    return status;
}

int32_t PortGetMessage(PortHandle port, void* buffer, uint32_t bufferSize) {
    if (faults::Hit(faults::Point::PortGetMessage)) return FailErrno(LastError());
    if (port < 0) return FailErrno(EBADF);
    if (buffer == nullptr || bufferSize < kMessageHeaderSize) return FailErrno(EINVAL);
    const int fd = static_cast<int>(port);
    // No time limit: the listener waits for the driver as long as it takes.
    pollfd pfd{fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, -1);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return FailErrno(errno);
    iovec iov[1] = {{buffer, bufferSize}};
    int flags = 0;
    // The socket still has the receive timeout from PortConnect, which would cut a plain blocking
    // receive short; poll ignores it. MSG_DONTWAIT makes the call return EAGAIN if the packet has
    // gone by now, for example to another thread.
    ssize_t n = ReceivePacket(fd, iov, 1, MSG_DONTWAIT, &flags);
    if (n < 0) return FailErrno(errno);
    if (n == 0) return FailErrno(ECONNRESET);
    if ((flags & MSG_TRUNC) != 0) return FailErrno(EMSGSIZE);
    if (n < static_cast<ssize_t>(kMessageHeaderSize)) return FailProtocol();
    return 0;
}

void PortClose(PortHandle port) {
    if (port >= 0) close(static_cast<int>(port));
}

}  // namespace zavik::platform
