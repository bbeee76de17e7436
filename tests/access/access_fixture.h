// Shared set-up of the access tests: a sandbox with the tray, the driver
// stand-in holding the test key, and the privilege range file.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/faults.h"
#include "priv_range_file.h"
#include "support/driver_peer.h"
#include "support/sandbox.h"
#include "support/tray_peer.h"

namespace zavik::test {

class AccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox& box = Sandbox::Get();
        box.DefaultDeploy();
        box.SetConsoleUser(Sandbox::CurrentAccount());
        box.ClearDebugOutput();
        RemovePrivRange();
        dir_ = box.TestDir();
        tray_ = std::make_unique<TrayPeer>(TrayPeer::Fields("alice", "131072", "5", "12", "Sales"));
        driver_ = std::make_unique<DriverPeer>();
    }
    void TearDown() override {
        faults::Disarm();
        driver_.reset();
        tray_.reset();
        RemovePrivRange();
        Sandbox::Get().DefaultDeploy();
    }
    // The account the driver stand-in reports for the calling process.
    void SetDriverUser(const std::string& name) {
        UserInfo user;
        ASSERT_LT(name.size(), sizeof(user.accountName));
        std::memset(&user, 0, sizeof(user));
        std::memcpy(user.accountName, name.data(), name.size());
        driver_->SetUserInfo(user);
    }

    std::string dir_;
    std::unique_ptr<TrayPeer> tray_;
    std::unique_ptr<DriverPeer> driver_;
};

}  // namespace zavik::test
