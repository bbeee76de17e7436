// The content cipher engine: one object per file operation or configuration
// read, so concurrent operations never share keys or tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace zavik {

enum CipherAlgorithm : uint32_t {
    kCipherSeal = 1,
    kCipherRc4 = 2,
    kCipherAes = 3,
    kCipherSm4 = 4,
};

struct CipherState;  // keys, derived tables and keystreams (crypto/cipher.cpp)

class CipherEngine {
public:
    CipherEngine();
    ~CipherEngine();  // wipes everything it holds
    CipherEngine(const CipherEngine&) = delete;
    CipherEngine& operator=(const CipherEngine&) = delete;

    uint32_t algorithm() const;  // the current algorithm
    CipherState& state() { return *state_; }
    const CipherState& state() const { return *state_; }

private:
    CipherState* state_ = nullptr;
    bool securePages_ = false;
};

// Length 0: false, nothing changes. Otherwise the current algorithm becomes
// `algorithm` and the key is examined by that algorithm's rule. AES and SM4
// are refused when the deployment lacks their initialisation vector.
bool CipherInit(CipherEngine& engine, const uint8_t* key, uint32_t length, uint32_t algorithm);

// The processing functions of each algorithm (in place where in == out).
// `position` is the offset in the encrypted file of the buffer's first byte.
bool CipherProcessSeal(CipherEngine& engine, uint8_t* buffer, size_t count, uint32_t position);
bool CipherProcessRc4(CipherEngine& engine, uint8_t* buffer, size_t count);
bool CipherEncryptAes(CipherEngine& engine, const uint8_t* input, uint8_t* output, size_t count);
bool CipherDecryptAes(CipherEngine& engine, const uint8_t* input, uint8_t* output, size_t count);
bool CipherProcessSm4(CipherEngine& engine, const uint8_t* input, uint8_t* output, size_t count);

// Streams content: enciphers (or deciphers) `count` bytes in place, cut into
// 4096-byte chunks whose k-th one (k from 1, counted over the whole file) has
// position 4096 * k. `firstChunk` is the k of buffer[0]. An algorithm
// outside 1..4 leaves the data unchanged. False when the algorithm's
// processing fails (not ready, no work memory): the buffer may then be
// partly processed and must not be used.
bool CipherProcessContent(CipherEngine& engine, uint8_t* buffer, size_t count,
                          uint32_t firstChunk, bool decrypt);

// True when the processing functions only read the engine's state, so that
// several threads may process different buffers with one engine at once
// (every algorithm but the AES path through libcrypto, whose context
// changes as it works).
bool CipherSharedByThreads(const CipherEngine& engine);

// Wipes every key, derived table and keystream; harmless when repeated.
void CipherTeardown(CipherEngine& engine);

}  // namespace zavik
