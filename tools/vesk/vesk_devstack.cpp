#include "vesk_devstack.h"
#include "vesk_devfs.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vesk_commands.h"
#include "vesk_common.h"

namespace vesk {

namespace {

// Folders below the root, as the library maps the machine's locations.
const char* const kTree[] = {"etc/zavik",  "var/lib", "usr", "opt", "run/zavik/pipe",
                             "srv/zavik/Public/Desktop", "srv/zavik/Public/Documents",
                             "srv/zavik/Public/Templates", "var/log/zavik-dev"};

constexpr const char* kStateDir = "var/lib/zavik-dev";
constexpr const char* kKeyDir = "var/lib/zavik-dev/keys";

struct DevKey {
    const char* file;
    uint32_t type;
    uint32_t algorithm;
};
// Loading order matters: the last key of a type becomes its current key, so
// AES encrypts new files while the others stay loaded for older files.
const DevKey kKeys[] = {
    {"enterprise-sm4.key", VESK_KEY_ENTERPRISE, VESK_ALG_SM4},
    {"encryption-seal.key", VESK_KEY_ENCRYPTION, VESK_ALG_SEAL},
    {"encryption-rc4.key", VESK_KEY_ENCRYPTION, VESK_ALG_RC4},
    {"encryption-sm4.key", VESK_KEY_ENCRYPTION, VESK_ALG_SM4},
    {"encryption-aes.key", VESK_KEY_ENCRYPTION, VESK_ALG_AES},
};

struct Peer {
    const char* name;    // executable name
    const char* subdir;  // its folder in the build tree (tools/<subdir>)
    const char* embedded;
};

#ifndef ZAVIK_PEER_ZVEKD
#define ZAVIK_PEER_ZVEKD ""
#endif
#ifndef ZAVIK_PEER_TRAYD
#define ZAVIK_PEER_TRAYD ""
#endif
#ifndef ZAVIK_PEER_AUTHD
#define ZAVIK_PEER_AUTHD ""
#endif

const Peer kDriver{"zvekd", "zvekd", ZAVIK_PEER_ZVEKD};
const Peer kTray{"zavik-trayd", "trayd", ZAVIK_PEER_TRAYD};
const Peer kAuth{"zavik-authd", "authd", ZAVIK_PEER_AUTHD};
const Peer* const kPeers[] = {&kDriver, &kTray, &kAuth};

// Daemons started by this process, for the signal handler.
volatile sig_atomic_t g_startedCount = 0;
pid_t g_started[8];

void StopStarted(int signo) {
    for (sig_atomic_t i = 0; i < g_startedCount; ++i) kill(g_started[i], SIGTERM);
    signal(signo, SIG_DFL);
    raise(signo);
}

std::string Join(const std::string& root, const std::string& rel) { return root + "/" + rel; }

bool IsExecutable(const std::string& path) {
    return !path.empty() && StatPath(path).regular && access(path.c_str(), X_OK) == 0;
}

std::string ExeDir() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string exe(buf, static_cast<size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}

// The peer's executable: ZAVIK_PEER_DIR, then an installed layout (beside
// vesk, or libexec), then the build tree this vesk was built in (its
// recorded path, or the sibling folder tools/<subdir>).
std::string FindPeer(const Peer& peer) {
    if (&peer == &kDriver && !DevFsMounts().empty()) return FindFsDriver();
    std::vector<std::string> candidates;
    if (const char* dir = std::getenv("ZAVIK_PEER_DIR"); dir && *dir)
        candidates.push_back(std::string(dir) + "/" + peer.name);
    std::string exeDir = ExeDir();
    candidates.push_back(exeDir + "/" + peer.name);
    candidates.push_back(exeDir + "/../libexec/zavik/" + peer.name);
    candidates.push_back(peer.embedded);
    candidates.push_back(exeDir + "/../" + peer.subdir + "/" + peer.name);
    for (const auto& c : candidates)
        if (IsExecutable(c)) return c;
    return "";
}

std::string PidFile(const std::string& root, const Peer& peer) {
    return Join(root, std::string("run/zavik/") + peer.name + ".pid");
}

std::string ReplyFile(const std::string& root) { return Join(root, std::string(kStateDir) + "/tray-reply.txt"); }
std::string RulesFile(const std::string& root) { return Join(root, std::string(kStateDir) + "/auth-rules.txt"); }

std::string ReadyPath(const std::string& root, const Peer& peer) {
    if (&peer == &kDriver) return Join(root, "run/zavik/ZvekPort");
    if (&peer == &kTray) return Join(root, "run/zavik/pipe/CtxTrayIconPipe" + CurrentAccount());
    return Join(root, "etc/zavik/ServerInfo.ini");
}

// The peer's socket file appears at bind(), a moment before it accepts
// connections; it is ready once the library's own request gets through.
bool Answers(const Peer& peer) {
    if (&peer == &kDriver) {
        uint32_t value = 0;
        return VESK_CALL_EXPORT(VeskGetValue, &value) != VESK_E_PORT_CONNECT;
    }
    if (&peer == &kTray) {
        uint32_t loggedIn = 0;
        return VESK_CALL_EXPORT(VeskLoginCheck, &loggedIn) != VESK_E_PIPE;
    }
    return true;  // the server writes its address only after listen()
}

std::vector<std::string> PeerArgs(const std::string& root, const Peer& peer) {
    std::vector<std::string> args{"--root", root};
    if (&peer == &kDriver) {
        for (const auto& folder : DevFsMounts()) args.insert(args.end(), {"--mount", folder});
    }
    if (&peer == &kTray) {
        args.insert(args.end(), {"--account", CurrentAccount(), "--reply-file", ReplyFile(root)});
    } else if (&peer == &kAuth) {
        args.insert(args.end(), {"--rules", RulesFile(root), "--port", "0"});
    }
    return args;
}

// A process is gone when it no longer exists or is a zombie.
bool Alive(pid_t pid) {
    if (pid <= 0) return false;
    int status = 0;
    waitpid(pid, &status, WNOHANG);  // reaps our own children; harmless otherwise
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::string stat;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'Z';
}

// The process is the named peer serving this root, so a pid file left
// behind after a reboot never makes us signal a stranger.
bool IsOurPeer(pid_t pid, const Peer& peer, const std::string& root) {
    std::string cmdline;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline)) return false;
    std::vector<std::string> argv;
    size_t start = 0;
    for (size_t i = 0; i <= cmdline.size(); ++i) {
        if (i == cmdline.size() || cmdline[i] == '\0') {
            if (i > start) argv.push_back(cmdline.substr(start, i - start));
            start = i + 1;
        }
    }
    if (argv.empty()) return false;
    std::string exe = argv[0].substr(argv[0].rfind('/') + 1);
    if (exe != peer.name && !(&peer == &kDriver && exe == "zvekfs")) return false;
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--root" && argv[i + 1] == root) return true;
    return false;
}

