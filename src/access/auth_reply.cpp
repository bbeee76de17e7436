// Assembly and decoding of the authorization server's reply.
#include <cstring>

#include "access/auth_wire.h"

namespace zavik {

AuthReplyReader::AuthReplyReader() {
    std::memset(&header_, 0, sizeof(header_));
    std::memset(&payload_, 0, sizeof(payload_));
}

uint8_t* AuthReplyReader::next() {
    uint8_t* base = inPayload_ ? reinterpret_cast<uint8_t*>(&payload_) : reinterpret_cast<uint8_t*>(&header_);
    return base + have_;
}

AuthReplyReader::Step AuthReplyReader::Advance(uint32_t got, ResultCode* result) {
    if (got == 0 || got > missing()) {
        *result = VESK_E_SERVER_RECV;
        return Step::Failed;
    }
    have_ += got;
    if (have_ < wanted_) return Step::More;
    if (inPayload_) return Step::Done;

    if (header_.command != kAuthCommand) {
        *result = VESK_E_SERVER_COMMAND;
        return Step::Failed;
    }
    // A reply longer than its field is a protocol error, never data.
    if (header_.payloadLength > kAuthPayloadSize) {
        *result = VESK_E_SERVER_RECV;
        return Step::Failed;
    }
    if (header_.payloadLength == 0) return Step::Done;
    inPayload_ = true;
    have_ = 0;
    wanted_ = header_.payloadLength;
    return Step::More;
}

ResultCode AuthReplyReader::Finish(uint32_t* status, AuthGrant* grant) const {
    if (std::memcmp(payload_.text, kAuthRefusal, 5) == 0) return VESK_E_SERVER;
    *status = payload_.status;
    std::memcpy(grant, payload_.grant, sizeof(*grant));
    return VESK_OK;
}

}  // namespace zavik
