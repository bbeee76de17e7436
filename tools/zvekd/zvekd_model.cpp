/*
 * Turns packets from clients into replies and state changes, independent of the platform's
 * transport. A connection starts as a handshake; HandlePacket makes it a command connection or a
 * listener, and passes command frames to HandleCommand, which works on state_. Replies and pushed
 * messages are appended to the client's out queue for the transport to send. The public setters
 * and getters let a host program prepare state, plant replies and inspect requests. mutex_ guards
 * all of this, and the internal helpers expect it to be held already.
 */
#include "zvekd_model.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "driver/port.h"
#include "platform/port_wire.h"
#include "zvekd_client.h"

namespace zavik::zvekd {

using namespace portwire;

// The steady clock keeps deadlines right when the wall clock is changed.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

namespace {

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
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!reply.empty()) std::memcpy(packet.data() + kReplyHeaderSize, reply.data(), reply.size());
    return packet;
}

}  // namespace

// Gives a repeatable pattern that a reader can check by position. The product alone would repeat
// every 256 bytes; the XOR with index >> 8 makes neighbouring blocks differ. Index 0 gives 7,
// index 1 gives 38, and index 256 gives 6 instead of 7.
uint8_t StatusBlockByte(size_t index) { return static_cast<uint8_t>((index * 31 + 7) ^ (index >> 8)); }

// Adds the bytes as little-endian 16-bit words, folds the carries back in and returns the
// complement. Bytes 01 02 03 sum to 0x0204 and give 0xFDFB; FF FF 01 sum to 0x10000, fold to 1 and
// give 0xFFFE. An empty key gives 0xFFFF.
uint16_t ModelCheckValue(const std::vector<uint8_t>& key) {
    uint64_t sum = 0;
    for (size_t i = 0; i < key.size(); ++i) sum += (i % 2 == 0) ? key[i] : static_cast<uint64_t>(key[i]) << 8;
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(0xFFFF - sum);
}

