// The 4096-byte header of an encrypted file.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavik {

inline constexpr size_t kHeaderSize = 4096;
inline constexpr uint16_t kHeaderVersion = 4;
inline constexpr uint16_t kHeaderVersionOld = 3;
inline constexpr uint8_t kHeaderFill = 0x7C;
inline constexpr uint8_t kHeaderLabel[8] = {0xBC, 0xD3, 0xC3, 0xDC, 0xCE, 0xC4, 0xBC, 0xFE};
inline constexpr char kHeaderLabelSuffix[10] = {',', ' ', 's', 'e', 'c', 'u', 'r', 'i', 't', 'y'};
inline constexpr uint8_t kHeaderMagic[16] = {0x88, 0x98, 0x61, 0xD3, 0xBD, 0x93, 0x48, 0xC2,
                                             0x9F, 0x19, 0x73, 0xBC, 0x31, 0xE5, 0xF5, 0xA8};

enum EnFileType : uint16_t { kFileTypeEncrypted = 1, kFileTypeAuthorization = 2 };

#pragma pack(push, 1)
struct EnFileHeader {
    uint8_t label[8];
    char labelSuffix[10];
    uint8_t reserved18[46];
    uint8_t magic[16];
    uint16_t version;
    uint8_t reserved82[2];
    uint8_t reserved84[40];
    uint8_t reserved124[4];
    uint16_t fileType;
    uint16_t fileSubtype;
    uint64_t creationTime;  // FILETIME of local wall-clock time
    uint64_t secondTime;
    uint32_t plaintextSize;
    uint8_t reserved152[4];
    char author[32];
    char holder[32];
    uint32_t secretLevel;
    char departmentName[64];
    uint32_t department;
    uint8_t fileId[16];
    uint8_t minorFileId[16];
    uint32_t algorithm;
    uint32_t keyCheckValue;
    uint32_t headerCrc;
    uint8_t reserved336[1032];
    uint32_t keyLength;
    uint32_t checkMode;
    uint32_t validityDays;
    uint8_t reserved1380[8];
    uint8_t fill[2708];
};
#pragma pack(pop)

static_assert(sizeof(EnFileHeader) == kHeaderSize);
static_assert(offsetof(EnFileHeader, labelSuffix) == 8);
static_assert(offsetof(EnFileHeader, magic) == 64);
static_assert(offsetof(EnFileHeader, version) == 80);
static_assert(offsetof(EnFileHeader, fileType) == 128);
static_assert(offsetof(EnFileHeader, fileSubtype) == 130);
static_assert(offsetof(EnFileHeader, creationTime) == 132);
static_assert(offsetof(EnFileHeader, secondTime) == 140);
static_assert(offsetof(EnFileHeader, plaintextSize) == 148);
static_assert(offsetof(EnFileHeader, author) == 156);
static_assert(offsetof(EnFileHeader, holder) == 188);
static_assert(offsetof(EnFileHeader, secretLevel) == 220);
static_assert(offsetof(EnFileHeader, departmentName) == 224);
static_assert(offsetof(EnFileHeader, department) == 288);
static_assert(offsetof(EnFileHeader, fileId) == 292);
static_assert(offsetof(EnFileHeader, minorFileId) == 308);
static_assert(offsetof(EnFileHeader, algorithm) == 324);
static_assert(offsetof(EnFileHeader, keyCheckValue) == 328);
static_assert(offsetof(EnFileHeader, headerCrc) == 332);
static_assert(offsetof(EnFileHeader, keyLength) == 1368);
static_assert(offsetof(EnFileHeader, checkMode) == 1372);
static_assert(offsetof(EnFileHeader, validityDays) == 1376);
static_assert(offsetof(EnFileHeader, fill) == 1388);

// True when the 16 bytes at offset 64 are the magic; false for null.
bool IsEnFileHeader(const void* block);
// CRC-32 (reflected 0xEDB88320) of exactly 4096 bytes: carry-less
// multiplication where the CPU has it, else the table path below.
uint32_t HeaderCrc(const void* block);
uint32_t HeaderCrcPortable(const void* block);
// The same CRC-32 over any number of bytes.
uint32_t Crc32(const void* data, size_t bytes);
// headerCrc = 0, then headerCrc = HeaderCrc. False only for null.
bool SealHeader(EnFileHeader* header);
// Whether the stored CRC matches; the header is unchanged afterwards.
bool HeaderCrcValid(EnFileHeader* header);
// 32 hex digits + NUL into text[48]; the third group in lower case.
void GuidText(const uint8_t guid[16], char text[48]);
// "MM/DD/YYYY hh:mm:ss" into text[32]; false (buffer untouched) when the
// FILETIME cannot be converted or an argument is missing.
bool FileTimeText(const uint64_t* fileTime, char text[32]);

}  // namespace zavik
