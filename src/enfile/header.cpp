#include "enfile/header.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZV_CLMUL 1
#endif

#include "frame/trace.h"
#include "platform/byte_order.h"
#include "platform/platform.h"

namespace zavik {

namespace {

// Reflected CRC-32 (0xEDB88320) tables for slice-by-8, built at compile time
// so that computing a CRC never writes shared state.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcTables() {
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    }
    return t;
}

constexpr auto kCrcTables = MakeCrcTables();

#if defined(ZV_CLMUL)
// CRC-32 of `bytes` (a multiple of 64, at least 64) by carry-less
// multiplication: four 128-bit lanes folded across the data, then folded to
// one and reduced (Barrett). The constants are x^k mod P for the reflected
// polynomial: k1/k2 fold by 512 bits, k3/k4 by 128, k5 by 64, then P and
// floor(x^64 / P).
#define ZV_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

ZV_CLMUL_TARGET inline __m128i Load16(const uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// x folded forward by the distance that k encodes, plus the data it meets.
ZV_CLMUL_TARGET inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}

ZV_CLMUL_TARGET uint32_t CrcByFolding(const uint8_t* p, size_t bytes) {
    const __m128i k1k2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i k3k4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i k5 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x1 = _mm_xor_si128(Load16(p), _mm_cvtsi32_si128(-1));
    __m128i x2 = Load16(p + 16), x3 = Load16(p + 32), x4 = Load16(p + 48);
    for (size_t at = 64; at < bytes; at += 64) {
        x1 = Fold(x1, k1k2, Load16(p + at));
        x2 = Fold(x2, k1k2, Load16(p + at + 16));
        x3 = Fold(x3, k1k2, Load16(p + at + 32));
        x4 = Fold(x4, k1k2, Load16(p + at + 48));
    }
    x1 = Fold(x1, k3k4, x2);
    x1 = Fold(x1, k3k4, x3);
    x1 = Fold(x1, k3k4, x4);
    // 128 bits to 64, then to 32.
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k3k4, 0x10));
    x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k5, 0x00), _mm_srli_si128(x1, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), poly, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), poly, 0x00);
    return ~uint32_t(_mm_extract_epi32(_mm_xor_si128(x1, t), 1));
}

bool ClmulAvailable() {
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    }();
    return available;
}
#endif

// Decimal digits of `value`, at least `width` of them, at `out`; returns the
// end.
char* PutDecimal(char* out, unsigned value, int width) {
    char digits[10];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* PutHex(char* out, uint32_t value, int digits, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) *out++ = alphabet[(value >> (4 * i)) & 0xF];
    return out;
}

}  // namespace

bool IsEnFileHeader(const void* block) {
    if (block == nullptr) return false;
    return std::memcmp(static_cast<const uint8_t*>(block) + offsetof(EnFileHeader, magic),
                       kHeaderMagic, sizeof(kHeaderMagic)) == 0;
}

uint32_t HeaderCrc(const void* block) {
#if defined(ZV_CLMUL)
    if (ClmulAvailable()) return CrcByFolding(static_cast<const uint8_t*>(block), kHeaderSize);
#endif
    return HeaderCrcPortable(block);
}

uint32_t HeaderCrcPortable(const void* block) {
    const auto* p = static_cast<const uint8_t*>(block);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < kHeaderSize; i += 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p + i, 4);
        std::memcpy(&hi, p + i + 4, 4);
        lo ^= crc;
        crc = kCrcTables[7][lo & 0xFF] ^ kCrcTables[6][(lo >> 8) & 0xFF] ^
              kCrcTables[5][(lo >> 16) & 0xFF] ^ kCrcTables[4][lo >> 24] ^
              kCrcTables[3][hi & 0xFF] ^ kCrcTables[2][(hi >> 8) & 0xFF] ^
              kCrcTables[1][(hi >> 16) & 0xFF] ^ kCrcTables[0][hi >> 24];
    }
    return ~crc;
}

uint32_t Crc32(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < bytes; ++i) crc = kCrcTables[0][(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool SealHeader(EnFileHeader* header) {
    if (header == nullptr) return false;
    header->headerCrc = 0;
    header->headerCrc = HeaderCrc(header);
    return true;
}

bool HeaderCrcValid(EnFileHeader* header) {
    if (header == nullptr) return false;
    const uint32_t stored = header->headerCrc;
    header->headerCrc = 0;
    const uint32_t computed = HeaderCrc(header);
    header->headerCrc = stored;
    return computed == stored;
}

void GuidText(const uint8_t guid[16], char text[48]) {
    const uint32_t data1 = GetLe32(guid);
    const unsigned data2 = GetLe16(guid + 4);
    const unsigned data3 = GetLe16(guid + 6);
    // The lower-case third group is how existing readers print it.
    char* out = PutHex(text, data1, 8, true);
    out = PutHex(out, data2, 4, true);
    out = PutHex(out, data3, 4, false);
    for (int i = 8; i < 16; ++i) out = PutHex(out, guid[i], 2, true);
    *out = '\0';
}

bool FileTimeText(const uint64_t* fileTime, char text[32]) {
    if (fileTime == nullptr || text == nullptr) {
        DebugText("Vesk--> Time To String invalid param \n");
        return false;
    }
    platform::SystemTime st{};
    if (!platform::FileTimeToSystemTime(*fileTime, &st)) {
        DebugText("Vesk--> FileTimeToSystemTime failed \n");
        return false;
    }
    // month/day/year hour:minute:second, two digits at least in every field
    // but the year; at most 20 characters ("12/31/30828 23:59:59").
    char* out = PutDecimal(text, st.month, 2);
    *out++ = '/';
    out = PutDecimal(out, st.day, 2);
    *out++ = '/';
    out = PutDecimal(out, st.year, 1);
    *out++ = ' ';
    out = PutDecimal(out, st.hour, 2);
    *out++ = ':';
    out = PutDecimal(out, st.minute, 2);
    *out++ = ':';
    out = PutDecimal(out, st.second, 2);
    *out = '\0';
    return true;
}

}  // namespace zavik