// Appends to out without clearing it, and on a bad digit leaves the bytes decoded so far, so the
// caller should pass an empty vector and drop it on false.
bool ParsePushPayload(const std::string& hex, std::vector<uint8_t>* out) {
    if (hex.size() % 2 != 0 || hex.size() / 2 > kMaxListenerPayload) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long value = std::strtol(pair, &end, 16);
        // Both characters must be consumed: for "4g" strtol stops after the 4 and the text is
        // refused.
        if (end != pair + 2) return false;
        out->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

// Accepts a decimal or 0x-prefixed number with blanks around it. A missing, blank, malformed or
// too large value gives none, and HandlePacket then refuses every listener.
std::optional<uint32_t> ReadListenerContext(const std::string& deployIniPath) {
    std::optional<std::string> setting = ReadDeployValue(deployIniPath, "ListenerContext");
    if (!setting) return std::nullopt;
    std::string text = *setting;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
    size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return std::nullopt;
    text = text.substr(start);
    int base = 10;
    // A bare "0x" is too short to count as a prefix, so it is read as decimal and refused at the
    // x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text = text.substr(2);
    }
    if (text.empty() || text.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + static_cast<uint64_t>(digit);
        // Checked after each digit, so value never exceeds 32 bits before the next multiplication
        // and the 64-bit arithmetic cannot overflow. 4294967295 passes; 4294967296 is refused at
        // its last digit.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

void DriverModel::Log(const std::string& line) const {
    if (options_.log) options_.log(line);
}

// Returns the milliseconds to the nearest deadline, 0 when one has passed, and -1 when there are
// only listeners or no clients, as they never expire.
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
    // The oldest requests go first when either limit is exceeded. The size test keeps the newest
    // request even if it is larger than the whole byte budget by itself.
    while (requests_.size() > kKeptRequests || (requestBytes_ > kKeptRequestBytes && requests_.size() > 1)) {
        requestBytes_ -= requests_.front().message.size();
        requests_.pop_front();
    }
}

// A false result tells the transport to drop the connection; true means it stays and any reply is
// already queued. The lock is held throughout, including while HandleCommand runs.
bool DriverModel::HandlePacket(Client& client, const std::vector<uint8_t>& packet) {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (client.kind) {
        case Client::Handshake: {
            // The size test comes first because the two reads after it need a full header. The
            // declared context length must match the rest of the packet exactly.
            if (packet.size() < kConnectHeaderSize || GetLe32(packet.data()) != kConnectMagic ||
                GetLe32(packet.data() + 4) != packet.size() - kConnectHeaderSize) {
                return false;
            }
            size_t contextSize = packet.size() - kConnectHeaderSize;
            int32_t status = 0;
            if (contextSize == 0) {
                client.kind = Client::Command;
            } else {
                // The ini file is read again for each connection that sends a context, so a
                // changed value applies without a restart.
                auto expected = ReadListenerContext(options_.deployIniPath);
                if (contextSize == 4 && expected && GetLe32(packet.data() + 8) == *expected) {
                    client.kind = Client::Listener;
                    ++listenerCount_;
                    listenersChanged_.notify_all();
                    Log("zvekd: listener connected");
                } else {
                    status = winerror::HResultFromWin32(winerror::kAccessDenied);
                    // The refused client is still sent its status; the connection is closed once
                    // that has gone out.
                    client.closeAfterFlush = true;
                    Log("zvekd: connection with an unknown context refused");
                }
            }
            // The client became a listener under the same lock, so no pushed message can get into
            // its queue ahead of this status.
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
            // The first word of the reply is the status, so the hook runs for successful commands
            // only, planted replies included. It is called with mutex_ held: calling a locking
            // method such as State() from it would deadlock.
            if (options_.onCommand && reply.size() >= 4 && GetLe32(reply.data()) == 0) {
                options_.onCommand(message);
            }
            client.out.push_back(std::move(reply));
            return true;
        }
        case Client::Listener: return true;  // the listener expects no reply and sends none
        // QueueListenerMessage is used instead of PushListenerMessage because the latter would
        // lock mutex_ a second time. An oversized packet is answered with 0.
        case Client::Control: {
            // One packet is one listener payload; answered by the count reached.
            size_t reached = packet.size() <= kMaxListenerPayload ? QueueListenerMessage(packet) : 0;
            client.out.push_back(U32Bytes(static_cast<uint32_t>(reached)));
            return true;
        }
    }
    return false;
}

std::vector<uint8_t> DriverModel::HandleCommand(uint32_t capacity, const std::vector<uint8_t>& message,
                                                bool* closeWithoutReply) {
    // Recorded before any check, so Requests() also shows malformed, unknown and overridden
    // commands.
    KeepRequest(capacity, message);
    if (message.size() < 4) return SendReply(winerror::HResultFromWin32(winerror::kInvalidParameter), {});
    const uint32_t command = GetLe32(message.data());
    const uint8_t* payload = message.data() + 4;
    const size_t payloadSize = message.size() - 4;
    Log("zvekd: command " + std::to_string(command) + " (" + std::to_string(message.size()) + " bytes, reply " +
        std::to_string(capacity) + ")");

    // A planted answer replaces the command entirely: state_ is neither read nor changed.
    auto override = overrides_.find(command);
    if (override != overrides_.end()) {
        switch (override->second.kind) {
            case Override::Status: return SendReply(override->second.status, {});
            case Override::RawReply: return SendReply(0, override->second.bytes);
            // The bytes go out as the complete packet, without the header SendReply would add, so
            // a broken frame can be produced. An empty one closes the connection instead.
            case Override::RawFrame:
                if (override->second.bytes.empty()) *closeWithoutReply = true;
                return override->second.bytes;
        }
    }

    const int32_t kBadParam = winerror::HResultFromWin32(winerror::kInvalidParameter);
    auto need = [&](size_t bytes) { return payloadSize >= bytes; };
    // Reads without a bounds check, so need() must have covered 4 * (index + 1) bytes first.
    auto arg = [&](size_t index) { return GetLe32(payload + 4 * index); };
    // Reply of `size` bytes (cut to the capacity), answer words from offset 4.
    auto answer = [&](std::vector<uint8_t> reply) {
        // A small buffer is not an error here: word(7) builds 00 00 00 00 07 00 00 00, and a
        // capacity of 4 returns just the four zero bytes with status 0.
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
        // Unlike the other answers, a key is never cut: a 16-byte key makes a 32-byte record, and
        // a capacity of 31 gives an error without data.
        if (reply.size() > capacity) return SendReply(winerror::HResultFromWin32(winerror::kInsufficientBuffer), {});
        return answer(std::move(reply));
    };
    const int32_t kNoKey = winerror::HResultFromWin32(winerror::kNotFound);

    switch (command) {
        case kCmdGetStatus: {
            // The capacity is chosen by the client, so it is limited before it becomes an
            // allocation.
            if (capacity > kMaxPacket) return SendReply(winerror::HResultFromWin32(winerror::kNotEnoughMemory), {});
            std::vector<uint8_t> reply(capacity);
            for (size_t i = 4; i < reply.size(); ++i) reply[i] = StatusBlockByte(i - 4);
            return answer(std::move(reply));
        }
        case kCmdSuspend: state_.suspended = true; return SendReply(0, {});
        case kCmdResume: state_.suspended = false; return SendReply(0, {});
        case kCmdSetValue:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.value = arg(0);
            return SendReply(0, {});
        case kCmdGetValue: return word(state_.value);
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
            // When the host supplies isTrusted, its answer replaces the table filled by
            // kCmdInsertProc and TrustProcess. It too runs with mutex_ held.
            if (options_.isTrusted) return word(options_.isTrusted(arg(0)) ? 1 : 0);
            return word(state_.trustedProcesses.count(arg(0)) != 0 ? 1 : 0);
        case kCmdInsertOnePolicy: state_.policies.emplace_back(payload, payload + payloadSize); return SendReply(0, {});
        case kCmdDeleteAllPolicy: {
            // Counted before the clear, since the reply tells how many policies were removed.
            auto count = static_cast<uint32_t>(state_.policies.size());
            state_.policies.clear();
            return word(count);
        }
        case kCmdInsertKey: {
            if (!need(12)) return SendReply(kBadParam, {});
            uint32_t length = arg(2);
            // The length word must cover exactly what follows the 12-byte header: a 16-byte key
            // needs a payload of 28. need(12) above keeps the subtraction from wrapping.
            if (length == 0 || length > 1024 || payloadSize - 12 != length) return SendReply(kBadParam, {});
            state_.keys.push_back(StoredKey{arg(0), arg(1), std::vector<uint8_t>(payload + 12, payload + 12 + length)});
            return SendReply(0, {});
        }
        case kCmdDelAllKey: state_.keys.clear(); return SendReply(0, {});
        case kCmdGetCurrentKey: {
            if (!need(4)) return SendReply(kBadParam, {});
            // Every type other than 1 is the enterprise key.
            bool encryption = arg(0) == 1;
            // Searched from the back, so of several keys of the same class the one inserted last
            // is returned.
            for (auto it = state_.keys.rbegin(); it != state_.keys.rend(); ++it) {
                if ((it->keyType == 1) == encryption) return keyRecord(*it);
            }
            return SendReply(kNoKey, {});
        }
        case kCmdGetKeyByCheckValue: {
            if (!need(4)) return SendReply(kBadParam, {});
            for (auto it = state_.keys.rbegin(); it != state_.keys.rend(); ++it) {
                // The check value has 16 bits while the argument has 32, so anything above 0xFFFF
                // finds nothing. When two keys share a value, the newer one wins.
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
            // A 10-byte path arrives as a 14-byte payload whose first word is 10. The entry is
            // stored whole, with that length word in front.
            if (!need(4) || payloadSize - 4 != arg(0)) return SendReply(kBadParam, {});
            auto& list = command == kCmdInsertRdPath ? state_.rdPaths : state_.notRdPaths;
            list.emplace_back(payload, payload + payloadSize);
            return SendReply(0, {});
        }
        case kCmdClearRdPath: state_.rdPaths.clear(); return SendReply(0, {});
        case kCmdSetEnMode:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.enMode = arg(0);
            return SendReply(0, {});
        case kCmdGetEnMode: return word(state_.enMode);
        case kCmdSetProcInit:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.procInit = arg(0);
            return SendReply(0, {});
        case kCmdInsertNotEncPath:
            // Word 7, the last of the 32-byte header, holds the length of the data after it.
            // need(32) is tested first because the other conditions read inside that header.
            if (!need(32) || payloadSize - 32 != arg(7) || arg(1) > 20) return SendReply(kBadParam, {});
            state_.notEncPaths.emplace_back(payload, payload + payloadSize);
            return SendReply(0, {});
        case kCmdClearNotEncPath: state_.notEncPaths.clear(); return SendReply(0, {});
        case kCmdInsertPotLife:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.potLifeValues.push_back(arg(0));
            return SendReply(0, {});
        case kCmdInsertPidForSetPotLife:
            if (!need(4)) return SendReply(kBadParam, {});
            state_.potLifePids.push_back(arg(0));
            return SendReply(0, {});
        default: return SendReply(winerror::HResultFromWin32(winerror::kInvalidFunction), {});
    }
}

// The parameters are in the opposite order to the fields of StoredKey, so mind the swap when
// changing either. The new key takes precedence in lookups over older ones that match.
void DriverModel::AddKey(uint32_t keyType, uint32_t algorithm, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.keys.push_back(StoredKey{algorithm, keyType, std::move(bytes)});
}

// The caller must supply at least 108 readable bytes; no length is passed to check.
void DriverModel::SetUserInfo(const uint8_t* bytes108) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::copy(bytes108, bytes108 + 108, state_.userInfo.begin());
    state_.hasUserInfo = true;
}

void DriverModel::TrustProcess(uint32_t processId, uint32_t processType) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.trustedProcesses[processId] = processType;
}

