// A real zvekfs daemon mounted over a folder of the test sandbox. The test
// process talks to the daemon's port through the library and registers
// itself as trusted; untrusted callers are helper processes (this test
// program run again with ZVEKFS_HELPER set, see helper.cpp), which are
// neither the test process nor registered.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "support/tray_peer.h"
#include "vesk.h"

namespace zavik::test {

struct MountKey {
    const char* name;
    uint32_t algorithm;
    std::string bytes;
};
const std::vector<MountKey>& MountKeys();

// Output and exit status of a helper process.
struct HelperResult {
    int status = -1;
    std::string out;
};
// Runs this program as helper `role` with `args`; waits at most `timeoutMs`.
HelperResult RunHelper(const std::vector<std::string>& args, int timeoutMs = 60000);
// Starts a helper without waiting; RunHelper's counterpart for concurrency.
struct RunningHelper {
    int pid = -1;
    int outFd = -1;
};
RunningHelper StartHelper(const std::vector<std::string>& args);
HelperResult FinishHelper(RunningHelper helper, int timeoutMs = 60000);

class MountTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the daemon over dir_ (started_), or skips the test where
    // mounting is not possible.
    void StartDaemon();
    // SIGTERM (or `signal`) and a bounded wait for the daemon's exit.
    void StopDaemon(int signal = SIGTERM);
    // Whether dir_ is a mount point of this mount namespace.
    bool Mounted() const;
    // Waits (bounded, on mount-table events) until dir_ is no mount point.
    bool WaitUnmounted(int timeoutMs) const;

    // Makes `key` the current encryption key in the daemon.
    void UseKey(const MountKey& key);
    // The stored bytes of `plain`, made by the library's whole-file encryption
    // outside the mount.
    std::string EncryptedBytes(const std::string& plain);
    // Writes stored bytes beside the mount, as they would be before it.
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    // The bytes under the mount as the daemon stores them (read by an untrusted helper).
    std::string StoredBytes(const std::string& name);

    Sandbox* sandbox_ = nullptr;
    std::unique_ptr<TrayPeer> tray_;
    std::string dir_;      // the protected folder (mounted over)
    std::string outside_;  // a plain folder beside it
    std::string account_;
    bool started_ = false;
    int daemonPid_ = -1;
    int daemonPidfd_ = -1;
    MountKey key_;
    unsigned counter_ = 0;
};

}  // namespace zavik::test
