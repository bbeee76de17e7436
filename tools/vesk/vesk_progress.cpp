#include "vesk_progress.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

#include "vesk_common.h"

namespace vesk {

namespace {

#ifdef _WIN32
// The console window's width; 0 when stderr is no console (a file or pipe
// gets no bar at all, and a console is not assumed to take escape codes).
size_t ConsoleWidth() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? static_cast<size_t>(columns) : 80;
}

size_t TerminalWidth() {
    size_t width = ConsoleWidth();
    return width > 0 ? width : 80;
}
#else
size_t TerminalWidth() {
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}
#endif

std::string Clock(double seconds) {
    if (seconds < 0 || seconds > 359999) return "--:--";
    auto s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

}  // namespace

Progress::Progress(size_t totalFiles, uint64_t totalBytes, const char* verb)
    : totalFiles_(totalFiles), totalBytes_(totalBytes), verb_(verb),
      start_(std::chrono::steady_clock::now()) {
#ifdef _WIN32
    active_ = ConsoleWidth() > 0 && totalFiles > 0;
#else
    active_ = isatty(STDERR_FILENO) == 1 && totalFiles > 0;
#endif
    if (!active_) return;
    Out().beforeWrite = [this] { Clear(); };
    {
        // Drawn once at once, so that even a run shorter than one redraw
        // interval shows the bar.
        std::lock_guard<std::mutex> lock(Out().mutex);
        Draw();
    }
    thread_ = std::thread([this] { Loop(); });
}

Progress::~Progress() {
    if (!active_) return;
    {
        std::lock_guard<std::mutex> lock(loopMutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(Out().mutex);
    Clear();
    Out().beforeWrite = nullptr;
}

void Progress::BeginFile(uint64_t size, const std::string& partialPath) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    current_.push_back(Current{std::this_thread::get_id(), size, 0, partialPath});
}

void Progress::EndFile() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const auto self = std::this_thread::get_id();
        auto it = std::find_if(current_.begin(), current_.end(), [&](const Current& c) { return c.thread == self; });
        if (it == current_.end()) return;
        bytesDone_ += it->size;
        current_.erase(it);
    }
    ++filesDone_;
}

std::string Progress::Render(size_t filesDone, size_t totalFiles, uint64_t bytesDone, uint64_t totalBytes,
                             double seconds, const char* verb, size_t width, bool syncing) {
    double byteFraction = totalBytes > 0 ? static_cast<double>(std::min(bytesDone, totalBytes)) /
                                               static_cast<double>(totalBytes)
                                         : 1.0;
    double fileFraction = totalFiles > 0 ? static_cast<double>(filesDone) / static_cast<double>(totalFiles) : 1.0;
    // Bytes alone mislead on many small files, where the cost is per file;
    // files alone mislead on a few large ones. Their mean tracks both.
    double fraction = totalFiles > 1 ? (byteFraction + fileFraction) / 2 : byteFraction;
    fraction = std::clamp(fraction, 0.0, 1.0);
    double rate = seconds > 0.05 ? static_cast<double>(bytesDone) / seconds : 0.0;
    double left = seconds >= 0.5 && fraction > 0 ? seconds * (1 - fraction) / fraction : -1;
    std::string counts = std::to_string(filesDone) + "/" + std::to_string(totalFiles) + " files";
    std::string bytes = HumanBytes(bytesDone) + "/" + HumanBytes(totalBytes);
    std::string speed = rate > 0 ? HumanBytes(static_cast<uint64_t>(rate)) + "/s" : std::string("-- B/s");
    std::string eta = syncing ? std::string("syncing") : "ETA " + Clock(left);
    // Parts are dropped from the least to the most useful until the line fits.
    struct Layout {
        bool bytes, speed, eta, bar;
    };
    const Layout layouts[] = {{true, true, true, true}, {true, false, true, true}, {true, false, true, false},
                              {false, false, true, false}, {false, false, false, false}};
    for (const auto& l : layouts) {
        std::string tail = " " + counts;
        if (l.bytes) tail += "  " + bytes;
        if (l.speed) tail += "  " + speed;
        if (l.eta) tail += "  " + eta;
        std::string head = verb;
        if (!l.bar) {
            if (head.size() + tail.size() <= width) return head + tail;
            continue;
        }
        size_t fixed = head.size() + 3 + tail.size();  // " [" + "]"
        if (fixed + 10 > width) continue;
        size_t barWidth = std::min<size_t>(width - fixed, 40);
        auto filled = static_cast<size_t>(fraction * static_cast<double>(barWidth));
        std::string bar(filled, '#');
        bar.resize(barWidth, '.');
        return head + " [" + bar + "]" + tail;
    }
    return (std::string(verb) + " " + counts).substr(0, width);
}

void Progress::Loop() {
    std::unique_lock<std::mutex> lock(loopMutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stop_; })) {
        lock.unlock();
        {
            std::lock_guard<std::mutex> out(Out().mutex);
            Draw();
        }
        lock.lock();
    }
}

void Progress::Draw() {
    uint64_t bytes;
    bool syncing = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        bytes = bytesDone_;
        bool anySized = false, allWritten = true;
        for (Current& c : current_) {
            if (c.partialPath.empty()) continue;
            // The temporary file beside the destination grows while the
            // library works on it; its size shows progress inside one file.
            // Once moved into place it is gone: keep what was seen.
            FileStat st = StatPath(c.partialPath);
            if (st.regular) c.seen = std::max(c.seen, std::min(st.size, c.size));
            bytes += c.seen;
            anySized = anySized || c.size > 0;
            allWritten = allWritten && c.seen >= c.size;
        }
        syncing = anySized && allWritten;
        bytes = std::max(bytes, shown_);
        shown_ = bytes;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    size_t width = TerminalWidth();
    // One column short of the width: a line that fills it wraps on some terminals.
    std::string line = Render(filesDone_, totalFiles_, bytes, totalBytes_, seconds, verb_,
                              width > 1 ? width - 1 : 1, syncing);
#ifdef _WIN32
    // Blanks instead of an erase code: the rest of a longer previous line.
    line.resize(std::max(line.size(), width > 1 ? width - 1 : 1), ' ');
    std::fprintf(stderr, "\r%s", line.c_str());
#else
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
#endif
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::Clear() {
    if (!drawn_) return;
#ifdef _WIN32
    size_t width = TerminalWidth();
    std::string blank(width > 1 ? width - 1 : 1, ' ');
    std::fprintf(stderr, "\r%s\r", blank.c_str());
#else
    std::fputs("\r\x1b[K", stderr);
#endif
    std::fflush(stderr);
    drawn_ = false;
}

}  // namespace vesk
