// The reference driver's transport on POSIX: SOCK_SEQPACKET Unix sockets,
// one packet per frame, all connections served by one poll loop.
#include <fcntl.h>
#include <ini.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "zvekd_client.h"

namespace zavik::zvekd {
namespace {

// Ignores ASCII case, as the Windows profile functions do for section and key names.
bool CaseEqual(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// State handed through ini_parse to IniHandler. `key` is borrowed and must outlive the parse.
// `value` stays unset until the first match, so a key present with an empty value differs from a
// missing one.
struct IniSearch {
    const char* key;
    std::optional<std::string> value;
};

int IniHandler(void* user, const char* section, const char* name, const char* value) {
    auto* search = static_cast<IniSearch*>(user);
    // The first occurrence counts, as with the profile functions.
    if (!search->value && CaseEqual(section, "Deployment") && CaseEqual(name, search->key)) {
        search->value = value;
    }
    // Nonzero tells the ini parser that the line was accepted; zero would count as an error on
    // that line.
    return 1;
}

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// SO_PEERCRED gives the credentials the kernel recorded at connect, not something the peer sends.
// When they cannot be read, the peer is refused.
bool PeerTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

// Returns a listening, non-blocking descriptor, or -1 with *error set. A leftover socket file is
// told from a live one by connecting to it.
int BindSocket(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with the 108-byte sun_path of Linux, a path of 107
    // characters passes and one of 108 is refused.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long or empty: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    // A failure here is not reported on its own; the bind below then fails and gives the reason.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

    struct stat st {};
    // lstat does not follow links, so a symbolic link at this path counts as "not a socket" and is
    // left alone, as is a regular file.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            *error = "not a socket: " + path;
            return -1;
        }
        int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (probe >= 0) {
            bool served = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
            close(probe);
            if (served) {
                *error = "another instance serves " + path;
                return -1;
            }
        }
        unlink(path.c_str());  // stale: nobody listens there
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        *error = "bind " + path + ": " + std::strerror(errno);
        // The path is not unlinked here: the bind failed, so whatever is there was not made by
        // this call.
        close(fd);
        return -1;
    }
    // Keys and identity are served here: owner only (root passes anyway).
    chmod(path.c_str(), 0600);
    // No connect succeeds before listen, hence the mode change comes first. The descriptor must
    // not block because AcceptOn accepts until accept4 fails; a blocking one would hang the whole
    // poll loop there.
    if (listen(fd, 64) != 0 || !SetNonBlocking(fd)) {
        *error = "listen " + path + ": " + std::strerror(errno);
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

std::optional<std::string> ReadDeployValue(const std::string& iniPath, const char* key) {
    IniSearch search{key, std::nullopt};
    // Only a negative result, such as a file that cannot be opened, means no value. A positive one
    // is the number of a bad line, and a value found elsewhere in the file still counts.
    if (ini_parse(iniPath.c_str(), IniHandler, &search) < 0) return std::nullopt;
    return search.value;
}

// Descriptors of the poll loop; -1 means not open. The wake pipe lets other threads and signal
// handlers interrupt poll.
struct DriverModel::Transport {
    int listenFd = -1;
    int controlFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;

    void Wake() const {
        // Before the first Bind there is no pipe and nothing to wake. A full pipe makes the write
        // fail, which does no harm: unread bytes already wake the loop.
        if (wakeWrite < 0) return;
        char c = 'w';
        ssize_t ignored = write(wakeWrite, &c, 1);
        (void)ignored;
    }
    static int Fd(const Client& client) { return static_cast<int>(client.handle); }
    static void AcceptOn(DriverModel& model, int listenFd, bool control);
    static bool ReadClient(DriverModel& model, Client& client);
    static bool FlushClient(Client& client);
};

DriverModel::DriverModel(Options options) : options_(std::move(options)), transport_(std::make_unique<Transport>()) {}

// Stop ends a thread made by Start. Cleanup then covers a model that was bound but never run, and
// finds nothing to do if Run has already cleaned up.
DriverModel::~DriverModel() {
    Stop();
    Cleanup();
    // Closed last: RequestStop may still write to it until the thread is gone.
    if (transport_->wakeRead >= 0) close(transport_->wakeRead);
    if (transport_->wakeWrite >= 0) close(transport_->wakeWrite);
}

// One pipe serves all clients: after any wake-up the loop tries to flush every connection, so it
// need not know which one was meant.
void DriverModel::WakeClient(Client&) { transport_->Wake(); }

bool DriverModel::Bind(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    Transport& t = *transport_;
    if (t.listenFd >= 0) return true;
    // Made once and kept by Cleanup, so a later Bind reuses it. Both ends are non-blocking: the
    // drain loop in Run ends when the pipe is empty, and Wake does not block when it is full.
    if (t.wakeRead < 0) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            *error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        t.wakeRead = pipeFds[0];
        t.wakeWrite = pipeFds[1];
    }
    t.listenFd = BindSocket(options_.socketPath, error);
    if (t.listenFd < 0) {
        Cleanup();
        return false;
    }
    if (!options_.controlPath.empty()) {
        t.controlFd = BindSocket(options_.controlPath, error);
        if (t.controlFd < 0) {
            // Gives up the port socket as well, so a failed Bind leaves neither path behind.
            Cleanup();
            return false;
        }
    }
    // Clears the flag of an earlier run, so the model can be bound again. A stop requested before
    // this point is forgotten.
    stop_ = false;
    Log("zvekd: serving " + options_.socketPath);
    return true;
}

void DriverModel::Cleanup() {
    Transport& t = *transport_;
    {
        // PushListenerMessage and WaitForListeners may run on other threads, so the list and its
        // count change together under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& client : clients_) close(Transport::Fd(*client));
        clients_.clear();
        listenerCount_ = 0;
    }
    listenersChanged_.notify_all();
    if (t.listenFd >= 0) {
        close(t.listenFd);
        unlink(options_.socketPath.c_str());
        t.listenFd = -1;
    }
    if (t.controlFd >= 0) {
        close(t.controlFd);
        unlink(options_.controlPath.c_str());
        t.controlFd = -1;
    }
}

bool DriverModel::Start(std::string* error) {
    if (thread_.joinable()) return true;
    // Binding on the caller's thread gets the error back to it. Once this returns true, clients
    // can connect; they wait in the backlog until Run accepts them.
    if (!Bind(error)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void DriverModel::RequestStop() {
    // Set before the wake-up, so the loop finds the flag when poll returns.
    stop_ = true;
    transport_->Wake();
}

void DriverModel::Stop() {
    if (thread_.joinable()) {
        RequestStop();
        thread_.join();
    }
}

void DriverModel::Run() {
    Transport& t = *transport_;
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (!stop_) {
        fds.clear();
        polled.clear();
        fds.push_back({t.wakeRead, POLLIN, 0});
        fds.push_back({t.listenFd, POLLIN, 0});
        // The slot is filled even without a control socket, since poll skips negative descriptors.
        // Clients therefore always begin at index 3: polled[1] belongs to fds[4].
        fds.push_back({t.controlFd, static_cast<short>(t.controlFd >= 0 ? POLLIN : 0), 0});
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            timeout = NextExpiry(NowMs());
            for (auto& client : clients_) {
                // A throttled client is not polled for input, so its further packets wait in the
                // socket until it has taken its replies.
                short events = client->Throttled() ? 0 : POLLIN;
                if (!client->out.empty()) events |= POLLOUT;
                fds.push_back({Transport::Fd(*client), events, 0});
                polled.push_back(client.get());
            }
        }
        // The lock is not held while waiting, so other threads can queue messages and wake the
        // loop.
        int rc = poll(fds.data(), fds.size(), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            Log(std::string("zvekd: poll: ") + std::strerror(errno));
            break;
        }
        // Drained before the queues are flushed: a message queued after the drain writes a new
        // byte and brings another round, so none is left waiting.
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(t.wakeRead, drain, sizeof drain) > 0) {
            }
        }
        if (stop_) break;
        if (fds[1].revents & POLLIN) Transport::AcceptOn(*this, t.listenFd, false);
        if (t.controlFd >= 0 && (fds[2].revents & POLLIN)) Transport::AcceptOn(*this, t.controlFd, true);

        std::vector<Client*> dead;
        for (size_t i = 0; i < polled.size(); ++i) {
            Client* client = polled[i];
            short revents = fds[i + 3].revents;
            bool alive = true;
            // Hang-ups and errors go through the read as well, so packets sent before the close
            // are still handled before recv reports the end.
            if (revents & (POLLIN | POLLHUP | POLLERR)) alive = Transport::ReadClient(*this, *client);
            if (alive) {
                std::lock_guard<std::mutex> lock(mutex_);
                alive = Transport::FlushClient(*client);
            }
            if (!alive) dead.push_back(client);
        }
        // Queued listener messages go out without waiting for POLLOUT.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Taken after the reads, so a client whose packet was just handled has its new
            // deadline and is not cut for the old one.
            const int64_t now = NowMs();
            // Goes over the current list, not `polled`, and so reaches clients accepted in this
            // round and listeners given a message by another client's packet.
            for (auto& client : clients_) {
                bool isDead = false;
                for (Client* d : dead) isDead |= d == client.get();
                if (isDead) continue;
                if ((client->kind != Client::Listener && client->deadlineMs <= now) ||
                    !Transport::FlushClient(*client)) {
                    dead.push_back(client.get());
                }
            }
            // Removal waits until here because `polled` and `dead` hold raw pointers into
            // clients_. The listener count must drop with each listener erased.
            for (Client* d : dead) {
                for (auto it = clients_.begin(); it != clients_.end(); ++it) {
                    if (it->get() != d) continue;
                    if (d->kind == Client::Listener) --listenerCount_;
                    close(Transport::Fd(*d));
                    clients_.erase(it);
                    break;
                }
            }
        }
        if (!dead.empty()) listenersChanged_.notify_all();
    }
    Cleanup();
    Log("zvekd: stopped");
}

