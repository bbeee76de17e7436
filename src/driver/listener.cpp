// The driver message loop: one long-lived connection carrying the listener
// context, one reused receive buffer, the caller's callback per message.
#include "driver/port.h"
#include "frame/guard.h"
#include "frame/trace.h"
#include "platform/byte_order.h"
#include "platform/handle.h"
#include "platform/platform.h"

using namespace zavik;

namespace {

constexpr uint32_t kReceiveBufferSize = 6216;
constexpr uint32_t kMessageHeaderSize = 16;
constexpr uint32_t kRetryDelayMs = 5000;

}  // namespace

VESK_EXPORT ResultCode VESK_CALL ZvekGetMessage(ZvekMessageCallback callback) {
    return GuardExportWithoutSettingsScope([&]() -> ResultCode {
        // Calling through null would stop the caller's process.
        if (callback == nullptr) return VESK_E_PARAM;
        platform::DeploySettings settings = platform::ReadDeploySettings();
        if (!settings.listenerContext) {
            ZAVIK_TRACE("ListenerContext deployment setting missing or malformed\n");
            return VESK_E_PORT_CONNECT;
        }
        uint8_t context[4];
        PutLe32(context, *settings.listenerContext);
        platform::UniquePort port;
        int32_t status = platform::PortConnect(kPortName, context, sizeof context, port.out());
        if (status < 0) {
            ZAVIK_TRACE("Err:%d\n", status);
            return VESK_E_PORT_CONNECT;
        }
        platform::UniqueBlock<uint8_t> buffer = platform::AllocBlock(kReceiveBufferSize);
        if (!buffer) return VESK_E_NO_MEMORY;
        for (;;) {
            if (platform::PortGetMessage(port.get(), buffer.get(), kReceiveBufferSize) < 0) {
                platform::SleepMs(kRetryDelayMs);
                continue;
            }
            callback(buffer.get() + kMessageHeaderSize);
        }
    });
}
