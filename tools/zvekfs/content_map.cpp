#include "content_map.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "enfile/header.h"

namespace zavik::zvekfs {
namespace {

// Gap fills and long writes go through the cipher in pieces of this size, so
// that a write far past the end needs no buffer of the gap's size.
constexpr uint64_t kPiece = 1 << 20;

std::vector<uint8_t>& Scratch(size_t size) {
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer;
}

uint32_t ChunkPosition(uint64_t plainOffset) {
    // Chunk k (from 1) is stored at 4096 * k; the position wraps at 32 bits.
    return static_cast<uint32_t>(plainOffset / kChunkSize + 1);
}

int ReadFully(StoredFile& file, uint8_t* buffer, size_t count, uint64_t offset) {
    ssize_t n = file.ReadAt(buffer, count, offset);
    if (n < 0) return static_cast<int>(n);
    // The caller asked only for bytes below the plain size: a short read
    // means the file shrank underneath us.
    if (static_cast<size_t>(n) != count) return -EIO;
    return 0;
}

// Deciphers the existing plain bytes of the chunk starting at `chunkStart`
// into `out`, up to `plainSize`.
int LoadChunk(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t chunkStart,
              uint8_t* out) {
    if (chunkStart >= plainSize) return 0;
    size_t n = static_cast<size_t>(std::min(kChunkSize, plainSize - chunkStart));
    int rc = ReadFully(file, out, n, kStoredHeaderSize + chunkStart);
    if (rc != 0) return rc;
    CipherProcessContent(engine, out, n, ChunkPosition(chunkStart), true);
    return 0;
}

// Writes plain bytes into [offset, offset + count) where offset <= plainSize
// (no gap); `data` null writes zeros.
int WriteRange(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t offset,
               const uint8_t* data, size_t count) {
    const uint64_t end = offset + count;
    const uint64_t newSize = std::max(plainSize, end);
    const uint64_t first = offset / kChunkSize * kChunkSize;
    const uint64_t last = (end - 1) / kChunkSize * kChunkSize;  // start of the last chunk touched
    const uint64_t spanEnd = std::min(last + kChunkSize, newSize);
    const size_t span = static_cast<size_t>(spanEnd - first);
    std::vector<uint8_t>& scratch = Scratch(span);
    uint8_t* buffer = scratch.data();

    // Only the edge chunks keep bytes that this write does not replace.
    if (offset > first) {
        int rc = LoadChunk(engine, file, plainSize, first, buffer);
        if (rc != 0) return rc;
    }
    if (end < spanEnd && (last != first || offset == first)) {
        int rc = LoadChunk(engine, file, plainSize, last, buffer + (last - first));
        if (rc != 0) return rc;
    }
    if (data != nullptr) {
        std::memcpy(buffer + (offset - first), data, count);
    } else {
        std::memset(buffer + (offset - first), 0, count);
    }
    CipherProcessContent(engine, buffer, span, ChunkPosition(first), false);
    return file.WriteAt(buffer, span, kStoredHeaderSize + first);
}

int FillZeros(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t target) {
    while (plainSize < target) {
        // Pieces end on chunk boundaries so each chunk is rewritten once.
        uint64_t pieceEnd = std::min(target, (plainSize / kChunkSize * kChunkSize) + kPiece);
        int rc = WriteRange(engine, file, plainSize, plainSize, nullptr,
                            static_cast<size_t>(pieceEnd - plainSize));
        if (rc != 0) return rc;
        plainSize = pieceEnd;
    }
    return 0;
}

}  // namespace

ssize_t ReadPlain(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t offset,
                  size_t count, uint8_t* out) {
    if (offset >= plainSize || count == 0) return 0;
    const uint64_t end = std::min<uint64_t>(plainSize, offset + count);
    const uint64_t first = offset / kChunkSize * kChunkSize;
    const uint64_t spanEnd = std::min(plainSize, (end + kChunkSize - 1) / kChunkSize * kChunkSize);
    const size_t span = static_cast<size_t>(spanEnd - first);
    // Reads that are whole chunks (the page cache's) decipher in place.
    const bool aligned = first == offset && span == end - offset;
    uint8_t* buffer = aligned ? out : Scratch(span).data();
    int rc = ReadFully(file, buffer, span, kStoredHeaderSize + first);
    if (rc != 0) return rc;
    CipherProcessContent(engine, buffer, span, ChunkPosition(first), true);
    if (!aligned) std::memcpy(out, buffer + (offset - first), static_cast<size_t>(end - offset));
    return static_cast<ssize_t>(end - offset);
}

int WritePlain(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t offset,
               const uint8_t* data, size_t count, uint64_t* newPlainSize) {
    if (count == 0) {
        *newPlainSize = plainSize;
        return 0;
    }
    int rc = FillZeros(engine, file, plainSize, offset);
    if (rc != 0) return rc;
    uint64_t size = std::max(plainSize, offset);
    for (size_t done = 0; done < count;) {
        size_t piece = static_cast<size_t>(std::min<uint64_t>(count - done, kPiece));
        rc = WriteRange(engine, file, size, offset + done, data + done, piece);
        if (rc != 0) return rc;
        done += piece;
        size = std::max<uint64_t>(size, offset + done);
    }
    *newPlainSize = size;
    return 0;
}

int TruncatePlain(CipherEngine& engine, StoredFile& file, uint64_t plainSize, uint64_t newPlainSize) {
    if (newPlainSize < plainSize) return file.Resize(kStoredHeaderSize + newPlainSize);
    return FillZeros(engine, file, plainSize, newPlainSize);
}

int ResealHeader(StoredFile& file, uint64_t plainSize) {
    EnFileHeader header;
    ssize_t n = file.ReadAt(reinterpret_cast<uint8_t*>(&header), sizeof header, 0);
    if (n < 0) return static_cast<int>(n);
    if (static_cast<size_t>(n) != sizeof header) return -EIO;
    header.plaintextSize = static_cast<uint32_t>(plainSize);
    SealHeader(&header);
    return file.WriteAt(reinterpret_cast<const uint8_t*>(&header), sizeof header, 0);
}

}  // namespace zavik::zvekfs