// A command has one override at most: a later call for it replaces the earlier one, whatever its
// kind, and it stays in force until ClearOverrides.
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

// Returns a copy made under the lock, so the caller can go through it while clients keep sending.
std::vector<Request> DriverModel::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

void DriverModel::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    // Must be reset together with the list, or KeepRequest would drop new requests too early.
    requestBytes_ = 0;
}

DriverState DriverModel::State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Expects mutex_ to be held. A listener whose queue is full is skipped and not counted, so a
// stalled one cannot use up memory or hold back the others.
size_t DriverModel::QueueListenerMessage(const std::vector<uint8_t>& payload) {
    size_t reached = 0;
    for (auto& client : clients_) {
        if (client->kind != Client::Listener || client->out.size() >= kMaxQueuedMessages) continue;
        std::vector<uint8_t> frame(kMessageHeaderSize + payload.size());
        // The id advances for each copy sent: two listeners receiving the same payload get
        // consecutive ids.
        PutLe64(frame.data() + 8, nextMessageId_++);
        std::copy(payload.begin(), payload.end(), frame.begin() + kMessageHeaderSize);
        client->out.push_back(std::move(frame));
        WakeClient(*client);
        ++reached;
    }
    return reached;
}

size_t DriverModel::PushListenerMessage(const std::vector<uint8_t>& payload) {
    if (payload.size() > kMaxListenerPayload) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    return QueueListenerMessage(payload);
}

void DriverModel::AdmitClient(std::unique_ptr<Client> client) {
    client->deadlineMs = NowMs() + kIdleLimitMs;
    // At the cap, the client idle the longest is closed on this round.
    Client* oldest = nullptr;
    size_t served = 0;
    for (auto& other : clients_) {
        if (other->kind == Client::Listener) continue;
        ++served;
        // A deadline of 0 marks a client already chosen for closing, so a burst of arrivals picks
        // a different victim each time.
        if (other->deadlineMs > 0 && (oldest == nullptr || other->deadlineMs < oldest->deadlineMs)) {
            oldest = other.get();
        }
    }
    if (served >= kMaxClients && oldest != nullptr) {
        // NextExpiry now returns 0 for this client, so the transport need not wait to close it.
        // The newcomer is added at once, so the count can pass the cap for a moment.
        oldest->deadlineMs = 0;
        WakeClient(*oldest);
    }
    clients_.push_back(std::move(client));
}

bool DriverModel::WaitForListeners(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The wait releases mutex_, letting HandlePacket register listeners. The predicate handles
    // spurious wakeups and a count already reached; on timeout the result is false.
    return listenersChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return listenerCount_ >= count; });
}

}  // namespace zavik::zvekd
