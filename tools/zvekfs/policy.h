// What the port's commands tell the file system: keys by check value, the
// trusted processes (each held by a pidfd, so a reused pid is not trusted),
// the path lists that decide which new files are encrypted, and whether
// plain views are on at all.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zavik::zvekfs {

struct ContentKey {
    uint32_t algorithm = 0;
    uint32_t keyType = 0;
    std::vector<uint8_t> bytes;
    ~ContentKey();  // wipes the bytes
};

struct NotEncEntry {
    uint32_t type = 0;
    std::string extension;  // without a leading dot
    std::string path;
};

// The process (thread group) of a thread id; none when it is gone.
std::optional<pid_t> ThreadGroupOf(pid_t tid);

// Path list matching, as the driver applies it to a new file's full path.
bool PathUnder(const std::string& path, const std::string& folder);
bool NotEncrypted(const std::string& path, const std::vector<NotEncEntry>& entries);

class Policy {
public:
    Policy() = default;
    Policy(const Policy&) = delete;
    Policy& operator=(const Policy&) = delete;
    ~Policy();

    // One successful port command (command word + payload).
    void OnCommand(const std::vector<uint8_t>& message);

    // Whether the thread `tid` belongs to a live trusted process.
    bool IsTrusted(pid_t tid);
    // Plain views are served (not suspended, mode not 0).
    bool ViewsOn() const;
    // The key a header names: check value, algorithm and length must match.
    std::shared_ptr<const ContentKey> KeyFor(uint32_t checkValue, uint32_t algorithm, uint32_t length) const;
    // Whether a trusted process's new file at `path` is to be encrypted.
    bool EncryptNew(const std::string& path) const;

private:
    void Trust(pid_t pid);

    mutable std::mutex mutex_;
    bool suspended_ = false;
    uint32_t mode_ = 0;
    std::vector<std::shared_ptr<const ContentKey>> keys_;  // insertion order
    std::map<pid_t, int> trusted_;                          // tgid -> pidfd
    std::vector<std::string> rdPaths_, notRdPaths_;
    std::vector<NotEncEntry> notEnc_;
};

}  // namespace zavik::zvekfs
