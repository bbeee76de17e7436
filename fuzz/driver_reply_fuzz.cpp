// Arbitrary driver key replies into the key-record decoding: as received
// (any length) and as the library sees them (copied into the zero-filled
// 1040-byte reply buffer, cut at its end).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver/key_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto check = [](const std::unique_ptr<zavik::KeyCopy>& key, size_t replySize) {
        if (key && (key->length > zavik::kMaxKeyLength || key->length + 16 > replySize)) std::abort();
    };
    check(zavik::DecodeKeyReply(data, size), size);
    uint8_t reply[zavik::kKeyReplySize] = {};
    std::memcpy(reply, data, size < sizeof reply ? size : sizeof reply);
    check(zavik::DecodeKeyReply(reply, sizeof reply), sizeof reply);
    return 0;
}
