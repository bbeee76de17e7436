// Content keys: handing them to the driver and fetching them back.
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "driver/key_reply.h"
#include "driver/port.h"
#include "driver/port_gather.h"
#include "platform/byte_order.h"
#include "frame/guard.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace zavik {

KeyCopy::~KeyCopy() { platform::SecureWipe(bytes, sizeof bytes); }

// Key copies live in pages kept out of core dumps (and locked where allowed).
void* KeyCopy::operator new(size_t size, const std::nothrow_t&) noexcept {
    return platform::AllocSecret(size);
}

void* KeyCopy::operator new(size_t size) {
    void* block = platform::AllocSecret(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void KeyCopy::operator delete(void* block) noexcept { platform::FreeSecret(block, sizeof(KeyCopy)); }

void KeyCopy::operator delete(void* block, const std::nothrow_t&) noexcept {
    platform::FreeSecret(block, sizeof(KeyCopy));
}

uint16_t KeyCheckValue(const uint8_t* key, uint32_t length) {
    uint32_t sum = 0;
    uint32_t i = 0;
    for (; i + 1 < length; i += 2) sum += GetLe16(key + i);
    if (i < length) sum += key[i];
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(~sum);
}

std::unique_ptr<KeyCopy> DecodeKeyReply(const uint8_t* reply, size_t replySize) {
    constexpr size_t kBytes = offsetof(KeyRecord, bytes);
    if (reply == nullptr || replySize < kBytes) return nullptr;
    uint32_t length = GetLe32(reply + offsetof(KeyRecord, length));
    // The record cannot hold more than 1024 key bytes; a longer claim is broken.
    if (length > kMaxKeyLength || length > replySize - kBytes) return nullptr;
    std::unique_ptr<KeyCopy> key(new (std::nothrow) KeyCopy);
    if (!key) return nullptr;
    key->algorithm = GetLe32(reply + offsetof(KeyRecord, algorithm));
    key->value = GetLe32(reply + offsetof(KeyRecord, value));
    key->length = length;
    std::memcpy(key->bytes, reply + kBytes, length);
    return key;
}

namespace {

// Codes 12 and 13: one argument, the 1040-byte key record back into
// `buffer` (wiped on release); false when the request fails.
bool RequestKeyRecord(uint32_t command, uint32_t argument, platform::UniqueWipedBlock<uint8_t>& buffer) {
    PortSession session;
    if (session.Connect() != VESK_OK) return false;
    buffer = platform::AllocWipedBlock(kKeyReplySize);
    if (!buffer) return false;
    PutLe32(buffer.get(), command);
    PutLe32(buffer.get() + 4, argument);
    return session.Send(buffer.get(), 8, buffer.get(), kKeyReplySize) == VESK_OK;
}

std::unique_ptr<KeyCopy> RequestKey(uint32_t command, uint32_t argument) {
    platform::UniqueWipedBlock<uint8_t> buffer;
    if (!RequestKeyRecord(command, argument, buffer)) return nullptr;
    return DecodeKeyReply(buffer.get(), kKeyReplySize);
}

// Whether a key record holds a key whose bytes carry `checkValue`: content
// enciphered or deciphered with another key is lost once it replaces the
// file. Keys that share a check value still pass.
bool RecordMatches(const uint8_t* bytes, uint32_t length, uint32_t checkValue) {
    if (KeyCheckValue(bytes, length) == (checkValue & 0xFFFF)) return true;
    ZAVIK_TRACE("Vesk--> key record does not match check value %u\n", checkValue);
    return false;
}

std::u16string Decimal(uint32_t value) {
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace

std::unique_ptr<KeyCopy> GetCurrentKey(uint32_t keyType) { return RequestKey(kCmdGetCurrentKey, keyType); }

std::unique_ptr<KeyCopy> GetKeyByCheckValue(uint32_t checkValue) {
    std::unique_ptr<KeyCopy> key = RequestKey(kCmdGetKeyByCheckValue, checkValue);
    if (key && !RecordMatches(key->bytes, key->length, checkValue)) return nullptr;
    return key;
}

bool DriverHoldsKey(uint32_t checkValue) {
    platform::UniqueWipedBlock<uint8_t> buffer;
    if (!RequestKeyRecord(kCmdGetKeyByCheckValue, checkValue, buffer)) return false;
    // The same record checks as a copy would pass, without making the copy.
    constexpr size_t kBytes = offsetof(KeyRecord, bytes);
    const uint32_t length = GetLe32(buffer.get() + offsetof(KeyRecord, length));
    if (length > kMaxKeyLength || length > kKeyReplySize - kBytes) return false;
    return RecordMatches(buffer.get() + kBytes, length, checkValue);
}

}  // namespace zavik

using namespace zavik;

VESK_EXPORT ResultCode VESK_CALL VeskInsertKey(const uint8_t* key, uint32_t length, uint32_t keyType,
                                               uint32_t algorithm) {
    return GuardExport([&]() -> ResultCode {
        if (key == nullptr || length == 0) {
            DebugText("Vesk--> Insert key invalid param \n");
            return VESK_E_PARAM;
        }
        uint8_t head[12];
        PutLe32(head, algorithm);
        PutLe32(head + 4, keyType);
        PutLe32(head + 8, length);
        ResultCode result = PortRequestGather(kCmdInsertKey, head, sizeof head, key, length, 0, nullptr, 0);
        // The record names the key by its check value only, whatever the outcome.
        std::u16string message = keyType == VESK_KEY_ENCRYPTION ? u"插入密钥，加密密钥：" : u"插入密钥，企业密钥：";
        message += Decimal(KeyCheckValue(key, length));
        ErrorLogAppend(__LINE__, message.c_str());
        return result;
    });
}
