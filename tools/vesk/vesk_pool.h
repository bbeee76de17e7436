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

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "vesk_common.h"

namespace vesk {

// Workers when --jobs is not given: the hardware threads, at most this many.
inline constexpr unsigned kMaxDefaultJobs = 8;
// Results held beyond the next one to report, per worker.
inline constexpr size_t kWindowPerWorker = 4;

// The workers of this run: --jobs when given, else the default.
unsigned Jobs();
// 0 selects the default.
void SetJobs(unsigned jobs);
// Adds -j/--jobs N to a per-file command.
void AddJobsOption(CLI::App* command);

// Runs work(i) for i = 0 .. count-1 on `workers` threads and calls
// report(i, result) on the calling thread for each in order of i. Before a
// file starts, stop() is asked (from any thread: it must be thread-safe);
// once it says yes nothing more starts, the files in progress finish and are
// reported. alone(i) true runs that file with no other in progress. With one
// worker everything runs on the calling thread. Returns how many started
// (always the first ones of the list).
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

template <typename Result>
size_t RunOrdered(size_t count, unsigned workers, const std::function<Result(size_t)>& work,
                  const std::function<void(size_t, Result&)>& report, const std::function<bool()>& stop = {},
                  const std::function<bool(size_t)>& alone = {}) {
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
    const size_t window = size_t(workers) * kWindowPerWorker;
    std::vector<std::optional<Result>> slots(window);
    std::mutex mutex;
    std::condition_variable changed;
    size_t taken = 0;     // files started
    size_t reported = 0;  // results handed to report
    size_t inFlight = 0;
    bool aloneRunning = false;
    bool closing = false;  // no more files start
    std::exception_ptr failure;

    auto mayTake = [&] {
        if (closing || taken >= count || taken >= reported + window || aloneRunning) return false;
        return !(inFlight > 0 && alone && alone(taken));
    };
    auto worker = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return closing || taken >= count || mayTake(); });
            if (!mayTake()) return;
            if (stopped()) {
                closing = true;
                changed.notify_all();
                return;
            }
            const size_t i = taken++;
            ++inFlight;
            const bool single = alone && alone(i);
            aloneRunning = single;
            lock.unlock();
            std::optional<Result> r;
            try {
                r.emplace(work(i));
            } catch (...) {
                lock.lock();
                if (!failure) failure = std::current_exception();
                closing = true;
                --inFlight;
                aloneRunning = false;
                changed.notify_all();
                return;
            }
            lock.lock();
            slots[i % window] = std::move(r);
            --inFlight;
            if (single) aloneRunning = false;
            changed.notify_all();
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned t = 0; t < workers; ++t) threads.emplace_back(worker);

    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (!failure && reported < taken && slots[reported % window]) {
            Result r = std::move(*slots[reported % window]);
            slots[reported % window].reset();
            lock.unlock();
            try {
                report(reported, r);
            } catch (...) {
                lock.lock();
                if (!failure) failure = std::current_exception();
                closing = true;
                changed.notify_all();
                continue;
            }
            lock.lock();
            ++reported;
            changed.notify_all();
            continue;
        }
        const bool noMore = closing || taken >= count;
        if (noMore && inFlight == 0 && (failure || reported >= taken)) break;
        lock.unlock();
        Out().Flush();
        lock.lock();
        if (reported < taken && slots[reported % window]) continue;
        // Timed: a stop request is noticed even while every worker is busy.
        changed.wait_for(lock, std::chrono::milliseconds(100));
        if (!closing && stopped()) {
            closing = true;
            changed.notify_all();
        }
    }
    closing = true;
    changed.notify_all();
    lock.unlock();
    for (std::thread& t : threads) t.join();
    if (failure) std::rethrow_exception(failure);
    return taken;
}

}  // namespace vesk
