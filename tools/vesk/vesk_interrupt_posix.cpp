/*
 * Holds SIGINT, SIGTERM and SIGHUP back from the threads doing file work and collects them on one
 * watcher thread. The constructor blocks the signals and starts the watcher, which records a
 * signal in signal_ and prints a note naming working_. The destructor stops the watcher, polls for
 * a late signal, restores the old mask and may raise the signal again.
 */
#include "vesk_interrupt.h"

#include <pthread.h>

#include <cerrno>
#include <ctime>

#include "vesk_common.h"

namespace vesk {

Interrupts::Interrupts() {
    sigemptyset(&set_);
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signo);
    sigset_t watched = set_;
    sigaddset(&watched, kWake);
    // Must precede the thread start, since a new thread inherits the mask and sigtimedwait needs
    // its signals blocked. An unblocked kWake would by default end the process.
    pthread_sigmask(SIG_BLOCK, &watched, &old_);
    thread_ = std::thread([this] { Watch(); });
}

Interrupts::~Interrupts() {
    stop_ = true;
    // Wakes the watcher at once rather than at its next tick.
    pthread_kill(thread_.native_handle(), kWake);
    thread_.join();
    // A signal that came after the watcher stopped is still pending.
    timespec none{0, 0};
    // Zero timeout makes this a poll. It must run before the mask is restored, which would deliver
    // the pending signal.
    int late = sigtimedwait(&set_, nullptr, &none);
    if (late > 0 && signal_.load() == 0) signal_ = late;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    int signo = signal_.load();
    if (signo != 0) {
        struct sigaction current {};
        sigaction(signo, nullptr, &current);
        if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) raise(signo);
    }
}

void Interrupts::Working(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    working_ = what;
}

void Interrupts::Watch() {
    sigset_t watched = set_;
    sigaddset(&watched, kWake);
    while (!stop_) {
        timespec tick{0, 100 * 1000 * 1000};
        int signo = sigtimedwait(&watched, nullptr, &tick);
        if (signo <= 0 || signo == kWake) continue;
        std::string file;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            file = working_;
        }
        // exchange returns the previous value, so only the first signal sees 0.
        if (signal_.exchange(signo) == 0) {
            Out().Error(ChineseMessages() ? "已中断：完成 " + file + " 后停止"
                                          : "interrupted: finishing " + (file.empty() ? "the current file" : file) +
                                                ", then stopping");
        } else {
            Out().Error(ChineseMessages() ? "仍在完成 " + file
                                          : "still finishing " + file + " (it is never left half done)");
        }
    }
}

}  // namespace vesk
