// Second process of the Windows listener tests: runs ZvekGetMessage, which
// never returns, and writes each message to stdout as
// [pointer-size address][u32 length][length bytes]; the payloads carry their
// length in their first four bytes. The test ends it with TerminateProcess.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vesk.h"

namespace {

void VESK_CALL Report(void* payload) {
    const auto* bytes = static_cast<const uint8_t*>(payload);
    uint32_t length = 0;
    std::memcpy(&length, bytes, 4);
    uintptr_t address = reinterpret_cast<uintptr_t>(payload);
    std::vector<uint8_t> record(sizeof address + 4 + length);
    std::memcpy(record.data(), &address, sizeof address);
    std::memcpy(record.data() + sizeof address, bytes, 4 + length);
    DWORD n = 0;
    if (!WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), record.data(), static_cast<DWORD>(record.size()), &n, nullptr)) {
        ExitProcess(3);
    }
}

}  // namespace

int main() { return static_cast<int>(ZvekGetMessage(Report) % 256); }
