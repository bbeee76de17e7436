// zvekd: the reference filter driver as a daemon.
//   zvekd [--root DIR] [--daemon] [--pidfile FILE]   serve ROOT/run/zavik/ZvekPort
//   zvekd [--root DIR] --push HEXBYTES               push one listener message
// ROOT defaults to $ZAVIK_ROOT (empty: /). The push goes through the control
// socket ROOT/run/zavik/zvekd.ctl of the running daemon.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer_daemon.h"
#include "platform/port_wire.h"
#include "platform/posix/posix_platform.h"
#include "zvekd_model.h"

namespace {

// Runs the driver model as a POSIX process, or sends one message to a running one and exits. After
// parsing, main takes one of two paths: Push acts as a client of the control socket, while serving
// binds the sockets, detaches if asked, writes the pid file, installs the signal handlers and
// blocks in Run. The handlers reach the model through this pointer, which is non-null only around
// Run. Bad arguments end with 2, other failures with 1.
zavik::zvekd::DriverModel* g_model = nullptr;

// Runs in signal context, so RequestStop may do only what a signal handler is allowed to do. A
// signal that lands after Run has returned finds a null pointer and does nothing.
void OnSignal(int) {
    if (g_model != nullptr) g_model->RequestStop();
}

int Usage() {
    std::fprintf(stderr,
                 "usage: zvekd [--root DIR] [--daemon] [--pidfile FILE]\n"
                 "       zvekd [--root DIR] --push HEXBYTES\n");
    return 2;
}

int Push(const std::string& controlPath, const std::vector<uint8_t>& payload) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The strict limit leaves room for the terminating NUL copied below: with the 108-byte
    // sun_path of Linux, 107 characters is the longest path.
    if (fd < 0 || controlPath.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "zvekd: cannot reach %s\n", controlPath.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, controlPath.c_str(), controlPath.size() + 1);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t reply[4];
    // SOCK_SEQPACKET keeps message boundaries, so one send is one payload and the answer is one
    // 4-byte packet. MSG_NOSIGNAL is needed because SIGPIPE is ignored only on the serving path.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        send(fd, payload.data(), payload.size(), MSG_NOSIGNAL) < 0 || recv(fd, reply, sizeof reply, 0) != 4) {
        std::fprintf(stderr, "zvekd: push through %s failed: %s\n", controlPath.c_str(), std::strerror(errno));
        close(fd);
        return 1;
    }
    close(fd);
    // A count of 0 is a valid answer: it is printed and the exit status is still 0.
    std::printf("%u\n", zavik::GetLe32(reply));
    return 0;
}

// Double fork; the parent returns only after the daemon has its pid file.
bool Daemonize(const std::string& pidFile) {
    const int ready = zavik::peer::DetachAndWait();
    if (ready < 0) return false;
    if (chdir("/") != 0) {
        // keep the folder
    }
    // The byte is sent on failure too, as 0, so the waiting parent learns the outcome either way.
    char ok = pidFile.empty() || zavik::peer::WritePidFile(pidFile) ? 1 : 0;
    ssize_t ignored = write(ready, &ok, 1);
    (void)ignored;
    close(ready);
    return ok == 1;
}

}  // namespace

int main(int argc, char** argv) {
    const char* envRoot = std::getenv("ZAVIK_ROOT");
    std::string root = envRoot != nullptr ? envRoot : "";
    bool daemon = false;
    std::string pidFile;
    std::string pushHex;
    bool push = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--daemon") {
            daemon = true;
        } else if (arg == "--pidfile" && i + 1 < argc) {
            pidFile = argv[++i];
        } else if (arg == "--push" && i + 1 < argc) {
            push = true;
            pushHex = argv[++i];
        } else {
            return Usage();
        }
    }
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // The loop turns "/srv/x//" into "/srv/x" but leaves a lone "/", which is cleared here so that
    // the joined paths do not start with two slashes.
    if (root == "/") root.clear();
    const std::string runFolder = root + zavik::platform::kPortSocketFolder;
    const std::string controlPath = runFolder + "/zvekd.ctl";

    if (push) {
        std::vector<uint8_t> payload;
        if (!zavik::zvekd::ParsePushPayload(pushHex, &payload)) {
            std::fprintf(stderr, "zvekd: --push takes at most %zu bytes as hex digits\n",
                         zavik::portwire::kMaxListenerPayload);
            return 2;
        }
        return Push(controlPath, payload);
    }

    zavik::zvekd::Options options;
    options.socketPath = runFolder + "/ZvekPort";
    options.controlPath = controlPath;
    options.deployIniPath = root + "/etc/zavik/ZavikDeploy.ini";
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    zavik::zvekd::DriverModel model(options);
    std::string error;
    // Bound before detaching, so a second instance is refused on the terminal.
    if (!model.Bind(&error)) {
        std::fprintf(stderr, "zvekd: %s\n", error.c_str());
        return 1;
    }
    if (daemon && !Daemonize(pidFile)) {
        std::fprintf(stderr, "zvekd: cannot become a daemon\n");
        return 1;
    }
    // In daemon mode Daemonize has already written the pid file, from the detached process whose
    // id it must hold.
    if (!daemon && !pidFile.empty() && !zavik::peer::WritePidFile(pidFile)) {
        std::fprintf(stderr, "zvekd: cannot write %s\n", pidFile.c_str());
        return 1;
    }
    // Set before the handlers are installed, so the first signal they catch already finds the
    // model.
    g_model = &model;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A client that hangs up must cause a write error on its own connection, not end the whole
    // process.
    signal(SIGPIPE, SIG_IGN);
    model.Run();
    g_model = nullptr;
    if (!pidFile.empty()) unlink(pidFile.c_str());
    return 0;
}
