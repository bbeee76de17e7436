// zvekfs: the driver on Linux. Serves the driver port (the reference
// driver's model, one implementation of the port) and mounts a FUSE file
// system over each protected folder, so that trusted processes see the plain
// content of encrypted files and everybody else the stored bytes.
//   zvekfs --root DIR --mount PATH [--mount PATH...] [--daemon] [--pidfile FILE]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "peer_daemon.h"
#include "platform/port_wire.h"
#include "platform/posix/posix_platform.h"
#include "policy.h"
#include "zvekd_model.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: zvekfs --root DIR --mount PATH [--mount PATH...] [--daemon] [--pidfile FILE]\n");
    return 2;
}

std::string Absolute(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string out = real;
    std::free(real);
    return out;
}

void Ready(int fd, bool ok) {
    if (fd < 0) return;
    char byte = ok ? 1 : 0;
    ssize_t ignored = write(fd, &byte, 1);
    (void)ignored;
    close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    std::vector<std::string> mounts;
    bool daemon = false;
    std::string pidFile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            root = argv[++i];
        } else if (arg == "--mount" && i + 1 < argc) {
            mounts.push_back(argv[++i]);
        } else if (arg == "--daemon") {
            daemon = true;
        } else if (arg == "--pidfile" && i + 1 < argc) {
            pidFile = argv[++i];
        } else {
            return Usage();
        }
    }
    if (root.empty() || mounts.empty()) return Usage();
    // Every inode the kernel holds keeps a descriptor open here.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    root = Absolute(root);
    if (root.empty()) {
        std::fprintf(stderr, "zvekfs: the root folder does not exist\n");
        return 1;
    }
    if (root == "/") root.clear();
    // The library's header creation in this process reaches the port below ROOT.
    setenv("ZAVIK_ROOT", root.empty() ? "/" : root.c_str(), 1);

    // Each protected folder is opened before it is covered by the mount.
    std::vector<std::pair<std::string, int>> folders;
    for (const std::string& mount : mounts) {
        std::string path = Absolute(mount);
        int fd = path.empty() ? -1 : open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "zvekfs: cannot open %s: %s\n", mount.c_str(), std::strerror(errno));
            return 1;
        }
        folders.emplace_back(path, fd);
    }

    zavik::zvekfs::Policy policy;
    zavik::zvekd::Options options;
    const std::string runFolder = root + zavik::platform::kPortSocketFolder;
    options.socketPath = runFolder + "/ZvekPort";
    options.controlPath = runFolder + "/zvekd.ctl";
    options.deployIniPath = root + "/etc/zavik/ZavikDeploy.ini";
    options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    options.onCommand = [&policy](const std::vector<uint8_t>& message) { policy.OnCommand(message); };
    options.isTrusted = [&policy](uint32_t pid) { return policy.IsTrusted(static_cast<pid_t>(pid)); };
    zavik::zvekd::DriverModel model(options);
    std::string error;
    // Bound first: a second instance for the same root is refused here.
    if (!model.Bind(&error)) {
        std::fprintf(stderr, "zvekfs: %s\n", error.c_str());
        return 1;
    }
    int readyFd = -1;
    if (daemon) {
        readyFd = zavik::peer::DetachAndWait();
        if (readyFd < 0) {
            std::fprintf(stderr, "zvekfs: cannot become a daemon\n");
            return 1;
        }
    }
    if (!pidFile.empty() && !zavik::peer::WritePidFile(pidFile)) {
        std::fprintf(stderr, "zvekfs: cannot write %s\n", pidFile.c_str());
        Ready(readyFd, false);
        return 1;
    }

    zavik::peer::StopSignals signals;
    signals.Block();
    std::thread port([&model] { model.Run(); });

    std::vector<std::unique_ptr<zavik::zvekfs::Mount>> served;
    bool ok = true;
    for (auto& [path, fd] : folders) {
        zavik::zvekfs::MountOptions mountOptions;
        mountOptions.path = path;
        mountOptions.rootFd = fd;
        mountOptions.policy = &policy;
        mountOptions.report = [&model](const std::vector<uint8_t>& payload) { model.PushListenerMessage(payload); };
        auto mount = std::make_unique<zavik::zvekfs::Mount>(std::move(mountOptions));
        if (!mount->Start(&error)) {
            std::fprintf(stderr, "zvekfs: %s\n", error.c_str());
            ok = false;
            break;
        }
        served.push_back(std::move(mount));
    }
    std::vector<std::thread> loops;
    if (ok) {
        for (auto& mount : served) loops.emplace_back([&mount] { mount->Serve(); });
        Ready(readyFd, true);
        signals.Wait();
    } else {
        Ready(readyFd, false);
    }
    model.RequestStop();
    port.join();
    if (!pidFile.empty()) unlink(pidFile.c_str());
    // A connection that outlives its unmount (files still open beneath it)
    // must not keep the daemon: auto_unmount takes the mount away when it exits.
    std::thread([ok] {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        _exit(ok ? 0 : 1);
    }).detach();
    for (auto& mount : served) mount->Unmount();
    for (auto& loop : loops) loop.join();
    served.clear();
    return ok ? 0 : 1;
}
