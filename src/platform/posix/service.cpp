// Service manager and registry emulation. The service record and its
// registry values live in folders below ROOT/etc/zavik/services/ that keep
// the Windows names (one folder per key, a "values" file of
// "Name=REG_TYPE:data" lines); starting spawns the image path as a daemon
// and records its pid in ROOT/run/zavik/<name>.pid.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/platform.h"
#include "platform/posix/posix_util.h"

namespace zavik::platform {
namespace {

namespace fs = std::filesystem;

// Keeps services and registry keys as folders on disk and gives callers numbered handles that
// stand for a name or a folder. ScmOpen comes first, since it creates the services folder and its
// handle is needed to create or open a service; the registry calls need only RegCreateSubKey.
// Configuration passes through ReadValue and WriteValue, so ServiceStart finds the image path that
// ServiceCreate stored. The running state is not held in memory: it is worked out from the pid
// file and /proc, so another process can stop what this one started. The last error holds either a
// winerror code or an errno.
constexpr uint32_t kStopWaitMs = 5000;

enum class Kind { Scm, Service, Reg };

// Holds no descriptor, so closing a handle only forgets the entry and leaves the service or key as
// it is. Closing the manager handle does not affect service handles opened through it.
struct Handle {
    Kind kind;
    std::string name;  // service name, or the key's folder
};

// Guards g_handles and g_next. It is held just for the lookup, insertion or removal, not during
// file access.
std::mutex g_mutex;
std::map<intptr_t, Handle> g_handles;
// Ids start at 1 and are not reused, so 0 is not a valid handle and a closed id cannot come to
// mean a newer object.
intptr_t g_next = 1;

intptr_t AddHandle(Kind kind, std::string name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    intptr_t id = g_next++;
    g_handles.emplace(id, Handle{kind, std::move(name)});
    return id;
}

// The kind must match as well as the id, so a registry key passed as a service is refused. The
// name is copied out under the lock because another thread may close the handle right after.
bool FindHandle(intptr_t id, Kind kind, std::string* name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(id);
    if (it == g_handles.end() || it->second.kind != kind) return false;
    if (name != nullptr) *name = it->second.name;
    return true;
}

using posix::Fail;

// UTF-8 of a name or value. An unpaired surrogate is kept in its
// three-byte form rather than refused, so every name maps to one folder.
std::string ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // Joins a surrogate pair and steps over its second half. D83D DE00 gives 0x10000 +
            // (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        posix::AppendUtf8(cp, out);
    }
    return out;
}

// A name that stays one folder below its parent.
bool ValidComponent(const std::string& name) {
    // "values" is taken by the file that holds a key's values, so a subkey of that name would
    // collide with it.
    if (name.empty() || name == "." || name == ".." || name == "values") return false;
    // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and
    // fail the control character test.
    for (unsigned char c : name) {
        if (c < 0x20 || c == '/' || c == '\\') return false;
    }
    return true;
}

std::string ServicesFolder() { return RootPath() + "/etc/zavik/services"; }
std::string RunFolder() { return RootPath() + "/run/zavik"; }
std::string PidFile(const std::string& service) { return RunFolder() + "/" + service + ".pid"; }

