#include "zvekd_model.h"

#include <fcntl.h>
#include <ini.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "driver/port.h"
#include "platform/port_wire.h"

namespace zavik::zvekd {

using namespace portwire;

namespace {

constexpr size_t kMaxPacket = 16u << 20;

int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool CaseEqual(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

struct IniSearch {
    std::optional<std::string> value;
};

int IniHandler(void* user, const char* section, const char* name, const char* value) {
    auto* search = static_cast<IniSearch*>(user);
    // The first occurrence counts, as with the profile functions.
    if (!search->value && CaseEqual(section, "Deployment") && CaseEqual(name, "ListenerContext")) {
        search->value = value;
    }
    return 1;
}

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool PeerTrusted(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == 0 || cred.uid == geteuid();
}

std::vector<uint8_t> U32Bytes(uint32_t value) {
    std::vector<uint8_t> out(4);
    PutLe32(out.data(), value);
    return out;
}

// Server answer of a send frame.
std::vector<uint8_t> SendReply(int32_t status, const std::vector<uint8_t>& reply) {
    std::vector<uint8_t> packet(kReplyHeaderSize + reply.size());
    PutLe32(packet.data(), static_cast<uint32_t>(status));
    PutLe32(packet.data() + 4, static_cast<uint32_t>(reply.size()));
    if (!reply.empty()) std::memcpy(packet.data() + kReplyHeaderSize, reply.data(), reply.size());
    return packet;
}

int BindSocket(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long or empty: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);

    struct stat st {};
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
        close(fd);
        return -1;
    }
    // Keys and identity are served here: owner only (root passes anyway).
    chmod(path.c_str(), 0600);
    if (listen(fd, 64) != 0 || !SetNonBlocking(fd)) {
        *error = "listen " + path + ": " + std::strerror(errno);
        close(fd);
        unlink(path.c_str());
        return -1;
    }
    return fd;
}

}  // namespace

uint8_t StatusBlockByte(size_t index) { return static_cast<uint8_t>((index * 31 + 7) ^ (index >> 8)); }

uint16_t ModelCheckValue(const std::vector<uint8_t>& key) {
    uint64_t sum = 0;
    for (size_t i = 0; i < key.size(); ++i) sum += (i % 2 == 0) ? key[i] : static_cast<uint64_t>(key[i]) << 8;
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(0xFFFF - sum);
}

std::optional<uint32_t> ReadListenerContext(const std::string& deployIniPath) {
    IniSearch search;
    if (ini_parse(deployIniPath.c_str(), IniHandler, &search) < 0 || !search.value) return std::nullopt;
    std::string text = *search.value;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    text = text.substr(start);
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text = text.substr(2);
    }
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        value = value * base + static_cast<uint64_t>(digit);
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

struct DriverModel::Client {
    enum Kind { Handshake, Command, Listener, Control } kind = Handshake;
    int fd = -1;
    std::deque<std::vector<uint8_t>> out;
    bool closeAfterFlush = false;
    int64_t deadlineMs = 0;  // closed when idle until then; listeners never
    // A client that has not taken its last reply is not read: what it sends
    // waits in its socket, not in our memory.
    bool Throttled() const { return kind != Listener && !out.empty(); }
};

DriverModel::DriverModel(Options options) : options_(std::move(options)) {}

DriverModel::~DriverModel() {
    Stop();
    Cleanup();
    // Closed last: RequestStop may still write to it until the thread is gone.
    if (wakeRead_ >= 0) close(wakeRead_);
    if (wakeWrite_ >= 0) close(wakeWrite_);
}

void DriverModel::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

bool DriverModel::Bind(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (listenFd_ >= 0) return true;
    if (wakeRead_ < 0) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            *error = std::string("pipe: ") + std::strerror(errno);
            return false;
        }
        wakeRead_ = pipeFds[0];
        wakeWrite_ = pipeFds[1];
    }
    listenFd_ = BindSocket(options_.socketPath, error);
    if (listenFd_ < 0) {
        Cleanup();
        return false;
    }
    if (!options_.controlPath.empty()) {
        controlFd_ = BindSocket(options_.controlPath, error);
        if (controlFd_ < 0) {
            Cleanup();
            return false;
        }
    }
    stop_ = false;
    Log("zvekd: serving " + options_.socketPath);
    return true;
}

