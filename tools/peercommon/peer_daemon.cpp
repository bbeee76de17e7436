#include "peer_daemon.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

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

bool WritePidFile(const std::string& path) {
    std::string text = std::to_string(::getpid()) + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && ok;
}

}  // namespace zavik::peer
