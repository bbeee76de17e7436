// Reference filter driver: serves the driver port socket with the command
// table of src/driver/port.h, keeping keys, identity, trusted processes, path
// lists, policies, values and modes in memory, and pushes messages to
// listener connections. Used by the zvekd daemon and, in-process, by the
// tests (tests/support/driver_peer.h).
//
// Every connection but a listener's is closed after kIdleLimitMs without a
// packet, a client gets its next reply only once it has taken the previous
// one, at most kMaxClients of them are served at once (the oldest makes
// room), a listener that does not read gets at most kMaxQueuedMessages
// queued, and only the latest requests are remembered.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zavik::zvekd {

// The port and the push channel are sockets on POSIX (ROOT/run/zavik/...)
// and named pipes on Windows (\\.\pipe\ZvekPort, \\.\pipe\ZvekPort.ctl).
struct Options {
    std::string socketPath;                       // the port: a socket path, or a pipe name on Windows
    std::string controlPath;                      // push channel for the dev stack; empty: none
    std::string deployIniPath;                    // ZavikDeploy.ini, read at each listener connect
    std::function<void(const std::string&)> log;  // one line per event; may be empty
    // A driver that acts on the commands (the file system) sees each command
    // that succeeded: command word + payload, called under the model's lock,
    // so it must not call back into the model.
    std::function<void(const std::vector<uint8_t>& message)> onCommand;
    // Answers command 7 instead of the table of command 14 when set.
    std::function<bool(uint32_t processId)> isTrusted;
};

inline constexpr int kIdleLimitMs = 5000;
inline constexpr size_t kMaxClients = 256;
inline constexpr size_t kMaxQueuedMessages = 256;
inline constexpr size_t kKeptRequests = 1024;
inline constexpr size_t kKeptRequestBytes = 16u << 20;

// One request as it reached the driver.
struct Request {
    uint32_t replyCapacity = 0;
    std::vector<uint8_t> message;  // command word + payload, as sent
};

struct StoredKey {
    uint32_t algorithm = 0;
    uint32_t keyType = 0;
    std::vector<uint8_t> bytes;
};

struct DriverState {
    bool suspended = false;
    uint32_t value = 0;
    std::vector<uint8_t> valueBuf = std::vector<uint8_t>(4096);
    uint32_t enMode = 0;
    uint32_t procInit = 0;
    std::map<uint32_t, uint32_t> trustedProcesses;  // pid -> process type
    std::vector<std::vector<uint8_t>> policies;
    std::vector<StoredKey> keys;  // in insertion order
    std::array<uint8_t, 108> userInfo{};
    bool hasUserInfo = false;
    // Payloads after the command word, one per message.
    std::vector<std::vector<uint8_t>> rdPaths, notRdPaths, notEncPaths;
    std::vector<uint32_t> potLifeValues, potLifePids;
};

// Byte `index` of the status block answered to command 0 (block offset 0 is
// reply offset 4).
uint8_t StatusBlockByte(size_t index);
// Key check value, computed independently of the library.
uint16_t ModelCheckValue(const std::vector<uint8_t>& key);
// ListenerContext of a ZavikDeploy.ini; none when missing or malformed.
std::optional<uint32_t> ReadListenerContext(const std::string& deployIniPath);
// The bytes of a `zvekd --push` argument: hex digits, at most one listener
// message (kMaxListenerPayload bytes). False when the text is not that.
bool ParsePushPayload(const std::string& hex, std::vector<uint8_t>* out);

class DriverModel {
public:
    explicit DriverModel(Options options);
    DriverModel(const DriverModel&) = delete;
    DriverModel& operator=(const DriverModel&) = delete;
    ~DriverModel();

    // Creates the sockets (pipes). False (with a reason) when another
    // instance serves the port or it cannot be bound; a stale socket is
    // replaced.
    bool Bind(std::string* error);
    // Serves until RequestStop; then closes every connection and removes the sockets.
    void Run();
    // Safe from a signal handler.
    void RequestStop();
    // Bind, then Run on a thread of its own.
    bool Start(std::string* error);
    // RequestStop and wait for the serving thread (after Start).
    void Stop();

    void AddKey(uint32_t keyType, uint32_t algorithm, std::vector<uint8_t> bytes);
    void SetUserInfo(const uint8_t* bytes108);
    void TrustProcess(uint32_t processId, uint32_t processType);
    // Answers every request of `command` with `status` (negative: a failed send).
    void FailCommand(uint32_t command, int32_t status);
    // Answers `command` with status 0 and exactly these reply bytes, even
    // beyond the reply capacity.
    void SetRawReply(uint32_t command, std::vector<uint8_t> bytes);
    // Answers `command` with this whole packet; empty: closes the connection
    // without an answer.
    void SetRawFrame(uint32_t command, std::vector<uint8_t> packet);
    void ClearOverrides();

    // The latest requests (at most kKeptRequests, kKeptRequestBytes of
    // messages), oldest first.
    std::vector<Request> Requests() const;
    void ClearRequests();
    DriverState State() const;

    // Queues a message to every listener connection; returns how many.
    size_t PushListenerMessage(const std::vector<uint8_t>& payload);
    // Waits until at least `count` listener connections are open.
    bool WaitForListeners(size_t count, int timeoutMs) const;

private:
    struct Client;     // zvekd_client.h
    struct Transport;  // one per platform: zvekd_posix.cpp, zvekd_win32.cpp
    struct Override {
        enum Kind { Status, RawReply, RawFrame } kind;
        int32_t status = 0;
        std::vector<uint8_t> bytes;
    };

    void Log(const std::string& line) const;
    // A new connection of the port (or the push channel) at the client cap:
    // the one idle the longest is cut. Caller holds mutex_.
    void AdmitClient(std::unique_ptr<Client> client);
    // Ms until the next idle client expires (-1: none). Caller holds mutex_.
    int NextExpiry(int64_t nowMs);
    void KeepRequest(uint32_t capacity, const std::vector<uint8_t>& message);
    // One frame from `client`; false when the connection is to be closed.
    bool HandlePacket(Client& client, const std::vector<uint8_t>& packet);
    std::vector<uint8_t> HandleCommand(uint32_t capacity, const std::vector<uint8_t>& message, bool* closeWithoutReply);
    // Queues `payload` to every listener with room. Caller holds mutex_.
    size_t QueueListenerMessage(const std::vector<uint8_t>& payload);
    // Tells the transport that output was queued for `client` (or that it
    // was cut). Caller holds mutex_.
    void WakeClient(Client& client);
    void Cleanup();

    Options options_;
    std::unique_ptr<Transport> transport_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    DriverState state_;
    std::deque<Request> requests_;
    size_t requestBytes_ = 0;
    std::map<uint32_t, Override> overrides_;
    std::vector<std::unique_ptr<Client>> clients_;
    uint64_t nextMessageId_ = 1;
    mutable std::condition_variable listenersChanged_;
    size_t listenerCount_ = 0;
};

}  // namespace zavik::zvekd
