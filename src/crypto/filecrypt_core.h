// The streaming core that encryption and decryption share: the source opened
// shared, the temporary file beside the destination, the content run through
// one large buffer by 4096-byte chunk positions, and the renames that put the
// result under its name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/cipher.h"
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

// Opens the existing source for reading, shared with every other opener.
// Failure: `failText` is logged with the system error code, 1060.
ResultCode OpenSource(const char16_t* source, platform::File& out, const char* failText);

// Fetches the key named by `checkValue` from the driver and initialises
// `engine` with it; the key copy is wiped before return. No key: the debug
// text `notFound`, 1040. A key the engine refuses: 1040 as well, so that no
// content claiming to be enciphered is ever written in the clear.
ResultCode LoadContentKey(uint32_t checkValue, CipherEngine& engine, const char* notFound,
                          const CoreTexts& texts);

// The temporary output file `destination` + ".tmp". A stale entry of that
// name is removed and the file created exclusively and owner-only, so no
// planted link is ever written through; its name is deleted when the object
// goes away, on every path (after a successful commit the name is gone).
class TempOutput {
public:
    TempOutput() = default;
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;
    ~TempOutput();

    // Creates the temporary file, replacing a stale one. 1001 when the name
    // does not fit, 1060 (logged) when it cannot be created.
    ResultCode Open(const char16_t* destination, const CoreTexts& texts);
    platform::File& file() { return file_; }

    // Gives the file the source's permission bits, flushes and closes it,
    // then moves it under `destination` (in place: the source goes to a
    // backup name first and is deleted once the new file stands). The folder
    // is flushed before and after the renames, so a crash leaves the old or
    // the new content whole. Codes 1061, 1001, 1063, 1064.
    ResultCode Commit(const char16_t* source, const char16_t* destination, bool inPlace,
                      uint32_t sourceMode, const CoreTexts& texts);

private:
    std::u16string name_;
    platform::File file_;
    bool created_ = false;
};

// Reads `in` from its current position to its end, enciphers (or deciphers)
// it by chunk positions 4096 * k, k from 1, and appends it to `out`.
// Read failure 1062, write failure 1061 (logged when the texts say so),
// buffer allocation 1020.
ResultCode StreamContent(platform::File& in, platform::File& out, CipherEngine& engine,
                         bool decrypt, const CoreTexts& texts);

// In place means the same name, code unit by code unit (no normalisation).
bool SamePath(const char16_t* a, const char16_t* b);

}  // namespace zavik::filecrypt
