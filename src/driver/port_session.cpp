#include <cstring>
#include <memory>

#include "driver/port.h"
#include "driver/port_gather.h"
#include "platform/byte_order.h"
#include "frame/trace.h"
#include "platform/platform.h"

namespace zavik {

ResultCode PortSession::Connect() {
    if (port_) return VESK_OK;
    int32_t status = platform::PortConnect(kPortName, nullptr, 0, port_.out());
    if (status < 0) {
        port_.release();  // nothing was opened, whatever the slot holds
        ZAVIK_TRACE("Err:%d\n", status);
        return VESK_E_PORT_CONNECT;
    }
    return VESK_OK;
}

ResultCode PortSession::Send(void* message, uint32_t messageSize, void* reply, uint32_t replyCapacity) {
    uint32_t returned = 0;
    int32_t status = platform::PortSend(port_.get(), message, messageSize, reply, replyCapacity, &returned);
    if (status < 0) {
        ZAVIK_TRACE("Err:%d\n", status);
        return VESK_E_PORT_SEND;
    }
    return VESK_OK;
}

ResultCode PortRequestGather(uint32_t command, const void* head, uint32_t headSize, const void* tail,
                             uint32_t tailSize, uint32_t replyCapacity, void* out, uint32_t outSize) {
    PortSession session;
    ResultCode result = session.Connect();
    if (result != VESK_OK) return result;

    const uint64_t messageSize = 4 + static_cast<uint64_t>(headSize) + tailSize;
    uint64_t bufferSize = messageSize > replyCapacity ? messageSize : replyCapacity;
    // A message that cannot be described to the port cannot be built either.
    if (bufferSize > UINT32_MAX || (out != nullptr && 4 + static_cast<uint64_t>(outSize) > bufferSize)) {
        return VESK_E_NO_MEMORY;
    }
    // Request buffers may carry key bytes or the user's identity.
    platform::UniqueWipedBlock<uint8_t> buffer = platform::AllocWipedBlock(static_cast<size_t>(bufferSize));
    if (!buffer) return VESK_E_NO_MEMORY;

    PutLe32(buffer.get(), command);
    if (headSize != 0) std::memcpy(buffer.get() + 4, head, headSize);
    if (tailSize != 0) std::memcpy(buffer.get() + 4 + headSize, tail, tailSize);
    result = session.Send(buffer.get(), static_cast<uint32_t>(messageSize),
                          replyCapacity != 0 ? buffer.get() : nullptr, replyCapacity);
    if (result != VESK_OK) return result;
    if (out != nullptr && outSize != 0) std::memcpy(out, buffer.get() + 4, outSize);
    return VESK_OK;
}

ResultCode PortRequest(uint32_t command, const void* payload, uint32_t payloadSize,
                       uint32_t replyCapacity, void* out, uint32_t outSize) {
    return PortRequestGather(command, payload, payloadSize, nullptr, 0, replyCapacity, out, outSize);
}

}  // namespace zavik
