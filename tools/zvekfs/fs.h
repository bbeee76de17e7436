// The file system of one mount: a low-level FUSE server over the protected
// folder it was mounted on (reached through a descriptor opened before the
// mount). Every encrypted file has two inodes, one per view, and each lookup
// picks the caller's: with one inode per file the page cache would hand one
// caller's pages to the other.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "policy.h"

struct fuse_session;

namespace zavik::zvekfs {

// Listener events (payload: u32 event, u32 process id, UTF-8 path, NUL).
enum Event : uint32_t {
    kEventNoKey = 1,           // a plain view refused: the driver lacks the header's key
    kEventUntrustedWrite = 2,  // a write into an encrypted file by an untrusted process refused
    kEventBadHeader = 3,       // a plain view refused: the header's CRC does not verify
    kEventNoHeader = 4,        // a new file to be encrypted could not get a header
};

struct MountOptions {
    std::string path;  // the protected folder, mounted over itself
    int rootFd = -1;   // that folder, opened before the mount
    Policy* policy = nullptr;
    // Sends one listener message; may be empty.
    std::function<void(const std::vector<uint8_t>& payload)> report;
    unsigned maxThreads = 16;
};

class Mount {
public:
    explicit Mount(MountOptions options);
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount();

    // Creates the session and mounts. False with a reason.
    bool Start(std::string* error);
    // Serves requests until Unmount (blocks).
    int Serve();
    // Detaches the mount, which ends Serve.
    void Unmount();

    struct State;

private:
    State* state_;
};

}  // namespace zavik::zvekfs
