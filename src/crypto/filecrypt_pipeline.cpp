// Content streamed by several threads: one reads the source into stream
// buffers, cipher threads work on different buffers at once (each 4096-byte
// chunk is enciphered by its own position, so no state runs from one buffer
// to the next), and the calling thread writes them back in file order. A
// fixed set of buffers bounds the memory whatever the file size.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "crypto/filecrypt_core.h"
#include "frame/trace.h"
#include "platform/faults.h"

namespace zavik::filecrypt {
namespace {

// Where the first failure happened, to report the one a single thread
// working block by block (read, cipher, write) would have met first.
struct FailurePlace {
    uint64_t block = UINT64_MAX;
    int stage = 0;  // 0 read, 1 cipher, 2 write
    bool Before(const FailurePlace& other) const {
        return block != other.block ? block < other.block : stage < other.stage;
    }
};

struct Block {
    enum State { Free, Filled, Ciphering, Ready };
    uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t firstChunk = 0;
    uint64_t index = 0;
    State state = Free;
};

// The stream buffers: whole pages kept out of core dumps, wiped on release.
struct Buffers {
    uint8_t* pages = nullptr;
    size_t bytes = 0;
    ~Buffers() {
        if (pages != nullptr) platform::FreeSecret(pages, bytes);
    }
};

class Pipeline {
public:
    Pipeline(platform::File& in, platform::File& out, CipherEngine& engine, const StreamPlan& plan,
             const CoreTexts& texts)
        : in_(in), out_(out), engine_(engine), plan_(plan), texts_(texts) {}

    // False when the buffers cannot be had (`*result` 1020) or the threads
    // cannot be started (nothing read: the caller streams on its own).
    bool Run(uint32_t cipherThreads, uint64_t* bytes, ResultCode* result);

private:
    void Reader();
    void Cipher();
    void Writer();
    // With mutex_ held: records a failure and stops every stage.
    void FailLocked(const FailurePlace& place, ResultCode code);
    void StopLocked();

    platform::File& in_;
    platform::File& out_;
    CipherEngine& engine_;
    const StreamPlan& plan_;
    const CoreTexts& texts_;

    std::mutex mutex_;
    std::condition_variable freed_;   // the reader waits for a free buffer
    std::condition_variable filled_;  // cipher threads wait for work
    std::condition_variable ready_;   // the writer waits for the next block
    std::vector<Block> blocks_;
    std::deque<Block*> queue_;  // filled, in file order
    bool started_ = false;
    bool stop_ = false;
    bool readDone_ = false;
    uint64_t blocksRead_ = 0;
    uint64_t bytesRead_ = 0;
    FailurePlace failedAt_;
    ResultCode failure_ = VESK_OK;
};

void Pipeline::StopLocked() {
    stop_ = true;
    freed_.notify_all();
    filled_.notify_all();
    ready_.notify_all();
}

void Pipeline::FailLocked(const FailurePlace& place, ResultCode code) {
    if (failure_ == VESK_OK || place.Before(failedAt_)) {
        failedAt_ = place;
        failure_ = code;
    }
    StopLocked();
}

void Pipeline::Reader() {
    std::unique_lock<std::mutex> lock(mutex_);
    // k-th chunk after the header has position 4096 * k (its file offset).
    uint32_t chunk = 1;
    for (;;) {
        Block* block = nullptr;
        freed_.wait(lock, [&] {
            if (stop_) return true;
            for (Block& b : blocks_) {
                if (b.state == Block::Free) {
                    block = &b;
                    return true;
                }
            }
            return false;
        });
        if (stop_) break;
        const uint64_t index = blocksRead_;
        const uint64_t at = plan_.inOffset + bytesRead_;
        lock.unlock();
        uint32_t got = 0;
        const bool ok = platform::FileRead(in_, block->data, kStreamBytes, &got);
        const int error = ok ? 0 : platform::LastError();
        if (!ok && texts_.readContent != nullptr) ZAVIK_TRACE(texts_.readContent, error);
        if (ok && got != 0 && plan_.sourceGoes) platform::FileDropCache(in_, at, got);
        lock.lock();
        if (!ok) {
            FailLocked({index, 0}, VESK_E_FILE_READ);
            break;
        }
        if (got == 0) break;
        block->length = got;
        block->firstChunk = chunk;
        block->index = index;
        block->state = Block::Filled;
        queue_.push_back(block);
        ++blocksRead_;
        bytesRead_ += got;
        filled_.notify_one();
        if (got < kStreamBytes) break;  // short read: end of file
        chunk += kStreamBytes / kChunkBytes;
    }
    readDone_ = true;
    filled_.notify_all();
    ready_.notify_all();
}

void Pipeline::Cipher() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        filled_.wait(lock, [&] { return stop_ || !queue_.empty() || readDone_; });
        if (stop_ || queue_.empty()) break;
        Block* block = queue_.front();
        queue_.pop_front();
        block->state = Block::Ciphering;
        lock.unlock();
        const bool ok = CipherProcessContent(engine_, block->data, block->length, block->firstChunk, plan_.decrypt);
        if (!ok) {
            ZAVIK_TRACE("Vesk--> cipher failed on content of algorithm %u", static_cast<unsigned>(engine_.algorithm()));
        }
        lock.lock();
        if (!ok) {
            FailLocked({block->index, 1}, VESK_E_NO_KEY);
            break;
        }
        block->state = Block::Ready;
        ready_.notify_one();
    }
}

