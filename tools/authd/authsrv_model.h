// The authorization server's side of the protocol: listens on 127.0.0.1,
// reads one 268-byte request per connection and answers from a rule list.
// Clients are served side by side, each within a time limit, and only the
// latest requests are remembered. Used by zavik-authd and, in-process, by
// the tests.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bounded_server.h"

namespace zavik::authsrv {

inline constexpr uint32_t kCommand = 1200;
inline constexpr uint32_t kHeaderSize = 56;
inline constexpr uint32_t kPayloadSize = 212;
inline constexpr uint32_t kDefaultDenyCode = 1080;
// How many request records Requests() keeps (the oldest go first).
inline constexpr size_t kKeptRequests = 1024;

enum class Decision { Allow, Deny, Refuse };

// One rule line: `USER MINORID allow` | `USER MINORID deny CODE` |
// `USER MINORID refuse`; `*` matches anything.
struct Rule {
    std::string user;
    std::string minorId;
    Decision decision = Decision::Deny;
    uint32_t code = kDefaultDenyCode;
};

// Parses rule text ('#' starts a comment, blank lines ignored). False with
// the offending line in `error`.
bool ParseRules(const std::string& text, std::vector<Rule>& out, std::string* error);

// First matching rule wins; no match -> deny 1080.
Rule Decide(const std::vector<Rule>& rules, const std::string& user, const std::string& minorId);

struct RequestRecord {
    std::string user;
    std::string minorId;
    uint32_t kind = 0;
    uint32_t command = 0;
    uint32_t announcedLength = 0;
    std::string decision;      // "allow", "deny <code>", "refuse"
    std::vector<uint8_t> raw;  // header + payload as received
};

// Ways to misbehave, for the client's error paths.
enum class Hostile {
    None,
    WrongCommand,  // reply header command 1201
    LyingLength,   // announce 300 payload bytes, send 212
    ShortPayload,  // announce and send `shortLength` bytes of the payload
    Trickle,       // the reply one byte at a time
    NeverAnswer,   // read the request, then hold the connection silently
    CloseEarly,    // send a header announcing 212 bytes, then close
};

// Reply payload for a decision (status at 96, grant at 100): allow ->
// text "grant", status 0, grant head {1, kind, 0} and the minor id after
// it; deny -> text "deny", status CODE; refuse -> text "olleh".
std::vector<uint8_t> ReplyPayload(const Rule& rule, uint32_t kind, const std::string& minorId);

// Where the library looks for ServerInfo.ini: ROOT/etc/zavik on POSIX, the
// system folder on Windows (`root` unused there).
std::string ServerInfoPath(const std::string& root);

class AuthServer {
public:
    AuthServer() = default;
    AuthServer(const AuthServer&) = delete;
    AuthServer& operator=(const AuthServer&) = delete;
    ~AuthServer();

    // Listens on 127.0.0.1:port (0: an ephemeral port) and serves on
    // threads, each connection within `limits`.
    bool Start(uint16_t port, std::string* error, peer::ServerLimits limits = {});
    void Stop();
    uint16_t port() const { return port_; }

    void SetRules(std::vector<Rule> rules);
    void SetHostile(Hostile mode, uint32_t shortLength = 0);
    // Called with every request record (the daemon logs it).
    void SetLogger(std::function<void(const RequestRecord&)> logger);
    // The latest kKeptRequests requests, oldest first.
    std::vector<RequestRecord> Requests() const;
    void ClearRequests();
    uint32_t Connections() const { return loop_.Connections(); }

    // ServerInfo.ini (ServerInfoPath) with ip 127.0.0.1 and this port.
    bool WriteServerInfo(const std::string& root) const;

private:
    void Handle(peer::Socket fd);

    uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Rule> rules_;
    Hostile hostile_ = Hostile::None;
    uint32_t shortLength_ = 0;
    std::function<void(const RequestRecord&)> logger_;
    std::deque<RequestRecord> requests_;
    peer::BoundedServer loop_;  // last: stops before the state it serves goes
};

}  // namespace zavik::authsrv
