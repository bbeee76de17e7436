#include <windows.h>

#include <atomic>

#include "vesk_common.h"
#include "vesk_interrupt.h"

namespace vesk {

namespace {

std::atomic<Interrupts*> g_current{nullptr};

// Runs on a thread of its own that the console starts for the event.
BOOL WINAPI OnConsoleEvent(DWORD event) {
    Interrupts* current = g_current.load();
    if (current == nullptr) return FALSE;
    current->Note(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
    // Closing the console ends the process once the handler returns; the
    // others wait for the file in progress.
    return TRUE;
}

}  // namespace

Interrupts::Interrupts() {
    g_current = this;
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

Interrupts::~Interrupts() {
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    g_current = nullptr;
}

void Interrupts::Working(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    working_ = what;
}

void Interrupts::Note(int signo) {
    std::string file;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        file = working_;
    }
    if (signal_.exchange(signo) == 0) {
        Out().Error(ChineseMessages()
                        ? "已中断：完成 " + file + " 后停止"
                        : "interrupted: finishing " + (file.empty() ? "the current file" : file) + ", then stopping");
    } else {
        Out().Error(ChineseMessages() ? "仍在完成 " + file
                                      : "still finishing " + file + " (it is never left half done)");
    }
}

}  // namespace vesk
