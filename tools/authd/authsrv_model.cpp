#include "authsrv_model.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "peer_socket.h"

namespace zavik::authsrv {
namespace {

void PutU32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

uint32_t GetU32(const uint8_t* at) {
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

// Text of a fixed field up to its first NUL.
std::string FieldText(const uint8_t* at, size_t size) {
    size_t n = 0;
    while (n < size && at[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(at), n);
}

bool Matches(const std::string& pattern, const std::string& value) { return pattern == "*" || pattern == value; }

std::string DecisionText(const Rule& rule) {
    switch (rule.decision) {
        case Decision::Allow: return "allow";
        case Decision::Refuse: return "refuse";
        case Decision::Deny: break;
    }
    return "deny " + std::to_string(rule.code);
}

}  // namespace

bool ParseRules(const std::string& text, std::vector<Rule>& out, std::string* error) {
    std::vector<Rule> rules;
    std::istringstream in(text);
    std::string line;
    for (unsigned number = 1; std::getline(in, line); ++number) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.empty()) continue;
        Rule rule;
        bool ok = w.size() >= 3;
        if (ok) {
            rule.user = w[0];
            rule.minorId = w[1];
            if (w[2] == "allow" && w.size() == 3) {
                rule.decision = Decision::Allow;
            } else if (w[2] == "refuse" && w.size() == 3) {
                rule.decision = Decision::Refuse;
            } else if (w[2] == "deny" && w.size() == 4) {
                char* end = nullptr;
                unsigned long code = std::strtoul(w[3].c_str(), &end, 10);
                ok = *end == '\0' && !w[3].empty() && code <= 0xFFFFFFFFul;
                rule.decision = Decision::Deny;
                rule.code = static_cast<uint32_t>(code);
            } else {
                ok = false;
            }
        }
        if (!ok) {
            if (error != nullptr) *error = "rule line " + std::to_string(number) + ": " + line;
            return false;
        }
        rules.push_back(rule);
    }
    out = std::move(rules);
    return true;
}

Rule Decide(const std::vector<Rule>& rules, const std::string& user, const std::string& minorId) {
    for (const Rule& rule : rules) {
        if (Matches(rule.user, user) && Matches(rule.minorId, minorId)) return rule;
    }
    Rule none;
    none.user = user;
    none.minorId = minorId;
    return none;
}

std::vector<uint8_t> ReplyPayload(const Rule& rule, uint32_t kind, const std::string& minorId) {
    std::vector<uint8_t> payload(kPayloadSize, 0);
    const char* text = rule.decision == Decision::Allow ? "grant" : rule.decision == Decision::Deny ? "deny" : "olleh";
    std::memcpy(payload.data(), text, std::strlen(text));
    if (rule.decision == Decision::Deny) PutU32(&payload[96], rule.code);
    if (rule.decision == Decision::Allow) {
        PutU32(&payload[100], 1);
        PutU32(&payload[104], kind);
        PutU32(&payload[108], 0);
        std::memcpy(&payload[112], minorId.data(), std::min<size_t>(minorId.size(), 99));
    }
    return payload;
}

AuthServer::~AuthServer() { Stop(); }

bool AuthServer::Start(uint16_t port, std::string* error, peer::ServerLimits limits) {
    peer::Socket fd = peer::kNoSocket;
    auto fail = [&](const char* what) {
        if (error != nullptr) *error = std::string(what) + ": error " + std::to_string(peer::SocketErrno());
        if (fd != peer::kNoSocket) peer::CloseSocket(fd);
        return false;
    };
    if (loop_.serving()) return fail("already serving");
    if (!peer::StartSockets()) return fail("WSAStartup");
    fd = peer::TcpSocket();
    if (fd == peer::kNoSocket) return fail("socket");
#ifdef _WIN32
    // Winsock's SO_REUSEADDR lets another program take the port from under
    // us; exclusive use is the Windows form of a plain bind.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof(one));
#else
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
#endif
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return fail("bind");
    if (::listen(fd, 64) != 0) return fail("listen");
    socklen_t len = sizeof(addr);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail("getsockname");
    port_ = ntohs(addr.sin_port);
    if (!loop_.Start(
            std::exchange(fd, peer::kNoSocket), [this](peer::Socket client) { Handle(client); }, limits)) {
        return fail("pipe");
    }
    return true;
}

void AuthServer::Stop() { loop_.Stop(); }

void AuthServer::SetRules(std::vector<Rule> rules) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_ = std::move(rules);
}

