/*
 * Sets up a root folder with generated settings and keys, runs three daemons on it, and stops,
 * inspects or edits that stack. Going up vets the root, fills in missing files, starts each absent
 * daemon and waits for it, then loads keys and identity into the driver. State between runs lives
 * in files below the root: pid files, key files, the tray's reply and the name of the current key.
 * Within a run, ZAVIK_ROOT has to be set before the library is asked about the stack. Command-line
 * callbacks store an action for the caller to run after parsing.
 */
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

// Down and status take the presence of this folder as the sign that a root holds a stack. It and
// the key folder are kept at mode 0700.
constexpr const char* kStateDir = "var/lib/zavik-dev";
constexpr const char* kKeyDir = "var/lib/zavik-dev/keys";

// One key of the stack. The file name is relative to kKeyDir and also labels the key in an
// exported key file, so renaming one here makes older exports and existing roots unreadable to
// this code.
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

// A daemon of the stack. The functions below tell the peers apart by address (&peer == &kDriver),
// so pass references to the three constants and not copies, which would match none of the special
// cases.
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
// Start order: the driver first, then the tray and the server. DevDown walks the same array
// backwards from index 2, so that index has to follow when a peer is added.
const Peer* const kPeers[] = {&kDriver, &kTray, &kAuth};

// Daemons started by this process, for the signal handler.
volatile sig_atomic_t g_startedCount = 0;
// Slots below g_startedCount are valid. A pid beyond the eighth is not recorded, and the handler
// then leaves that daemon running.
pid_t g_started[8];

// Runs as a signal handler, so it keeps to kill, signal and raise, which are allowed there.
// Restoring the default action and raising the signal again makes the process end by that signal,
// and its parent sees the true cause.
void StopStarted(int signo) {
    for (sig_atomic_t i = 0; i < g_startedCount; ++i) kill(g_started[i], SIGTERM);
    signal(signo, SIG_DFL);
    raise(signo);
}

std::string Join(const std::string& root, const std::string& rel) { return root + "/" + rel; }

// The regular-file test is needed because access() with X_OK also succeeds on a folder that may be
// searched.
bool IsExecutable(const std::string& path) {
    return !path.empty() && StatPath(path).regular && access(path.c_str(), X_OK) == 0;
}

// readlink() does not end the buffer with a zero byte, so the length n delimits the name.
// /usr/bin/vesk gives /usr/bin; when the link cannot be read, the current folder stands in.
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
    // With folders to mount, zvekfs takes the driver's place. If it is missing the result is empty
    // and DevUp stops with an error; there is no fallback to zvekd.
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

// Named after the peer and not after the executable, so zvekfs is recorded in zvekd.pid as well.
// Whichever driver is running, RunningPeer and DevDown find it by the same file.
std::string PidFile(const std::string& root, const Peer& peer) {
    return Join(root, std::string("run/zavik/") + peer.name + ".pid");
}

std::string ReplyFile(const std::string& root) { return Join(root, std::string(kStateDir) + "/tray-reply.txt"); }
std::string RulesFile(const std::string& root) { return Join(root, std::string(kStateDir) + "/auth-rules.txt"); }

// The file whose appearance shows that a peer is coming up. DevUp removes it before the start and
// waits for it afterwards; the tray's name contains the account, so it differs between users of
// one root.
std::string ReadyPath(const std::string& root, const Peer& peer) {
    if (&peer == &kDriver) return Join(root, "run/zavik/ZvekPort");
    if (&peer == &kTray) return Join(root, "run/zavik/pipe/CtxTrayIconPipe" + CurrentAccount());
    return Join(root, "etc/zavik/ServerInfo.ini");
}

// The peer's socket file appears at bind(), a moment before it accepts
// connections; it is ready once the library's own request gets through.
bool Answers(const Peer& peer) {
    // Any code other than the failed connection counts as an answer, even another error: the
    // question is whether somebody is listening, not whether the request succeeds. The same holds
    // for the tray below, which is ready even when nobody is logged in.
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
    // IsOurPeer later looks for exactly this pair in the process's command line. Without it a
    // running daemon would not be recognized, and neither status nor down would find it.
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
    // Zero or a negative number would make kill() address a whole process group instead of one
    // process. ReadPid gives 0 for an unusable pid file, so this case does occur.
    if (pid <= 0) return false;
    int status = 0;
    waitpid(pid, &status, WNOHANG);  // reaps our own children; harmless otherwise
    // Signal 0 tests for existence without sending anything. EPERM means that the process exists
    // but belongs to another user, so it goes on to the zombie test.
    if (kill(pid, 0) != 0 && errno != EPERM) return false;
    std::string stat;
    if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    // The program name stands in parentheses and may itself contain one, hence the search from the
    // end. In '812 (zvekd) Z 1' the last ')' is at index 10 and the state letter at 12. A line too
    // short to hold the state counts as alive.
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
    // Arguments in cmdline are separated by zero bytes. The loop runs one step past the end, so a
    // last argument without its zero byte is closed too; empty arguments are dropped.
    for (size_t i = 0; i <= cmdline.size(); ++i) {
        if (i == cmdline.size() || cmdline[i] == '\0') {
            if (i > start) argv.push_back(cmdline.substr(start, i - start));
            start = i + 1;
        }
    }
    if (argv.empty()) return false;
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
    std::string exe = argv[0].substr(argv[0].rfind('/') + 1);
    if (exe != peer.name && !(&peer == &kDriver && exe == "zvekfs")) return false;
    // The root is compared as text. Callers pass it through Absolute first, which yields the
    // resolved spelling that DevUp handed to the daemon.
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == "--root" && argv[i + 1] == root) return true;
    return false;
}

