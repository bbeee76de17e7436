// Deployment settings held for the length of one export call, and the copy
// of the last read that spares rereading an unchanged file at every call.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "platform/backend.h"
#include "platform/platform.h"

namespace zavik::platform {

namespace {

// Trivially destructible on purpose: a thread-local object with a destructor
// is destroyed at thread exit, and the Windows toolchain's threads library
// runs that after the thread's storage is already released (heap corruption
// in any thread that used a scope). The settings never outlive the
// outermost scope anyway.
struct CallSettings {
    unsigned depth;
    DeploySettings* held;     // DeploySettings wipes its keys on release
    DeploySettings* secrets;  // with the keys
};

thread_local CallSettings t_call = {0, nullptr, nullptr};

// A change made in the same tick of the file system's clock as the read
// before it leaves the file's times as they were (FAT counts in 2 s): a
// read of a file changed this recently is not kept.
constexpr int64_t kSettledNanoseconds = 3'000'000'000;
std::atomic<int64_t> g_settled{kSettledNanoseconds};

int64_t NowUnixNanoseconds() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

struct KeptRead {
    std::string path;
    SettingsStamp stamp;
    DeploySettings values;  // without the keys
};

std::mutex& KeptMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<KeptRead>& Kept() {
    static std::optional<KeptRead> kept;
    return kept;
}

DeploySettings WithoutKeys(DeploySettings settings) {
    if (settings.configKey) SecureWipe(settings.configKey->data(), settings.configKey->size());
    if (settings.privRangeKey) SecureWipe(settings.privRangeKey->data(), settings.privRangeKey->size());
    settings.configKey.reset();
    settings.privRangeKey.reset();
    return settings;
}

// The stamp is taken before the read: a change after it gives a new stamp,
// so the next call reads again.
DeploySettings CurrentSettings() {
    const std::string path = DeploySettingsPath();
    SettingsStamp stamp;
    const bool stamped = SettingsFileStamp(path, stamp);
    if (stamped) {
        std::lock_guard<std::mutex> lock(KeptMutex());
        const std::optional<KeptRead>& kept = Kept();
        if (kept && kept->path == path && kept->stamp == stamp) return kept->values;
    }
    DeploySettings read = WithoutKeys(ReadDeploySettings());
    const int64_t settled = NowUnixNanoseconds() - g_settled.load();
    std::lock_guard<std::mutex> lock(KeptMutex());
    if (stamped && stamp.modified < settled && stamp.changed < settled) {
        Kept() = KeptRead{path, stamp, read};
    } else {
        Kept().reset();
    }
    return read;
}

}  // namespace

#if defined(ZAVIK_TEST_HOOKS)
void SetSettingsSettledForTesting(int64_t nanoseconds) {
    g_settled = nanoseconds < 0 ? kSettledNanoseconds : nanoseconds;
    std::lock_guard<std::mutex> lock(KeptMutex());
    Kept().reset();
}
#endif

DeploySettingsScope::DeploySettingsScope() noexcept { ++t_call.depth; }

DeploySettingsScope::~DeploySettingsScope() {
    if (--t_call.depth == 0) {
        delete t_call.held;
        t_call.held = nullptr;
        delete t_call.secrets;
        t_call.secrets = nullptr;
    }
}

const DeploySettings& DeploySettingsScope::settings() const {
    if (t_call.held == nullptr) t_call.held = new DeploySettings(CurrentSettings());
    return *t_call.held;
}

const DeploySettings& DeploySettingsScope::secrets() const {
    if (t_call.secrets == nullptr) t_call.secrets = new DeploySettings(ReadDeploySettings());
    return *t_call.secrets;
}

}  // namespace zavik::platform