void AuthServer::SetHostile(Hostile mode, uint32_t shortLength) {
    std::lock_guard<std::mutex> lock(mutex_);
    hostile_ = mode;
    shortLength_ = shortLength;
}

void AuthServer::SetLogger(std::function<void(const RequestRecord&)> logger) {
    std::lock_guard<std::mutex> lock(mutex_);
    logger_ = std::move(logger);
}

std::vector<RequestRecord> AuthServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {requests_.begin(), requests_.end()};
}

void AuthServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

std::string ServerInfoPath(const std::string& root) {
#ifdef _WIN32
    // The library reads it from the system folder (the 32-bit one for a
    // 32-bit caller, which the file system redirection gives us too).
    (void)root;
    char folder[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(folder, MAX_PATH + 1);
    return std::string(folder, n <= MAX_PATH ? n : 0) + "\\ServerInfo.ini";
#else
    return root + "/etc/zavik/ServerInfo.ini";
#endif
}

bool AuthServer::WriteServerInfo(const std::string& root) const {
    std::string path = ServerInfoPath(root);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream out(path, std::ios::trunc);
    out << "[ServerIp]\nip=127.0.0.1\n[ServerPort]\nport=" << port_ << "\n";
    return static_cast<bool>(out);
}

// The connection belongs to the serving loop, which closes it afterwards.
void AuthServer::Handle(peer::Socket fd) {
    RequestRecord record;
    uint8_t header[kHeaderSize];
    if (!peer::RecvAll(fd, header, sizeof(header))) return;
    record.command = GetU32(header + 8);
    record.kind = GetU32(header + 12);
    record.announcedLength = GetU32(header + 52);
    record.raw.assign(header, header + sizeof(header));
    // The request payload is 212 bytes; more is not read.
    uint32_t length = std::min(record.announcedLength, kPayloadSize);
    std::vector<uint8_t> payload(kPayloadSize, 0);
    if (!peer::RecvAll(fd, payload.data(), length)) return;
    record.raw.insert(record.raw.end(), payload.begin(), payload.begin() + length);
    record.minorId = FieldText(payload.data(), 48);
    record.user = FieldText(payload.data() + 48, 164);

    Hostile hostile;
    uint32_t shortLength;
    Rule rule;
    std::function<void(const RequestRecord&)> logger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hostile = hostile_;
        shortLength = shortLength_;
        rule = Decide(rules_, record.user, record.minorId);
        logger = logger_;
    }
    record.decision = record.command == kCommand ? DecisionText(rule) : "bad command";
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(record);
        while (requests_.size() > kKeptRequests) requests_.pop_front();
    }
    if (logger) logger(record);

    if (hostile == Hostile::NeverAnswer) {
        loop_.Hold(fd);
        return;
    }
    std::vector<uint8_t> body = ReplyPayload(rule, record.kind, record.minorId);
    uint8_t replyHeader[kHeaderSize] = {};
    PutU32(replyHeader + 8, hostile == Hostile::WrongCommand ? kCommand + 1 : kCommand);
    PutU32(replyHeader + 12, record.kind);
    uint32_t announced = kPayloadSize;
    if (hostile == Hostile::LyingLength) announced = 300;
    if (hostile == Hostile::ShortPayload) {
        announced = std::min(shortLength, kPayloadSize);
        body.resize(announced);
    }
    PutU32(replyHeader + 52, announced);

    std::vector<uint8_t> reply(replyHeader, replyHeader + sizeof(replyHeader));
    if (hostile != Hostile::CloseEarly) reply.insert(reply.end(), body.begin(), body.end());
    if (hostile == Hostile::Trickle) {
        for (uint8_t byte : reply) {
            if (!peer::SendAll(fd, &byte, 1)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    } else {
        peer::SendAll(fd, reply.data(), reply.size());
    }
}

}  // namespace zavik::authsrv