pid_t ReadPid(const std::string& file) {
    std::string text;
    if (!ReadWholeFile(file, text)) return 0;
    long pid = std::strtol(text.c_str(), nullptr, 10);
    return pid > 0 && pid < INT_MAX ? static_cast<pid_t>(pid) : 0;
}

pid_t RunningPeer(const std::string& root, const Peer& peer) {
    pid_t pid = ReadPid(PidFile(root, peer));
    return Alive(pid) && IsOurPeer(pid, peer, root) ? pid : 0;
}

// Starts the peer detached from our terminal and our output pipes (a test
// reading vesk's output must see end of file when vesk exits).
pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& logFile) {
    std::vector<std::string> all{exe};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    signal(SIGPIPE, SIG_DFL);
    execv(exe.c_str(), argv.data());
    _exit(127);
}

bool WaitFor(const std::function<bool()>& ready, pid_t pid, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (ready()) return true;
        if (pid > 0 && !Alive(pid)) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

std::string HexText(const std::string& bytes) { return HexBytes(bytes.data(), bytes.size()); }

// Printable ASCII without '=' ';' '#' or blanks, so the ini reader keeps it whole.
std::string RandomAscii(size_t count) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.+*!";
    constexpr size_t kAlphabet = sizeof alphabet - 1;
    std::string out;
    // Bytes at or above the largest multiple of the alphabet size are drawn
    // again, so that every character is equally likely.
    while (out.size() < count) {
        std::string bytes = RandomBytes(count, false);
        if (bytes.empty()) return "";
        for (unsigned char b : bytes) {
            if (out.size() == count) break;
            if (b < 256 - 256 % kAlphabet) out.push_back(alphabet[b % kAlphabet]);
        }
    }
    return out;
}

