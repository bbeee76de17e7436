// Owners of the platform's raw handles and memory blocks: whatever path a
// function leaves by, what it opened is closed once and what it allocated is
// freed. One template instead of a guard per file, so none forgets the
// "nothing opened" case or closes twice.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace zavik::platform {

// Move-only owner of a handle whose "none" value is -1 (every handle type of
// platform.h); closes it with `Close` unless it is none.
template <void (*Close)(intptr_t)>
class UniqueHandle {
public:
    static constexpr intptr_t kNone = -1;

    UniqueHandle() = default;
    explicit UniqueHandle(intptr_t handle) : handle_(handle) {}
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueHandle() { reset(); }

    intptr_t get() const { return handle_; }
    explicit operator bool() const { return handle_ != kNone; }
    // For the platform calls that return a handle through a pointer: closes
    // what is held, then lends the slot.
    intptr_t* out() {
        reset();
        return &handle_;
    }
    intptr_t release() {
        const intptr_t handle = handle_;
        handle_ = kNone;
        return handle;
    }
    void reset(intptr_t handle = kNone) {
        if (handle_ != kNone) Close(handle_);
        handle_ = handle;
    }

private:
    intptr_t handle_ = kNone;
};

using UniquePort = UniqueHandle<PortClose>;
using UniquePipe = UniqueHandle<PipeClose>;
using UniqueSocket = UniqueHandle<TcpClose>;
using UniqueService = UniqueHandle<ServiceClose>;
using UniqueRegKey = UniqueHandle<RegClose>;

static_assert(UniquePort::kNone == kNoPort && UniquePipe::kNone == kNoPipe && UniqueSocket::kNone == kNoSocket &&
                  UniqueService::kNone == kNoService && UniqueRegKey::kNone == kNoRegKey,
              "every handle type has -1 for none");

// A block from AllocZeroed, returned with Free.
struct BlockFree {
    void operator()(void* block) const { Free(block); }
};
template <typename T>
using UniqueBlock = std::unique_ptr<T, BlockFree>;

template <typename T = uint8_t>
UniqueBlock<T> AllocBlock(size_t bytes) {
    return UniqueBlock<T>(static_cast<T*>(AllocZeroed(bytes)));
}

// A block that held key bytes or identities: wiped before it is freed.
struct WipingBlockFree {
    size_t bytes = 0;
    void operator()(void* block) const {
        SecureWipe(block, bytes);
        Free(block);
    }
};
template <typename T>
using UniqueWipedBlock = std::unique_ptr<T, WipingBlockFree>;

template <typename T = uint8_t>
UniqueWipedBlock<T> AllocWipedBlock(size_t bytes) {
    return UniqueWipedBlock<T>(static_cast<T*>(AllocZeroed(bytes)), WipingBlockFree{bytes});
}

// Secret pages from AllocSecret (keys, plain content), wiped and returned
// with FreeSecret.
struct SecretFree {
    size_t bytes = 0;
    void operator()(void* block) const { FreeSecret(block, bytes); }
};
template <typename T>
using UniqueSecret = std::unique_ptr<T, SecretFree>;

template <typename T = uint8_t>
UniqueSecret<T> AllocSecretBlock(size_t bytes) {
    return UniqueSecret<T>(static_cast<T*>(AllocSecret(bytes)), SecretFree{bytes});
}

}  // namespace zavik::platform