void Pipeline::Writer() {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t next = 0;
    uint64_t offset = plan_.outOffset;
    for (;;) {
        Block* block = nullptr;
        ready_.wait(lock, [&] {
            if (stop_) return true;
            for (Block& b : blocks_) {
                if (b.state == Block::Ready && b.index == next) {
                    block = &b;
                    return true;
                }
            }
            return readDone_ && next == blocksRead_;
        });
        if (stop_ || block == nullptr) break;
        lock.unlock();
        const bool ok = platform::FileWrite(out_, block->data, block->length) &&
                        platform::FileStartWriteBack(out_, offset, block->length);
        const int error = ok ? 0 : platform::LastError();
        if (!ok && texts_.writeContent != nullptr) ZAVIK_TRACE(texts_.writeContent, error);
        offset += block->length;
        lock.lock();
        if (!ok) {
            FailLocked({next, 2}, VESK_E_FILE_WRITE);
            break;
        }
        block->state = Block::Free;
        ++next;
        freed_.notify_one();
    }
}

bool Pipeline::Run(uint32_t cipherThreads, uint64_t* bytes, ResultCode* result) {
    // One buffer per cipher thread, one being read and one being written.
    const size_t count = size_t(cipherThreads) + 2;
    Buffers buffers;
    buffers.bytes = count * kStreamBytes;
    buffers.pages = static_cast<uint8_t*>(platform::AllocSecret(buffers.bytes));
    if (buffers.pages == nullptr) {
        *result = VESK_E_NO_MEMORY;
        return true;
    }
    blocks_.resize(count);
    for (size_t i = 0; i < count; ++i) blocks_[i].data = buffers.pages + i * kStreamBytes;

    // Threads wait for the start, so that a thread that cannot be had
    // leaves the files untouched for the single-thread path.
    std::vector<std::thread> threads;
    bool spawned = true;
    auto gated = [this](void (Pipeline::*stage)()) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            freed_.wait(lock, [&] { return started_ || stop_; });
            if (stop_) return;
        }
        (this->*stage)();
    };
    auto start = [&](void (Pipeline::*stage)()) {
        if (faults::Hit(faults::Point::ThreadStart)) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        threads.emplace_back(gated, stage);
    };
    try {
        threads.reserve(cipherThreads + 1);
        for (uint32_t i = 0; i < cipherThreads; ++i) start(&Pipeline::Cipher);
        start(&Pipeline::Reader);
    } catch (const std::system_error&) {
        spawned = false;
    } catch (const std::bad_alloc&) {
        spawned = false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (spawned) {
            started_ = true;
            freed_.notify_all();
        } else {
            StopLocked();
        }
    }
    if (spawned) Writer();
    {
        // The writer is done (finished or failed): nothing more is needed.
        std::lock_guard<std::mutex> lock(mutex_);
        StopLocked();
    }
    for (std::thread& thread : threads) thread.join();
    if (!spawned) return false;
    *bytes = bytesRead_;
    *result = failure_;
    return true;
}

}  // namespace

uint32_t CipherThreads(uint64_t bytes) {
    if (bytes < kThreadedMinBytes) return 1;
    uint32_t threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;  // unknown: as a single core
    platform::DeploySettingsScope settings;
    if (settings->fileThreads) threads = std::min(threads, *settings->fileThreads);
    // A thread beyond one per stream buffer of content would never get work,
    // and starting it is not free (under Wine about 0.75 ms).
    const uint64_t buffers = (bytes + kStreamBytes - 1) / kStreamBytes;
    if (buffers < threads) threads = static_cast<uint32_t>(buffers);
    return std::min(threads, kMaxCipherThreads);
}

bool StreamThreaded(platform::File& in, platform::File& out, CipherEngine& engine, const StreamPlan& plan,
                    const CoreTexts& texts, uint32_t threads, uint64_t* bytes, ResultCode* result) {
    // An engine whose processing changes its own state serves one thread;
    // reading and writing still overlap with it.
    if (!CipherSharedByThreads(engine)) threads = 1;
    Pipeline pipeline(in, out, engine, plan, texts);
    return pipeline.Run(threads, bytes, result);
}

}  // namespace zavik::filecrypt