// Lines "Name=TYPE:data" of a key folder, in file order.
std::vector<std::string> ReadValueLines(const std::string& folder) {
    // A missing values file yields an empty list, which is how a newly created key looks before
    // its first WriteValue.
    std::vector<std::string> lines;
    std::ifstream in(folder + "/values");
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

bool ReadValue(const std::string& folder, const std::string& name, std::string* type, std::string* data) {
    for (const auto& line : ReadValueLines(folder)) {
        size_t eq = line.find('=');
        // The search for the colon starts at the equals sign, so a colon inside the name does no
        // harm. "ImagePath=REG_EXPAND_SZ:/opt/a:b" gives the type REG_EXPAND_SZ and the data
        // "/opt/a:b", as later colons belong to the data.
        size_t colon = line.find(':', eq == std::string::npos ? 0 : eq);
        if (eq == std::string::npos || colon == std::string::npos) continue;
        if (!EqualNoCaseAscii(line.substr(0, eq), name)) continue;
        if (type != nullptr) *type = line.substr(eq + 1, colon - eq - 1);
        if (data != nullptr) *data = line.substr(colon + 1);
        return true;
    }
    return false;
}

// Replaces or appends one value; the file is replaced whole by a rename.
bool WriteValue(const std::string& folder, const std::string& name, const std::string& type,
                const std::string& data) {
    // An equals sign in the name or a line break in either text would be read back as a different
    // entry, so such input is refused before the file is touched.
    if (name.find('=') != std::string::npos || name.find_first_of("\r\n") != std::string::npos ||
        data.find_first_of("\r\n") != std::string::npos) {
        return Fail(winerror::kInvalidParameter);
    }
    std::vector<std::string> lines = ReadValueLines(folder);
    std::string entry = name + "=" + type + ":" + data;
    bool replaced = false;
    for (auto& line : lines) {
        size_t eq = line.find('=');
        // Names match without regard to ASCII case, as in ReadValue. The whole line is replaced,
        // so the type and the spelling of the name change along with the data.
        if (eq != std::string::npos && EqualNoCaseAscii(line.substr(0, eq), name)) {
            line = entry;
            replaced = true;
        }
    }
    if (!replaced) lines.push_back(entry);
    std::string text;
    for (const auto& line : lines) text += line + "\n";
    // The temporary sits in the same folder because rename cannot cross file systems. Readers of
    // "values" therefore see the old content or the complete new one.
    std::string temp = folder + "/values.tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Fail(errno);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int error = errno;
            close(fd);
            unlink(temp.c_str());
            return Fail(error);
        }
        done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0) {
        int error = errno;
        unlink(temp.c_str());
        return Fail(error);
    }
    if (rename(temp.c_str(), (folder + "/values").c_str()) != 0) {
        int error = errno;
        unlink(temp.c_str());
        return Fail(error);
    }
    return true;
}

// Missing parents are created too, and a folder that already exists is a success.
bool MakeFolders(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return Fail(ec.value());
    return true;
}

// Process `pid` is alive (not a zombie) and, when `startTime` is known, is
// the process that was started then, not a later one with a reused pid.
bool ProcessAlive(pid_t pid, unsigned long long startTime, unsigned long long* actualStart = nullptr) {
    if (pid <= 0) return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // parsing starts after the last one. The first field behind it is the state, field 3.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    fields >> state;
    if (state == "Z" || state == "X" || state == "x") return false;
    std::string skip;
    // Skipping these 18 fields leads to field 22, the start time. A pid together with its start
    // time identifies one process even after the pid is reused.
    for (int i = 0; i < 18; ++i) fields >> skip;  // fields 4 to 21
    unsigned long long start = 0;
    fields >> start;
    // Reported before the comparison, so the caller gets it even on a mismatch. It is left alone
    // when the process is missing or dead.
    if (actualStart != nullptr) *actualStart = start;
    return startTime == 0 || start == startTime;
}

bool ReadPidFile(const std::string& service, pid_t* pid, unsigned long long* startTime) {
    std::ifstream in(PidFile(service));
    long long value = 0;
    unsigned long long start = 0;
    // Only the pid is required. A file without a second number gives a start time of 0, which
    // ProcessAlive takes as unknown and does not compare.
    if (!(in >> value)) return false;
    in >> start;
    *pid = static_cast<pid_t>(value);
    *startTime = start;
    return true;
}

bool ServiceRunning(const std::string& service, pid_t* pid) {
    unsigned long long start = 0;
    return ReadPidFile(service, pid, &start) && ProcessAlive(*pid, start);
}

// Fixed-size message from the forked processes to the caller. It is far smaller than PIPE_BUF, so
// records written by the two processes do not mix.
struct SpawnRecord {
    int32_t kind;  // 'P' pid of the daemon, 'E' errno of a failed start
    int32_t value;
};

void WriteRecord(int fd, int32_t kind, int32_t value) {
    SpawnRecord record{kind, value};
    ssize_t ignored = write(fd, &record, sizeof record);
    (void)ignored;
}