void DriverModel::Transport::AcceptOn(DriverModel& model, int listenFd, bool control) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        // Normally EAGAIN: the backlog is empty. Other errors also just end this round, and poll
        // reports the socket again if a connection still waits.
        if (fd < 0) return;
        // Pushing messages to the agent is for root or the daemon's own user.
        if (control && !PeerTrusted(fd)) {
            model.Log("zvekd: control connection refused (peer uid)");
            close(fd);
            continue;
        }
        // Room for large status blocks in one packet.
        int bufferSize = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        auto client = std::make_unique<Client>();
        client->handle = fd;
        client->kind = control ? Client::Control : Client::Handshake;
        std::lock_guard<std::mutex> lock(model.mutex_);
        model.AdmitClient(std::move(client));
    }
}

// Reads every waiting packet; false when the connection is finished.
bool DriverModel::Transport::ReadClient(DriverModel& model, Client& client) {
    for (;;) {
        // Checked before each packet, since handling the previous one may have queued a reply that
        // the client must take first.
        if (client.Throttled()) return true;
        // MSG_TRUNC with an empty buffer returns the full length of the next packet and MSG_PEEK
        // leaves it queued, so the buffer below fits it exactly.
        ssize_t size = recv(Fd(client), nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) return errno == EAGAIN || errno == EINTR;
        // Every frame has a header: an empty read is the end of the connection.
        if (size == 0) return false;
        if (static_cast<size_t>(size) > kMaxPacket) return false;
        std::vector<uint8_t> packet(static_cast<size_t>(size));
        ssize_t n = recv(Fd(client), packet.data(), packet.size(), MSG_DONTWAIT);
        if (n != size) return false;
        client.deadlineMs = NowMs() + kIdleLimitMs;
        if (!model.HandlePacket(client, packet)) return false;
    }
}

// Sends queued packets; false when the connection failed or is to be closed.
bool DriverModel::Transport::FlushClient(Client& client) {
    while (!client.out.empty()) {
        const auto& packet = client.out.front();
        // A packet is sent whole or not at all, so no partial offset is kept. Without MSG_NOSIGNAL
        // a closed peer would raise SIGPIPE and could end the process.
        ssize_t n = send(Fd(client), packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            // The packet stays at the front, and Run asks for POLLOUT as long as the queue is not
            // empty.
            if (errno == EAGAIN || errno == EINTR) return true;
            return false;
        }
        client.out.pop_front();
    }
    // A connection marked for closing ends only once its last packet, such as a refusal, has been
    // sent.
    return !client.closeAfterFlush;
}

}  // namespace zavik::zvekd