bool Prepare(const std::string& root, std::string& error) {
    for (const char* dir : kTree) {
        if (!MakeDirs(Join(root, dir))) { error = "cannot create " + Join(root, dir); return false; }
    }
    for (const char* dir : {kStateDir, kKeyDir}) {
        if (!MakeDirs(Join(root, dir), 0700) || chmod(Join(root, dir).c_str(), 0700) != 0) {
            error = "cannot create " + Join(root, dir);
            return false;
        }
    }
    // Settings and keys are made once: files encrypted in this root stay
    // readable for as long as it exists.
    std::string deploy = Join(root, "etc/zavik/ZavikDeploy.ini");
    if (!StatPath(deploy).exists) {
        std::string aesIv = RandomBytes(16, false), sm4Iv = RandomBytes(16, false);
        std::string configKey = RandomAscii(32), privKey = RandomAscii(6), context = RandomBytes(4, true);
        if (aesIv.empty() || sm4Iv.empty() || configKey.empty() || privKey.empty() || context.empty()) {
            error = "cannot generate random settings";
            return false;
        }
        uint32_t ctx;
        std::memcpy(&ctx, context.data(), 4);
        std::string text = "; development stack settings, generated by vesk dev up\n[Deployment]\n"
                           "AesIv=" + HexText(aesIv) + "\nSm4Iv=" + HexText(sm4Iv) + "\nConfigKey=" + configKey +
                           "\nPrivRangeKey=" + privKey + "\nListenerContext=" + Hex32(ctx) +
                           "\nAnsiCodePage=65001\n";
        bool ok = WriteOwnerOnly(deploy, text);
        std::fill(text.begin(), text.end(), '\0');
        std::fill(configKey.begin(), configKey.end(), '\0');
        if (!ok) { error = "cannot write " + deploy; return false; }
    }
    std::string vercon = Join(root, "etc/zavik/ZavikVerCon.ini");
    if (!StatPath(vercon).exists &&
        !WritePlain(vercon, "; new headers carry the driver user's check mode;\n"
                            "; authorization files may be decrypted with the server's consent\n"
                            "[ZvekVersion]\nPrivMode=1\n[ContextMenu]\nShowDecAuth=1\n")) {
        error = "cannot write " + vercon;
        return false;
    }
    if (!WritePlain(Join(root, "run/zavik/console-user"), CurrentAccount() + "\n")) {
        error = "cannot write the console-user file";
        return false;
    }
    for (const auto& key : kKeys) {
        std::string path = Join(root, std::string(kKeyDir) + "/" + key.file);
        if (StatPath(path).exists) continue;
        std::string bytes = RandomBytes(DefaultKeyLength(key.algorithm), true);
        bool ok = !bytes.empty() && WriteOwnerOnly(path, bytes);
        std::fill(bytes.begin(), bytes.end(), '\0');
        if (!ok) { error = "cannot write " + path; return false; }
    }
    if (!StatPath(ReplyFile(root)).exists && !WritePlain(ReplyFile(root), DefaultTrayReply())) {
        error = "cannot write " + ReplyFile(root);
        return false;
    }
    if (!StatPath(RulesFile(root)).exists &&
        !WritePlain(RulesFile(root), "# USER MINORID allow | deny CODE | refuse; first match wins\n" +
                                         CurrentAccount() + " * allow\n* * deny 1080\n")) {
        error = "cannot write " + RulesFile(root);
        return false;
    }
    return true;
}

// Keys, user identity and (for a fresh driver) path lists.
bool LoadDriver(const std::string& root, bool freshDriver, std::string& error) {
    ResultCode code = VESK_CALL_EXPORT(VeskDelAllKey);
    if (code != 0) { error = "clearing keys: " + DescribeCode(code); return false; }
    for (const auto& key : kKeys) {
        std::string path = Join(root, std::string(kKeyDir) + "/" + key.file);
        std::string bytes;
        if (!ReadWholeFile(path, bytes) || bytes.empty()) { error = "cannot read " + path; return false; }
        code = VESK_CALL_EXPORT(VeskInsertKey, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()), key.type, key.algorithm);
        std::fill(bytes.begin(), bytes.end(), '\0');
        if (code != 0) { error = std::string("loading ") + key.file + ": " + DescribeCode(code); return false; }
    }
    UserInfo info{};
    std::string account = CurrentAccount();
    std::memcpy(info.accountName, account.data(), std::min(account.size(), sizeof info.accountName - 1));
    info.checkMode = VESK_CHECK_EVERYBODY;
    code = VESK_CALL_EXPORT(VeskInsertUserInfo, &info);
    if (code != 0) { error = "user identity: " + DescribeCode(code); return false; }
    if (freshDriver) {
        // The not-redirected list cannot be cleared, so lists go to a fresh
        // driver only; re-running up does not send them twice.
        ResultCode lists[] = {VESK_CALL_EXPORT(VeskInsertRdPath), VESK_CALL_EXPORT(VeskInsertNotRdPath),
                              VESK_CALL_EXPORT(VeskInsertNotEncPath)};
        for (ResultCode c : lists) {
            // A library without the path-list exports still serves files.
            if (c == kNotBuilt) continue;
            if (c != 0 && c != VESK_E_NO_PATH_LIST) { error = "path lists: " + DescribeCode(c); return false; }
        }
    }
    return true;
}