// Double fork: the daemon is its own session leader, has no terminal and no
// inherited descriptors, and is reparented away from the caller. No shell.
bool SpawnDaemon(const std::string& image, pid_t* out) {
    int fds[2];
    // Close-on-exec is what signals success: a working execv closes the daemon's write end, and
    // the caller then reads end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) return Fail(errno);
    pid_t child = fork();
    if (child < 0) {
        int error = errno;
        close(fds[0]);
        close(fds[1]);
        return Fail(error);
    }
    if (child == 0) {
        close(fds[0]);
        // A freshly forked child is not a process group leader, which setsid requires. The second
        // fork then leaves the daemon in the new session without leading it, so it cannot pick up
        // a controlling terminal by opening one.
        if (setsid() < 0) {
            WriteRecord(fds[1], 'E', errno);
            _exit(1);
        }
        pid_t daemon = fork();
        if (daemon < 0) {
            WriteRecord(fds[1], 'E', errno);
            _exit(1);
        }
        if (daemon > 0) {
            WriteRecord(fds[1], 'P', daemon);
            // _exit skips exit handlers and stdio buffers copied from the caller, which would
            // otherwise run or be flushed a second time. The forked code keeps to plain system
            // calls because locks held by other threads at the fork stay locked in the child.
            _exit(0);
        }
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            if (null > 2) close(null);
        }
        // Marks descriptors from 3 up as close-on-exec instead of closing them, since the pipe
        // must stay usable to report a failed execv.
        syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        if (chdir("/") != 0) {
            // Keep the inherited folder.
        }
        // The signal mask survives execv. If the caller had SIGTERM blocked, the daemon would
        // inherit that and ServiceStop could not end it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // The stored image path is the whole program name: it is not split at spaces, and the
        // daemon gets no arguments.
        char* argv[] = {const_cast<char*>(image.c_str()), nullptr};
        execv(image.c_str(), argv);
        WriteRecord(fds[1], 'E', errno);
        _exit(127);
    }
    // The caller's own write end must be closed first, or the read loop below would never see end
    // of file.
    close(fds[1]);
    int status = 0;
    // Reaps the intermediate child so that it does not stay a zombie. The daemon is not a child of
    // the caller and is not waited for.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t daemon = -1;
    int error = 0;
    SpawnRecord record{};
    // Reads to end of file because the pid and an execv error can arrive in either order. A start
    // that fails in execv sends both, and the error wins below.
    for (;;) {
        ssize_t n = read(fds[0], &record, sizeof record);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof record)) break;
        if (record.kind == 'P') daemon = record.value;
        if (record.kind == 'E') error = record.value;
    }
    close(fds[0]);
    if (error != 0) return Fail(error);
    // No record at all means the intermediate child died before it could report.
    if (daemon <= 0) return Fail(ECHILD);
    *out = daemon;
    return true;
}

}  // namespace

bool ScmOpen(ServiceHandle* out) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (out == nullptr) return Fail(winerror::kInvalidParameter);
    if (!MakeFolders(ServicesFolder())) return false;
    *out = AddHandle(Kind::Scm, {});
    return true;
}

bool ServiceCreate(ServiceHandle scm, const ServiceConfig& config, ServiceHandle* out) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (!FindHandle(scm, Kind::Scm, nullptr)) return Fail(winerror::kInvalidHandle);
    if (out == nullptr) return Fail(winerror::kInvalidParameter);
    std::string name = ToUtf8(config.name);
    if (!ValidComponent(name)) return Fail(winerror::kInvalidName);
    std::string folder = ServicesFolder() + "/" + name;
    // mkdir both tests for and claims the name in one step, so two creators cannot both succeed.
    // It makes one level only and relies on ScmOpen for the parent.
    if (mkdir(folder.c_str(), 0755) != 0) return Fail(errno == EEXIST ? kErrorServiceExists : errno);
    std::string dependencies;
    for (const auto& dependency : config.dependencies) {
        // Adds a backslash and the digit 0 as two characters, not a zero byte. Dependencies A and
        // B are stored as A\0B on one line.
        if (!dependencies.empty()) dependencies += "\\0";
        dependencies += ToUtf8(dependency);
    }
    bool written = WriteValue(folder, "Type", "REG_DWORD", std::to_string(config.serviceType)) &&
                   WriteValue(folder, "Start", "REG_DWORD", std::to_string(config.startType)) &&
                   WriteValue(folder, "ErrorControl", "REG_DWORD", std::to_string(config.errorControl)) &&
                   WriteValue(folder, "ImagePath", "REG_EXPAND_SZ", ToUtf8(config.imagePath)) &&
                   WriteValue(folder, "DisplayName", "REG_SZ", ToUtf8(config.displayName)) &&
                   (config.loadOrderGroup.empty() ||
                    WriteValue(folder, "Group", "REG_SZ", ToUtf8(config.loadOrderGroup))) &&
                   (dependencies.empty() || WriteValue(folder, "DependOnService", "REG_MULTI_SZ", dependencies));
    if (!written) {
        // Removing the half-written folder lets a retry succeed instead of meeting
        // kErrorServiceExists. The error is saved first, so the caller learns why the write
        // failed.
        int error = LastError();
        std::error_code ec;
        fs::remove_all(folder, ec);
        return Fail(error);
    }
    *out = AddHandle(Kind::Service, name);
    return true;
}

