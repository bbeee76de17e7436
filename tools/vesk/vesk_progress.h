// Progress bar for long file operations: files and bytes done, rate, time
// left. Drawn on stderr only when stderr is a terminal; a background thread
// redraws it, and lines written through Out() clear it first.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk {

class Progress {
public:
    Progress(size_t totalFiles, uint64_t totalBytes, const char* verb);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a file on the calling thread: its size, and the temporary file
    // whose growth shows progress inside it. Several threads may each have
    // a file in progress.
    void BeginFile(uint64_t size, const std::string& partialPath);
    // Ends the calling thread's file.
    void EndFile();
    bool active() const { return active_; }

    // The bar line for the given state, at most `width` columns; `syncing`
    // when the file's content is written and it is being flushed and moved.
    static std::string Render(size_t filesDone, size_t totalFiles, uint64_t bytesDone,
                              uint64_t totalBytes, double seconds, const char* verb, size_t width,
                              bool syncing);

private:
    void Loop();
    void Draw();  // called with Out().mutex held
    void Clear();

    bool active_ = false;
    size_t totalFiles_;
    uint64_t totalBytes_;
    const char* verb_;
    std::atomic<size_t> filesDone_{0};
    std::atomic<uint64_t> bytesDone_{0};
    struct Current {
        std::thread::id thread;
        uint64_t size = 0;
        uint64_t seen = 0;  // most of the file seen written
        std::string partialPath;
    };
    std::vector<Current> current_;  // files in progress
    uint64_t shown_ = 0;            // bytes last drawn: the bar never goes back
    std::mutex stateMutex_;
    std::chrono::steady_clock::time_point start_;
    bool drawn_ = false;
    bool stop_ = false;
    std::mutex loopMutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace vesk
