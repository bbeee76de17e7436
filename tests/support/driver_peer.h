// The reference driver (tools/zvekd) serving the sandbox's driver port on a
// thread of the test process. Construct it after Sandbox::Get(); it serves
// until Stop() or destruction, which also removes the socket.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vesk.h"
#include "zvekd_model.h"

namespace zavik::test {

class DriverPeer {
public:
    DriverPeer();
    DriverPeer(const DriverPeer&) = delete;
    DriverPeer& operator=(const DriverPeer&) = delete;
    ~DriverPeer();

    // Becomes the current key of its type (type 1 encryption, any other
    // enterprise) and is found by its check value.
    void AddKey(uint32_t keyType, uint32_t algorithm, std::vector<uint8_t> bytes);
    void SetUserInfo(const UserInfo& info);
    void TrustProcess(uint32_t processId, uint32_t processType = 1);

    // Every request received, in order: command word + payload, as sent.
    std::vector<std::vector<uint8_t>> Messages() const;
    // The same with the reply capacity the library offered.
    std::vector<zvekd::Request> Requests() const;
    void ClearMessages();
    // Command word of each request, in order.
    std::vector<uint32_t> Commands() const;

    // Every request of `command` fails with `status` (e.g. 0x80070490).
    void FailCommand(uint32_t command, int32_t status);
    // `command` succeeds with exactly these reply bytes, even past the capacity.
    void SetRawReply(uint32_t command, std::vector<uint8_t> bytes);
    // `command` is answered with this whole packet; empty: the connection is
    // closed without an answer.
    void SetRawFrame(uint32_t command, std::vector<uint8_t> packet);
    void ClearOverrides();

    // What the driver holds now (keys, user info, path lists, values ...).
    zvekd::DriverState State() const;

    // Queues one message to every listener; returns how many got it.
    size_t PushListenerMessage(const std::vector<uint8_t>& payload);
    bool WaitForListener(int timeoutMs = 5000) const;

    void Stop();

private:
    std::unique_ptr<zvekd::DriverModel> model_;
};

}  // namespace zavik::test