bool ServiceOpen(ServiceHandle scm, const char16_t* name, ServiceHandle* out) {
    if (faults::Hit(faults::Point::Service)) return false;
    if (!FindHandle(scm, Kind::Scm, nullptr)) return Fail(winerror::kInvalidHandle);
    if (name == nullptr || out == nullptr) return Fail(winerror::kInvalidParameter);
    std::string service = ToUtf8(name);
    if (!ValidComponent(service)) return Fail(winerror::kInvalidName);
    std::string type;
    // The Type value marks a folder as a service. A key folder made by RegCreateSubKey has none
    // until one is set, so it does not open as a service.
    if (!ReadValue(ServicesFolder() + "/" + service, "Type", &type, nullptr)) {
        return Fail(winerror::kServiceDoesNotExist);
    }
    *out = AddHandle(Kind::Service, service);
    return true;
}

bool ServiceStart(ServiceHandle service) {
    if (faults::Hit(faults::Point::Service)) return false;
    std::string name;
    if (!FindHandle(service, Kind::Service, &name)) return Fail(winerror::kInvalidHandle);
    std::string image;
    if (!ReadValue(ServicesFolder() + "/" + name, "ImagePath", nullptr, &image) || image.empty()) {
        return Fail(winerror::kFileNotFound);
    }
    pid_t pid = 0;
    if (ServiceRunning(name, &pid)) return Fail(kErrorServiceRunning);
    if (!MakeFolders(RunFolder())) return false;
    if (!SpawnDaemon(image, &pid)) return false;
    unsigned long long start = 0;
    // Called for the start time alone, with 0 so that nothing is compared. If the daemon has
    // already gone, start stays 0. The file then holds a line such as "4321 98765".
    ProcessAlive(pid, 0, &start);
    std::string text = std::to_string(pid) + " " + std::to_string(start) + "\n";
    std::string temp = PidFile(name) + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        close(fd);
        // Without a pid file the service is merely untracked; the temporary goes either way.
        if (n == static_cast<ssize_t>(text.size())) (void)rename(temp.c_str(), PidFile(name).c_str());
        unlink(temp.c_str());
    }
    return true;
}

bool ServiceStop(ServiceHandle service) {
    if (faults::Hit(faults::Point::Service)) return false;
    std::string name;
    if (!FindHandle(service, Kind::Service, &name)) return Fail(winerror::kInvalidHandle);
    pid_t pid = 0;
    unsigned long long start = 0;
    // A stale pid file is removed here, so a leftover from a crashed daemon is cleared by the
    // first stop.
    if (!ReadPidFile(name, &pid, &start) || !ProcessAlive(pid, start)) {
        unlink(PidFile(name).c_str());
        return Fail(winerror::kServiceNotActive);
    }
    if (kill(pid, SIGTERM) != 0) return Fail(errno == EPERM ? winerror::kAccessDenied : errno);
    // Polls every 20 ms, at most 250 times for the 5000 ms limit. Comparing the start time ends
    // the wait even if the pid is reused meanwhile. On a timeout the pid file stays, so the stop
    // can be tried again.
    for (uint32_t waited = 0; ProcessAlive(pid, start); waited += 20) {
        if (waited >= kStopWaitMs) return Fail(winerror::kServiceRequestTimeout);
        usleep(20 * 1000);
    }
    unlink(PidFile(name).c_str());
    return true;
}