// Whoever can write the stack's root decides its settings and keys (a
// planted AesIv turns every document decrypted there into garbage). A root
// is adopted only when it is ours and writable by us alone, and every folder
// above it belongs to us or to root and lets nobody else rename what it
// holds (writable by others only with the sticky bit, as /tmp). The root is
// used by its resolved name, so no link can be turned elsewhere later.
bool AdoptableRoot(const std::string& root, std::string& resolved, std::string& error) {
    char buffer[PATH_MAX];
    if (realpath(root.c_str(), buffer) == nullptr) {
        error = "cannot resolve " + root + ": " + std::strerror(errno);
        return false;
    }
    resolved = buffer;
    const uid_t me = geteuid();
    auto refuse = [&](const std::string& path, const std::string& why) {
        error = "refusing the root " + resolved + ": " + path + " " + why;
        return false;
    };
    for (std::string path = resolved;; path = path.substr(0, path.rfind('/'))) {
        const std::string shown = path.empty() ? "/" : path;
        struct stat st {};
        if (lstat(shown.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(shown, "is not a folder");
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (path == resolved) {
            if (st.st_uid != me) return refuse(shown, "belongs to uid " + std::to_string(st.st_uid));
            if (othersWrite) return refuse(shown, "is writable by group or others");
        } else {
            if (st.st_uid != me && st.st_uid != 0) return refuse(shown, "belongs to uid " + std::to_string(st.st_uid));
            if (othersWrite && (st.st_mode & S_ISVTX) == 0) return refuse(shown, "is writable by group or others");
        }
        if (path.empty()) break;
    }
    // What an earlier, looser root may have received from someone else.
    for (const char* rel : {"etc/zavik/ZavikDeploy.ini", kStateDir, kKeyDir}) {
        struct stat st {};
        if (lstat(Join(resolved, rel).c_str(), &st) != 0) continue;
        if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || S_ISLNK(st.st_mode)) {
            return refuse(Join(resolved, rel), "is not ours alone");
        }
    }
    return true;
}

bool MissingRoot(const std::string& rootArg, const char* command) {
    if (!rootArg.empty()) return false;
    Out().Error(std::string("dev ") + command + ": no home folder for the default root; give --root DIR");
    return true;
}

std::string ShellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    return out + "'";
}

// The resolved name when the folder exists, so that up, down and status
// agree with the root that up adopted.
std::string Absolute(const std::string& path) {
    char resolved[PATH_MAX];
    if (!path.empty() && realpath(path.c_str(), resolved) != nullptr) return resolved;
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

void StopStartedDaemonsOnSignal(bool armed) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signo, armed ? StopStarted : SIG_DFL);
}

std::string DefaultDevRoot() {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return std::string(state) + "/zavik/dev";
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env == '/') home = env;
    // Never a folder shared by every user, such as /tmp: whoever makes it
    // first would own the stack.
    if (home.empty()) {
        if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') home = pw->pw_dir;
    }
    if (home.empty()) return "";
    return home + "/.local/state/zavik/dev";
}

std::string TrayReplyText(const std::string& account, uint32_t flags, int level, int departmentId,
                          const std::string& departmentName) {
    // Fields 2 and 5 are the tray's own; the 0x01 byte stands for an empty value.
    const std::string sep = "\r\n";
    return account + sep + "\x01" + sep + std::to_string(flags) + sep + std::to_string(level) + sep + "\x01" +
           sep + std::to_string(departmentId) + sep + departmentName + sep;
}

