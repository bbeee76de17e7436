// Cost of one driver request (connect, send, reply, close) against the
// reference driver zvekd, started in a private root for the run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "driver/port.h"
#include "vesk.h"

namespace {

namespace fs = std::filesystem;

class Driver {
public:
    static Driver& Get() {
        static Driver driver;
        return driver;
    }
    bool ok() const { return ok_; }
    ~Driver() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

private:
    Driver() {
        std::string base = fs::temp_directory_path().string() + "/zavik-bench-XXXXXX";
        std::vector<char> buffer(base.begin(), base.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) return;
        root_ = buffer.data();
        fs::create_directories(root_ + "/etc/zavik");
        fs::create_directories(root_ + "/run/zavik");
        std::ofstream(root_ + "/etc/zavik/ZavikDeploy.ini") << "[Deployment]\nListenerContext=1\n";
        setenv("ZAVIK_ROOT", root_.c_str(), 1);
        unsetenv("ZAVIK_DEBUG_OUTPUT");
        std::string zvekd = fs::read_symlink("/proc/self/exe").parent_path().string() + "/../tools/zvekd/zvekd";
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(zvekd.c_str(), zvekd.c_str(), "--root", root_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !fs::exists(root_ + "/run/zavik/ZvekPort"); ++i) usleep(10000);
        ok_ = fs::exists(root_ + "/run/zavik/ZvekPort");
    }
    std::string root_;
    pid_t pid_ = -1;
    bool ok_ = false;
};

void BM_GetValue(benchmark::State& state) {
    if (!Driver::Get().ok()) return state.SkipWithError("zvekd did not start");
    uint32_t value = 0;
    for (auto _ : state) {
        if (VeskGetValue(&value) != VESK_OK) return state.SkipWithError("request failed");
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_GetValue);

void BM_GetKeyByCheckValue(benchmark::State& state) {
    if (!Driver::Get().ok()) return state.SkipWithError("zvekd did not start");
    std::vector<uint8_t> key(static_cast<size_t>(state.range(0)), 0x5A);
    if (VeskInsertKey(key.data(), static_cast<uint32_t>(key.size()), 1, VESK_ALG_AES) != VESK_OK) {
        return state.SkipWithError("insert failed");
    }
    uint16_t check = zavik::KeyCheckValue(key.data(), static_cast<uint32_t>(key.size()));
    for (auto _ : state) {
        auto copy = zavik::GetKeyByCheckValue(check);
        if (!copy) return state.SkipWithError("no key");
        benchmark::DoNotOptimize(copy.get());
    }
}
BENCHMARK(BM_GetKeyByCheckValue)->Arg(16)->Arg(1024);

}  // namespace