// Returns 0 for a missing file, for text that does not start with a number, and for values outside
// 1 to INT_MAX - 1. Callers treat 0 as 'no process'.
pid_t ReadPid(const std::string& file) {
    std::string text;
    if (!ReadWholeFile(file, text)) return 0;
    long pid = std::strtol(text.c_str(), nullptr, 10);
    return pid > 0 && pid < INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// A pid is reported after both tests: the process lives, and its command line names this peer and
// this root. DevUp starts the peer again when either fails.
pid_t RunningPeer(const std::string& root, const Peer& peer) {
    pid_t pid = ReadPid(PidFile(root, peer));
    return Alive(pid) && IsOurPeer(pid, peer, root) ? pid : 0;
}

// Starts the peer detached from our terminal and our output pipes (a test
// reading vesk's output must see end of file when vesk exits).
pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const std::string& logFile) {
    std::vector<std::string> all{exe};
    // argv points into the strings of all, which therefore must not change before execv. The exe
    // itself is argv[0], the name IsOurPeer compares.
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // A new session takes the daemon away from the terminal, so a Ctrl-C meant for vesk does not
    // reach it.
    setsid();
    int in = open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier starts in the log; a new log is readable by its owner
    // alone. If the log cannot be opened, the daemon keeps the inherited output.
    int out = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in >= 0) dup2(in, 0);
    if (out >= 0) {
        dup2(out, 1);
        dup2(out, 2);
    }
    // Closes what the child inherited, including pipe ends of the caller and the two descriptors
    // just duplicated. Their copies on 0 to 2 remain.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // Handlers fall back to the default at exec by themselves, but an ignored SIGPIPE would be
    // passed on to the daemon.
    signal(SIGPIPE, SIG_DFL);
    execv(exe.c_str(), argv.data());
    // _exit and not exit: the child holds a copy of the parent's output buffers and exit handlers,
    // and those must not run twice. WaitFor notices the dead child and ends early.
    _exit(127);
}

// Polls every 20 ms, so 10000 ms allow about 500 tries; time spent inside ready() is not counted.
// A pid above 0 names a process whose death ends the wait early, while 0 turns that check off, as
// DevDown needs when death is the very thing it waits for.
bool WaitFor(const std::function<bool()>& ready, pid_t pid, int timeoutMs) {
    for (int waited = 0; waited < timeoutMs; waited += 20) {
        if (ready()) return true;
        // One last look, since the condition may have become true between the first test and the
        // end of the process.
        if (pid > 0 && !Alive(pid)) return ready();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ready();
}

std::string HexText(const std::string& bytes) { return HexBytes(bytes.data(), bytes.size()); }

// Printable ASCII without '=' ';' '#' or blanks, so the ini reader keeps it whole.
std::string RandomAscii(size_t count) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.+*!";
    // The terminating zero of the literal is left out, which leaves 68 characters.
    constexpr size_t kAlphabet = sizeof alphabet - 1;
    std::string out;
    // Bytes at or above the largest multiple of the alphabet size are drawn
    // again, so that every character is equally likely.
    while (out.size() < count) {
        std::string bytes = RandomBytes(count, false);
        if (bytes.empty()) return "";
        for (unsigned char b : bytes) {
            if (out.size() == count) break;
            // With 68 characters 256 % 68 is 52, so bytes 0 to 203 are accepted and 204 to 255
            // dropped. Byte 70 gives index 2, the letter C. Without the limit the first 52
            // characters would turn up more often than the rest.
            if (b < 256 - 256 % kAlphabet) out.push_back(alphabet[b % kAlphabet]);
        }
    }
    return out;
}

// Can run on each 'up': settings, keys, tray reply and rules are written when absent and otherwise
// left alone. A failure stops at the first problem with its text in error; what was made before
// stays and is picked up by the next run.
bool Prepare(const std::string& root, std::string& error, bool& madeKeys) {
    for (const char* dir : kTree) {
        if (!MakeDirs(Join(root, dir))) { error = "cannot create " + Join(root, dir); return false; }
    }
    for (const char* dir : {kStateDir, kKeyDir}) {
        // MakeDirs may find a folder that already exists with a wider mode, so chmod sets 0700 in
        // either case.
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
        // Copied bytewise because the string's buffer need not be aligned for a uint32_t.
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
    // Unlike the files around it this one is rewritten each time, so it names the account that ran
    // 'up' last.
    if (!WritePlain(Join(root, "run/zavik/console-user"), CurrentAccount() + "\n")) {
        error = "cannot write the console-user file";
        return false;
    }
    for (const auto& key : kKeys) {
        std::string path = Join(root, std::string(kKeyDir) + "/" + key.file);
        // A key that exists is kept. Replacing it would make the files encrypted with it
        // unreadable.
        if (StatPath(path).exists) continue;
        std::string bytes = RandomBytes(DefaultKeyLength(key.algorithm), true);
        bool ok = !bytes.empty() && WriteOwnerOnly(path, bytes);
        // Makes DevUp print its advice to keep a copy of the keys.
        madeKeys = true;
        std::fill(bytes.begin(), bytes.end(), '\0');
        if (!ok) { error = "cannot write " + path; return false; }
    }
    if (!StatPath(ReplyFile(root)).exists && !WritePlain(ReplyFile(root), DefaultTrayReply())) {
        error = "cannot write " + ReplyFile(root);
        return false;
    }
    // The first match wins, so the account's own allow line has to stand above the line that
    // denies everybody else.
    if (!StatPath(RulesFile(root)).exists &&
        !WritePlain(RulesFile(root), "# USER MINORID allow | deny CODE | refuse; first match wins\n" +
                                         CurrentAccount() + " * allow\n* * deny 1080\n")) {
        error = "cannot write " + RulesFile(root);
        return false;
    }
    return true;
}

std::string CurrentKeyFile(const std::string& root) { return Join(root, std::string(kStateDir) + "/current-key"); }

// The encryption algorithm whose key is current ('encrypt --alg' records it).
uint32_t RecordedCurrent(const std::string& root) {
    // Falls back to AES when the file is missing, holds an unknown name, or names an algorithm
    // without a default key length. The trailing newline written by MakeDevKeyCurrentIn is trimmed
    // first, because the parser gets the bare name.
    std::string text;
    uint32_t alg = VESK_ALG_AES;
    if (ReadWholeFile(CurrentKeyFile(root), text)) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        uint32_t parsed = 0;
        if (ParseAlgorithm(text, parsed) && DefaultKeyLength(parsed) != 0) alg = parsed;
    }
    return alg;
}

// The stack's keys in loading order: the recorded current encryption key last.
std::vector<DevKey> LoadOrder(const std::string& root) {
    // Two passes over kKeys: first all but the current encryption key, then that key alone. With
    // SM4 recorded the order is enterprise-sm4, seal, rc4, aes, encryption-sm4. The enterprise key
    // stays in front although it is SM4 too, because the type is compared as well.
    uint32_t current = RecordedCurrent(root);
    std::vector<DevKey> out;
    for (const auto& key : kKeys)
        if (!(key.type == VESK_KEY_ENCRYPTION && key.algorithm == current)) out.push_back(key);
    for (const auto& key : kKeys)
        if (key.type == VESK_KEY_ENCRYPTION && key.algorithm == current) out.push_back(key);
    return out;
}