void DriverModel::Cleanup() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& client : clients_) close(client->fd);
        clients_.clear();
        listenerCount_ = 0;
    }
    listenersChanged_.notify_all();
    if (listenFd_ >= 0) {
        close(listenFd_);
        unlink(options_.socketPath.c_str());
        listenFd_ = -1;
    }
    if (controlFd_ >= 0) {
        close(controlFd_);
        unlink(options_.controlPath.c_str());
        controlFd_ = -1;
    }
}

bool DriverModel::Start(std::string* error) {
    if (thread_.joinable()) return true;
    if (!Bind(error)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void DriverModel::RequestStop() {
    stop_ = true;
    if (wakeWrite_ >= 0) {
        char c = 'q';
        ssize_t ignored = write(wakeWrite_, &c, 1);
        (void)ignored;
    }
}

void DriverModel::Stop() {
    if (thread_.joinable()) {
        RequestStop();
        thread_.join();
    }
}

void DriverModel::Run() {
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    while (!stop_) {
        fds.clear();
        polled.clear();
        fds.push_back({wakeRead_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        fds.push_back({controlFd_, static_cast<short>(controlFd_ >= 0 ? POLLIN : 0), 0});
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            timeout = NextExpiry(NowMs());
            for (auto& client : clients_) {
                short events = client->Throttled() ? 0 : POLLIN;
                if (!client->out.empty()) events |= POLLOUT;
                fds.push_back({client->fd, events, 0});
                polled.push_back(client.get());
            }
        }
        int rc = poll(fds.data(), fds.size(), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            Log(std::string("zvekd: poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents != 0) {
            char drain[64];
            while (read(wakeRead_, drain, sizeof drain) > 0) {
            }
        }
        if (stop_) break;
        if (fds[1].revents & POLLIN) AcceptOn(listenFd_, false);
        if (controlFd_ >= 0 && (fds[2].revents & POLLIN)) AcceptOn(controlFd_, true);

        std::vector<Client*> dead;
        for (size_t i = 0; i < polled.size(); ++i) {
            Client* client = polled[i];
            short revents = fds[i + 3].revents;
            bool alive = true;
            if (revents & (POLLIN | POLLHUP | POLLERR)) alive = ReadClient(*client);
            if (alive) {
                std::lock_guard<std::mutex> lock(mutex_);
                alive = FlushClient(*client);
            }
            if (!alive) dead.push_back(client);
        }
        // Queued listener messages go out without waiting for POLLOUT.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const int64_t now = NowMs();
            for (auto& client : clients_) {
                bool isDead = false;
                for (Client* d : dead) isDead |= d == client.get();
                if (isDead) continue;
                if ((client->kind != Client::Listener && client->deadlineMs <= now) || !FlushClient(*client)) {
                    dead.push_back(client.get());
                }
            }
            for (Client* d : dead) {
                for (auto it = clients_.begin(); it != clients_.end(); ++it) {
                    if (it->get() != d) continue;
                    if (d->kind == Client::Listener) --listenerCount_;
                    close(d->fd);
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

void DriverModel::AcceptOn(int listenFd, bool control) {
    for (;;) {
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        // Pushing messages to the agent is for root or the daemon's own user.
        if (control && !PeerTrusted(fd)) {
            Log("zvekd: control connection refused (peer uid)");
            close(fd);
            continue;
        }
        // Room for large status blocks in one packet.
        int bufferSize = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
        auto client = std::make_unique<Client>();
        client->fd = fd;
        client->kind = control ? Client::Control : Client::Handshake;
        client->deadlineMs = NowMs() + kIdleLimitMs;
        std::lock_guard<std::mutex> lock(mutex_);
        // At the cap, the client idle the longest is closed on this round.
        Client* oldest = nullptr;
        size_t served = 0;
        for (auto& other : clients_) {
            if (other->kind == Client::Listener) continue;
            ++served;
            if (other->deadlineMs > 0 && (oldest == nullptr || other->deadlineMs < oldest->deadlineMs)) {
                oldest = other.get();
            }
        }
        if (served >= kMaxClients && oldest != nullptr) oldest->deadlineMs = 0;
        clients_.push_back(std::move(client));
    }
}

int DriverModel::NextExpiry(int64_t nowMs) {
    int64_t next = -1;
    for (auto& client : clients_) {
        if (client->kind == Client::Listener) continue;
        int64_t left = std::max<int64_t>(client->deadlineMs - nowMs, 0);
        if (next < 0 || left < next) next = left;
    }
    return static_cast<int>(next);
}

void DriverModel::KeepRequest(uint32_t capacity, const std::vector<uint8_t>& message) {
    requests_.push_back(Request{capacity, message});
    requestBytes_ += message.size();
    while (requests_.size() > kKeptRequests || (requestBytes_ > kKeptRequestBytes && requests_.size() > 1)) {
        requestBytes_ -= requests_.front().message.size();
        requests_.pop_front();
    }
}

// Reads every waiting packet; false when the connection is finished.
bool DriverModel::ReadClient(Client& client) {
    for (;;) {
        if (client.Throttled()) return true;
        ssize_t size = recv(client.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) return errno == EAGAIN || errno == EINTR;
        // Every frame has a header: an empty read is the end of the connection.
        if (size == 0) return false;
        if (static_cast<size_t>(size) > kMaxPacket) return false;
        std::vector<uint8_t> packet(static_cast<size_t>(size));
        ssize_t n = recv(client.fd, packet.data(), packet.size(), MSG_DONTWAIT);
        if (n != size) return false;
        client.deadlineMs = NowMs() + kIdleLimitMs;
        if (!HandlePacket(client, packet)) return false;
    }
}

bool DriverModel::HandlePacket(Client& client, const std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (client.kind) {
        case Client::Handshake: {
            if (packet.size() < kConnectHeaderSize || GetLe32(packet.data()) != kConnectMagic ||
                GetLe32(packet.data() + 4) != packet.size() - kConnectHeaderSize) {
                return false;
            }
            size_t contextSize = packet.size() - kConnectHeaderSize;
            int32_t status = 0;
            if (contextSize == 0) {
                client.kind = Client::Command;
            } else {
                auto expected = ReadListenerContext(options_.deployIniPath);
                if (contextSize == 4 && expected && GetLe32(packet.data() + 8) == *expected) {
                    client.kind = Client::Listener;
                    ++listenerCount_;
                    listenersChanged_.notify_all();
                    Log("zvekd: listener connected");
                } else {
                    status = winerror::HResultFromWin32(winerror::kAccessDenied);
                    client.closeAfterFlush = true;
                    Log("zvekd: connection with an unknown context refused");
                }
            }
            client.out.push_back(U32Bytes(static_cast<uint32_t>(status)));
            return true;
        }
        case Client::Command: {
            if (packet.size() < kSendHeaderSize || GetLe32(packet.data()) != kFrameSend) return false;
            uint32_t capacity = GetLe32(packet.data() + 4);
            std::vector<uint8_t> message(packet.begin() + kSendHeaderSize, packet.end());
            bool closeWithoutReply = false;
            std::vector<uint8_t> reply = HandleCommand(capacity, message, &closeWithoutReply);
            if (closeWithoutReply) return false;
            if (options_.onCommand && reply.size() >= 4 && GetLe32(reply.data()) == 0) {
                options_.onCommand(message);
            }
            client.out.push_back(std::move(reply));
            return true;
        }
        case Client::Listener:
            return true;  // the listener expects no reply and sends none
        case Client::Control: {
            // One packet is one listener payload; answered by the count reached.
            size_t reached = 0;
            if (packet.size() <= kMaxListenerPayload) {
                for (auto& other : clients_) {
                    if (other->kind != Client::Listener || other->out.size() >= kMaxQueuedMessages) continue;
                    std::vector<uint8_t> frame(kMessageHeaderSize + packet.size());
                    PutLe32(frame.data(), 0);
                    PutLe32(frame.data() + 4, 0);
                    PutLe64(frame.data() + 8, nextMessageId_++);
                    std::copy(packet.begin(), packet.end(), frame.begin() + kMessageHeaderSize);
                    other->out.push_back(std::move(frame));
                    ++reached;
                }
            }
            client.out.push_back(U32Bytes(static_cast<uint32_t>(reached)));
            return true;
        }
    }
    return false;
}

// Sends queued packets; false when the connection failed or is to be closed.
bool DriverModel::FlushClient(Client& client) {
    while (!client.out.empty()) {
        const auto& packet = client.out.front();
        ssize_t n = send(client.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return true;
            return false;
        }
        client.out.pop_front();
    }
    return !client.closeAfterFlush;
}

std::vector<uint8_t> DriverModel::HandleCommand(uint32_t capacity, const std::vector<uint8_t>& message,
                                                bool* closeWithoutReply) {
    KeepRequest(capacity, message);
    if (message.size() < 4) return SendReply(winerror::HResultFromWin32(winerror::kInvalidParameter), {});
    const uint32_t command = GetLe32(message.data());
    const uint8_t* payload = message.data() + 4;
    const size_t payloadSize = message.size() - 4;
    Log("zvekd: command " + std::to_string(command) + " (" + std::to_string(message.size()) + " bytes, reply " +
        std::to_string(capacity) + ")");

    auto override = overrides_.find(command);
    if (override != overrides_.end()) {
        switch (override->second.kind) {
            case Override::Status:
                return SendReply(override->second.status, {});
            case Override::RawReply:
                return SendReply(0, override->second.bytes);
            case Override::RawFrame:
                if (override->second.bytes.empty()) *closeWithoutReply = true;
                return override->second.bytes;
        }
    }

    const int32_t kBadParam = winerror::HResultFromWin32(winerror::kInvalidParameter);
    auto need = [&](size_t bytes) { return payloadSize >= bytes; };
    auto arg = [&](size_t index) { return GetLe32(payload + 4 * index); };
    // Reply of `size` bytes (cut to the capacity), answer words from offset 4.
    auto answer = [&](std::vector<uint8_t> reply) {
        if (reply.size() > capacity) reply.resize(capacity);
        return SendReply(0, reply);
    };
    auto word = [&](uint32_t value) {
        std::vector<uint8_t> reply(8);
        PutLe32(reply.data() + 4, value);
        return answer(std::move(reply));
    };
    auto keyRecord = [&](const StoredKey& key) {
        std::vector<uint8_t> reply(16 + key.bytes.size());
        PutLe32(reply.data() + 4, key.algorithm);
        PutLe32(reply.data() + 8, key.keyType);
        PutLe32(reply.data() + 12, static_cast<uint32_t>(key.bytes.size()));
        std::copy(key.bytes.begin(), key.bytes.end(), reply.begin() + 16);
        if (reply.size() > capacity) return SendReply(winerror::HResultFromWin32(winerror::kInsufficientBuffer), {});
        return answer(std::move(reply));
    };
    const int32_t kNoKey = winerror::HResultFromWin32(winerror::kNotFound);

    switch (command) {
        case kCmdGetStatus: {
            if (capacity > kMaxPacket) return SendReply(winerror::HResultFromWin32(winerror::kNotEnoughMemory), {});
            std::vector<uint8_t> reply(capacity);
            for (size_t i = 4; i < reply.size(); ++i) reply[i] = StatusBlockByte(i - 4);
            return answer(std::move(reply));
        }
        case kCmdSuspend:
            state_.suspended = true;
            return SendReply(0, {});
        case kCmdResume:
            state_.suspended = false;
            return SendReply(0, {});
        case kCmdSetValue:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.value = arg(0);
            return SendReply(0, {});
        case kCmdGetValue:
            return word(state_.value);
        case kCmdSetValueBuf:
            if (!need(4096)) return SendReply(kBadParam, {});
            state_.valueBuf.assign(payload, payload + 4096);
            return SendReply(0, {});
        case kCmdGetValueBuf: {
            std::vector<uint8_t> reply(4100);
            std::copy(state_.valueBuf.begin(), state_.valueBuf.end(), reply.begin() + 4);
            return answer(std::move(reply));
        }
        case kCmdIsProcTrust:
            if (!need(4)) return SendReply(kBadParam, {});
            if (options_.isTrusted) return word(options_.isTrusted(arg(0)) ? 1 : 0);
            return word(state_.trustedProcesses.count(arg(0)) != 0 ? 1 : 0);
        case kCmdInsertOnePolicy:
            state_.policies.emplace_back(payload, payload + payloadSize);
            return SendReply(0, {});
        case kCmdDeleteAllPolicy: {
            auto count = static_cast<uint32_t>(state_.policies.size());
            state_.policies.clear();
            return word(count);
        }
        case kCmdInsertKey: {
            if (!need(12)) return SendReply(kBadParam, {});
            uint32_t length = arg(2);
            if (length == 0 || length > 1024 || payloadSize - 12 != length) return SendReply(kBadParam, {});
            state_.keys.push_back(StoredKey{arg(0), arg(1), std::vector<uint8_t>(payload + 12, payload + 12 + length)});
            return SendReply(0, {});
        }
        case kCmdDelAllKey:
            state_.keys.clear();
            return SendReply(0, {});
        case kCmdGetCurrentKey: {
            if (!need(4)) return SendReply(kBadParam, {});
            // Every type other than 1 is the enterprise key.
            bool encryption = arg(0) == 1;
            for (auto it = state_.keys.rbegin(); it != state_.keys.rend(); ++it) {
                if ((it->keyType == 1) == encryption) return keyRecord(*it);
            }
            return SendReply(kNoKey, {});
        }
        case kCmdGetKeyByCheckValue: {
            if (!need(4)) return SendReply(kBadParam, {});
            for (auto it = state_.keys.rbegin(); it != state_.keys.rend(); ++it) {
                if (ModelCheckValue(it->bytes) == arg(0)) return keyRecord(*it);
            }
            return SendReply(kNoKey, {});
        }
        case kCmdInsertProc:
            if (!need(8)) return SendReply(kBadParam, {});
            state_.trustedProcesses[arg(0)] = arg(1);
            return SendReply(0, {});
        case kCmdInsertUserInfo:
            if (!need(108)) return SendReply(kBadParam, {});
            std::copy(payload, payload + 108, state_.userInfo.begin());
            state_.hasUserInfo = true;
            return SendReply(0, {});
        case kCmdGetUserInfo: {
            std::vector<uint8_t> reply(112);
            std::copy(state_.userInfo.begin(), state_.userInfo.end(), reply.begin() + 4);
            return answer(std::move(reply));
        }
        case kCmdInsertRdPath:
        case kCmdInsertNotRdPath: {
            if (!need(4) || payloadSize - 4 != arg(0)) return SendReply(kBadParam, {});
            auto& list = command == kCmdInsertRdPath ? state_.rdPaths : state_.notRdPaths;
            list.emplace_back(payload, payload + payloadSize);
            return SendReply(0, {});
        }
        case kCmdClearRdPath:
            state_.rdPaths.clear();
            return SendReply(0, {});
        case kCmdSetEnMode:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.enMode = arg(0);
            return SendReply(0, {});
        case kCmdGetEnMode:
            return word(state_.enMode);
        case kCmdSetProcInit:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.procInit = arg(0);
            return SendReply(0, {});
        case kCmdInsertNotEncPath:
            if (!need(32) || payloadSize - 32 != arg(7) || arg(1) > 20) return SendReply(kBadParam, {});
            state_.notEncPaths.emplace_back(payload, payload + payloadSize);
            return SendReply(0, {});
        case kCmdClearNotEncPath:
            state_.notEncPaths.clear();
            return SendReply(0, {});
        case kCmdInsertPotLife:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.potLifeValues.push_back(arg(0));
            return SendReply(0, {});
        case kCmdInsertPidForSetPotLife:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.potLifePids.push_back(arg(0));
            return SendReply(0, {});
        default:
            return SendReply(winerror::HResultFromWin32(winerror::kInvalidFunction), {});
    }
}

void DriverModel::AddKey(uint32_t keyType, uint32_t algorithm, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.keys.push_back(StoredKey{algorithm, keyType, std::move(bytes)});
}

void DriverModel::SetUserInfo(const uint8_t* bytes108) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(bytes108, bytes108 + 108, state_.userInfo.begin());
    state_.hasUserInfo = true;
}

void DriverModel::TrustProcess(uint32_t processId, uint32_t processType) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.trustedProcesses[processId] = processType;
}

void DriverModel::FailCommand(uint32_t command, int32_t status) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[command] = Override{Override::Status, status, {}};
}

void DriverModel::SetRawReply(uint32_t command, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[command] = Override{Override::RawReply, 0, std::move(bytes)};
}

void DriverModel::SetRawFrame(uint32_t command, std::vector<uint8_t> packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_[command] = Override{Override::RawFrame, 0, std::move(packet)};
}

void DriverModel::ClearOverrides() {
    std::lock_guard<std::mutex> lock(mutex_);
    overrides_.clear();
}

std::vector<Request> DriverModel::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

void DriverModel::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    requestBytes_ = 0;
}

DriverState DriverModel::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

size_t DriverModel::PushListenerMessage(const std::vector<uint8_t>& payload) {
    if (payload.size() > kMaxListenerPayload) return 0;
    size_t reached = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& client : clients_) {
            if (client->kind != Client::Listener || client->out.size() >= kMaxQueuedMessages) continue;
            std::vector<uint8_t> frame(kMessageHeaderSize + payload.size());
            PutLe64(frame.data() + 8, nextMessageId_++);
            std::copy(payload.begin(), payload.end(), frame.begin() + kMessageHeaderSize);
            client->out.push_back(std::move(frame));
            ++reached;
        }
    }
    if (reached != 0 && wakeWrite_ >= 0) {
        char c = 'm';
        ssize_t ignored = write(wakeWrite_, &c, 1);
        (void)ignored;
    }
    return reached;
}

bool DriverModel::WaitForListeners(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return listenersChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return listenerCount_ >= count; });
}

}  // namespace zavik::zvekd
