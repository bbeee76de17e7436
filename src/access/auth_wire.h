// Wire records of the authorization server protocol (little-endian; the
// library is built for little-endian machines only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk.h"

namespace zavik {

inline constexpr uint32_t kAuthCommand = 1200;
inline constexpr uint32_t kAuthPayloadSize = 212;
inline constexpr size_t kAuthUserNameMax = 163;  // bytes of text before the NUL
inline constexpr char kAuthRefusal[] = "olleh";  // the server refuses to answer

#pragma pack(push, 1)
struct AuthHeader {
    uint8_t zero0[8];
    uint32_t command;
    uint32_t kind;  // 1 decryption consent, 2 can-access query
    uint8_t zero16[36];
    uint32_t payloadLength;
};

struct AuthRequest {
    AuthHeader header;
    char minorFileId[48];
    char userName[164];
};

struct AuthReplyPayload {
    char text[96];
    uint32_t status;
    uint8_t grant[112];
};
#pragma pack(pop)

static_assert(sizeof(AuthHeader) == 56);
static_assert(offsetof(AuthHeader, command) == 8);
static_assert(offsetof(AuthHeader, kind) == 12);
static_assert(offsetof(AuthHeader, payloadLength) == 52);
static_assert(sizeof(AuthRequest) == 268);
static_assert(offsetof(AuthRequest, minorFileId) == 56);
static_assert(offsetof(AuthRequest, userName) == 56 + 48);
static_assert(sizeof(AuthReplyPayload) == kAuthPayloadSize);
static_assert(offsetof(AuthReplyPayload, status) == 96);
static_assert(offsetof(AuthReplyPayload, grant) == 100);
static_assert(sizeof(AuthGrant) == 112);

// Assembles one reply from received pieces: the 56-byte header whole, then
// exactly the payload it announces. The caller receives at most missing()
// bytes into next() and reports them with Advance, so nothing beyond the
// announced length, and never more than 212 payload bytes, is taken in.
class AuthReplyReader {
public:
    enum class Step { More, Done, Failed };

    AuthReplyReader();
    uint8_t* next();
    uint32_t missing() const { return wanted_ - have_; }
    // `got` bytes arrived at next(); 0 means the server closed. On Failed,
    // `result` holds 1093 (closed early, announced length over 212) or 1094
    // (a command other than 1200).
    Step Advance(uint32_t got, ResultCode* result);
    // After Done: "olleh" gives 1095; otherwise status and grant are written
    // and the result is 0.
    ResultCode Finish(uint32_t* status, AuthGrant* grant) const;

private:
    AuthHeader header_;
    AuthReplyPayload payload_;
    bool inPayload_ = false;
    uint32_t have_ = 0;
    uint32_t wanted_ = sizeof(AuthHeader);
};

}  // namespace zavik
