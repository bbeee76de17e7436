/*
 * Turns the command messages of the driver port into the state that answers three questions:
 * whether a process is trusted, which key fits a header, and whether a new file is to be
 * encrypted. OnCommand parses a message and changes the switches, keys, process table and path
 * lists; the queries IsTrusted, ViewsOn, KeyFor and EncryptNew read them. One mutex guards that
 * shared state, so commands and queries may come from different threads. Processes are remembered
 * by pidfd as well as by pid, because the kernel reuses pids.
 */
#include "policy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "driver/port.h"
#include "platform/port_wire.h"

namespace zavik::zvekfs {
namespace {


// UTF-16LE (as the port carries paths) to UTF-8; unpaired surrogates become U+FFFD.
std::string Utf8FromWire(const uint8_t* bytes, size_t size) {
    std::string out;
    // A trailing odd byte is ignored, since each step needs two whole bytes.
    for (size_t i = 0; i + 1 < size; i += 2) {
        uint32_t unit = bytes[i] | (bytes[i + 1] << 8);
        uint32_t cp = unit;
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < size) {
            uint32_t low = bytes[i + 2] | (bytes[i + 3] << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                // A valid pair takes four bytes: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
                // 0x1F600, written below as F0 9F 98 80. The extra step skips the low half, which
                // would otherwise be read again as unpaired.
                cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                i += 2;
            } else {
                cp = 0xFFFD;
            }
        } else if (unit >= 0xD800 && unit < 0xE000) {
            // Reached by a low surrogate with no high one before it, or by a high one at the very
            // end of the input.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Folder entries compare without trailing separators; "" matches nothing.
std::string Folder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Folds ASCII letters only, so the result doesn't depend on the locale and UTF-8 sequences pass
// unchanged.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Compares only the text after the last dot: "/d/x.tar.gz" matches "gz" but not "tar.gz". A dot
// before the last slash belongs to a folder name, so "/a.b/c" has no extension.
bool HasExtension(const std::string& path, const std::string& extension) {
    if (extension.empty()) return false;
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
    return Lower(path.substr(dot + 1)) == Lower(extension);
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Signal 0 delivers nothing and only checks the target. Any failure counts as gone.
bool PidfdAlive(int pidfd) { return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

// The volatile pointer keeps the compiler from dropping these writes as dead stores to memory
// about to be freed.
ContentKey::~ContentKey() {
    volatile uint8_t* p = bytes.data();
    for (size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
}

// Reads the Tgid line of the proc status entry, so a thread id and its process id give the same
// answer. Empty when the id is not positive or the entry cannot be read.
std::optional<pid_t> ThreadGroupOf(pid_t tid) {
    if (tid <= 0) return std::nullopt;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(tid));
    FILE* file = std::fopen(path, "re");
    if (file == nullptr) return std::nullopt;
    char line[256];
    std::optional<pid_t> tgid;
    while (std::fgets(line, sizeof line, file) != nullptr) {
        int value = 0;
        if (std::sscanf(line, "Tgid: %d", &value) == 1) {
            tgid = value;
            break;
        }
    }
    std::fclose(file);
    return tgid;
}

bool PathUnder(const std::string& path, const std::string& folder) {
    std::string f = Folder(folder);
    if (f.empty()) return false;
    if (f == "/") return !path.empty() && path[0] == '/';
    // The character after the prefix must be a separator: "/data/ab" starts with "/data/a" but is
    // not beneath it.
    return path.compare(0, f.size(), f) == 0 && (path.size() == f.size() || path[f.size()] == '/');
}

// One matching entry is enough. Type 0 tests the folder, type 2 the folder and the extension
// together, and every other type the extension alone.
bool NotEncrypted(const std::string& path, const std::vector<NotEncEntry>& entries) {
    for (const NotEncEntry& entry : entries) {
        switch (entry.type) {
            case 0:
                if (PathUnder(path, entry.path)) return true;
                break;
            case 2:
                if (PathUnder(path, entry.path) && HasExtension(path, entry.extension)) return true;
                break;
            default:
                if (HasExtension(path, entry.extension)) return true;
                break;
        }
    }
    return false;
}

Policy::~Policy() {
    for (auto& [pid, fd] : trusted_) close(fd);
}

// Runs with mutex_ already held by OnCommand, so it must not lock again.
void Policy::Trust(pid_t pid) {
    // A thread id names its process; a pid that is already gone is not trusted.
    std::optional<pid_t> tgid = ThreadGroupOf(pid);
    if (!tgid) return;
    int fd = PidfdOpen(*tgid);
    if (fd < 0) return;
    auto it = trusted_.find(*tgid);
    if (it != trusted_.end()) {
        // A repeated insert replaces the descriptor, as the pid may now name a newer process than
        // the old one refers to.
        close(it->second);
        it->second = fd;
    } else {
        trusted_[*tgid] = fd;
    }
}

void Policy::OnCommand(const std::vector<uint8_t>& message) {
    if (message.size() < 4) return;
    const uint32_t command = GetLe32(message.data());
    const uint8_t* payload = message.data() + 4;
    const size_t size = message.size() - 4;
    // Reads the index-th 32-bit word of the payload, or 0 when the payload is too short; arg(2)
    // needs 12 bytes.
    auto arg = [&](size_t index) { return size >= 4 * (index + 1) ? GetLe32(payload + 4 * index) : 0u; };
    std::lock_guard<std::mutex> lock(mutex_);
    switch (command) {
        case kCmdSuspend: suspended_ = true; break;
        case kCmdResume: suspended_ = false; break;
        case kCmdSetEnMode: mode_ = arg(0); break;
        case kCmdInsertKey: {
            uint32_t length = arg(2);
            // The size test comes first because size - 12 is unsigned and would wrap on a short
            // payload.
            if (size < 12 || size - 12 != length) break;
            auto key = std::make_shared<ContentKey>();
            key->algorithm = arg(0);
            key->keyType = arg(1);
            key->bytes.assign(payload + 12, payload + 12 + length);
            keys_.push_back(std::move(key));
            break;
        }
        case kCmdDelAllKey: keys_.clear(); break;
        case kCmdInsertProc: Trust(static_cast<pid_t>(arg(0))); break;
        case kCmdInsertRdPath:
        case kCmdInsertNotRdPath: {
            if (size < 4 || size - 4 != arg(0)) break;
            auto& list = command == kCmdInsertRdPath ? rdPaths_ : notRdPaths_;
            list.push_back(Utf8FromWire(payload + 4, size - 4));
            break;
        }
        case kCmdClearRdPath: rdPaths_.clear(); break;
        case kCmdInsertNotEncPath: {
            // Layout: type, extension length in bytes, 20 bytes of extension, path length at
            // offset 28, path from offset 32. An extension length above 20 would read into the
            // path length.
            if (size < 32 || size - 32 != arg(7) || arg(1) > 20) break;
            NotEncEntry entry;
            entry.type = arg(0);
            entry.extension = Utf8FromWire(payload + 8, arg(1));
            // HasExtension compares text without the dot, so ".docx" has to be stored as "docx" to
            // match.
            if (!entry.extension.empty() && entry.extension[0] == '.') entry.extension.erase(0, 1);
            entry.path = Utf8FromWire(payload + 32, arg(7));
            notEnc_.push_back(std::move(entry));
            break;
        }
        case kCmdClearNotEncPath: notEnc_.clear(); break;
        default: break;
    }
}

bool Policy::IsTrusted(pid_t tid) {
    std::optional<pid_t> tgid = ThreadGroupOf(tid);
    if (!tgid) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = trusted_.find(*tgid);
        if (it == trusted_.end()) return false;
        if (!PidfdAlive(it->second)) {
            // The process is gone: its pid may already belong to another one.
            close(it->second);
            trusted_.erase(it);
            return false;
        }
    }
    // An exiting process has no executable any more: fail closed.
    char path[64];
    char target[16];
    std::snprintf(path, sizeof path, "/proc/%d/exe", static_cast<int>(*tgid));
    // Only success matters, so a target cut to 16 bytes is fine.
    return readlink(path, target, sizeof target) > 0;
}

bool Policy::ViewsOn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return !suspended_ && mode_ != 0;
}

// Searches from the newest key back, so a later insert wins over an earlier one that also fits.
// The shared pointer keeps a key alive for its user even after kCmdDelAllKey empties the list.
std::shared_ptr<const ContentKey> Policy::KeyFor(uint32_t checkValue, uint32_t algorithm,
                                                 uint32_t length) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
        const ContentKey& key = **it;
        if (key.algorithm == algorithm && key.bytes.size() == length &&
            KeyCheckValue(key.bytes.data(), static_cast<uint32_t>(key.bytes.size())) == (checkValue & 0xFFFF) &&
            (checkValue >> 16) == 0) {
            return *it;
        }
    }
    return nullptr;
}

// Exclusions win over inclusions: with "/data" redirected and "/data/tmp" excluded, "/data/tmp/a"
// stays plain, while "/data/b" is encrypted unless a not-encrypted entry matches it.
bool Policy::EncryptNew(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (suspended_ || mode_ == 0) return false;
    bool redirected = false;
    for (const auto& folder : rdPaths_) redirected = redirected || PathUnder(path, folder);
    if (!redirected) return false;
    for (const auto& folder : notRdPaths_) {
        if (PathUnder(path, folder)) return false;
    }
    return !NotEncrypted(path, notEnc_);
}

}  // namespace zavik::zvekfs