bool ServiceDelete(ServiceHandle service) {
    if (faults::Hit(faults::Point::Service)) return false;
    std::string name;
    if (!FindHandle(service, Kind::Service, &name)) return Fail(winerror::kInvalidHandle);
    std::error_code ec;
    // The registry key goes with the service, subkeys included.
    if (fs::remove_all(ServicesFolder() + "/" + name, ec) == static_cast<std::uintmax_t>(-1) || ec) {
        return Fail(ec ? ec.value() : EIO);
    }
    pid_t pid = 0;
    // Deleting does not stop a running daemon. Its pid file is kept in that case, and ServiceStop
    // still works through the open handle because it needs only the name.
    if (!ServiceRunning(name, &pid)) unlink(PidFile(name).c_str());
    return true;
}

void ServiceClose(ServiceHandle handle) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(handle);
    // Registry handles share the map and are left for RegClose; an unknown or already closed id is
    // ignored.
    if (it != g_handles.end() && it->second.kind != Kind::Reg) g_handles.erase(it);
}

bool RegCreateSubKey(const char16_t* subKey, RegKey* out) {
    if (faults::Hit(faults::Point::Registry)) return false;
    if (subKey == nullptr || out == nullptr) return Fail(winerror::kInvalidParameter);
    static const std::string kPrefix = "SYSTEM\\CurrentControlSet\\Services\\";
    std::string key = ToUtf8(subKey);
    // The prefix is compared without regard to case, and at least one character must follow it.
    // Keys elsewhere in the registry are refused as access denied.
    if (key.size() <= kPrefix.size() || !EqualNoCaseAscii(key.substr(0, kPrefix.size()), kPrefix)) {
        return Fail(winerror::kAccessDenied);
    }
    std::string folder = ServicesFolder();
    std::string rest = key.substr(kPrefix.size());
    size_t begin = 0;
    for (;;) {
        size_t end = rest.find('\\', begin);
        std::string part = rest.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        // A doubled or trailing backslash yields an empty part and fails here. Folders are created
        // only after the loop, so a bad name leaves nothing behind. A rest of "Zavik\Instances"
        // becomes the folder services/Zavik/Instances.
        if (!ValidComponent(part)) return Fail(winerror::kInvalidName);
        folder += "/" + part;
        if (end == std::string::npos) break;
        begin = end + 1;
    }
    if (!MakeFolders(folder)) return false;
    *out = AddHandle(Kind::Reg, folder);
    return true;
}

bool RegSetString(RegKey key, const char16_t* name, const char16_t* value) {
    if (faults::Hit(faults::Point::Registry)) return false;
    std::string folder;
    if (!FindHandle(key, Kind::Reg, &folder)) return Fail(winerror::kInvalidHandle);
    if (name == nullptr || value == nullptr) return Fail(winerror::kInvalidParameter);
    return WriteValue(folder, ToUtf8(name), "REG_SZ", ToUtf8(value));
}

bool RegSetDword(RegKey key, const char16_t* name, uint32_t value) {
    if (faults::Hit(faults::Point::Registry)) return false;
    std::string folder;
    if (!FindHandle(key, Kind::Reg, &folder)) return Fail(winerror::kInvalidHandle);
    if (name == nullptr) return Fail(winerror::kInvalidParameter);
    // The number is stored as decimal text, so 16 is written as "REG_DWORD:16".
    return WriteValue(folder, ToUtf8(name), "REG_DWORD", std::to_string(value));
}

bool RegFlush(RegKey key) {
    if (faults::Hit(faults::Point::Registry)) return false;
    // Every value is already on disk: WriteValue syncs before its rename.
    if (!FindHandle(key, Kind::Reg, nullptr)) return Fail(winerror::kInvalidHandle);
    return true;
}

void RegClose(RegKey key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(key);
    if (it != g_handles.end() && it->second.kind == Kind::Reg) g_handles.erase(it);
}

}  // namespace zavik::platform