std::string DefaultTrayReply() { return TrayReplyText(CurrentAccount(), 0x20000, 3, 1, "Dev"); }

bool WriteTrayReply(const std::string& root, const std::string& text) {
    // Replace atomically: the tray re-reads the file on every connection.
    std::string tmp = ReplyFile(root) + ".new";
    return WritePlain(tmp, text) && rename(tmp.c_str(), ReplyFile(root).c_str()) == 0;
}

DevUpResult DevUp(const std::string& rootArg, bool announce) {
    DevUpResult result;
    std::string error;
    if (MissingRoot(rootArg, "up")) {
        result.exitCode = kExitFailed;
        return result;
    }
    std::string asGiven = Absolute(rootArg);
    std::string root;
    if (!MakeDirs(asGiven, 0700) || !AdoptableRoot(asGiven, root, error) || !Prepare(root, error)) {
        Out().Error("dev up: " + (error.empty() ? "cannot create " + asGiven : error));
        result.exitCode = kExitFailed;
        return result;
    }
    setenv("ZAVIK_ROOT", root.c_str(), 1);
    bool freshDriver = false;
    for (const Peer* peer : kPeers) {
        pid_t pid = RunningPeer(root, *peer);
        if (pid != 0) {
            Out().Error(std::string("dev up: ") + peer->name + " already running (pid " + std::to_string(pid) + ")");
            continue;
        }
        std::string exe = FindPeer(*peer);
        if (exe.empty()) {
            Out().Error(std::string("dev up: cannot find ") + peer->name + " (build it, or set ZAVIK_PEER_DIR)");
            result.exitCode = kExitFailed;
            return result;
        }
        std::string ready = ReadyPath(root, *peer);
        // A stale socket or server address would look ready before the peer is.
        unlink(ready.c_str());
        pid = Spawn(exe, PeerArgs(root, *peer), Join(root, std::string("var/log/zavik-dev/") + peer->name + ".log"));
        if (pid < 0) {
            Out().Error(std::string("dev up: cannot start ") + peer->name + ": " + std::strerror(errno));
            result.exitCode = kExitFailed;
            return result;
        }
        result.startedAny = true;
        if (g_startedCount < 8) {
            g_started[g_startedCount] = pid;
            g_startedCount = g_startedCount + 1;
        }
        if (!WritePlain(PidFile(root, *peer), std::to_string(pid) + "\n")) {
            Out().Error("dev up: cannot write " + PidFile(root, *peer));
        }
        if (!WaitFor([&] { return StatPath(ready).exists && Answers(*peer); }, pid, 10000)) {
            Out().Error(std::string("dev up: ") + peer->name + " did not come up; see " +
                        Join(root, std::string("var/log/zavik-dev/") + peer->name + ".log"));
            result.exitCode = kExitFailed;
            return result;
        }
        if (peer == &kDriver) freshDriver = true;
        Out().Error(std::string("dev up: started ") + peer->name + " (pid " + std::to_string(pid) + ", " + exe + ")");
    }
    if (!LoadDriver(root, freshDriver, error)) {
        Out().Error("dev up: " + error);
        result.exitCode = kExitFailed;
        return result;
    }
    // The file-system driver serves plain views only with a mode set.
    if (!DevFsMounts().empty()) VESK_CALL_EXPORT(VeskSetEnMode, 1u);
    if (announce) {
        if (Out().json) Out().Object(Json{{"root", root}, {"environment", "export ZAVIK_ROOT=" + ShellQuote(root)}});
        else Out().Line("export ZAVIK_ROOT=" + ShellQuote(root));
    }
    return result;
}

int DevDown(const std::string& rootArg, bool quiet) {
    if (MissingRoot(rootArg, "down")) return kExitFailed;
    std::string root = Absolute(rootArg);
    bool failed = false;
    // Reverse order: clients of the driver go first.
    for (int i = 2; i >= 0; --i) {
        const Peer& peer = *kPeers[i];
        std::string pidFile = PidFile(root, peer);
        pid_t pid = ReadPid(pidFile);
        if (pid == 0) continue;
        if (Alive(pid) && IsOurPeer(pid, peer, root)) {
            kill(pid, SIGTERM);
            if (!WaitFor([&] { return !Alive(pid); }, 0, 5000)) {
                kill(pid, SIGKILL);
                WaitFor([&] { return !Alive(pid); }, 0, 2000);
            }
            if (Alive(pid)) {
                Out().Error(std::string("dev down: ") + peer.name + " (pid " + std::to_string(pid) + ") did not stop");
                failed = true;
                continue;
            }
            if (!quiet) Out().Error(std::string("dev down: stopped ") + peer.name + " (pid " + std::to_string(pid) + ")");
        }
        unlink(pidFile.c_str());
        // The peer removes its socket when it stops cleanly; a killed one may not.
        if (&peer != &kAuth) unlink(ReadyPath(root, peer).c_str());
    }
    return failed ? kExitFailed : kExitOk;
}

