#include "support/tray_peer.h"

#include <stdexcept>

#include "support/sandbox.h"
#include "tray_model.h"

namespace zavik::test {

TrayPeer::TrayPeer(const std::string& reply, const std::string& account)
    : server_(std::make_unique<tray::TrayServer>()) {
    Sandbox& sandbox = Sandbox::Get();
    std::string name = account.empty() ? Sandbox::CurrentAccount() : account;
    server_->SetReply(reply);
    std::string error;
    if (!server_->Start(tray::TraySocketPath(sandbox.root(), name), &error)) {
        throw std::runtime_error("tray peer: " + error);
    }
}

TrayPeer::~TrayPeer() { Stop(); }

void TrayPeer::SetReply(const std::string& bytes) {
    server_->SetReply(bytes);
    server_->SetMode(tray::TrayMode::Reply);
}
void TrayPeer::NeverWrite() { server_->SetMode(tray::TrayMode::NeverWrite); }
void TrayPeer::CloseWithoutWriting() { server_->SetMode(tray::TrayMode::CloseAtOnce); }
void TrayPeer::Answer() { server_->SetMode(tray::TrayMode::Reply); }
unsigned TrayPeer::Connections() const { return server_->Connections(); }
const std::string& TrayPeer::socketPath() const { return server_->socketPath(); }
void TrayPeer::Stop() { server_->Stop(); }

std::string TrayPeer::Fields(const std::string& account, const std::string& flags, const std::string& level,
                             const std::string& departmentId, const std::string& departmentName) {
    return account + "\r\nx\r\n" + flags + "\r\n" + level + "\r\ny\r\n" + departmentId + "\r\n" + departmentName;
}

}  // namespace zavik::test
