// An authorization server reply of any bytes, arriving in pieces of any
// size: the first input byte seeds the piece sizes. The reader must never
// take more than it asked for, and must end with a valid result.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/auth_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint32_t seed = data[0] | 1u;
    ++data;
    --size;
    zavik::AuthReplyReader reader;
    size_t offset = 0;
    ResultCode result = 0;
    for (;;) {
        uint32_t missing = reader.missing();
        if (missing == 0 || missing > zavik::kAuthPayloadSize + 56) std::abort();
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % missing;
        if (piece > size - offset) piece = size - offset;  // 0: the server closed
        std::memcpy(reader.next(), data + offset, piece);
        offset += piece;
        auto step = reader.Advance(static_cast<uint32_t>(piece), &result);
        if (step == zavik::AuthReplyReader::Step::More) continue;
        if (step == zavik::AuthReplyReader::Step::Failed) {
            if (result != VESK_E_SERVER_RECV && result != VESK_E_SERVER_COMMAND) std::abort();
            return 0;
        }
        uint32_t status = 0;
        AuthGrant grant;
        result = reader.Finish(&status, &grant);
        if (result != 0 && result != VESK_E_SERVER) std::abort();
        return 0;
    }
}
