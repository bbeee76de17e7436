// The streaming core that encryption and decryption share: the source opened
// shared, the temporary file beside the destination, the content run through
// one large buffer by 4096-byte chunk positions, and the renames that put the
// result under its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/cipher.h"
#include "enfile/header.h"
#include "platform/platform.h"
#include "vesk.h"

namespace zavik::filecrypt {

// Name buffers of the operations hold this many UTF-16 units, terminator
// included; a temporary or backup name that does not fit fails with 1001.
inline constexpr size_t kNameUnits = 520;
// Content moves through one buffer of this size; a multiple of the chunk.
inline constexpr uint32_t kStreamBytes = 1u << 20;
inline constexpr uint32_t kChunkBytes = 4096;
static_assert(kStreamBytes % kChunkBytes == 0);

// Log texts of one direction; each takes the system error code. Null: that
// failure is not logged.
struct CoreTexts {
    const char* openTemp;
    const char* readContent;
    const char* writeContent;
    const char* moveToBackup;   // in place, source -> backup name
    const char* moveInPlace;    // in place, temporary -> destination
    const char* moveNewName;    // not in place, temporary -> destination
    const char* cipherRefused;  // CipherInit refused the driver's key (%u algorithm)
};

// How long an operation waits for another one working on the same source.
inline constexpr uint32_t kSourceLockWaitMs = 30000;

// The source of an operation: opened shared with every other opener, and
// locked (advisory, exclusive) for the operation's length so that the
// library's own operations on one file run one after the other. What it was
// at open is kept, to detect a change under the operation and to carry
// owner, mode and times over to the result.
class SourceFile {
public:
    // 1060 (`failText` logged with the system error code) when it cannot be
    // opened or is not a regular file, or when the lock cannot be had
    // within kSourceLockWaitMs; 1062 when its facts cannot be read. An
    // operation that waited for the lock gets the file that stands under the
    // name afterwards, not the one that was moved away meanwhile.
    ResultCode Open(const char16_t* path, const char* failText);
    platform::File& file() { return file_; }
    const platform::FileFacts& facts() const { return facts_; }

    // After the content was read: the name still refers to this file, with
    // the size and change time it had at open. 1062 (logged) otherwise, so
    // content that matches neither state is never committed.
    ResultCode CheckUnchanged(const char16_t* path);

private:
    platform::File file_;
    platform::FileFacts facts_;
};

// Replacing a file in place that has other hard links would leave its
// plain (or enciphered) content readable under them: 1063 (logged).
ResultCode RefuseLinkedInPlace(const SourceFile& source, bool inPlace);

// Fetches the key named by `header`'s check value from the driver and
// initialises `engine` with it; the key copy is wiped before return. No key:
// the debug text `notFound`, 1040. A key whose algorithm or length is not
// the one the header records (check values collide easily), or a key the
// engine refuses: 1040 as well, so that content is never enciphered with
// another key than the header names, nor written in the clear.
ResultCode LoadContentKey(const EnFileHeader& header, CipherEngine& engine, const char* notFound,
                          const CoreTexts& texts);

// How a result is given its attributes.
enum class ResultMode {
    LikeSource,  // in place: owner, group, mode and times of the source
    NewFile,     // the caller's file with the source's mode, set-id bits
                 // only where owner (group) equal the source's
    OwnerOnly,   // a private copy: owner-only permissions throughout
};

// The temporary output file beside the destination: `destination` + ".tmp",
// else + ".1.tmp", ".2.tmp", ... the first free name that is not the source,
// created exclusively and owner-only without following a link. Only that
// file's name is ever deleted (when the object goes away without a commit);
// whatever else stands under such a name is left alone.
class TempOutput {
public:
    TempOutput() = default;
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;
    ~TempOutput();

    // 1001 when no free name fits the name buffer, 1060 (logged) when it
    // cannot be created.
    ResultCode Open(const char16_t* destination, const char16_t* source, const CoreTexts& texts);
    platform::File& file() { return file_; }
    const std::u16string& name() const { return name_; }

    // Gives the file its attributes (`mode`), flushes and closes it, then
    // moves it under `destination` (in place: the source goes to a backup
    // name first and is deleted once the new file stands). The folder is
    // flushed before and after the renames, so a crash leaves the old or the
    // new content whole. Owner or times that cannot be set fail the commit
    // before anything is renamed. Codes 1061, 1001, 1063, 1064.
    ResultCode Commit(const char16_t* source, const char16_t* destination, bool inPlace,
                      const platform::FileFacts& sourceFacts, ResultMode mode,
                      const CoreTexts& texts);

private:
    ResultCode SetAttributes(const platform::FileFacts& sourceFacts, ResultMode mode);

    std::u16string name_;
    platform::File file_;
    bool created_ = false;
};

// Content of at least this size is streamed by several threads at once:
// below it, starting threads costs more than overlapping the work saves.
inline constexpr uint64_t kThreadedMinBytes = 2 * uint64_t(kStreamBytes);
// Threads never go beyond this, whatever the machine and the setting: every
// one holds a stream buffer.
inline constexpr uint32_t kMaxCipherThreads = 16;

// How many threads encipher content of `bytes`: 1 (no threads: the calling
// thread reads, enciphers and writes) below kThreadedMinBytes, else the
// machine's hardware threads, capped by the FileThreads deployment setting,
// the number of stream buffers the content fills and kMaxCipherThreads.
uint32_t CipherThreads(uint64_t bytes);

// What one stream of content is.
struct StreamPlan {
    bool decrypt = false;
    uint64_t expected = 0;   // content size the source had at open (picks the threads)
    uint64_t inOffset = 0;   // where the content starts in the source
    uint64_t outOffset = 0;  // where it starts in the output
    // In place the source is deleted once the result stands: its cached
    // pages are dropped as they are read, rather than all at once when the
    // deleted file is closed.
    bool sourceGoes = false;
};

// Reads `in` from its current position to its end, enciphers (or deciphers)
// it by chunk positions 4096 * k, k from 1, and appends it to `out`, asking
// the system to start writing back every buffer once it is written; the
// number of content bytes goes to `*bytes`. With threads (CipherThreads of
// the expected size), one reads, the cipher threads work on different
// buffers and one writes them in order; the first failure stops them all.
// Read failure 1062, write failure 1061 (logged when the texts say so),
// buffer allocation 1020, a cipher that fails on the content 1040 (logged),
// whichever way the content went.
ResultCode StreamContent(platform::File& in, platform::File& out, CipherEngine& engine,
                         const StreamPlan& plan, const CoreTexts& texts, uint64_t* bytes);

// The threaded form of StreamContent with `threads` cipher threads (> 1).
// False, with nothing read or written, when the threads cannot be started.
bool StreamThreaded(platform::File& in, platform::File& out, CipherEngine& engine,
                    const StreamPlan& plan, const CoreTexts& texts, uint32_t threads,
                    uint64_t* bytes, ResultCode* result);

// In place means the same name, code unit by code unit (no normalisation).
bool SamePath(const char16_t* a, const char16_t* b);

}  // namespace zavik::filecrypt