int DevStatus(const std::string& rootArg) {
    if (MissingRoot(rootArg, "status")) return kExitFailed;
    std::string root = Absolute(rootArg);
    setenv("ZAVIK_ROOT", root.c_str(), 1);
    bool allRunning = true;
    Json peers = Json::array();
    for (const Peer* peer : kPeers) {
        pid_t pid = RunningPeer(root, *peer);
        bool ready = pid != 0 && StatPath(ReadyPath(root, *peer)).exists;
        allRunning &= ready;
        peers.push_back({{"name", peer->name}, {"running", pid != 0}, {"pid", pid}, {"ready", ready}});
        if (!Out().json) {
            std::string line = std::string(peer->name) + ":";
            line.resize(14, ' ');
            Out().Line(line + (pid ? "running (pid " + std::to_string(pid) + ")" + (ready ? "" : ", not ready")
                                   : std::string("not running")));
        }
    }
    UserInfo info{};
    ResultCode userCode = allRunning ? VESK_CALL_EXPORT(VeskGetUserInfo, &info) : static_cast<ResultCode>(VESK_E_PORT_CONNECT);
    uint32_t loggedIn = 0;
    ResultCode loginCode = allRunning ? VESK_CALL_EXPORT(VeskLoginCheck, &loggedIn) : static_cast<ResultCode>(VESK_E_PIPE);
    if (Out().json) {
        Json j;
        j["root"] = root;
        j["running"] = allRunning;
        j["peers"] = peers;
        if (userCode == 0) j["driverUser"] = AnsiField(info.accountName, sizeof info.accountName);
        if (loginCode == 0) j["loggedIn"] = loggedIn != 0;
        Out().Object(j);
    } else {
        Out().Line("root:         " + root);
        if (userCode == 0) Out().Line("driver user:  " + AnsiField(info.accountName, sizeof info.accountName));
        if (loginCode == 0) Out().Line(std::string("tray:         ") + (loggedIn ? "logged in" : "not logged in"));
        Out().Line(allRunning ? "stack: up" : "stack: down");
    }
    return allRunning ? kExitOk : kExitFailed;
}

void AddDevCommands(CLI::App& app, Action& action) {
    auto* dev = app.add_subcommand("dev", "The development stack: reference driver, tray and server");
    dev->require_subcommand(1);
    dev->footer(
        "DESCRIPTION\n"
        "  A sandbox root for machines without the product's own driver, tray and\n"
        "  authorization server. 'up' creates ROOT with generated deployment settings\n"
        "  and keys (one per algorithm for encryption, one enterprise key), starts the\n"
        "  reference daemons, loads keys, user identity and path lists, and prints the\n"
        "  environment line:  eval \"$(vesk dev up)\". Re-running 'up' reuses a running\n"
        "  stack. 'down' stops what 'up' started; 'status' shows it.\n"
        "  ROOT defaults to ${XDG_STATE_HOME:-~/.local/state}/zavik/dev.\n\n" + ExitStatusHelp());
    auto root = std::make_shared<std::string>(DefaultDevRoot());
    for (const char* name : {"up", "down", "status"}) {
        auto* cmd = dev->add_subcommand(name, std::string(name) == "up"     ? "Start the stack (or reuse it)"
                                              : std::string(name) == "down" ? "Stop the stack"
                                                                            : "Show the stack's state");
        cmd->add_option("--root", *root, "Stack root folder");
        if (std::string(name) == "up") AddDevFsOption(cmd);
        std::string which = name;
        cmd->callback([&action, root, which] {
            action = [root, which]() -> int {
                if (which == "up") return DevUp(*root, true).exitCode;
                if (which == "down") return DevDown(*root, false);
                return DevStatus(*root);
            };
        });
    }
}

}  // namespace vesk
