// One connection of the reference driver, shared by its protocol code
// (zvekd_model.cpp) and the transport of the platform.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "zvekd_model.h"

namespace zavik::zvekd {

struct DriverModel::Client {
    enum Kind { Handshake, Command, Listener, Control } kind = Handshake;
    // The connection: a socket descriptor on POSIX, a pipe handle on Windows.
    intptr_t handle = -1;
    // Windows: the event that wakes the connection's thread.
    void* wake = nullptr;
    std::deque<std::vector<uint8_t>> out;
    bool closeAfterFlush = false;
    int64_t deadlineMs = 0;  // closed when idle until then; listeners never
    // A client that has not taken its last reply is not read: what it sends
    // waits in its connection, not in our memory.
    bool Throttled() const { return kind != Listener && !out.empty(); }
};

// Largest frame taken from a client.
inline constexpr size_t kMaxPacket = 16u << 20;

int64_t NowMs();

// Value of `key` in section [Deployment] of an ini file (first occurrence,
// case-insensitive names); none when the file or the key is missing.
std::optional<std::string> ReadDeployValue(const std::string& iniPath, const char* key);

}  // namespace zavik::zvekd
