#include "peer_daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>

namespace zavik::peer {

StopSignals::StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    ::signal(SIGPIPE, SIG_IGN);
}

void StopSignals::Block() { pthread_sigmask(SIG_BLOCK, &set_, nullptr); }

int StopSignals::Wait() {
    int signal = 0;
    sigwait(&set_, &signal);
    return signal;
}

int DetachAndWait() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) return -1;
    if (child > 0) {
        close(fds[1]);
        char ok = 0;
        ssize_t n = read(fds[0], &ok, 1);
        _exit(n == 1 && ok == 1 ? 0 : 1);
    }
    close(fds[0]);
    setsid();
    pid_t daemon = fork();
    if (daemon < 0) _exit(1);
    if (daemon > 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (null > 2) close(null);
    }
    return fds[1];
}

bool WritePidFile(const std::string& path) {
    std::string text = std::to_string(::getpid()) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

void ReportReady() {}

void ReportFailure(const std::string& message) { std::fprintf(stderr, "%s\n", message.c_str()); }

void RemovePidFile(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace zavik::peer
