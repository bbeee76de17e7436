#include "support/driver_peer.h"

#include <stdexcept>
#include <string>

#include "driver/port.h"
#include "platform/platform.h"
#include "support/sandbox.h"
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include "platform/posix/posix_platform.h"
#endif

namespace zavik::test {
namespace {

// The port the library connects to, and the settings it reads: the
// sandbox's socket and ini on POSIX; on Windows the machine's pipe (the
// sandbox selects the pipe transport) and the system folder's ini.
zvekd::Options PeerOptions(Sandbox& sandbox) {
    zvekd::Options options;
#ifdef _WIN32
    (void)sandbox;
    options.socketPath = "\\\\.\\pipe\\ZvekPort";
    char folder[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(folder, MAX_PATH + 1);
    options.deployIniPath = std::string(folder, n <= MAX_PATH ? n : 0) + "\\ZavikDeploy.ini";
#else
    options.socketPath = platform::PortSocketPath(kPortName);
    options.deployIniPath = sandbox.Path("etc/zavik/ZavikDeploy.ini");
#endif
    return options;
}

}  // namespace

DriverPeer::DriverPeer() {
    Sandbox& sandbox = Sandbox::Get();
    zvekd::Options options = PeerOptions(sandbox);
    model_ = std::make_unique<zvekd::DriverModel>(options);
    std::string error;
    if (!model_->Start(&error)) throw std::runtime_error("driver peer: " + error);
}

DriverPeer::~DriverPeer() { Stop(); }

void DriverPeer::Stop() {
    if (model_) model_->Stop();
}

void DriverPeer::AddKey(uint32_t keyType, uint32_t algorithm, std::vector<uint8_t> bytes) {
    model_->AddKey(keyType, algorithm, std::move(bytes));
}

void DriverPeer::SetUserInfo(const UserInfo& info) { model_->SetUserInfo(reinterpret_cast<const uint8_t*>(&info)); }

void DriverPeer::TrustProcess(uint32_t processId, uint32_t processType) {
    model_->TrustProcess(processId, processType);
}

std::vector<std::vector<uint8_t>> DriverPeer::Messages() const {
    std::vector<std::vector<uint8_t>> out;
    for (auto& request : model_->Requests()) out.push_back(std::move(request.message));
    return out;
}

std::vector<zvekd::Request> DriverPeer::Requests() const { return model_->Requests(); }

void DriverPeer::ClearMessages() { model_->ClearRequests(); }

std::vector<uint32_t> DriverPeer::Commands() const {
    std::vector<uint32_t> out;
    for (const auto& message : Messages()) {
        uint32_t command = 0xFFFFFFFF;
        if (message.size() >= 4) {
            command = static_cast<uint32_t>(message[0]) | static_cast<uint32_t>(message[1]) << 8 |
                      static_cast<uint32_t>(message[2]) << 16 | static_cast<uint32_t>(message[3]) << 24;
        }
        out.push_back(command);
    }
    return out;
}

void DriverPeer::FailCommand(uint32_t command, int32_t status) { model_->FailCommand(command, status); }

void DriverPeer::SetRawReply(uint32_t command, std::vector<uint8_t> bytes) {
    model_->SetRawReply(command, std::move(bytes));
}

void DriverPeer::SetRawFrame(uint32_t command, std::vector<uint8_t> packet) {
    model_->SetRawFrame(command, std::move(packet));
}

void DriverPeer::ClearOverrides() { model_->ClearOverrides(); }

zvekd::DriverState DriverPeer::State() const { return model_->State(); }

size_t DriverPeer::PushListenerMessage(const std::vector<uint8_t>& payload) {
    return model_->PushListenerMessage(payload);
}

bool DriverPeer::WaitForListener(int timeoutMs) const { return model_->WaitForListeners(1, timeoutMs); }

}  // namespace zavik::test
