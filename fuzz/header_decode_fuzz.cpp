// Header decoding on arbitrary bytes: the first 4096 bytes are the block as a
// read would return them (shorter input: a short read). When a byte follows
// the block and its low bit is set, the block is sealed first so that the
// decoder gets past the CRC to the fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "enfile/header.h"
#include "enfile/inspect.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

bool Terminated(const char* text, size_t width) { return std::memchr(text, 0, width) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace zavik;
    EnFileHeader header;
    std::memset(&header, 0, sizeof(header));
    const uint32_t got = uint32_t(size < kHeaderSize ? size : kHeaderSize);
    if (got != 0) std::memcpy(&header, data, got);
    if (size > kHeaderSize && (data[kHeaderSize] & 1)) SealHeader(&header);

    EnFileHeader before;
    std::memcpy(&before, &header, sizeof(header));
    for (bool stopOnAuthor : {false, true}) {
        EnFileInfoEx info;
        std::memset(&info, 0xEE, sizeof(info));
        const ResultCode rc = DecodeEnFileInfo(header, got, info.info, &info, stopOnAuthor);
        Check(std::memcmp(&before, &header, sizeof(header)) == 0);  // never changed
        Check(rc == 0 || rc == 1045 || rc == 1047);
        if (rc == 0 && header.version != kHeaderVersionOld) {
            Check(Terminated(info.info.fileId, sizeof(info.info.fileId)) &&
                  std::strlen(info.info.fileId) == 32);
            Check(Terminated(info.info.minorFileId, sizeof(info.info.minorFileId)));
            Check(info.info.creationTime[0] == char(0xEE) ||
                  Terminated(info.info.creationTime, sizeof(info.info.creationTime)));
            Check(info.checkMode == header.checkMode && info.validityDays == header.validityDays);
        }
        if (rc == 0 && header.version == kHeaderVersionOld) Check(info.info.fileSubtype == 3);
    }
    return 0;
}
