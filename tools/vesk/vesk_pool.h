// Several files at once for the per-file commands. Workers take the files in
// walk order, never more than a small window ahead of the next result to
// report, and the calling thread reports every result strictly in that
// order: the output of a run with many workers reads as that of one.
//
// The cost of a small file is mostly waiting (the flushes that make a
// replaced file durable, the peers' answers), so files overlap well; a
// large file is streamed by the library's own threads and its buffers, so
// it runs alone, which also bounds the memory of a run.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "vesk_common.h"

namespace vesk {

// Workers when --jobs is not given: the hardware threads, at most this many.
inline constexpr unsigned kMaxDefaultJobs = 8;
// Results held beyond the next one to report, per worker (at least).
inline constexpr size_t kWindowPerWorker = 4;
// Most files a worker takes at a time when files need not run apart.
inline constexpr size_t kMostPerTake = 16;

// The workers of this run: --jobs when given, else the default.
unsigned Jobs();
// 0 selects the default.
void SetJobs(unsigned jobs);
// Adds -j/--jobs N to a per-file command.
void AddJobsOption(CLI::App* command);

// Batches stdout for the length of a run (see Output::batch).
class OutputBatch {
public:
    OutputBatch();
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

private:
    bool was_;
};

// Runs work(i) for i = 0 .. count-1 on `workers` threads and calls
// report(i, result) on the calling thread for each in order of i. Before a
// file starts, stop() is asked (from any thread: it must be thread-safe);
// once it says yes nothing more starts, the files in progress finish and are
// reported. alone(i) true runs that file with no other in progress; files
// whose together(i) keys are equal and not empty never run at the same
// time (names the library derives from each other). With one worker
// everything runs on the calling thread. Returns how many started (always
// the first ones of the list).
template <typename Result>
size_t RunOrdered(size_t count, unsigned workers, const std::function<Result(size_t)>& work,
                  const std::function<void(size_t, Result&)>& report, const std::function<bool()>& stop = {},
                  const std::function<bool(size_t)>& alone = {},
                  const std::function<std::string(size_t)>& together = {}) {
    auto stopped = [&] { return stop && stop(); };
    // Whatever was reported is written before the run waits for more work.
    const OutputBatch batch;
    if (workers <= 1 || count <= 1) {
        size_t i = 0;
        for (; i < count && !stopped(); ++i) {
            Out().Flush();
            Result r = work(i);
            report(i, r);
        }
        return i;
    }
    if (workers > count) workers = static_cast<unsigned>(count);
    // Without a stop, nor files that must run apart, a worker takes several
    // files at a time: for files that cost microseconds, handing each over
    // alone would cost more than the work.
    const bool separable = !stop && !alone && !together;
    const size_t chunk = separable ? std::clamp<size_t>(count / (size_t(workers) * 8), 1, kMostPerTake) : 1;
    const size_t window = size_t(workers) * std::max(kWindowPerWorker, 2 * chunk);
    std::vector<std::optional<Result>> slots(window);
    std::mutex mutex;
    std::condition_variable workCv;    // workers wait for files to take
    std::condition_variable resultCv;  // the calling thread waits for the next result
    size_t taken = 0;                  // files started
    size_t reported = 0;               // results handed to report
    size_t inFlight = 0;
    bool aloneRunning = false;
    std::vector<std::string> runningKeys;  // together() keys of the files in progress
    auto keyOf = [&](size_t i) { return together ? together(i) : std::string(); };
    bool closing = false;  // no more files start
    std::exception_ptr failure;

    auto mayTake = [&] {
        if (closing || taken >= count || taken >= reported + window || aloneRunning) return false;
        if (inFlight > 0 && alone && alone(taken)) return false;
        const std::string key = keyOf(taken);
        return key.empty() || std::find(runningKeys.begin(), runningKeys.end(), key) == runningKeys.end();
    };
    auto release = [&](const std::string& key) {
        if (key.empty()) return;
        runningKeys.erase(std::find(runningKeys.begin(), runningKeys.end(), key));
    };
    auto worker = [&] {
        std::vector<std::optional<Result>> done;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            workCv.wait(lock, [&] { return closing || taken >= count || mayTake(); });
            if (!mayTake()) break;
            if (stopped()) {
                closing = true;
                workCv.notify_all();
                break;
            }
            const size_t first = taken;
            const size_t n = std::min({chunk, count - taken, reported + window - taken});
            taken += n;
            inFlight += n;
            const bool single = alone && alone(first);
            aloneRunning = single;
            const std::string key = keyOf(first);
            if (!key.empty()) runningKeys.push_back(key);
            lock.unlock();
            done.assign(n, std::nullopt);
            std::exception_ptr thrown;
            try {
                for (size_t k = 0; k < n; ++k) done[k].emplace(work(first + k));
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            inFlight -= n;
            if (single) aloneRunning = false;
            release(key);
            if (thrown) {
                if (!failure) failure = thrown;
                closing = true;
                workCv.notify_all();
                break;
            }
            for (size_t k = 0; k < n; ++k) slots[(first + k) % window] = std::move(done[k]);
            if (first <= reported && reported < first + n) resultCv.notify_one();
            if (single || !key.empty()) workCv.notify_all();
        }
        // The calling thread may be waiting for the last file in progress.
        resultCv.notify_one();
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned t = 0; t < workers; ++t) threads.emplace_back(worker);

    std::vector<Result> ready;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        ready.clear();
        while (!failure && reported + ready.size() < taken && slots[(reported + ready.size()) % window]) {
            std::optional<Result>& slot = slots[(reported + ready.size()) % window];
            ready.push_back(std::move(*slot));
            slot.reset();
        }
        if (!ready.empty()) {
            const size_t base = reported;
            lock.unlock();
            std::exception_ptr thrown;
            try {
                for (size_t k = 0; k < ready.size(); ++k) report(base + k, ready[k]);
            } catch (...) {
                thrown = std::current_exception();
            }
            lock.lock();
            reported += ready.size();
            if (thrown && !failure) {
                failure = thrown;
                closing = true;
            }
            workCv.notify_all();
            continue;
        }
        const bool noMore = closing || taken >= count;
        if (noMore && inFlight == 0 && (failure || reported >= taken)) break;
        lock.unlock();
        Out().Flush();
        lock.lock();
        if (reported < taken && slots[reported % window]) continue;
        // Timed: a stop request is noticed even while every worker is busy.
        resultCv.wait_for(lock, std::chrono::milliseconds(100));
        if (!closing && stopped()) {
            closing = true;
            workCv.notify_all();
        }
    }
    closing = true;
    workCv.notify_all();
    lock.unlock();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    return taken;
}

}  // namespace vesk
