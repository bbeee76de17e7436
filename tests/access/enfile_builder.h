// Encrypted-file headers for the access tests, built field by field at the
// header's own offsets and sealed with the header CRC.
#pragma once

#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/port.h"
#include "enfile/header.h"
#include "support/sandbox.h"

namespace zavik::test {

// With the defaults the header describes an encrypted file by "Alice" created at second 0 of 1970.
// A keyCheckValue of 0 stands for the test key's own value, so a literal zero can't be asked for
// here.
struct HeaderSpec {
    uint16_t fileType = kFileTypeEncrypted;
    std::string author = "Alice";
    uint32_t secretLevel = 0;
    uint32_t department = 0;
    uint32_t checkMode = 1;
    uint32_t validityDays = 0;
    int64_t createdUnix = 0;       // seconds since 1970 of the creation moment
    // Puts all ones into the time at offset 132 only; the one at offset 140 still comes from
    // createdUnix.
    bool unreadableTime = false;   // a creation time no calendar can show
    uint8_t minorFileId[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                               0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    uint32_t keyCheckValue = 0;
};

inline const std::vector<uint8_t>& TestKey() {
    static const std::vector<uint8_t> key = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                             0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x0F};
    return key;
}
inline uint32_t TestKeyCheckValue() { return KeyCheckValue(TestKey().data(), static_cast<uint32_t>(TestKey().size())); }

// The header stores local wall-clock time as a FILETIME.
inline uint64_t LocalFileTime(int64_t unixSeconds) {
    // The broken-down local time is read back as if it were UTC, which shifts the count by the
    // zone's offset: in a zone two hours ahead, 0 becomes 7200.
    time_t t = static_cast<time_t>(unixSeconds);
    tm local{};
#if defined(_WIN32)
    localtime_s(&local, &t);
    int64_t wall = static_cast<int64_t>(_mkgmtime(&local));
#else
    localtime_r(&t, &local);
    int64_t wall = static_cast<int64_t>(timegm(&local));
#endif
    // A FILETIME counts 100-nanosecond ticks from 1601, which is 11644473600 seconds before 1970.
    // A wall time of 0 thus gives 116444736000000000.
    return static_cast<uint64_t>(wall + 11644473600LL) * 10000000ULL;
}

inline std::string BuildHeader(const HeaderSpec& spec) {
    std::string block(kHeaderSize, '\0');
    // Copying byte by byte allows 8-byte values at offsets such as 132, which is no multiple of 8.
    // The offset isn't checked against kHeaderSize.
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&block[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&block[at], &v, 4); };
    auto put64 = [&](size_t at, uint64_t v) { std::memcpy(&block[at], &v, 8); };
    std::memcpy(&block[0], kHeaderLabel, 8);
    std::memcpy(&block[8], kHeaderLabelSuffix, 10);
    std::memcpy(&block[64], kHeaderMagic, 16);
    put16(80, kHeaderVersion);
    put16(128, spec.fileType);
    put64(132, spec.unreadableTime ? ~uint64_t{0} : LocalFileTime(spec.createdUnix));
    put64(140, LocalFileTime(spec.createdUnix));
    // Each author field takes 32 bytes, 156 to 187 and 188 to 219. Longer names are cut without a
    // terminating zero; shorter ones keep the block's zeros behind them.
    std::memcpy(&block[156], spec.author.data(), std::min<size_t>(spec.author.size(), 32));
    std::memcpy(&block[188], spec.author.data(), std::min<size_t>(spec.author.size(), 32));
    put32(220, spec.secretLevel);
    put32(288, spec.department);
    std::memcpy(&block[308], spec.minorFileId, 16);
    put32(324, 3);
    put32(328, spec.keyCheckValue != 0 ? spec.keyCheckValue : TestKeyCheckValue());
    put32(1368, 16);
    put32(1372, spec.checkMode);
    put32(1376, spec.validityDays);
    std::memset(&block[1388], kHeaderFill, kHeaderSize - 1388);
    // Sealing comes last because a byte changed afterwards would leave the CRC stale.
    SealHeader(reinterpret_cast<EnFileHeader*>(block.data()));
    return block;
}

// A header plus some content in a new file of the test's folder.
inline std::string WriteEncryptedFile(const std::string& dir, const std::string& name, const HeaderSpec& spec) {
    std::string path = dir + "/" + name;
    WriteFile(path, BuildHeader(spec) + PatternBytes(100, 3));
    return path;
}

}  // namespace zavik::test
