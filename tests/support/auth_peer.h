// In-process authorization server on 127.0.0.1 (ephemeral port), with the
// same serving code as zavik-authd.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "authsrv_model.h"

namespace zavik::test {

class AuthServerPeer {
public:
    // `rules` in the rules-file syntax (e.g. "bob * allow\n* * deny 1080").
    explicit AuthServerPeer(const std::string& rules = std::string());
    ~AuthServerPeer();
    AuthServerPeer(const AuthServerPeer&) = delete;
    AuthServerPeer& operator=(const AuthServerPeer&) = delete;

    void SetRules(const std::string& rules);
    uint16_t port() const;
    // ROOT/etc/zavik/ServerInfo.ini of the sandbox pointing at this server.
    void WriteServerInfo() const;
    std::vector<authsrv::RequestRecord> Requests() const;
    void ClearRequests();
    // Connections accepted so far.
    unsigned Connections() const;

    // Hostile modes.
    void Behave() { server_->SetHostile(authsrv::Hostile::None); }
    void WrongCommand() { server_->SetHostile(authsrv::Hostile::WrongCommand); }
    void LyingLength() { server_->SetHostile(authsrv::Hostile::LyingLength); }
    void ShortPayload(uint32_t length) { server_->SetHostile(authsrv::Hostile::ShortPayload, length); }
    void Trickle() { server_->SetHostile(authsrv::Hostile::Trickle); }
    void NeverAnswer() { server_->SetHostile(authsrv::Hostile::NeverAnswer); }
    void CloseEarly() { server_->SetHostile(authsrv::Hostile::CloseEarly); }
    void Stop();

private:
    std::unique_ptr<authsrv::AuthServer> server_;
};

}  // namespace zavik::test
