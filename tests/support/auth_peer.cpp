#include "support/auth_peer.h"

#include <stdexcept>

#include "support/sandbox.h"

namespace zavik::test {

AuthServerPeer::AuthServerPeer(const std::string& rules) : server_(std::make_unique<authsrv::AuthServer>()) {
    Sandbox::Get();
    SetRules(rules);
    std::string error;
    if (!server_->Start(0, &error)) throw std::runtime_error("auth peer: " + error);
}

AuthServerPeer::~AuthServerPeer() { Stop(); }

void AuthServerPeer::SetRules(const std::string& rules) {
    std::vector<authsrv::Rule> parsed;
    std::string error;
    if (!authsrv::ParseRules(rules, parsed, &error)) throw std::runtime_error("auth peer: " + error);
    server_->SetRules(std::move(parsed));
}

uint16_t AuthServerPeer::port() const { return server_->port(); }

void AuthServerPeer::WriteServerInfo() const {
    if (!server_->WriteServerInfo(Sandbox::Get().root())) throw std::runtime_error("auth peer: ServerInfo.ini");
}

std::vector<authsrv::RequestRecord> AuthServerPeer::Requests() const { return server_->Requests(); }
void AuthServerPeer::ClearRequests() { server_->ClearRequests(); }
unsigned AuthServerPeer::Connections() const { return server_->Connections(); }
void AuthServerPeer::Stop() { server_->Stop(); }

}  // namespace zavik::test
