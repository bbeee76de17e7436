// The entry of a re-executed child (reliability_process.h): one role per
// run, chosen by the environment, ending the process with _exit so that the
// parent's files and sockets are left alone. Disabled, so that a normal run
// of the program never enters it.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/trace.h"
#include "reliability_common.h"

namespace zavik::test {
namespace {

void WriteResult(long code) {
    std::ofstream out(ChildArg("RESULT"), std::ios::trunc);
    out << code << "\n";
}

// One encryption or decryption of PATH, in place or into DEST.
int RunCrypt() {
    const WText path = U16(ChildArg("PATH"));
    const WText dest = ChildArg("DEST").empty() ? path : WText(U16(ChildArg("DEST")));
    const bool encrypt = ChildArg("OP") == "encrypt";
    SignalReady();
    ResultCode result = encrypt ? VeskEncryptFileW(path.c_str(), dest.c_str())
                                : VeskDecryptFileW(path.c_str(), dest.c_str());
    WriteResult(result);
    return 0;
}

// THREADS threads released at once, each writing its first trace record and
// error.log record; nothing of the library has run in this process before.
// On Windows the debug channel is this process's own (the sandbox catches it
// in process), so what reached it goes to TRACE; elsewhere the channel is the
// parent's file already.
int RunFirstUse() {
    const int threads = std::stoi(ChildArg("THREADS"));
#if defined(_WIN32)
    Sandbox& sandbox = Sandbox::Get();
#endif
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            const std::u16string message = u"first use " + U16(std::to_string(i));
            ErrorLogAppend(static_cast<uint32_t>(1000 + i), message.c_str());
            ZAVIK_TRACE("first use %d", i);
        });
    }
    while (ready.load() < threads) {
    }
    go.store(true);
    for (auto& t : pool) t.join();
#if defined(_WIN32)
    WriteFile(ChildArg("TRACE"), sandbox.ReadDebugOutput());
#endif
    WriteResult(0);
    return 0;
}

TEST(ReliabilityChild, DISABLED_Entry) {
    const char* role = std::getenv(kChildRoleVariable);
    if (role == nullptr) GTEST_SKIP() << "runs only as a re-executed child";
    const std::string name = role;
    int code = 2;
    if (name == "crypt") code = RunCrypt();
    if (name == "first-use") code = RunFirstUse();
    ExitChild(code);
}

}  // namespace
}  // namespace zavik::test
