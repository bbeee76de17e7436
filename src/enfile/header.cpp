#include "enfile/header.h"

#include <array>
#include <cstdio>
#include <cstring>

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

}  // namespace

bool IsEnFileHeader(const void* block) {
    if (block == nullptr) return false;
    return std::memcmp(static_cast<const uint8_t*>(block) + offsetof(EnFileHeader, magic),
                       kHeaderMagic, sizeof(kHeaderMagic)) == 0;
}

uint32_t HeaderCrc(const void* block) {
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
    std::snprintf(text, 48, "%08X%04X%04x%02X%02X%02X%02X%02X%02X%02X%02X", unsigned(data1), data2,
                  data3, guid[8], guid[9], guid[10], guid[11], guid[12], guid[13], guid[14],
                  guid[15]);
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
    // Converted calendar fields need at most 20 characters ("12/31/30828 23:59:59").
    char formatted[64];
    std::snprintf(formatted, sizeof(formatted), "%02d/%02d/%d %02d:%02d:%02d", st.month, st.day,
                  st.year, st.hour, st.minute, st.second);
    const size_t length = std::strlen(formatted) < 31 ? std::strlen(formatted) : 31;
    std::memcpy(text, formatted, length);
    text[length] = '\0';
    return true;
}

}  // namespace zavik
