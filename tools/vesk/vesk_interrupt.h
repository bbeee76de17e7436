// Ctrl-C, SIGTERM and SIGHUP during file work. The library replaces a file
// only at the end of its operation, so stopping in the middle would leave a
// half-written temporary file. While an Interrupts object lives, those
// signals are held back: a watcher thread notes them, the file in progress
// finishes (whole before or whole after), and the run stops before the next.
// On Windows the console's Ctrl-C, Ctrl-Break and close events take the
// place of the signals (vesk_interrupt_win.cpp).
#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {

class Interrupts {
public:
    // Create before any other thread of the run, so they inherit the mask.
    Interrupts();
    // Restores the mask. When a signal was noted and the process has a
    // handler of its own for it (the demo's), the signal is raised again.
    ~Interrupts();
    Interrupts(const Interrupts&) = delete;
    Interrupts& operator=(const Interrupts&) = delete;

    bool Requested() const { return signal_.load() != 0; }
    int Signal() const { return signal_.load(); }
    // What is being worked on, for the note printed when a signal arrives.
    void Working(const std::string& what);

private:
#ifdef _WIN32
    std::atomic<int> signal_{0};
    std::mutex mutex_;
    std::string working_;

public:
    // For the console handler.
    void Note(int signo);
#else
    // Sent by the destructor to the watcher thread only.
    static constexpr int kWake = SIGUSR2;
    void Watch();

    sigset_t set_{};
    sigset_t old_{};
    std::atomic<int> signal_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string working_;
    std::thread thread_;
#endif
};

}  // namespace vesk
