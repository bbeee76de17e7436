// Reads the tray program's one reply from the console user's pipe.
#include <cstdio>
#include <string>

#include "frame/trace.h"
#include "identity/tray.h"
#include "platform/handle.h"
#include "platform/platform.h"

namespace zavik {
namespace {

constexpr char16_t kTrayPipeBase[] = u"\\\\.\\pipe\\CtxTrayIconPipe";
constexpr uint32_t kAccountCapacity = 128;
constexpr uint32_t kPipeWaitMs = 2000;
constexpr uint32_t kBusyRetries = 20;
// The tray answers at once on connection; this only stops a tray that
// accepts and never writes from hanging the caller.
constexpr uint32_t kTrayReadMs = 3000;

}  // namespace

bool ShellAccountName(char16_t* buffer, uint32_t capacity) {
    return platform::ConsoleAccountName(buffer, capacity);
}

bool ReadTrayReply(uint8_t* reply) {
    char16_t account[kAccountCapacity] = {};
    std::u16string pipeName;
    if (ShellAccountName(account, kAccountCapacity)) {
        pipeName = kTrayPipeBase;
        pipeName += account;
    }
    if (pipeName.empty()) {
        DebugText("GetMapName failed in GetUserInfo");
        return false;
    }
    if (!platform::PipeWait(pipeName.c_str(), kPipeWaitMs)) {
        DebugText(" WaitNamedPipe failed in GetUserInfo");
        return false;
    }

    // The first failure of any kind is retried; after that only a busy pipe
    // is, at most kBusyRetries times in a row.
    platform::UniquePipe pipe;
    bool opened = platform::PipeOpen(pipeName.c_str(), pipe.out());
    int error = opened ? 0 : platform::LastError();
    for (uint32_t busy = 0; !opened;) {
        platform::SleepMs(0);
        opened = platform::PipeOpen(pipeName.c_str(), pipe.out());
        if (opened) break;
        error = platform::LastError();
        if (error != platform::kErrorPipeBusy || ++busy == kBusyRetries) break;
    }
    if (!opened) {
        DebugText("打开管道失败!");
        char text[96];
        std::snprintf(text, sizeof(text), "CreateFile faled in GetUserInfo! Error No.: %d", error);
        std::u16string wide(text, text + std::char_traits<char>::length(text));
        DebugTextW(wide.c_str());
        return false;
    }

    uint32_t got = 0;
    bool read = platform::PipeRead(pipe.get(), reply, static_cast<uint32_t>(kTrayReplySize - 1), &got, kTrayReadMs);
    pipe.reset();
    if (!read) {
        DebugText("ReadFile failed in GetUserInfo！");
        return false;
    }
    return true;
}

}  // namespace zavik