// Keys, user identity and (for a fresh driver) path lists.
bool LoadDriver(const std::string& root, bool freshDriver, std::string& error) {
    // Starts from an empty driver even if it was already running, so the loading order, and with
    // it the current key, comes out the same on each run. A failure further down leaves the driver
    // with the keys loaded so far.
    ResultCode code = VESK_CALL_EXPORT(VeskDelAllKey);
    if (code != 0) { error = "clearing keys: " + DescribeCode(code); return false; }
    for (const auto& key : LoadOrder(root)) {
        std::string path = Join(root, std::string(kKeyDir) + "/" + key.file);
        std::string bytes;
        if (!ReadWholeFile(path, bytes) || bytes.empty()) { error = "cannot read " + path; return false; }
        code = VESK_CALL_EXPORT(VeskInsertKey, reinterpret_cast<const uint8_t*>(bytes.data()),
                                static_cast<uint32_t>(bytes.size()), key.type, key.algorithm);
        // Overwritten before the result is looked at, so that the key bytes are cleared on the
        // failure path too.
        std::fill(bytes.begin(), bytes.end(), '\0');
        if (code != 0) { error = std::string("loading ") + key.file + ": " + DescribeCode(code); return false; }
    }
    UserInfo info{};
    std::string account = CurrentAccount();
    // Copies at most one byte less than the field holds. The structure was zeroed above, so a long
    // account name is cut but still ends with a zero byte.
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
            // The absence of a path list is accepted, and any other failure stops the load. All
            // three calls have been made by then, so an error in the first does not keep the
            // others from being sent.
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
    // Succeeds for an existing folder alone, which is why DevUp creates the root first. From here
    // on resolved is the name to use, and the checks below apply to it.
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
    // Walks up to the top: /home/u/dev, /home/u, /home, then the empty string, which is shown and
    // tested as /. The root itself falls under the stricter first branch, the folders above it
    // under the second.
    for (std::string path = resolved;; path = path.substr(0, path.rfind('/'))) {
        const std::string shown = path.empty() ? "/" : path;
        struct stat st {};
        // lstat() does not follow links, so a component replaced by a link after realpath() is
        // refused as not being a folder.
        if (lstat(shown.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return refuse(shown, "is not a folder");
        const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        if (path == resolved) {
            if (st.st_uid != me) return refuse(shown, "belongs to uid " + std::to_string(st.st_uid));
            if (othersWrite) return refuse(shown, "is writable by group or others");
        } else {
            if (st.st_uid != me && st.st_uid != 0) return refuse(shown, "belongs to uid " + std::to_string(st.st_uid));
            // In a sticky folder users can rename or remove just their own entries, so a mode like
            // that of /tmp is accepted although others may write there.
            if (othersWrite && (st.st_mode & S_ISVTX) == 0) return refuse(shown, "is writable by group or others");
        }
        if (path.empty()) break;
    }
    // What an earlier, looser root may have received from someone else.
    for (const char* rel : {"etc/zavik/ZavikDeploy.ini", kStateDir, kKeyDir}) {
        struct stat st {};
        // A missing entry is no obstacle: Prepare creates it afterwards with the right owner and
        // mode.
        if (lstat(Join(resolved, rel).c_str(), &st) != 0) continue;
        // Because of lstat() a link is seen as itself and refused, wherever it points. Wrong owner
        // and write access for others are refused here even when the root has passed.
        if (st.st_uid != me || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || S_ISLNK(st.st_mode)) {
            return refuse(Join(resolved, rel), "is not ours alone");
        }
    }
    return true;
}

// Prints the error and returns true when there is no root to work on. Each command tests this
// before calling Absolute, which would turn an empty root into the current folder and place the
// stack there.
bool MissingRoot(const std::string& rootArg, const char* command) {
    if (!rootArg.empty()) return false;
    Out().Error(std::string("dev ") + command + ": no home folder for the default root; give --root DIR");
    return true;
}

// Makes the text one shell word, because the printed export line is meant for eval. A quote inside
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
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
    // A path that does not exist yet is made absolute by text alone: an absolute one is returned
    // unchanged, a relative one is put behind the current folder. DevUp has AdoptableRoot resolve
    // it again once the folder exists.
    char resolved[PATH_MAX];
    if (!path.empty() && realpath(path.c_str(), resolved) != nullptr) return resolved;
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

}  // namespace

// Arming installs StopStarted for the four signals that commonly end a command. Disarm once the
// daemons are meant to outlive this process; otherwise a later Ctrl-C takes them down.
void StopStartedDaemonsOnSignal(bool armed) {
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(signo, armed ? StopStarted : SIG_DFL);
}

// Tries XDG_STATE_HOME, then HOME, then the home folder in the password database. Relative values
// are ignored, since the root would then depend on the current folder. An empty result means there
// is no default, and MissingRoot reports it.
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

// Used without --root by down, status, user and export-keys, which work on a stack that is already
// there. 'up' and 'import-keys' can create a root and go straight to the default one, so an
// exported ZAVIK_ROOT does not steer them.
std::string StackRootFromEnvironment() {
    const char* root = std::getenv("ZAVIK_ROOT");
    return root && *root ? std::string(root) : DefaultDevRoot();
}

std::string KeyFolder(const std::string& root) { return Join(Absolute(root), kKeyDir); }

// Returns one entry for each key in kKeys, in that order. A missing or empty file leaves present
// at its default, so callers test that before using length and checkValue. The key bytes stay in
// here; the result carries a check value in their place.
std::vector<DevKeyInfo> DevKeys(const std::string& rootArg) {
    std::string root = Absolute(rootArg);
    std::vector<DevKeyInfo> out;
    uint32_t current = RecordedCurrent(root);
    for (const auto& key : kKeys) {
        DevKeyInfo info;
        info.file = Join(root, std::string(kKeyDir) + "/" + key.file);
        info.type = key.type;
        info.algorithm = key.algorithm;
        std::string bytes;
        if (ReadWholeFile(info.file, bytes) && !bytes.empty()) {
            info.present = true;
            info.length = bytes.size();
            info.checkValue = KeyCheckValue(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        }
        std::fill(bytes.begin(), bytes.end(), '\0');
        // There is a single enterprise key, so it counts as current without a record. Encryption
        // keys are compared with the recorded algorithm.
        info.current = key.type == VESK_KEY_ENTERPRISE || key.algorithm == current;
        out.push_back(info);
    }
    return out;
}

// Inserts the key once more, since the driver takes the last key of a type as the current one.
// Without a usable key file or a matching algorithm it returns 0 with error filled in, so callers
// have to look at error as well as at the code.
ResultCode MakeDevKeyCurrentIn(const std::string& rootArg, uint32_t algorithm, uint16_t& check, std::string& error) {
    std::string root = Absolute(rootArg);
    for (const auto& key : kKeys) {
        if (key.type != VESK_KEY_ENCRYPTION || key.algorithm != algorithm) continue;
        std::string path = Join(root, std::string(kKeyDir) + "/" + key.file);
        std::string bytes;
        if (!ReadWholeFile(path, bytes) || bytes.empty()) {
            error = "--alg needs the development stack's key " + path;
            return 0;
        }
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        check = KeyCheckValue(data, bytes.size());
        ResultCode code = VESK_CALL_EXPORT(VeskInsertKey, data, static_cast<uint32_t>(bytes.size()),
                                           static_cast<uint32_t>(VESK_KEY_ENCRYPTION), algorithm);
        std::fill(bytes.begin(), bytes.end(), '\0');
        // Recorded after the driver has accepted the key, so a refused change does not alter the
        // next 'up'.
        if (code == 0) {
            std::string name = AlgorithmName(algorithm);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Remembered, so that a later 'dev up' keeps this key current.
            WritePlain(CurrentKeyFile(root), name + "\n");
        }
        return code;
    }
    error = "the development stack has no encryption key for " + AlgorithmName(algorithm);
    return 0;
}

// Returns a description, or an empty string when nothing is wrong. A missing file counts as no
// problem, because Prepare writes a new one. DevUp stops on a problem before it starts anything;
// DevStatus shows it and fails.
std::string DeploymentProblem(const std::string& rootArg) {
    std::string path = Join(Absolute(rootArg), "etc/zavik/ZavikDeploy.ini");
    std::string text;
    if (!StatPath(path).exists) return "";
    if (!ReadWholeFile(path, text)) return path + ": cannot be read: " + OsReason(errno);
    // Asked before the scan for plain text, since encrypted bytes would fail that scan too and the
    // user would miss the hint on how to decrypt them. If the name cannot be converted or the call
    // fails, the scan below still decides.
    std::u16string w;
    uint32_t encrypted = 0;
    if (Utf8ToU16(path, w) && VESK_CALL_EXPORT(VeskIsEncryptFileExW, w.c_str(), &encrypted) == 0 && encrypted)
        return path + " is encrypted, so the library cannot read its settings; decrypt it with "
                      "'vesk decrypt " + path + "' while the stack is up, or restore it from a copy";
    // Tab, newline and carriage return are the accepted control characters. Bytes from 0x80 up are
    // refused, so even a comment with an accented letter makes the file count as unreadable.
    for (unsigned char c : text)
        if (c == 0 || (c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c >= 0x80)
            return path + " is not plain text; the library cannot read its settings";
    if (text.find("[Deployment]") == std::string::npos) return path + " has no [Deployment] section";
    return "";
}

// Builds the seven fields that DevUser reads back by position, each ended by CR LF. The default
// reply comes out as the account, 0x01, 131072, 3, 0x01, 1 and Dev. No field may contain a line
// break, or the later ones would shift.
std::string TrayReplyText(const std::string& account, uint32_t flags, int level, int departmentId,
                          const std::string& departmentName) {
    // Fields 2 and 5 are the tray's own; the 0x01 byte stands for an empty value.
    const std::string sep = "\r\n";
    return account + sep + "\x01" + sep + std::to_string(flags) + sep + std::to_string(level) + sep + "\x01" +
           sep + std::to_string(departmentId) + sep + departmentName + sep;
}

// Flag 0x20000 is the one CheckModeOfFlags turns into mode 1, everybody. That agrees with the
// check mode LoadDriver gives the driver's user.
std::string DefaultTrayReply() { return TrayReplyText(CurrentAccount(), 0x20000, 3, 1, "Dev"); }

bool WriteTrayReply(const std::string& root, const std::string& text) {
    // Replace atomically: the tray re-reads the file on every connection.
    std::string tmp = ReplyFile(root) + ".new";
    // The temporary file lies in the same folder, because rename() cannot move a file to another
    // file system. A failed write leaves the old reply in place.
    return WritePlain(tmp, text) && rename(tmp.c_str(), ReplyFile(root).c_str()) == 0;
}

// Brings the stack up, or completes one that is partly running. On failure exitCode is set and
// daemons already started are left running; startedAny tells the caller about them.
DevUpResult DevUp(const std::string& rootArg, bool announce) {
    DevUpResult result;
    std::string error;
    bool madeKeys = false;
    if (MissingRoot(rootArg, "up")) {
        result.exitCode = kExitFailed;
        return result;
    }
    std::string asGiven = Absolute(rootArg);
    std::string root;
    // The order counts: the folder must exist to be resolved, and nothing is written into it
    // before it has passed AdoptableRoot. error is still empty when MakeDirs was the step that
    // failed, hence the substitute text below.
    if (!MakeDirs(asGiven, 0700) || !AdoptableRoot(asGiven, root, error) || !Prepare(root, error, madeKeys)) {
        Out().Error("dev up: " + (error.empty() ? "cannot create " + asGiven : error));
        result.exitCode = kExitFailed;
        return result;
    }
    // Set before the daemons are forked, so they inherit it, and before the library calls that
    // follow in this process.
    setenv("ZAVIK_ROOT", root.c_str(), 1);
    if (std::string problem = DeploymentProblem(root); !problem.empty()) {
        Out().Error("dev up: " + problem);
        result.exitCode = kExitFailed;
        return result;
    }
    bool freshDriver = false;
    for (const Peer* peer : kPeers) {
        pid_t pid = RunningPeer(root, *peer);
        if (pid != 0) {
            Out().Error(std::string("dev up: ") + peer->name + " already running (pid " + std::to_string(pid) + ")");
            // A running peer is left as it is. If that is the driver, freshDriver stays false and
            // LoadDriver does not send the path lists again.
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
            // The slot is filled before the count grows. A signal arriving between the two
            // statements then finds no slot without a pid.
            g_started[g_startedCount] = pid;
            g_startedCount = g_startedCount + 1;
        }
        if (!WritePlain(PidFile(root, *peer), std::to_string(pid) + "\n")) {
            Out().Error("dev up: cannot write " + PidFile(root, *peer));
        }
        // The file is tested first, so the library does not try to connect before there is
        // something to connect to. Passing the pid ends the wait as soon as the daemon dies;
        // otherwise it gives up after about 10 seconds.
        if (!WaitFor([&] { return StatPath(ready).exists && Answers(*peer); }, pid, 10000)) {
            Out().Error(std::string("dev up: ") + peer->name + " did not come up; see " +
                        Join(root, std::string("var/log/zavik-dev/") + peer->name + ".log"));
            result.exitCode = kExitFailed;
            return result;
        }
        if (peer == &kDriver) freshDriver = true;
        Out().Error(std::string("dev up: started ") + peer->name + " (pid " + std::to_string(pid) + ", " + exe + ")");
    }
    // Runs even when all peers were up already, so a repeated 'up' reloads the keys and the user
    // identity into the running driver.
    if (!LoadDriver(root, freshDriver, error)) {
        Out().Error("dev up: " + error);
        result.exitCode = kExitFailed;
        return result;
    }
    // The file-system driver serves plain views only with a mode set.
    if (!DevFsMounts().empty()) VESK_CALL_EXPORT(VeskSetEnMode, 1u);
    if (madeKeys && !Out().quiet)
        Out().Error("dev up: new keys in " + Join(root, kKeyDir) +
                    " (owner-only); files encrypted in this stack need them: keep a copy with "
                    "'vesk dev export-keys FILE'");
    // The messages above go through Error, which leaves the export line as the one thing printed
    // with Line. That is what makes eval "$(vesk dev up)" work.
    if (announce) {
        if (Out().json) Out().Object(Json{{"root", root}, {"environment", "export ZAVIK_ROOT=" + ShellQuote(root)}});
        else Out().Line("export ZAVIK_ROOT=" + ShellQuote(root));
    }
    return result;
}

int DevDown(const std::string& rootArg, bool quiet) {
    if (MissingRoot(rootArg, "down")) return kExitFailed;
    std::string root = Absolute(rootArg);
    if (!StatPath(Join(root, kStateDir)).directory) {
        Out().Error("dev down: no development stack at " + root);
        return kExitFailed;
    }
    bool failed = false;
    // Reverse order: clients of the driver go first.
    for (int i = 2; i >= 0; --i) {
        const Peer& peer = *kPeers[i];
        std::string pidFile = PidFile(root, peer);
        pid_t pid = ReadPid(pidFile);
        // Without a usable pid file there is nothing to stop, and the loop goes on to the next
        // peer.
        if (pid == 0) continue;
        // If the process is gone or is not this peer, no signal is sent and control falls through
        // to the removal of the stale pid file.
        if (Alive(pid) && IsOurPeer(pid, peer, root)) {
            kill(pid, SIGTERM);
            // Up to 5 seconds for a clean end, then SIGKILL and 2 more seconds. The file-system
            // driver unmounts while it stops, so it should get the first chance.
            if (!WaitFor([&] { return !Alive(pid); }, 0, 5000)) {
                kill(pid, SIGKILL);
                WaitFor([&] { return !Alive(pid); }, 0, 2000);
            }
            if (Alive(pid)) {
                Out().Error(std::string("dev down: ") + peer.name + " (pid " + std::to_string(pid) + ") did not stop");
                failed = true;
                // Keeps the pid file, so that another 'down' can find the process and try again.
                continue;
            }
            if (!quiet) Out().Error(std::string("dev down: stopped ") + peer.name + " (pid " + std::to_string(pid) + ")");
        }
        // The server is left out of the second removal below because its ready file is an ini file
        // and not a socket. DevUp removes that one just before it starts a new server.
        unlink(pidFile.c_str());
        // The peer removes its socket when it stops cleanly; a killed one may not.
        if (&peer != &kAuth) unlink(ReadyPath(root, peer).c_str());
    }
    return failed ? kExitFailed : kExitOk;
}

int DevStatus(const std::string& rootArg) {
    if (MissingRoot(rootArg, "status")) return kExitFailed;
    std::string root = Absolute(rootArg);
    if (!StatPath(Join(root, kStateDir)).directory) {
        if (Out().json) Out().Object(Json{{"root", root}, {"running", false}, {"exists", false}});
        else Out().Error("dev status: no development stack at " + root + "; start one with: eval \"$(vesk dev up)\"");
        // A root without a stack gives the code for 'unreachable', not the one for failure.
        // Scripts get the same code when a stack exists but is not fully up.
        return kExitUnreachable;
    }
    setenv("ZAVIK_ROOT", root.c_str(), 1);
    bool allRunning = true;
    Json peers = Json::array();
    for (const Peer* peer : kPeers) {
        pid_t pid = RunningPeer(root, *peer);
        // Ready here means that the file exists. Unlike DevUp, no request is sent to the peer at
        // this point.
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
    // The library is asked when all peers are ready. Otherwise the code is preset to a connection
    // error, and the fields that depend on it are left out of the output.
    ResultCode userCode = allRunning ? VESK_CALL_EXPORT(VeskGetUserInfo, &info) : static_cast<ResultCode>(VESK_E_PORT_CONNECT);
    uint32_t loggedIn = 0;
    ResultCode loginCode = allRunning ? VESK_CALL_EXPORT(VeskLoginCheck, &loggedIn) : static_cast<ResultCode>(VESK_E_PIPE);
    std::string problem = DeploymentProblem(root);
    std::vector<DevKeyInfo> keys = DevKeys(root);
    if (Out().json) {
        Json j;
        j["root"] = root;
        j["running"] = allRunning;
        j["peers"] = peers;
        if (userCode == 0) j["driverUser"] = AnsiField(info.accountName, sizeof info.accountName);
        if (loginCode == 0) j["loggedIn"] = loggedIn != 0;
        j["keys"] = Json::array();
        for (const auto& k : keys) {
            if (!k.present) continue;
            j["keys"].push_back({{"type", k.type}, {"typeName", k.type == VESK_KEY_ENTERPRISE ? "enterprise" : "encryption"},
                                 {"algorithm", AlgorithmName(k.algorithm)}, {"keyCheckValue", Hex32(k.checkValue, 4)},
                                 {"length", k.length}, {"current", k.current}});
        }
        j["keyFolder"] = KeyFolder(root);
        j["settingsReadable"] = problem.empty();
        if (!problem.empty()) j["settingsProblem"] = problem;
        Out().Object(j);
    } else {
        Out().Line("root:         " + root);
        if (userCode == 0) Out().Line("driver user:  " + AnsiField(info.accountName, sizeof info.accountName));
        if (loginCode == 0) Out().Line(std::string("tray:         ") + (loggedIn ? "logged in" : "not logged in"));
        Out().Line("keys:         " + KeyFolder(root));
        for (const auto& k : keys) {
            if (!k.present) continue;
            std::string line = std::string("  ") + (k.type == VESK_KEY_ENTERPRISE ? "enterprise " : "encryption ") +
                               AlgorithmName(k.algorithm);
            // Pads the name to 18 columns so that the check values line up; a longer text would be
            // cut.
            line.resize(18, ' ');
            Out().Line(line + Hex32(k.checkValue, 4) + (k.current ? "  current" : ""));
        }
        if (!problem.empty()) Out().Error("dev status: " + problem);
        Out().Line(allRunning ? "stack: up" : "stack: down");
    }
    // Unreadable settings outweigh the state of the daemons: the result is a failure even when all
    // of them run.
    if (!problem.empty()) return kExitFailed;
    return allRunning ? kExitOk : kExitUnreachable;
}

namespace {

// Breaks at CR and LF and drops empty pieces, so CR LF counts as one separator. An empty line
// would vanish and shift the later fields, which is why an empty value is written as the byte
// 0x01.
std::vector<std::string> SplitReply(const std::string& text) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field.push_back(c);
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

// Maps a single check mode to its flag. Combined modes such as 3 give 0, which DevUser takes as
// 'cannot be applied'.
uint32_t FlagsForCheckMode(uint32_t mode) {
    switch (mode) {
        case VESK_CHECK_EVERYBODY: return 0x20000;
        case VESK_CHECK_AUTHOR: return 0x80000;
        case VESK_CHECK_LEVEL: return 0x40000;
        case VESK_CHECK_DEPARTMENT: return 0x100000;
        default: return 0;
    }
}

// The reverse direction, which also accepts several flags at once: 0x60000 gives 1 | 4 = 5. Bits
// outside the four are ignored.
uint32_t CheckModeOfFlags(long flags) {
    uint32_t mode = (flags & 0x20000) ? 1 : 0;
    if (flags & 0x100000) mode |= 8;
    if (flags & 0x40000) mode |= 4;
    if (flags & 0x80000) mode |= 2;
    return mode;
}

// The two set flags tell an option that was given from its default of 0, so '--level 0' is still a
// change. For the department an empty vector plays that part.
struct DevUserArgs {
    std::string root;
    int level = 0;
    bool setLevel = false;
    std::vector<std::string> department;  // ID NAME
    uint32_t checkMode = 0;
    bool setCheckMode = false;
};

// Reads the tray's reply, changes the fields that were asked for and writes the whole reply back.
// All options are checked before the write, so a refused one leaves the file untouched.
int DevUser(const DevUserArgs& a) {
    if (MissingRoot(a.root, "user")) return kExitFailed;
    std::string root = Absolute(a.root);
    std::string text;
    if (!ReadWholeFile(ReplyFile(root), text)) {
        Out().Error("dev user: no development stack at " + root + " (" + ReplyFile(root) + ": " + OsReason(errno) + ")");
        return kExitFailed;
    }
    std::vector<std::string> f = SplitReply(text);
    // A short reply is filled up to seven fields, so the positions used below exist. The filler
    // 0x01 reads as an empty string, and strtol then gives 0 for the numbers.
    f.resize(std::max<size_t>(f.size(), 7), "\x01");
    auto field = [&](size_t i) { return f[i] == "\x01" ? std::string() : f[i]; };
    std::string account = field(0);
    long flags = std::strtol(field(2).c_str(), nullptr, 10);
    int level = static_cast<int>(std::strtol(field(3).c_str(), nullptr, 10));
    int deptId = static_cast<int>(std::strtol(field(5).c_str(), nullptr, 10));
    std::string deptName = field(6);
    bool change = a.setLevel || !a.department.empty() || a.setCheckMode;
    if (a.setLevel) level = a.level;
    if (!a.department.empty()) {
        uint32_t id = 0;
        // The id is kept as an int later on, so values above 0x7FFFFFFF are refused.
        if (a.department.size() != 2 || !ParseU32(a.department[0], id) || id > 0x7FFFFFFF) {
            Out().Error("dev user: --department takes a number and a name");
            return kExitUsage;
        }
        // A line break in the name would be read back as an additional field.
        if (a.department[1].size() >= 64 || a.department[1].find_first_of("\r\n") != std::string::npos) {
            Out().Error("dev user: department name must be one line shorter than 64 bytes");
            return kExitUsage;
        }
        deptId = static_cast<int>(id);
        deptName = a.department[1];
    }
    if (a.setCheckMode) {
        if (FlagsForCheckMode(a.checkMode) == 0) {
            Out().Error("dev user: check mode " + std::to_string(a.checkMode) +
                        " cannot be applied; use 1 (everybody), 2 (author), 4 (level) or 8 (department)");
            return kExitUsage;
        }
        // 0x1E0000 covers the four check-mode flags. They are cleared and one is set, while other
        // bits survive: 0x20001 with mode 4 becomes 0x40001.
        flags = (flags & ~0x1E0000L) | FlagsForCheckMode(a.checkMode);
    }
    if (change && !WriteTrayReply(root, TrayReplyText(account, static_cast<uint32_t>(flags), level, deptId, deptName))) {
        Out().Error("dev user: cannot write " + ReplyFile(root) + ": " + OsReason(errno));
        return kExitFailed;
    }
    uint32_t mode = CheckModeOfFlags(flags);
    // Quiet silences the confirmation of a change. A plain query still prints, since its output is
    // the whole purpose.
    if (change && Out().quiet) return kExitOk;
    if (Out().json) {
        Out().Object(Json{{"account", account}, {"secretLevel", level}, {"departmentId", deptId},
                          {"departmentName", deptName}, {"checkMode", mode}, {"changed", change}});
    } else {
        Out().Line("account:       " + account);
        Out().Line("secret level:  " + std::to_string(level));
        Out().Line("department:    " + std::to_string(deptId) + " \"" + deptName + "\"");
        Out().Line("check mode:    " + std::to_string(mode) + " (" + CheckModeName(mode) + ")");
    }
    return kExitOk;
}

// Starts with '#', so ImportKeys skips it as a comment.
constexpr const char* kKeyExportHeader = "# vesk development stack keys: secret, keep this file owner-only\n";

// Writes one line per key, the file name and its bytes in hex, followed by a line with the current
// algorithm. Keys that are missing or empty are skipped, and without a single key no file is
// created.
int ExportKeys(const std::string& rootArg, const std::string& file) {
    if (MissingRoot(rootArg, "export-keys")) return kExitFailed;
    std::string root = Absolute(rootArg);
    if (StatPath(file).exists) {
        Out().Error("dev export-keys: " + file + ": " + DescribeCode(VESK_E_TARGET_EXISTS));
        return kExitFailed;
    }
    std::string text = kKeyExportHeader;
    size_t count = 0;
    for (const auto& key : kKeys) {
        std::string bytes;
        std::string path = Join(root, std::string(kKeyDir) + "/" + key.file);
        if (!ReadWholeFile(path, bytes) || bytes.empty()) continue;
        text += std::string(key.file) + " " + HexBytes(bytes.data(), bytes.size()) + "\n";
        std::fill(bytes.begin(), bytes.end(), '\0');
        ++count;
    }
    std::string current = AlgorithmName(RecordedCurrent(root));
    for (char& c : current) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text += "current " + current + "\n";
    if (count == 0) {
        Out().Error("dev export-keys: no keys in " + KeyFolder(root));
        return kExitFailed;
    }
    // O_EXCL repeats the existence test in one step with the creation, so a file that appeared
    // since then is not overwritten. Mode 0600 applies from the start, before the first key byte
    // is written.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Saved at once, because close() and unlink() below may change errno before the message is
    // built.
    int error = errno;
    if (fd >= 0 && close(fd) != 0) ok = false;
    std::fill(text.begin(), text.end(), '\0');
    if (!ok) {
        Out().Error("dev export-keys: " + file + ": " + OsReason(error));
        // An open descriptor means that this call created the file, so the partial file is
        // removed. If open() failed, the name may belong to someone else's file and is left alone.
        if (fd >= 0) unlink(file.c_str());
        return kExitFailed;
    }
    if (Out().json) Out().Object(Json{{"file", file}, {"keys", count}});
    else Out().Line(file + ": " + std::to_string(count) + " key(s) written (owner-only)");
    return kExitOk;
}

// Works in stages: check the file, parse all of it, compare with the keys in the root, then write.
// A malformed file or a conflicting key is thus found before any key of the root is touched.
int ImportKeys(const std::string& rootArg, const std::string& file, bool force) {
    if (MissingRoot(rootArg, "import-keys")) return kExitFailed;
    std::string root = Absolute(rootArg);
    struct stat st {};
    if (lstat(file.c_str(), &st) != 0) {
        Out().Error("dev import-keys: " + file + ": " + OsReason(errno));
        return kExitFailed;
    }
    // 077 covers all rights of group and others. lstat() reports a link as a link, so it fails the
    // test for a regular file.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != geteuid()) {
        Out().Error("dev import-keys: " + file + " must be a regular file of yours that only you can read (chmod 600)");
        return kExitFailed;
    }
    std::string text;
    if (!ReadWholeFile(file, text)) {
        Out().Error("dev import-keys: " + file + ": " + OsReason(errno));
        return kExitFailed;
    }
    std::vector<std::pair<std::string, std::string>> keys;
    std::string current;
    size_t pos = 0;
    bool bad = false;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its newline; it then reaches to the end of the text.
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.find(' ');
        std::string name = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
        if (name == "current") { current = value; continue; }
        bool known = false;
        // The name becomes part of a path below, so nothing but the file names listed in kKeys is
        // accepted.
        for (const auto& key : kKeys) known |= name == key.file;
        std::string bytes;
        if (value.size() % 2 != 0) bad = true;
        // Two hex digits make one byte: 0aFF gives 0x0A and 0xFF. An odd number of digits is
        // rejected before the loop, and a pair such as g1 when strtol stops early.
        for (size_t i = 0; !bad && i < value.size(); i += 2) {
            char pair[3] = {value[i], value[i + 1], 0};
            char* stop = nullptr;
            long b = std::strtol(pair, &stop, 16);
            if (*stop != 0) { bad = true; break; }
            bytes.push_back(static_cast<char>(b));
        }
        if (!known || bytes.empty() || bad) { bad = true; break; }
        keys.emplace_back(name, bytes);
    }
    std::fill(text.begin(), text.end(), '\0');
    if (bad || keys.empty()) {
        Out().Error("dev import-keys: " + file + " is not a key file written by 'vesk dev export-keys'");
        return kExitFailed;
    }
    if (!MakeDirs(Join(root, kStateDir), 0700) || !MakeDirs(Join(root, kKeyDir), 0700)) {
        Out().Error("dev import-keys: cannot create " + KeyFolder(root));
        return kExitFailed;
    }
    // A first pass without writing. A missing or empty key file and one with the same bytes raise
    // no conflict, so importing the same file twice works without --force.
    for (const auto& [name, bytes] : keys) {
        std::string existing;
        std::string path = Join(root, std::string(kKeyDir) + "/" + name);
        if (!force && ReadWholeFile(path, existing) && !existing.empty() && existing != bytes) {
            Out().Error("dev import-keys: " + path + " holds another key; files encrypted with it would become "
                        "unreadable (use --force to replace it)");
            return kExitFailed;
        }
    }
    for (auto& [name, bytes] : keys) {
        std::string path = Join(root, std::string(kKeyDir) + "/" + name);
        if (!WriteOwnerOnly(path, bytes)) {
            Out().Error("dev import-keys: cannot write " + path);
            return kExitFailed;
        }
        std::fill(bytes.begin(), bytes.end(), '\0');
    }
    uint32_t alg = 0;
    // An unknown or absent name is not stored, and an earlier record stays as it was.
    if (!current.empty() && ParseAlgorithm(current, alg)) WritePlain(CurrentKeyFile(root), current + "\n");
    if (Out().json) Out().Object(Json{{"root", root}, {"keys", keys.size()}});
    else Out().Line(KeyFolder(root) + ": " + std::to_string(keys.size()) +
                    " key(s) imported; 'vesk dev up' loads them into the driver");
    return kExitOk;
}

}  // namespace

// Registers the subcommands. Their callbacks run during parsing and do no more than fill action,
// so action has to outlive the parse. Option values sit in shared pointers held by the lambdas,
// because they are still needed after this function has returned.
void AddDevCommands(CLI::App& app, Action& action) {
    auto* dev = app.add_subcommand("dev", "The development stack: reference driver, tray and server");
    dev->require_subcommand(1);
    dev->footer(
        "DESCRIPTION\n"
        "  A sandbox root for machines without the product's own driver, tray and\n"
        "  authorization server: up, down, status, user, export-keys, import-keys.\n"
        "  Run 'vesk dev COMMAND --help' for each.\n\n" +
        ExitStatusHelp());
    struct Texts {
        const char* name;
        const char* brief;
        const char* description;
    };
    const Texts texts[] = {
        {"up", "Start the stack (or reuse it)",
         "DESCRIPTION\n"
         "  Creates ROOT (default ${XDG_STATE_HOME:-~/.local/state}/zavik/dev) with\n"
         "  generated deployment settings and keys (one per algorithm for encryption,\n"
         "  one enterprise key, owner-only), starts the reference daemons, loads keys,\n"
         "  user identity and path lists, and prints the environment line. Re-running\n"
         "  reuses a running stack. Settings that are no longer plain text (an\n"
         "  encrypted ZavikDeploy.ini) are reported and nothing is started.\n\n"},
        {"down", "Stop the stack",
         "DESCRIPTION\n"
         "  Stops the daemons 'up' started in ROOT ($ZAVIK_ROOT when set, else the\n"
         "  default root); only processes confirmed to be that peer serving that\n"
         "  root are signalled. A ROOT that holds no stack is an error.\n\n"},
        {"status", "Show the stack's state and keys",
         "DESCRIPTION\n"
         "  Shows the daemons of ROOT ($ZAVIK_ROOT when set, else the default root),\n"
         "  the driver's user, the tray's login state, the stack's keys by type,\n"
         "  algorithm and check value (never their bytes) with the current one, and\n"
         "  whether the deployment settings can be read.\n\n"},
    };
    for (const auto& t : texts) {
        // A new string for each subcommand, so that up, down and status do not share one --root
        // value.
        auto root = std::make_shared<std::string>();
        std::string which = t.name;
        auto* cmd = dev->add_subcommand(t.name, t.brief);
        cmd->add_option("--root", *root, "Stack root folder");
        cmd->footer(std::string(t.description) + ExitStatusHelp());
        if (which == "up") AddDevFsOption(cmd);
        cmd->callback([&action, root, which] {
            action = [root, which]() -> int {
                if (which == "up") return DevUp(root->empty() ? DefaultDevRoot() : *root, true).exitCode;
                std::string r = root->empty() ? StackRootFromEnvironment() : *root;
                if (which == "down") return DevDown(r, Out().quiet);
                return DevStatus(r);
            };
        });
    }

    auto ua = std::make_shared<DevUserArgs>();
    auto* user = dev->add_subcommand("user", "Show or edit the development identity the tray reports");
    user->add_option("--root", ua->root, "Stack root folder");
    user->add_option("--level", ua->level, "Secret level")->each([ua](const std::string&) { ua->setLevel = true; });
    // With exactly two values expected, the vector is either empty or holds the id and the name.
    user->add_option("--department", ua->department, "Department id and name")->expected(2)->type_name("ID NAME");
    user->add_option("--check-mode", ua->checkMode, "Check mode: 1 everybody, 2 author, 4 level, 8 department")
        ->each([ua](const std::string&) { ua->setCheckMode = true; });
    user->footer(
        "DESCRIPTION\n"
        "  The tray of the development stack answers with the identity in\n"
        "  ROOT/var/lib/zavik-dev/tray-reply.txt, re-read on every question. Without\n"
        "  options this shows it; the options change the secret level, the department\n"
        "  and the check mode new headers get. Other check modes are refused.\n\n" +
        ExitStatusHelp());
    user->callback([&action, ua] {
        action = [ua]() -> int {
            // Works on a copy, so the root filled in from the environment does not end up in the
            // parsed options.
            DevUserArgs a = *ua;
            if (a.root.empty()) a.root = StackRootFromEnvironment();
            return DevUser(a);
        };
    });

    struct KeyFileArgs {
        std::string root, file;
        bool force = false;
    };
    auto ex = std::make_shared<KeyFileArgs>();
    auto* exportKeys = dev->add_subcommand("export-keys", "Write the stack's keys to an owner-only file");
    exportKeys->add_option("FILE", ex->file, "New file (must not exist)")->required();
    exportKeys->add_option("--root", ex->root, "Stack root folder");
    exportKeys->footer(
        "DESCRIPTION\n"
        "  Files encrypted in the stack can only be decrypted with its keys. This writes\n"
        "  them (and which one is current) to FILE, created owner-only, so that the\n"
        "  stack can be rebuilt with 'import-keys'. Keep FILE private.\n\n" +
        ExitStatusHelp());
    exportKeys->callback([&action, ex] {
        action = [ex] { return ExportKeys(ex->root.empty() ? StackRootFromEnvironment() : ex->root, ex->file); };
    });
    auto im = std::make_shared<KeyFileArgs>();
    auto* importKeys = dev->add_subcommand("import-keys", "Put keys from an export-keys file into a stack root");
    importKeys->add_option("FILE", im->file, "File written by export-keys (owner-only)")->required();
    importKeys->add_option("--root", im->root, "Stack root folder (created when missing)");
    importKeys->add_flag("--force", im->force, "Replace keys the root already holds");
    importKeys->footer(
        "DESCRIPTION\n"
        "  Writes the keys of FILE into ROOT's key folder (owner-only); the next 'dev up'\n"
        "  that starts the driver loads them. FILE must be readable by its owner only.\n"
        "  A key that would replace a different one is refused unless --force.\n\n" +
        ExitStatusHelp());
    importKeys->callback([&action, im] {
        action = [im] { return ImportKeys(im->root.empty() ? DefaultDevRoot() : im->root, im->file, im->force); };
    });
}

}  // namespace vesk
