// How the plain content of an encrypted file maps onto its stored bytes:
// the header is one page, plain page p is stored page p + 1, and every
// 4096-byte chunk is enciphered on its own at its own chunk position. These
// functions are the whole mapping; the file system only adds locking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "crypto/cipher.h"

namespace zavik::zvekfs {

inline constexpr uint64_t kChunkSize = 4096;
inline constexpr uint64_t kStoredHeaderSize = 4096;

// The stored bytes of one encrypted file (header, then content).
class StoredFile {
public:
    virtual ~StoredFile() = default;
    // Up to `count` bytes at `offset`, fewer only at the end; -errno on failure.
    virtual ssize_t ReadAt(uint8_t* buffer, size_t count, uint64_t offset) = 0;
    // All of `count` bytes at `offset`; 0 or -errno.
    virtual int WriteAt(const uint8_t* buffer, size_t count, uint64_t offset) = 0;
    // 0 or -errno.
    virtual int Resize(uint64_t size) = 0;
};

inline uint64_t PlainSizeOf(uint64_t storedSize) {
    return storedSize > kStoredHeaderSize ? storedSize - kStoredHeaderSize : 0;
}

// Plain bytes [offset, offset + count) cut at `plainSize`; returns how many
// were deciphered into `out`, or -errno.
ssize_t ReadPlain(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t offset,
                  size_t count, uint8_t* out);

// Writes plain bytes at `offset`. A gap between `plainSize` and `offset` is
// filled with enciphered zeros, since a hole would decipher to garbage.
// `*newPlainSize` receives the size afterwards. 0 or -errno.
int WritePlain(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t offset,
               const uint8_t* data, size_t count, uint64_t* newPlainSize);

// Shrinking cuts the stored content (every cipher's ciphertext prefix is the
// prefix's ciphertext); growing appends enciphered zeros. 0 or -errno.
int TruncatePlain(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t newPlainSize);

// Writes the plaintext size (low 32 bits) into the stored header and reseals
// its CRC. -EIO when the stored header is not a whole header.
int ResealHeader(StoredFile& file, uint64_t plainSize);

}  // namespace zavik::zvekfs
